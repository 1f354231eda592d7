// Fuzzes the os-release reader behind the backup client's install guide. Whatever the file holds,
// the guide names an apt suite only from the fixed codename tables, so nothing of the file's own
// text can reach the install script that is offered to run with administrator rights.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "gui/desktop/pbs_install_model.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanta::pbs_install;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : parse_os_release(text)) {
        FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
        FUZZ_CHECK(key.find('=') == std::string::npos);
        FUZZ_CHECK(value.empty() || (value.front() != '"' && value.back() != '"'));
    }
    const PbsClientInstallGuide guide = PbsClientInstallGuide::from_os_release(text);
    if (guide.kind == PbsInstallKind::Apt) {
        FUZZ_CHECK(guide.apt_suite.has_value());
        const std::string& suite = *guide.apt_suite;
        FUZZ_CHECK(suite == "trixie" || suite == "bookworm" || suite == "bullseye" || suite == "buster");
    } else {
        FUZZ_CHECK(!guide.apt_suite.has_value());
    }
    if (const auto script = guide.install_script()) {
        FUZZ_CHECK(guide.kind != PbsInstallKind::Manual);
        // Built from fixed texts and the suite alone: the same for every file of the same guide.
        PbsClientInstallGuide plain;
        plain.kind = guide.kind;
        plain.apt_suite = guide.apt_suite;
        plain.deb822 = guide.deb822;
        FUZZ_CHECK(plain.install_script() == script);
    }
    return 0;
}
