/*
 * Decides which file of a release suits the running system, by two separate routes. For Debian and
 * RPM systems, marks below /etc give the package format, the format and version give an expected
 * file name, and pick_release_asset takes the asset that scores best against it, or none. For
 * Flatpak, availability_from_release takes the first listed file that qualifies and returns a
 * record even when none does. Both routes read the digest from the release description, not from
 * the asset.
 */
#include "core/jobs/updates/release_assets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace corvanta::updates {

namespace {

// An os-release file is a few hundred bytes.
constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

// An entry of any kind, symbolic links followed.
bool entry_exists(const std::filesystem::path& path) {
    struct stat st{};
    // A link whose target is gone, or a path that may not be searched, counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The Debian marks are tested first, so a system that carries marks of both kinds counts as
// Debian.
std::optional<PackageFormat> detect_package_format_at(const std::filesystem::path& root) {
    const std::filesystem::path etc = root / "etc";
    if (entry_exists(etc / "debian_version") || entry_exists(etc / "dpkg")) return PackageFormat::Deb;
    if (entry_exists(etc / "redhat-release") || entry_exists(etc / "fedora-release") || entry_exists(etc / "SuSE-release")) {
        return PackageFormat::Rpm;
    }
    if (!entry_exists(etc / "os-release")) return std::nullopt;
    auto content = files::read_regular_file(etc / "os-release", kMaxOsReleaseBytes, files::FollowLinks::Yes);
    // An os-release file that cannot be read or is not UTF-8 means an unknown format, not an
    // error.
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    if (text::contains_any(*content, {"ID=fedora", "ID=rhel", "ID=suse"})) return PackageFormat::Rpm;
    return std::nullopt;
}

std::optional<PackageFormat> detect_package_format() {
    // getenv needs a NUL-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* root = std::getenv(std::string(kPackageFormatRootVar).c_str());
    return detect_package_format_at(root != nullptr && *root != '\0' ? std::filesystem::path(root) : "/");
}

// Version 1.0.4 on x86_64 gives "corvanta-1.0.4-amd64.deb" or "corvanta-1.0.4-amd64.rpm".
std::string expected_package_name(PackageFormat format, std::string_view version) {
    return fmt::format("{}-{}-{}.{}", kProductWord, version, kDebArch, format == PackageFormat::Deb ? "deb" : "rpm");
}

// Gives 100 for the expected name in any case of letters, 70 for another name with the same
// ending, the product word and this processor's name, and 0 for the rest. The version plays no
// part in the 70.
std::uint8_t score_asset(std::string_view asset_name, std::string_view expected_name) {
    const std::string name = text::lower_ascii(asset_name);
    const std::string expected = text::lower_ascii(expected_name);
    if (name == expected) return kScoreExact;
    // The last dot counts, as the version has dots too: "corvanta-1.0.4-amd64.deb" gives "deb".
    const auto dot = expected.rfind('.');
    if (dot == std::string::npos || dot + 1 == expected.size()) return 0;
    const std::string ext = expected.substr(dot + 1);
    if (!name.ends_with("." + ext)) return 0;
    if (!text::contains(name, kProductWord)) return 0;
    // Accepts Debian's own naming as well: "corvanta_1.0.4_amd64.deb" holds "_amd64.deb".
    if (text::contains(name, fmt::format("-{}.{}", kDebArch, ext)) || text::contains(name, fmt::format("_{}.{}", kDebArch, ext))) {
        return kScorePlausible;
    }
    // RPM files usually carry RPM's processor name after a release number, as in
    // "corvanta-1.0.4-1.x86_64.rpm", which matches the second pattern.
    if (ext == "rpm" &&
        (text::contains(name, fmt::format("-{}.rpm", kRpmArch)) || text::contains(name, fmt::format("-1.{}.rpm", kRpmArch)))) {
        return kScorePlausible;
    }
    return 0;
}

std::optional<std::string> asset_download_url(const ForgejoAsset& asset) {
    if (!asset.browser_download_url || asset.browser_download_url->empty()) return std::nullopt;
    return *asset.browser_download_url;
}

std::optional<PickedAsset> pick_release_asset(const ForgejoRelease& release, PackageFormat format,
                                              std::string_view version) {
    const std::string expected = expected_package_name(format, version);
    std::vector<std::pair<std::uint8_t, const ForgejoAsset*>> scored;
    scored.reserve(release.assets.size());
    // The pointers refer into release.assets, which stays unchanged for the whole call.
    for (const auto& asset : release.assets) scored.emplace_back(score_asset(asset.name, expected), &asset);
    // The sort has to be stable so that, among equal scores, the asset listed first stays in
    // front.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (scored.empty() || scored.front().first == 0) return std::nullopt;
    const ForgejoAsset& best = *scored.front().second;
    // Only the best asset counts: one without an address means this release has no package here,
    // rather than a worse-fitting file being offered.
    auto url = asset_download_url(best);
    if (!url) return std::nullopt;
    return PickedAsset{std::move(*url), best.name, parse_sha256_from_description(release.body)};
}

UpdateAvailability availability_from_release(const ForgejoRelease& release, std::string_view version) {
    const std::string bundle = fmt::format("{}-{}.flatpak", kProductWord, version);
    const ForgejoAsset* taken = nullptr;
    for (const auto& asset : release.assets) {
        // Files without an address are passed over here, so a later bundle that has one can still
        // be taken.
        const bool candidate = text::iequals_ascii(asset.name, bundle) || text::lower_ascii(asset.name).ends_with(".flatpak");
        if (candidate && asset_download_url(asset)) {
            taken = &asset;
            break;
        }
    }
    // Reached only when no bundle had an address; now any file with the product word in its name
    // will do.
    if (taken == nullptr) {
        for (const auto& asset : release.assets) {
            if (text::contains(text::lower_ascii(asset.name), kProductWord) && asset_download_url(asset)) {
                taken = &asset;
                break;
            }
        }
    }
    // Reading browser_download_url without a check is sound because both loops take only assets
    // for which asset_download_url gave an address. With nothing taken, the address is empty and
    // the file name is the expected bundle's.
    return UpdateAvailability{
        .version = std::string(version),
        .tag = release.tag_name,
        .download_url = taken != nullptr ? *taken->browser_download_url : std::string(),
        .package_filename = taken != nullptr ? taken->name : bundle,
        .sha256 = parse_sha256_from_description(release.body),
        .release_url = release_page_url(release.tag_name),
        .notes = release_notes(release.body),
    };
}

}  // namespace corvanta::updates
