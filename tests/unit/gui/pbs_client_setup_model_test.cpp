/*
 * Checks the steps around installing the backup client from a terminal window: quoting for the
 * shell, the JSON of the result, the wrapper script's text and the list of terminals to try. The
 * wrapper's text is compared word for word, so a change in its wording or order has to be made
 * here as well. It is then run by a real bash in a sandbox, and its result file, output and
 * clean-up are read back. The terminal tests compare command lines and look up files in a sandbox
 * without opening a terminal.
 */
#include "gui/overview/pbs_client_setup_model.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "tests/support/language.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::pbs_client_setup {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;
using pbs_install::PbsClientInstallGuide;
using pbs_install_result::PbsInstallResultStatus;

TEST(PbsClientSetupTexts, ShellWordsAndResultJson) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, the quote is
    // added in double quotes and the word is opened again: 'it' then "'" then 's'.
    EXPECT_EQ(shell_escape_single("it's"), "'it'\"'\"'s'");
    // Without the pair of quotes an empty text would vanish from the command line and shift the
    // arguments after it.
    EXPECT_EQ(shell_escape_single(""), "''");
    EXPECT_EQ(shell_escape_single("$(id) `x` \"y\" \\n"), "'$(id) `x` \"y\" \\n'");

    // With no message the key is left out of the object, not written as null.
    EXPECT_EQ(install_result_json(PbsInstallResultStatus::Success, std::nullopt), R"({"status":"success"})");
    EXPECT_EQ(install_result_json(PbsInstallResultStatus::Failed, std::string("it's \"gone\"")),
              R"({"status":"failed","message":"it's \"gone\""})");
}

TEST(PbsClientSetupTexts, BlockNames) {
    PbsClientInstallGuide guide = PbsClientInstallGuide::from_os_release("ID=debian\nVERSION_CODENAME=bookworm\n");
    EXPECT_EQ(banner_widget_name(guide), "pbs-setup-apt-bookworm");
    // Clearing the suite leaves the kind at apt, so the name keeps its apt part and ends in
    // "unknown".
    guide.apt_suite.reset();
    EXPECT_EQ(banner_widget_name(guide), "pbs-setup-apt-unknown");
    EXPECT_EQ(banner_widget_name(PbsClientInstallGuide::from_os_release("ID=rocky\n")), "pbs-setup-dnf-copr");
    EXPECT_EQ(banner_widget_name(PbsClientInstallGuide::from_os_release("ID=Arch\n")), "pbs-setup-manual-Arch");
}

TEST(PbsClientSetupTexts, TheWrapperQuotesEveryTextAsOneShellWord) {
    // Three details matter in this text. The HUP and TERM trap calls exit, which sets off the EXIT
    // trap, so the folder also goes when the window is closed. The exit code is saved before the
    // first echo, which would overwrite it. The JSON is passed as one single-quoted word.
    EXPECT_EQ(
        wrapper_script_text("/home/o'neil/.local/share/corvanta/pbs-client-install-result.json",
                            "/run/user/1000/corvanta-pbs-install-AbC123/install-pbs-client.sh",
                            "/run/user/1000/corvanta-pbs-install-AbC123"),
        "#!/bin/bash\n"
        "set -uo pipefail\n"
        "\n"
        "RESULT_FILE='/home/o'\"'\"'neil/.local/share/corvanta/pbs-client-install-result.json'\n"
        "WORK_DIR='/run/user/1000/corvanta-pbs-install-AbC123'\n"
        "\n"
        "# This script and the install script live in a private folder of their own, removed when it ends.\n"
        "trap 'rm -rf -- \"$WORK_DIR\"' EXIT\n"
        "trap 'exit 129' HUP TERM\n"
        "\n"
        "write_install_result() {\n"
        "  mkdir -p \"$(dirname \"$RESULT_FILE\")\"\n"
        "  printf '%s\\n' \"$1\" >\"$RESULT_FILE\"\n"
        "}\n"
        "\n"
        "echo \"============================================================\"\n"
        "echo ' Corvanta — installing Proxmox Backup Client'\n"
        "echo \"============================================================\"\n"
        "echo\n"
        "echo 'Administrator rights are required. You will be prompted for your sudo password.'\n"
        "echo 'Starting installation…'\n"
        "echo\n"
        "\n"
        "if bash '/run/user/1000/corvanta-pbs-install-AbC123/install-pbs-client.sh'; then\n"
        "  echo\n"
        "  echo 'Installation finished.'\n"
        "  if command -v proxmox-backup-client >/dev/null 2>&1; then\n"
        "    write_install_result '{\"status\":\"success\"}'\n"
        "  else\n"
        "    write_install_result '{\"status\":\"failed\",\"message\":\"proxmox-backup-client was not found after "
        "installation\"}'\n"
        "  fi\n"
        "else\n"
        "  code=$?\n"
        "  echo\n"
        "  echo 'Installation failed. See the messages above.'\n"
        "  echo \"(exit code: $code)\"\n"
        "  write_install_result '{\"status\":\"failed\",\"message\":\"Installation script failed\"}'\n"
        "fi\n"
        "\n"
        "echo\n"
        "read -r -p 'Press Enter to close…' _\n");
}

