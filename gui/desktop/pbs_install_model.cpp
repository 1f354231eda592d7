#include "gui/desktop/pbs_install_model.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace corvanta::pbs_install {

namespace {

constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

// The keys the vendor publishes digests for. trixie has its archive keyring; the older suites have
// their release keys (there is no archive keyring with a published digest for them).
constexpr std::array<std::pair<std::string_view, SuiteKeyring>, 4> kSuiteKeyrings{{
    {"trixie",
     {"proxmox-archive-keyring-trixie.gpg", "sha256sum",
      "136673be77aba35dcce385b28737689ad64fd785a797e57897589aed08db6e45"}},
    {"bookworm",
     {"proxmox-release-bookworm.gpg", "sha512sum",
      "7da6fe34168adc6e479327ba517796d4702fa2f8b4f0a9833f5ea6e6b48f6507a6da403a274fe201595edc86a84463d50383d07f64bdde2e3658108db7d6dc87"}},
    {"bullseye",
     {"proxmox-release-bullseye.gpg", "sha512sum",
      "7fb03ec8a1675723d2853b84aa4fdb49a46a3bb72b9951361488bfd19b29aab0a789a4f8c7406e71a69aabbc727c936d3549731c4659ffa1a08f44db8fdcebfa"}},
    {"buster",
     {"proxmox-ve-release-6.x.gpg", "sha512sum",
      "acca6f416917e8e11490a08a1e2842d500b3a5d9f322c6319db0927b2901c3eae23cfb5cd5df6facf2b57399d3cfa52ad7769ebdd75d9b204549ca147da52626"}},
}};

constexpr std::string_view kScriptHead =
    "#!/usr/bin/env bash\n"
    "set -euo pipefail\n"
    "\n"
    "if [[ \"${EUID:-}\" -ne 0 ]]; then\n"
    "  exec sudo -- \"$0\" \"$@\"\n"
    "fi\n"
    "\n";

constexpr std::string_view kScriptTail =
    "\n"
    "echo\n"
    "echo \"==> Installed version:\"\n"
    "proxmox-backup-client version\n"
    "echo\n"
    "echo \"Done. You can close this window and return to Corvanta.\"\n";

constexpr std::string_view kKeyringPath = "/usr/share/keyrings/proxmox-archive-keyring.gpg";

std::optional<std::string> value_of(const std::map<std::string, std::string>& keys, std::string_view key) {
    auto it = keys.find(std::string(key));
    if (it == keys.end()) return std::nullopt;
    return it->second;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), word) != names.end();
}

std::optional<SuitePair> choose_apt_suite(std::string_view lower_id, const std::optional<std::string>& codename,
                                          const std::optional<std::string>& like) {
    if (auto pair = map_debian_codename(codename)) return pair;
    if (is_one_of(lower_id, {"pop", "neon", "zorin", "ubuntu", "linuxmint", "elementary"})) {
        return map_ubuntu_codename(codename);
    }
    if (lower_id == "debian") return std::nullopt;  // a Debian codename the table does not know
    if (!like) return std::nullopt;
    for (std::string_view word : text::split_whitespace(*like)) {
        if (word == "debian" || word == "ubuntu")
            return map_ubuntu_codename(codename).value_or(SuitePair{"trixie", true});
    }
    return std::nullopt;
}

bool is_dnf_system(std::string_view lower_id, const std::optional<std::string>& like) {
    const auto known = [](std::string_view name) {
        return is_one_of(
            name, {"ol", "rhel", "alma", "rocky", "fedora", "centos", "almalinux", "openmandriva", "virtuozzolinux"});
    };
    if (known(lower_id)) return true;
    if (!like) return false;
    for (std::string_view word : text::split_whitespace(*like)) {
        if (known(text::lower_ascii(word))) return true;
    }
    return false;
}

// Fetches the suite's key into a temporary file, refuses it unless its digest is the pinned one,
// then installs it as the keyring the source names.
std::string keyring_fetch(const SuiteKeyring& key) {
    std::string out;
    out += "install -d -m 0755 /usr/share/keyrings\n";
    out += "keyring_download=\"$(mktemp)\"\n";
    out += "trap 'rm -f -- \"$keyring_download\"' EXIT\n";
    out += "wget -qO \"$keyring_download\" \\\n";
    out += "  \"" + std::string(kKeyringBase) + "/debian/" + std::string(key.file) + "\"\n";
    out += "if ! printf '%s  %s\\n' '" + std::string(key.digest) + "' \"$keyring_download\" | " +
           std::string(key.digest_tool) + " --check --status; then\n";
    out += "  echo \"==> The downloaded repository key does not match its published checksum. Stopping.\" >&2\n";
    out += "  exit 1\n";
    out += "fi\n";
    out += "install -m 0644 \"$keyring_download\" " + std::string(kKeyringPath) + "\n";
    return out;
}

