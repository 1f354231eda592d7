/*
 * Checks how an os-release text becomes an install guide and how the guide becomes a bash script.
 * Detection fills in the id, the system name, the kind of install, the apt suite and the source
 * format; install_script then builds its text from these or returns nothing. The detection tests
 * are tables of input and expected fields. The script tests compare texts and let bash parse them,
 * but do not run them, so nothing is downloaded or installed.
 */
#include "gui/desktop/pbs_install_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/process.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::pbs_install {
namespace {

using corvanta::testing::Sandbox;

// bash -n: the text parses as a bash script.
::testing::AssertionResult parses_as_bash(const std::string& script) {
    // With -n bash reads the commands without executing them, so the root check and the package
    // commands in the scripts have no effect here.
    process::Command cmd("bash", {"-n"});
    // The script goes in through standard input, so no file has to be written.
    cmd.stdio(process::StdioPreset::Fed);
    cmd.stdin_data = script;
    auto out = process::run(cmd);
    // A bash that could not be run and a script that bash rejects are reported apart; the second
    // carries bash's own message with the line it stopped at.
    if (!out) return ::testing::AssertionFailure() << out.error().display();
    if (!out->success()) return ::testing::AssertionFailure() << out->stderr_text;
    return ::testing::AssertionSuccess();
}

// One os-release text with the value expected in every field of its guide. The name serves only to
// tell the rows apart when one fails.
struct DetectCase {
    const char* name;
    const char* os_release;
    const char* os_id;
    const char* system_name;
    PbsInstallKind kind;
    // Set in the apt rows and empty in the others, where no Debian suite is involved.
    std::optional<std::string> suite;
    // True for a .sources file made of fields, false for the one-line form in a .list file.
    bool deb822;
};

TEST(PbsInstallDetection, OsReleaseTextsGiveTheirGuide) {
    // A Debian codename is tried before the id, so Bookworm gives apt even with ID=fedora. In the
    // last row the spaces and carriage returns are trimmed, the second ID replaces the first, and
    // the codename loses its uneven double quotes to become jammy, which gives bullseye. A key
    // with a space before the = is a different key, so that row falls back to the id "linux".
    const DetectCase cases[] = {
        {"debian bookworm", "ID=debian\nVERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\n", "debian",
         "12 (bookworm)", PbsInstallKind::Apt, "bookworm", true},
        {"debian sid", "ID=debian\nVERSION_CODENAME=sid\nPRETTY_NAME=\"Debian sid\"\n", "debian", "Debian sid",
         PbsInstallKind::Manual, std::nullopt, false},
        {"debian forky", "ID=debian\nVERSION_CODENAME=forky\n", "debian", "debian", PbsInstallKind::Apt, "trixie",
         true},
        {"ubuntu noble", "ID=ubuntu\nVERSION_CODENAME=noble\n", "ubuntu", "ubuntu", PbsInstallKind::Apt, "trixie",
         true},
        {"ubuntu jammy", "ID=ubuntu\nVERSION_CODENAME=jammy\n", "ubuntu", "ubuntu", PbsInstallKind::Apt, "bullseye",
         false},
        {"ubuntu focal", "ID=ubuntu\nVERSION_CODENAME=focal\n", "ubuntu", "ubuntu", PbsInstallKind::Apt, "buster",
         false},
        {"ubuntu without codename", "ID=ubuntu\n", "ubuntu", "ubuntu", PbsInstallKind::Manual, std::nullopt, false},
        {"mint: the version codename comes first",
         "ID=linuxmint\nVERSION_CODENAME=wilma\nUBUNTU_CODENAME=noble\nVERSION=\"22 (Wilma)\"\n", "linuxmint",
         "22 (Wilma)", PbsInstallKind::Apt, "trixie", true},
        {"ubuntu codename only", "ID=pop\nUBUNTU_CODENAME=jammy\n", "pop", "pop", PbsInstallKind::Apt, "bullseye",
         false},
        {"debian-like without codename", "ID=mystery\nID_LIKE=\"ubuntu debian\"\n", "mystery", "mystery",
         PbsInstallKind::Apt, "trixie", true},
        {"a Debian codename wins over any id", "ID=fedora\nVERSION_CODENAME=Bookworm\n", "fedora", "fedora",
         PbsInstallKind::Apt, "bookworm", true},
        {"quoted fedora", "ID=\"fedora\"\nVERSION=\"40 (Workstation Edition)\"\n", "fedora", "40 (Workstation Edition)",
         PbsInstallKind::DnfCopr, std::nullopt, false},
        {"case kept, compared in lower case", "ID=Fedora\n", "Fedora", "Fedora", PbsInstallKind::DnfCopr, std::nullopt,
         false},
        {"rhel-like", "ID=mystery\nID_LIKE=\"rhel centos fedora\"\n", "mystery", "mystery", PbsInstallKind::DnfCopr,
         std::nullopt, false},
        {"like-list for apt is case-sensitive", "ID=mystery\nID_LIKE=Debian\n", "mystery", "mystery",
         PbsInstallKind::Manual, std::nullopt, false},
        {"arch", "ID=arch\nPRETTY_NAME=\"Arch Linux\"\n", "arch", "Arch Linux", PbsInstallKind::Manual, std::nullopt,
         false},
        {"empty file", "", "linux", "linux", PbsInstallKind::Manual, std::nullopt, false},
        {"no line with =", "# nothing\nhello\n", "linux", "linux", PbsInstallKind::Manual, std::nullopt, false},
        {"a space before = stays part of the key", "ID =debian\nVERSION_CODENAME =bookworm\n", "linux", "linux",
         PbsInstallKind::Manual, std::nullopt, false},
        {"CRLF, comments, a later key wins", "# c\r\n  ID=debian \r\nID=ubuntu\r\nVERSION_CODENAME=\"\"jammy\"\r\n",
         "ubuntu", "ubuntu", PbsInstallKind::Apt, "bullseye", false},
    };
    for (const auto& c : cases) {
        // The rows share the same assertions, so a failure would not show which row it came from
        // without this.
        SCOPED_TRACE(c.name);
        const auto guide = PbsClientInstallGuide::from_os_release(c.os_release);
        // The id keeps the case of the file: "Fedora" stays as written although it is compared in
        // lower case to choose the kind.
        EXPECT_EQ(guide.os_id, c.os_id);
        // Taken from VERSION or PRETTY_NAME where the file has one, as in "12 (bookworm)" or
        // "Debian sid", and otherwise the same as the id.
        EXPECT_EQ(guide.system_name, c.system_name);
        EXPECT_EQ(guide.kind, c.kind);
        EXPECT_EQ(guide.apt_suite, c.suite);
        // Follows the suite: true for bookworm and trixie, false for bullseye and buster, and
        // false where there is no suite.
        EXPECT_EQ(guide.deb822, c.deb822);
    }
}

TEST(PbsInstallDetection, ValuesKeepSingleQuotesAndAMissingFileReadsAsEmpty) {
    // Double quotes are stripped from both ends however many there are, so ""Two"" becomes Two.
    // Single quotes count as part of the value, and the space after 'Odd' is trimmed.
    const auto keys = parse_os_release("PRETTY_NAME='Odd' \nNAME=\"\"Two\"\"\n");
    EXPECT_EQ(keys.at("PRETTY_NAME"), "'Odd'");
    EXPECT_EQ(keys.at("NAME"), "Two");

    Sandbox sandbox;
    // A file that cannot be found gives the same guide as an empty text, not an error, so a caller
    // gets the manual kind.
    const auto missing = PbsClientInstallGuide::detect(sandbox.root() / "no-os-release");
    EXPECT_EQ(missing.os_id, "linux");
    EXPECT_EQ(missing.system_name, "linux");
    EXPECT_EQ(missing.kind, PbsInstallKind::Manual);
    const auto file = Sandbox::write_file(sandbox.root() / "os-release", "ID=fedora\n");
    EXPECT_EQ(PbsClientInstallGuide::detect(file).kind, PbsInstallKind::DnfCopr);
}

TEST(PbsInstallDetection, CodenameTables) {
    using P = std::optional<SuitePair>;
    // A missing codename may be passed straight in and gives no suite.
    EXPECT_EQ(map_debian_codename(std::nullopt), P());
    // Codenames are compared without regard to case, and the suite comes back in lower case. The
    // second member is the deb822 flag.
    EXPECT_EQ(map_debian_codename("TRIXIE"), P({"trixie", true}));
    EXPECT_EQ(map_debian_codename("forky"), P({"trixie", true}));
    EXPECT_EQ(map_debian_codename("bookworm"), P({"bookworm", true}));
    EXPECT_EQ(map_debian_codename("bullseye"), P({"bullseye", false}));
    EXPECT_EQ(map_debian_codename("buster"), P({"buster", false}));
    // The Debian table has no suite for sid, which is why the sid row above ends as a manual
    // install.
    EXPECT_EQ(map_debian_codename("sid"), P());
    EXPECT_EQ(map_ubuntu_codename(std::nullopt), P());
    EXPECT_EQ(map_ubuntu_codename("Jammy"), P({"bullseye", false}));
    EXPECT_EQ(map_ubuntu_codename("bionic"), P({"buster", false}));
    EXPECT_EQ(map_ubuntu_codename("plucky"), P({"trixie", true}));
    // Unlike the Debian table with sid, the Ubuntu table answers an unknown codename with trixie.
    // The Mint codename wilma gets its suite this way.
    EXPECT_EQ(map_ubuntu_codename("anything"), P({"trixie", true}));
}

// The order of the steps carries the meaning. The key is downloaded to a temporary file and its
// checksum compared before it is copied to the keyrings folder, so a mismatch stops the script
// with no key or source written. The old .list file is removed so that the repository is not
// listed twice. Steps ending in "|| true" may fail; under set -e a failure elsewhere ends the
// script. The first client package is installed inside an if, where set -e does not apply, so the
// static package can still be tried.
constexpr const char* kTrixieScript =
    "#!/usr/bin/env bash\n"
    "set -euo pipefail\n"
    "\n"
    "if [[ \"${EUID:-}\" -ne 0 ]]; then\n"
    "  exec sudo -- \"$0\" \"$@\"\n"
    "fi\n"
    "\n"
    "echo \"==> Proxmox Backup Client — repository setup (trixie)\"\n"
    "export DEBIAN_FRONTEND=noninteractive\n"
    "if ! command -v wget >/dev/null 2>&1 || ! dpkg -s ca-certificates >/dev/null 2>&1; then\n"
    "  echo \"==> Installing wget and ca-certificates\"\n"
    "  apt-get update -qq\n"
    "  apt-get install -y --no-install-recommends wget ca-certificates\n"
    "fi\n"
    "install -d -m 0755 /usr/share/keyrings\n"
    "keyring_download=\"$(mktemp)\"\n"
    "trap 'rm -f -- \"$keyring_download\"' EXIT\n"
    "wget -qO \"$keyring_download\" \\\n"
    "  \"https://enterprise.proxmox.com/debian/proxmox-archive-keyring-trixie.gpg\"\n"
    "if ! printf '%s  %s\\n' '136673be77aba35dcce385b28737689ad64fd785a797e57897589aed08db6e45' \"$keyring_download\" "
    "| sha256sum --check --status; then\n"
    "  echo \"==> The downloaded repository key does not match its published checksum. Stopping.\" >&2\n"
    "  exit 1\n"
    "fi\n"
    "install -m 0644 \"$keyring_download\" /usr/share/keyrings/proxmox-archive-keyring.gpg\n"
    "rm -f /etc/apt/sources.list.d/pbs-client.list \\\n"
    "  /etc/apt/sources.list.d/pbs-client.list.save\n"
    "cat > /etc/apt/sources.list.d/pbs-client.sources <<'EOF'\n"
    "Types: deb\n"
    "URIs: http://download.proxmox.com/debian/pbs-client\n"
    "Suites: trixie\n"
    "Components: main\n"
    "Signed-By: /usr/share/keyrings/proxmox-archive-keyring.gpg\n"
    "EOF\n"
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
    "      echo \"deb http://deb.debian.org/debian bookworm-backports main\" \\\n"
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
    "apt-get install -y --no-install-recommends fuse3 || true\n"
    "\n"
    "echo\n"
    "echo \"==> Installed version:\"\n"
    "proxmox-backup-client version\n"
    "echo\n"
    "echo \"Done. You can close this window and return to Corvanta.\"\n";

TEST(PbsInstallScripts, TheAptScriptChecksThePinnedKeyAndScopesIt) {
    const auto guide = PbsClientInstallGuide::from_os_release("ID=debian\nVERSION_CODENAME=trixie\n");
    const auto script = guide.install_script();
    // Stops the test when there is no script, because the next lines dereference it.
    ASSERT_TRUE(script);
    EXPECT_EQ(*script, kTrixieScript);
    // Comparing the text would not notice a syntax error made both in the generator and in the
    // expected text; parsing does.
    EXPECT_TRUE(parses_as_bash(*script));
}

TEST(PbsInstallScripts, TheOneLineSourceUsesTheCheckedKeyWithSignedByAndNoGlobalFallback) {
    // Jammy maps to bullseye, which takes the one-line source format.
    const auto script = PbsClientInstallGuide::from_os_release("ID=ubuntu\nVERSION_CODENAME=jammy\n").install_script();
    ASSERT_TRUE(script);
    // Only the part that differs from the trixie script is spelled out: another key file, a
    // SHA-512 sum instead of SHA-256, a deb line with signed-by, and the removal of a .sources
    // file instead of a .list file. It is searched for as one block, so the order of these steps
    // is checked too.
    const std::string block =
        "echo \"==> Proxmox Backup Client — repository setup (bullseye)\"\n"
        "export DEBIAN_FRONTEND=noninteractive\n"
        "if ! command -v wget >/dev/null 2>&1 || ! dpkg -s ca-certificates >/dev/null 2>&1; then\n"
        "  echo \"==> Installing wget and ca-certificates\"\n"
        "  apt-get update -qq\n"
        "  apt-get install -y --no-install-recommends wget ca-certificates\n"
        "fi\n"
        "install -d -m 0755 /usr/share/keyrings\n"
        "keyring_download=\"$(mktemp)\"\n"
        "trap 'rm -f -- \"$keyring_download\"' EXIT\n"
        "wget -qO \"$keyring_download\" \\\n"
        "  \"https://enterprise.proxmox.com/debian/proxmox-release-bullseye.gpg\"\n"
        "if ! printf '%s  %s\\n' "
        "'7fb03ec8a1675723d2853b84aa4fdb49a46a3bb72b9951361488bfd19b29aab0a789a4f8c7406e71a69aabbc727c936d3549731c4659ff"
        "a1a08f44db8fdcebfa' \"$keyring_download\" | sha512sum --check --status; then\n"
        "  echo \"==> The downloaded repository key does not match its published checksum. Stopping.\" >&2\n"
        "  exit 1\n"
        "fi\n"
        "install -m 0644 \"$keyring_download\" /usr/share/keyrings/proxmox-archive-keyring.gpg\n"
        "rm -f /etc/apt/sources.list.d/pbs-client.sources\n"
        "echo \"deb [signed-by=/usr/share/keyrings/proxmox-archive-keyring.gpg] "
        "http://download.proxmox.com/debian/pbs-client bullseye main\" \\\n"
        "  > /etc/apt/sources.list.d/pbs-client.list\n"
        "\n"
        "echo \"==> Updating package lists\"\n";
    EXPECT_NE(script->find(block), std::string::npos) << *script;
    // Apt accepts a key in that folder for every repository. With signed-by the key counts for
    // this source alone.
    EXPECT_EQ(script->find("trusted.gpg.d"), std::string::npos);
    EXPECT_TRUE(parses_as_bash(*script));

    // Every suite the tables give has a pinned key, and its script parses.
    for (const char* codename : {"bookworm", "buster", "trixie"}) {
        SCOPED_TRACE(codename);
        // The bullseye suite was covered by the jammy guide above, so the loop holds the other
        // three. Here the Debian id and codename lead to the suite of the same name.
        const auto other =
            PbsClientInstallGuide::from_os_release(std::string("ID=debian\nVERSION_CODENAME=") + codename + "\n");
        ASSERT_TRUE(other.install_script());
        EXPECT_TRUE(parses_as_bash(*other.install_script()));
        EXPECT_EQ(other.install_script()->find("trusted.gpg.d"), std::string::npos);
    }
}

TEST(PbsInstallScripts, CoprScriptAndNoScriptForManualOrAnUnpinnedSuite) {
    const auto script = PbsClientInstallGuide::from_os_release("ID=fedora\n").install_script();
    ASSERT_TRUE(script);
    // The plugin package comes first because it brings the copr subcommand that the next line
    // uses. Its own failure is let pass, as is that of fuse3, while a failure to enable the
    // repository or to install the client ends the script through set -e.
    EXPECT_EQ(*script,
              "#!/usr/bin/env bash\n"
              "set -euo pipefail\n"
              "\n"
              "if [[ \"${EUID:-}\" -ne 0 ]]; then\n"
              "  exec sudo -- \"$0\" \"$@\"\n"
              "fi\n"
              "\n"
              "echo \"==> Proxmox Backup Client — COPR (Fedora / RHEL)\"\n"
              "echo \"    https://copr.fedorainfracloud.org/coprs/quillfern/proxmox-backup-client/\"\n"
              "\n"
              "dnf install -y dnf-plugins-core 2>/dev/null || true\n"
              "dnf -y copr enable quillfern/proxmox-backup-client\n"
              "dnf install -y proxmox-backup-client\n"
              "# The client mounts snapshots through fusermount3, which its package does not bring.\n"
              "dnf install -y fuse3 || true\n"
              "\n"
              "echo\n"
              "echo \"==> Installed version:\"\n"
              "proxmox-backup-client version\n"
              "echo\n"
              "echo \"Done. You can close this window and return to Corvanta.\"\n");
    EXPECT_TRUE(parses_as_bash(*script));

    // Arch gives the manual kind, for which there is nothing to run.
    EXPECT_FALSE(PbsClientInstallGuide::from_os_release("ID=arch\n").install_script());
    // Filled in by hand, because none of the os-release texts above gives an apt guide without a
    // suite or with the suite sid.
    PbsClientInstallGuide odd;
    odd.kind = PbsInstallKind::Apt;
    EXPECT_FALSE(odd.install_script());
    odd.apt_suite = "sid";
    // Having a suite is not enough: one with no pinned key gives no script, so there is never one
    // that skips the checksum.
    EXPECT_FALSE(odd.install_script());
}

}  // namespace
}  // namespace corvanta::pbs_install