// The wrapper run for real by bash (no terminal, input from /dev/null): what it records, what it
// prints in Italian (whose texts hold apostrophes), and that its folder is gone afterwards.
class WrapperRun : public SandboxTest {
protected:
    struct Run {
        std::string result;
        std::string output;
        // Starts as true, so a value nobody filled in fails the clean-up checks.
        bool dir_left = true;
    };
    // Writes both scripts, runs the wrapper to its end and collects what is left. The flag decides
    // which branch a successful install script leads to, since the wrapper looks for the client on
    // PATH afterwards.
    Run run(const std::string& install_script_text, bool client_on_path) {
        // The space and the apostrophes make every use of this path in the wrapper depend on its
        // quoting.
        const fs::path dir = sandbox().root() / "attempt 'one'";
        // Needed on each call, because the wrapper of the call before has removed the folder.
        fs::create_directories(dir);
        const fs::path install = Sandbox::write_file(dir / "install-pbs-client.sh", install_script_text);
        const fs::path result = sandbox().data_home() / "corvanta" / "pbs-client-install-result.json";
        const fs::path wrapper =
            Sandbox::write_file(dir / "run-install-pbs-client.sh", wrapper_script_text(result, install, dir));
        // The four linked names are separate programs. The wrapper's echo, printf, read, trap and
        // command are built into bash and need no link.
        const fs::path bin = sandbox().root() / "only-bin";
        fs::create_directories(bin);
        // Only the tools the wrapper uses, so a client installed on this machine is never found.
        for (const char* tool : {"bash", "dirname", "mkdir", "rm"}) {
            // The links outlive one call, and creating a link that exists would throw. A tool that
            // is not found becomes /bin/false, so using it fails.
            if (!fs::exists(bin / tool))
                fs::create_symlink(paths::find_executable(tool).value_or("/bin/false"), bin / tool);
        }
        // An earlier call in the same test may have put the client here. Removing a file that does
        // not exist is no error.
        fs::remove(bin / "proxmox-backup-client");
        if (client_on_path) {
            Sandbox::write_file(bin / "proxmox-backup-client", "#!/bin/sh\nexit 0\n");
            ::chmod((bin / "proxmox-backup-client").c_str(), 0755);
        }
        process::Command cmd("/bin/bash", {wrapper.string()});
        cmd.set_env("PATH", bin.string());
        cmd.stdio(process::StdioPreset::Captured);
        auto out = process::run(cmd);
        // The exit code is not compared: the wrapper's last command is read, which returns
        // non-zero at end of input even after a good install.
        EXPECT_TRUE(out);
        return {read_file(result), out ? out->stdout_text : "", fs::exists(dir)};
    }
};

TEST_F(WrapperRun, RecordsEachOutcomeAndRemovesItsFolder) {
    auto ok = run("exit 0\n", true);
    EXPECT_EQ(ok.result, "{\"status\":\"success\"}\n");
    EXPECT_FALSE(ok.dir_left);

    // The install script succeeds again, but the client is not on PATH, so exit code 0 alone is
    // not recorded as success. The new text also has to replace the result of the run before.
    auto missing = run("exit 0\n", false);
    EXPECT_EQ(missing.result,
              "{\"status\":\"failed\",\"message\":\"proxmox-backup-client was not found after installation\"}\n");
    EXPECT_FALSE(missing.dir_left);

    // The client is on PATH here and the run still counts as failed, because the lookup happens
    // only after a successful install.
    auto failed = run("exit 3\n", true);
    EXPECT_EQ(failed.result, "{\"status\":\"failed\",\"message\":\"Installation script failed\"}\n");
    EXPECT_NE(failed.output.find("(exit code: 3)"), std::string::npos) << failed.output;
    EXPECT_FALSE(failed.dir_left);
}

