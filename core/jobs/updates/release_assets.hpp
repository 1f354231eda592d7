// Which file of a release fits this system: the package format of the running system, the scoring
// of a release's assets against the expected package name and the Flatpak bundle choice, each with
// the SHA-256 digest the release description gives (release_digest.hpp). Part of the `updates`
// module (core/jobs/updates/).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/jobs/updates/release.hpp"
#include "core/jobs/updates/release_digest.hpp"
#include "core/store/update_state.hpp"

namespace corvanta::updates {

enum class PackageFormat { Deb, Rpm };

// The package chosen for a deb or rpm system.
struct PickedAsset {
    std::string download_url;
    std::string name;
    std::optional<std::string> sha256;  // from the release description
    friend bool operator==(const PickedAsset&, const PickedAsset&) = default;
};

// Names fixed for the processor the program is built for.
inline constexpr std::string_view kProductWord = "corvanta";
#if defined(__aarch64__)
inline constexpr std::string_view kDebArch = "arm64";
inline constexpr std::string_view kRpmArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view kDebArch = "amd64";
inline constexpr std::string_view kRpmArch = "x86_64";
#elif defined(__i386__)
inline constexpr std::string_view kDebArch = "i386";
inline constexpr std::string_view kRpmArch = "i686";
#elif defined(__arm__)
inline constexpr std::string_view kDebArch = "armhf";
inline constexpr std::string_view kRpmArch = "armv7hl";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kDebArch = "ppc64el";
inline constexpr std::string_view kRpmArch = "ppc64le";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kDebArch = "riscv64";
inline constexpr std::string_view kRpmArch = "riscv64";
#elif defined(__s390x__)
inline constexpr std::string_view kDebArch = "s390x";
inline constexpr std::string_view kRpmArch = "s390x";
#else
#error "no package processor names for this processor"
#endif

// Scores of an asset against the expected name.
inline constexpr std::uint8_t kScoreExact = 100;
inline constexpr std::uint8_t kScorePlausible = 70;

// The environment variable that moves the files package-format detection reads ("/etc/...")
// below another folder. Only tests set it: they have no Debian or Fedora of their own to offer.
inline constexpr std::string_view kPackageFormatRootVar = "CORVANTA_PACKAGE_FORMAT_ROOT";

// The package format of the system whose root folder is `root` (the first mark found decides:
// /etc/debian_version, /etc/dpkg, /etc/redhat-release, /etc/fedora-release, /etc/SuSE-release,
// then "ID=fedora", "ID=rhel" or "ID=suse" inside /etc/os-release), or none.
[[nodiscard]] std::optional<PackageFormat> detect_package_format_at(const std::filesystem::path& root);
// The same for this system: "/" unless CORVANTA_PACKAGE_FORMAT_ROOT names another root.
[[nodiscard]] std::optional<PackageFormat> detect_package_format();

// "corvanta-{version}-{deb arch}.deb" or ".rpm" (the Debian processor name for both).
[[nodiscard]] std::string expected_package_name(PackageFormat format, std::string_view version);
[[nodiscard]] std::uint8_t score_asset(std::string_view asset_name, std::string_view expected_name);
// The asset's address when it has a non-empty one.
[[nodiscard]] std::optional<std::string> asset_download_url(const ForgejoAsset& asset);
// The best-scoring asset (the first listed among equals) when it scores above 0 and has an address.
[[nodiscard]] std::optional<PickedAsset> pick_release_asset(const ForgejoRelease& release, PackageFormat format,
                                                            std::string_view version);
// The update a Flatpak installation is offered: the bundle, else any file naming the product, else
// no file at all (an empty address). Never fails.
[[nodiscard]] UpdateAvailability availability_from_release(const ForgejoRelease& release, std::string_view version);

}  // namespace corvanta::updates