std::string repository_block(std::string_view suite, bool deb822, const SuiteKeyring& key) {
    std::string repo(kRepositoryBase);
    repo += "/debian/pbs-client";
    std::string out = keyring_fetch(key);
    if (deb822) {
        out += "rm -f /etc/apt/sources.list.d/pbs-client.list \\\n";
        out += "  /etc/apt/sources.list.d/pbs-client.list.save\n";
        out += "cat > /etc/apt/sources.list.d/pbs-client.sources <<'EOF'\n";
        out += "Types: deb\n";
        out += "URIs: " + repo + "\n";
        out += "Suites: " + std::string(suite) + "\n";
        out += "Components: main\n";
        out += "Signed-By: " + std::string(kKeyringPath) + "\n";
        out += "EOF\n";
    } else {
        out += "rm -f /etc/apt/sources.list.d/pbs-client.sources\n";
        out += "echo \"deb [signed-by=" + std::string(kKeyringPath) + "] " + repo + " " + std::string(suite) +
               " main\" \\\n";
        out += "  > /etc/apt/sources.list.d/pbs-client.list\n";
    }
    return out;
}

std::string apt_script(std::string_view suite, bool deb822, const SuiteKeyring& key) {
    std::string out(kScriptHead);
    out += "echo \"==> Proxmox Backup Client — repository setup (" + std::string(suite) + ")\"\n";
    // The repository key is fetched with wget over HTTPS, so a minimal system gets both first.
    out +=
        "export DEBIAN_FRONTEND=noninteractive\n"
        "if ! command -v wget >/dev/null 2>&1 || ! dpkg -s ca-certificates >/dev/null 2>&1; then\n"
        "  echo \"==> Installing wget and ca-certificates\"\n"
        "  apt-get update -qq\n"
        "  apt-get install -y --no-install-recommends wget ca-certificates\n"
        "fi\n";
    out += repository_block(suite, deb822, key);
    out +=
        "\n"
        "echo \"==> Updating package lists\"\n"
        "apt-get update -qq\n"
        "\n"
        "echo \"==> Installing base tools and libraries\"\n"
        "apt-get install -y --no-install-recommends \\\n"
        "  ca-certificates wget gnupg apt-transport-https \\\n"
        "  libfuse3-3 libssl3 zlib1g \\\n"
        "  2>/dev/null || true\n"
        "\n"
        "if grep -qE '^VERSION_CODENAME=(bookworm)$' /etc/os-release 2>/dev/null; then\n"
        "  if ! dpkg -s libfuse3-3 >/dev/null 2>&1; then\n"
        "    echo \"==> Trying libfuse3-3 from bookworm-backports\"\n"
        "    if [[ ! -f /etc/apt/sources.list.d/corvanta-bookworm-backports.list ]]; then\n"
        "      echo \"deb ";
    out += std::string(kDebianMirror);
    out +=
        "/debian bookworm-backports main\" \\\n"
        "        > /etc/apt/sources.list.d/corvanta-bookworm-backports.list\n"
        "      apt-get update -qq\n"
        "    fi\n"
        "    apt-get install -y -t bookworm-backports --no-install-recommends libfuse3-3 \\\n"
        "      2>/dev/null || true\n"
        "  fi\n"
        "fi\n"
        "\n"
        "if apt-cache show libqrencode4 >/dev/null 2>&1; then\n"
        "  apt-get install -y --no-install-recommends libqrencode4 2>/dev/null || true\n"
        "fi\n"
        "\n"
        "install_pbs_client() {\n"
        "  if apt-get install -y --no-install-recommends proxmox-backup-client; then\n"
        "    return 0\n"
        "  fi\n"
        "  echo\n"
        "  echo \"==> Standard package could not be installed (dependency conflict).\"\n"
        "  echo \"==> Trying statically linked client (fewer dependencies)…\"\n"
        "  apt-get install -y --no-install-recommends proxmox-backup-client-static\n"
        "}\n"
        "\n"
        "echo \"==> Installing Proxmox Backup Client\"\n"
        "install_pbs_client\n"
        "\n"
        "# The client mounts snapshots through fusermount3, which its package does not bring.\n"
        "echo \"==> Installing FUSE tools (fuse3) for mounting snapshots\"\n"
        "apt-get install -y --no-install-recommends fuse3 || true\n";
    out += kScriptTail;
    return out;
}