TEST_F(WrapperRun, TranslatedTextsWithApostrophesAreShownAsWritten) {
    // Has to live to the end of the test: the wrapper's text is built inside run, and the expected
    // texts are translated after it.
    corvanta::testing::LanguageScope italian(sandbox(), i18n::UiLanguage::Italian);
    const std::string failed_text = i18n::tr_fmt("Installation failed. See the messages above.");
    // Without an apostrophe in the translation the test would say nothing about quoting, so it
    // stops here.
    ASSERT_NE(failed_text.find('\''), std::string::npos) << failed_text;
    auto failed = run("exit 1\n", true);
    EXPECT_NE(failed.output.find(failed_text + "\n"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find(i18n::tr_fmt("Starting installation…") + "\n"), std::string::npos);
    EXPECT_NE(failed.result.find(i18n::tr_fmt("Installation script failed")), std::string::npos) << failed.result;
}

TEST(PbsClientSetupTerminals, CandidatesInTheirOrder) {
    const auto local = terminal_candidates("/run/w x.sh", false);
    ASSERT_EQ(local.size(), 11u);
    const char* order[] = {"xdg-terminal-exec",
                           "kgx",
                           "gnome-terminal",
                           "ubuntu-terminal",
                           "ptyxis",
                           "konsole",
                           "xfce4-terminal",
                           "x-terminal-emulator",
                           "xterm",
                           "alacritty",
                           "tilix"};
    for (std::size_t i = 0; i < local.size(); ++i) EXPECT_EQ(local[i].program, order[i]);
    EXPECT_EQ(local[0], (TerminalCommand{"xdg-terminal-exec", {"--", "bash", "/run/w x.sh"}, false}));
    EXPECT_EQ(local[1], (TerminalCommand{"kgx", {"-e", "bash", "/run/w x.sh"}, false}));
    // This terminal takes the whole command as one string, so the path is quoted inside it. The
    // entries around it pass bash and the path as separate arguments, unquoted.
    EXPECT_EQ(local[6], (TerminalCommand{"xfce4-terminal", {"-e", "bash '/run/w x.sh'"}, false}));
    EXPECT_EQ(local[8], (TerminalCommand{"xterm", {"-e", "bash", "/run/w x.sh"}, false}));

    const auto flatpak = terminal_candidates("/w", true);
    // Three commands that run on the host through flatpak-spawn come before the local ones: 3 + 11
    // = 14, and index 3 is again xdg-terminal-exec.
    ASSERT_EQ(flatpak.size(), 14u);
    EXPECT_EQ(flatpak[0],
              (TerminalCommand{"flatpak-spawn", {"--host", "xdg-terminal-exec", "--", "bash", "/w"}, true}));
    EXPECT_EQ(flatpak[1], (TerminalCommand{"flatpak-spawn", {"--host", "gnome-terminal", "--", "bash", "/w"}, true}));
    EXPECT_EQ(flatpak[2], (TerminalCommand{"flatpak-spawn", {"--host", "kgx", "-e", "bash", "/w"}, true}));
    EXPECT_EQ(flatpak[3].program, "xdg-terminal-exec");
}

TEST(PbsClientSetupTerminals, PresenceByPathOrOnPATH) {
    Sandbox sandbox;
    const fs::path a = sandbox.root() / "a";
    const fs::path b = sandbox.root() / "b";
    fs::create_directories(a);
    fs::create_directories(b / "xterm");  // a folder is no program
    Sandbox::write_file(a / "konsole", "");
    // The leading colons give empty entries that the search has to get past.
    const std::string path = "::" + b.string() + ":" + a.string();
    EXPECT_TRUE(terminal_is_present("konsole", path));
    EXPECT_FALSE(terminal_is_present("xterm", path));
    EXPECT_FALSE(terminal_is_present("konsole", std::nullopt));
    // A name given as a full path is checked directly, so it is found even with no PATH.
    EXPECT_TRUE(terminal_is_present((a / "konsole").string(), std::nullopt));
    EXPECT_FALSE(terminal_is_present((b / "xterm").string(), path));
}

}  // namespace
}  // namespace corvanta::pbs_client_setup
