// How the backup client can be installed on this system: /etc/os-release read into a guide (the
// vendor's apt repository, a COPR repository for dnf, or manual instructions) and the install
// script for it. Free of the toolkit; the only file it reads is the os-release file.
//
// The apt script trusts nothing it downloads unchecked: the vendor's key for the suite is fetched
// into a temporary file, checked against the digest the vendor publishes (pinned here), and only
// then installed as the keyring the source names with Signed-By / signed-by. A key that does not
// match ends the script; no key is ever put where apt trusts it for every repository.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanta::pbs_install {

// Deployment values: where the vendor's keys, packages and guide live, the Debian mirror for the
// bookworm backports, and the COPR project that builds the client for Fedora and RHEL.
inline constexpr std::string_view kKeyringBase = "https://enterprise.proxmox.com";
inline constexpr std::string_view kRepositoryBase = "http://download.proxmox.com";
inline constexpr std::string_view kDebianMirror = "http://deb.debian.org";
inline constexpr std::string_view kCoprProject = "quillfern/proxmox-backup-client";
inline constexpr std::string_view kCoprPage =
    "https://copr.fedorainfracloud.org/coprs/quillfern/proxmox-backup-client/";
inline constexpr std::string_view kInstallGuideUrl =
    "https://pbs.proxmox.com/docs/installation.html#_client_only_repositories";
inline constexpr std::string_view kOsReleasePath = "/etc/os-release";

// The vendor's signing key for one suite: its file under <kKeyringBase>/debian/ and the digest
// the vendor publishes for it.
struct SuiteKeyring {
    std::string_view file;
    std::string_view digest_tool;  // "sha256sum" or "sha512sum"
    std::string_view digest;       // lower-case hexadecimal
};
// The pinned key of a suite the codename tables give; none for any other suite (no script).
[[nodiscard]] std::optional<SuiteKeyring> keyring_for_suite(std::string_view suite);

enum class PbsInstallKind { Apt = 0, DnfCopr = 1, Manual = 2 };

// A suite of the vendor's apt repository and whether its source is a deb822 `.sources` file.
using SuitePair = std::pair<std::string, bool>;

struct PbsClientInstallGuide {
    // ID of os-release as written (case kept); "linux" when there is none.
    std::string os_id;
    // VERSION, else PRETTY_NAME, else os_id.
    std::string system_name;
    // Only for Apt.
    std::optional<std::string> apt_suite;
    // Only for Apt: the source is a deb822 file (else a one-line .list file).
    bool deb822 = false;
    PbsInstallKind kind = PbsInstallKind::Manual;

    friend bool operator==(const PbsClientInstallGuide&, const PbsClientInstallGuide&) = default;

    // Reads `os_release` (the system's by default); never fails: an unreadable file reads as empty.
    [[nodiscard]] static PbsClientInstallGuide detect(const std::filesystem::path& os_release = kOsReleasePath);
    // The guide for an os-release text.
    [[nodiscard]] static PbsClientInstallGuide from_os_release(std::string_view text);

    // The COPR script for DnfCopr; the apt script for Apt with a suite whose key is pinned; else none.
    [[nodiscard]] std::optional<std::string> install_script() const;
};

// os-release's KEY=value lines: lines split at "\n" (a trailing "\r" dropped) and trimmed; empty
// lines and "#" comments skipped, as are lines without "="; the key is the text before the first
// "=" as it stands, the value the rest trimmed and stripped of every leading and trailing double
// quote. A later key replaces an earlier one.
[[nodiscard]] std::map<std::string, std::string> parse_os_release(std::string_view text);

// The vendor suite for a Debian codename (case ignored): trixie and forky give ("trixie", true),
// bookworm ("bookworm", true), bullseye and buster themselves with a .list file; others none.
[[nodiscard]] std::optional<SuitePair> map_debian_codename(std::optional<std::string_view> codename);
// The vendor suite for an Ubuntu codename (case ignored): jammy ("bullseye", false), focal and
// bionic ("buster", false), any other ("trixie", true); none without a codename.
[[nodiscard]] std::optional<SuitePair> map_ubuntu_codename(std::optional<std::string_view> codename);

}  // namespace corvanta::pbs_install
