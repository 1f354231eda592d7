// Fuzzes the YAML profile reader (a profile file being imported). Aliases and merge keys are
// refused before anything is built, so no input makes more than its own size; a file that reads
// must write a file that reads back and writes the same text again (settings of a part that is
// off and empty are not written, so the record itself may lose them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/profile_yaml/profile_yaml.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = profile_yaml::parse_profile_yaml(text);
    if (!record) {
        FUZZ_CHECK(!record.error().display().empty());
        return 0;
    }
    auto written = profile_yaml::write_profile_yaml(*record);
    if (!written) return 0;  // a text that is not UTF-8 is not written
    auto again = profile_yaml::parse_profile_yaml(*written);
    FUZZ_CHECK(again.has_value());
    auto rewritten = profile_yaml::write_profile_yaml(*again);
    FUZZ_CHECK(rewritten && *rewritten == *written);
    return 0;
}
