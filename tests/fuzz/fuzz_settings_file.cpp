// Fuzzes the reading of the settings file ("app-settings.json"): UTF-8 text read as the settings
// record. A text that reads must write and read back to the same settings; one that does not gives
// a failure with its position, which the service keeps aside with that text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/base/text.hpp"
#include "core/store/app_settings.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text::is_valid_utf8(text)) return 0;
    auto settings = json::from_json<app_settings::AppSettings>(text);
    if (!settings) {
        FUZZ_CHECK(!settings.error().text().empty());
        return 0;
    }
    const std::string written = json::to_json(*settings);
    auto again = json::from_json<app_settings::AppSettings>(written);
    FUZZ_CHECK(again && *again == *settings);
    FUZZ_CHECK(json::to_json(*again) == written);
    return 0;
}
