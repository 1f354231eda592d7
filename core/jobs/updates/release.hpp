// The release feed as the forge's API gives it, and the fixed facts about this program that the
// release check compares it with. Part of the `updates` module (core/jobs/updates/).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"

namespace corvanta::updates {

// The version built into the program (the one the `Version` method reports).
inline constexpr std::string_view kProgramVersion = CORVANTA_VERSION;
// Where the releases are listed unless CORVANTA_RELEASES_API_URL says otherwise.
inline constexpr std::string_view kDefaultReleasesApiUrl =
    "https://code.quillfern.ch/api/v1/repos/Corvanta/App/releases?limit=50";
inline constexpr std::string_view kRepositoryPageUrl = "https://code.quillfern.ch/Corvanta/App";
// The maker's website and its support-ticket form (the About page's links).
inline constexpr std::string_view kWebsiteUrl = "https://quillfern.ch";
inline constexpr std::string_view kSupportTicketUrl = "https://quillfern.ch/support/ticket";
inline constexpr std::string_view kReleasesApiUrlVar = "CORVANTA_RELEASES_API_URL";

// "Corvanta/1.0.4".
[[nodiscard]] std::string user_agent();

// One downloadable file of a release.
struct ForgejoAsset {
    std::string name;
    std::optional<std::string> browser_download_url;
    friend bool operator==(const ForgejoAsset&, const ForgejoAsset&) = default;
};

struct ForgejoRelease {
    std::string tag_name;
    std::optional<std::string> body;  // the release description
    bool draft = false;
    bool prerelease = false;
    std::vector<ForgejoAsset> assets;
    friend bool operator==(const ForgejoRelease&, const ForgejoRelease&) = default;
};

// The repository page, "/releases/tag/" and the tag as it is (no escaping).
[[nodiscard]] std::string release_page_url(std::string_view tag);
// The description without its checksum lines ("sha256 ...: <digest>"), as the update's notes
// when anything but white space is left.
[[nodiscard]] std::optional<std::string> release_notes(const std::optional<std::string>& body);

}  // namespace corvanta::updates

namespace corvanta::json {

template <>
struct Record<updates::ForgejoAsset> {
    using T = updates::ForgejoAsset;
    static constexpr std::string_view name = "ForgejoAsset";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("name", &T::name, Write::Always, required),
            field("browser_download_url", &T::browser_download_url, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<updates::ForgejoRelease> {
    using T = updates::ForgejoRelease;
    static constexpr std::string_view name = "ForgejoRelease";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("tag_name", &T::tag_name, Write::Always, required),
                                              field("body", &T::body, Write::WhenSet, keep_default),
                                              field("draft", &T::draft, Write::Always, keep_default),
                                              field("prerelease", &T::prerelease, Write::Always, keep_default),
                                              field("assets", &T::assets, Write::Always, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