std::string copr_script() {
    std::string out(kScriptHead);
    out += "echo \"==> Proxmox Backup Client — COPR (Fedora / RHEL)\"\n";
    out += "echo \"    " + std::string(kCoprPage) + "\"\n";
    out +=
        "\n"
        "dnf install -y dnf-plugins-core 2>/dev/null || true\n"
        "dnf -y copr enable ";
    out += std::string(kCoprProject);
    out +=
        "\n"
        "dnf install -y proxmox-backup-client\n"
        "# The client mounts snapshots through fusermount3, which its package does not bring.\n"
        "dnf install -y fuse3 || true\n";
    out += kScriptTail;
    return out;
}

std::optional<SuitePair> lookup(std::optional<std::string_view> codename,
                                std::initializer_list<std::pair<std::string_view, SuitePair>> table,
                                std::optional<SuitePair> otherwise) {
    if (!codename) return std::nullopt;
    const std::string lower = text::lower_ascii(*codename);
    for (const auto& [name, pair] : table) {
        if (name == lower) return pair;
    }
    return otherwise;
}

}  // namespace

std::optional<SuiteKeyring> keyring_for_suite(std::string_view suite) {
    for (const auto& [name, key] : kSuiteKeyrings) {
        if (name == suite) return key;
    }
    return std::nullopt;
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> keys;
    text::for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = text::trim_whitespace(raw);
        if (line.empty() || line.front() == '#') return;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view value = text::strip_char(text::trim_whitespace(line.substr(eq + 1)), '"');
        keys[std::string(line.substr(0, eq))] = std::string(value);
    });
    return keys;
}

std::optional<SuitePair> map_debian_codename(std::optional<std::string_view> codename) {
    return lookup(codename,
                  {{"trixie", {"trixie", true}},
                   {"forky", {"trixie", true}},
                   {"bookworm", {"bookworm", true}},
                   {"bullseye", {"bullseye", false}},
                   {"buster", {"buster", false}}},
                  std::nullopt);
}

std::optional<SuitePair> map_ubuntu_codename(std::optional<std::string_view> codename) {
    return lookup(codename,
                  {{"jammy", {"bullseye", false}}, {"focal", {"buster", false}}, {"bionic", {"buster", false}}},
                  SuitePair{"trixie", true});
}

PbsClientInstallGuide PbsClientInstallGuide::detect(const std::filesystem::path& os_release) {
    auto text = files::read_regular_file(os_release, kMaxOsReleaseBytes, files::FollowLinks::Yes);
    return from_os_release(text ? std::string_view(*text) : std::string_view());
}

PbsClientInstallGuide PbsClientInstallGuide::from_os_release(std::string_view text) {
    const auto keys = parse_os_release(text);
    PbsClientInstallGuide guide;
    guide.os_id = value_of(keys, "ID").value_or("linux");
    guide.system_name = value_of(keys, "VERSION").value_or(value_of(keys, "PRETTY_NAME").value_or(guide.os_id));
    auto codename = value_of(keys, "VERSION_CODENAME");
    if (!codename) codename = value_of(keys, "UBUNTU_CODENAME");
    const auto like = value_of(keys, "ID_LIKE");
    const std::string lower_id = text::lower_ascii(guide.os_id);

    if (auto pair = choose_apt_suite(lower_id, codename, like)) {
        guide.kind = PbsInstallKind::Apt;
        guide.apt_suite = std::move(pair->first);
        guide.deb822 = pair->second;
    } else if (is_dnf_system(lower_id, like)) {
        guide.kind = PbsInstallKind::DnfCopr;
    }
    return guide;
}

std::optional<std::string> PbsClientInstallGuide::install_script() const {
    switch (kind) {
        case PbsInstallKind::DnfCopr: return copr_script();
        case PbsInstallKind::Apt: {
            if (!apt_suite) return std::nullopt;
            const auto key = keyring_for_suite(*apt_suite);
            if (!key) return std::nullopt;
            return apt_script(*apt_suite, deb822, *key);
        }
        case PbsInstallKind::Manual: break;
    }
    return std::nullopt;
}

}  // namespace corvanta::pbs_install
