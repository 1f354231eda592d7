/*
 * Builds the texts and decisions for installing the backup client, with no widget calls. The
 * central piece is a bash wrapper assembled line by line: it runs the install script, checks that
 * the client command is found afterwards, and writes a JSON result before it waits for Enter. A
 * separate pair of functions lists the terminals that could run that wrapper and tests whether one
 * is present. The remaining functions map a guide or a launch outcome to a name or a translated
 * text, and the last branch after each switch also serves as the fallback.
 */
#include "gui/overview/pbs_client_setup_model.hpp"

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pbs_client_setup {

namespace fs = std::filesystem;
using pbs_install::PbsInstallKind;
using pbs_install_result::PbsInstallResultStatus;

namespace {

// Holds only "=", so it can go between plain double quotes in the wrapper without escaping.
constexpr std::string_view kSeparator = "============================================================";

}  // namespace

// A missing suite still gives a usable key: Apt without one yields "pbs-setup-apt-unknown". Manual
// leaves the switch and takes the return below it.
std::string banner_widget_name(const pbs_install::PbsClientInstallGuide& guide) {
    switch (guide.kind) {
        case PbsInstallKind::Apt: return "pbs-setup-apt-" + guide.apt_suite.value_or("unknown");
        case PbsInstallKind::DnfCopr: return "pbs-setup-dnf-copr";
        case PbsInstallKind::Manual: break;
    }
    return "pbs-setup-manual-" + guide.os_id;
}

// Inside single quotes the shell gives no character a special meaning, so only "'" needs work: the
// word is closed, a double-quoted "'" is added and the word is opened again. For example it's
// becomes 'it'"'"'s', and an empty text becomes '', still one argument.
std::string shell_escape_single(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string install_result_json(PbsInstallResultStatus status, const std::optional<std::string>& message) {
    pbs_install_result::PbsInstallResult result{status, message};
    return json::to_json(result);
}

// The result file must lie outside work_dir, because the wrapper deletes that whole folder on
// exit.
std::string wrapper_script_text(const fs::path& result_file, const fs::path& install_script, const fs::path& work_dir) {
    using i18n::tr_fmt;
    const auto say = [](std::string_view text) { return "echo " + shell_escape_single(text) + "\n"; };
    // The JSON is full of double quotes, so it is passed as one single-quoted argument; the shell
    // function prints it through '%s', which leaves "%" and backslashes in a message untouched.
    const auto record = [](PbsInstallResultStatus status, std::optional<std::string> message) {
        return "write_install_result " + shell_escape_single(install_result_json(status, message)) + "\n";
    };
    std::string out =
        "#!/bin/bash\n"
        "set -uo pipefail\n"
        "\n";
    out += "RESULT_FILE=" + shell_escape_single(result_file.string()) + "\n";
    out += "WORK_DIR=" + shell_escape_single(work_dir.string()) + "\n";
    // The HUP and TERM trap turns a closed terminal into a normal exit, and that exit fires the
    // EXIT trap, so the folder is removed on this path too. Both traps stand before the install
    // step so that they cover it.
    out +=
        "\n"
        "# This script and the install script live in a private folder of their own, removed when it ends.\n"
        "trap 'rm -rf -- \"$WORK_DIR\"' EXIT\n"
        "trap 'exit 129' HUP TERM\n"
        "\n"
        "write_install_result() {\n"
        "  mkdir -p \"$(dirname \"$RESULT_FILE\")\"\n"
        "  printf '%s\\n' \"$1\" >\"$RESULT_FILE\"\n"
        "}\n"
        "\n";
    out += "echo \"" + std::string(kSeparator) + "\"\n";
    out += say(" " + tr_fmt("Corvanta — installing Proxmox Backup Client"));
    out += "echo \"" + std::string(kSeparator) + "\"\n";
    out += "echo\n";
    out += say(tr_fmt("Administrator rights are required. You will be prompted for your sudo password."));
    out += say(tr_fmt("Starting installation…"));
    out +=
        "echo\n"
        "\n";
    // The script does not use "set -e", so a failing install reaches the else branch instead of
    // ending the wrapper.
    out += "if bash " + shell_escape_single(install_script.string()) + "; then\n";
    out += "  echo\n";
    out += "  " + say(tr_fmt("Installation finished."));
    // A zero exit status alone does not count as success: the command must also be found on PATH,
    // otherwise a failed result is recorded.
    out += "  if command -v proxmox-backup-client >/dev/null 2>&1; then\n";
    out += "    " + record(PbsInstallResultStatus::Success, std::nullopt);
    out += "  else\n";
    out += "    " +
           record(PbsInstallResultStatus::Failed, tr_fmt("proxmox-backup-client was not found after installation"));
    // code=$? has to be the first command of the else branch, where "$?" still holds the install
    // script's status; the echo after it would reset it to 0.
    out +=
        "  fi\n"
        "else\n"
        "  code=$?\n"
        "  echo\n";
    out += "  " + say(tr_fmt("Installation failed. See the messages above."));
    out += "  echo \"(exit code: $code)\"\n";
    out += "  " + record(PbsInstallResultStatus::Failed, tr_fmt("Installation script failed"));
    out +=
        "fi\n"
        "\n"
        "echo\n";
    // Keeps the terminal open so the messages can be read. The result is already on disk by now,
    // so closing the window here loses nothing.
    out += "read -r -p " + shell_escape_single(tr_fmt("Press Enter to close…")) + " _\n";
    return out;
}

// Order is preference: a caller that walks the list from the front tries the host terminals before
// the local ones.
std::vector<TerminalCommand> terminal_candidates(std::string_view wrapper, bool flatpak) {
    const std::string w(wrapper);
    std::vector<TerminalCommand> out;
    if (flatpak) {
        // The program is flatpak-spawn itself and the terminal is only an argument, so a presence
        // test on the program says nothing about the terminal on the host.
        out.push_back({"flatpak-spawn", {"--host", "xdg-terminal-exec", "--", "bash", w}, true});
        out.push_back({"flatpak-spawn", {"--host", "gnome-terminal", "--", "bash", w}, true});
        out.push_back({"flatpak-spawn", {"--host", "kgx", "-e", "bash", w}, true});
    }
    const std::pair<const char*, const char*> local[] = {{"xdg-terminal-exec", "--"},
                                                         {"kgx", "-e"},
                                                         {"gnome-terminal", "--"},
                                                         {"ubuntu-terminal", "--"},
                                                         {"ptyxis", "--"},
                                                         {"konsole", "-e"},
                                                         {"xfce4-terminal", "-e"},
                                                         {"x-terminal-emulator", "-e"},
                                                         {"xterm", "-e"},
                                                         {"alacritty", "-e"},
                                                         {"tilix", "-e"}};
    for (const auto& [program, flag] : local) {
        // xfce4-terminal takes the command as one argument, which it splits like a shell.
        if (std::string_view(program) == "xfce4-terminal") {
            // The path is quoted inside the single argument, so a folder with a space survives the
            // split: bash '/tmp/a b/run.sh'.
            out.push_back({program, {flag, "bash " + shell_escape_single(w)}, false});
        } else {
            out.push_back({program, {flag, "bash", w}, false});
        }
    }
    return out;
}

bool terminal_is_present(std::string_view program, std::optional<std::string_view> path_env) {
    if (program.find('/') != std::string_view::npos) return paths::is_file(fs::path(program));
    if (!path_env) return false;
    std::string_view rest = *path_env;
    while (true) {
        const auto colon = rest.find(':');
        // With no colon left, substr takes the whole rest, so the last folder is tested before the
        // loop ends. Empty entries are skipped: "/usr/bin::/bin" tests two folders, and the
        // current folder is never implied.
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && paths::is_file(fs::path(dir) / program)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// FilesNotWritten shares the return after the switch, so the function has a text for every value.
std::string outcome_toast_text(LaunchOutcome outcome) {
    switch (outcome) {
        case LaunchOutcome::Started:
            return i18n::tr_fmt("Terminal opened. Enter your administrator password when prompted (sudo).");
        case LaunchOutcome::NoTerminal:
            return i18n::tr_fmt(
                "Could not open a terminal — install script copied to clipboard. Run it in a root shell.");
        case LaunchOutcome::FilesNotWritten: break;
    }
    return i18n::tr_fmt("Could not prepare installation files. Check write access to /tmp.");
}

std::optional<std::string> outcome_notice_heading(LaunchOutcome outcome) {
    switch (outcome) {
        case LaunchOutcome::Started: return std::nullopt;
        case LaunchOutcome::NoTerminal: return i18n::tr_fmt("Terminal could not be started");
        case LaunchOutcome::FilesNotWritten: break;
    }
    return i18n::tr_fmt("Installation not started");
}

}  // namespace corvanta::pbs_client_setup
