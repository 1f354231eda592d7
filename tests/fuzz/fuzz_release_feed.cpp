// Fuzzes the reader of the release feed, the forge's list of releases: the feed itself, then each
// release as the update check reads it (version, notes, checksum, chosen package). A
// checksum found is always 64 lower-case hex digits, a chosen package always has an address, and
// whatever was read is written and read back to the same releases. The checksum side file's
// reader gets the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/jobs/updates/release.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "core/jobs/updates/semver.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace corvanta;

bool is_digest(const std::optional<std::string>& digest) {
    if (!digest) return true;
    if (digest->size() != 64) return false;
    for (char c : *digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void walk(const updates::ForgejoRelease& release) {
    (void)updates::release_notes(release.body);
    FUZZ_CHECK(is_digest(updates::parse_sha256_from_description(release.body)));
    // The check offers releases whose tag, without its "v", is a semantic version.
    std::string_view tag = release.tag_name;
    while (tag.starts_with('v')) tag.remove_prefix(1);
    const auto semver = updates::parse_semver(tag);
    if (!semver) return;
    (void)updates::compare_semver(*semver, *semver);
    const std::string version(tag);
    const auto offered = updates::availability_from_release(release, version);
    FUZZ_CHECK(offered.version == version && is_digest(offered.sha256));
    for (const auto format : {updates::PackageFormat::Deb, updates::PackageFormat::Rpm}) {
        if (const auto picked = updates::pick_release_asset(release, format, version)) {
            FUZZ_CHECK(!picked->download_url.empty());
            FUZZ_CHECK(is_digest(picked->sha256));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(is_digest(updates::parse_sha256_sidecar_text(text)));
    auto releases = json::from_json<std::vector<updates::ForgejoRelease>>(text);
    if (!releases) return 0;
    for (const auto& release : *releases) walk(release);
    const std::string written = json::to_json(*releases);
    auto again = json::from_json<std::vector<updates::ForgejoRelease>>(written);
    FUZZ_CHECK(again && *again == *releases);
    return 0;
}
