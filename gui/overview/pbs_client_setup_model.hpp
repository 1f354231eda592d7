// What the dashboard's backup-client block decides without the toolkit: the block's cache name,
// the wrapper script that runs the install script in a terminal and records the outcome, the
// terminal emulators tried and their order, and the texts of the outcomes.
//
// The wrapper is written for bash: every outside or translated text in it is one single-quoted
// shell word (shell_escape_single), so a quote, "$" or backtick in a translation or a path stays
// text. The wrapper removes its private folder (its own file and the install script) when it ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/pbs_install_result.hpp"
#include "gui/desktop/pbs_install_model.hpp"

namespace corvanta::pbs_client_setup {

// The dashboard slot's widget name.
inline constexpr std::string_view kSlotName = "dashboard-pbs-setup";
// The files written for one attempt, inside a fresh private folder.
inline constexpr std::string_view kInstallScriptName = "install-pbs-client.sh";
inline constexpr std::string_view kWrapperScriptName = "run-install-pbs-client.sh";

// The install block's widget name, which is its cache key: "pbs-setup-apt-<suite or unknown>",
// "pbs-setup-dnf-copr" or "pbs-setup-manual-<os_id>".
[[nodiscard]] std::string banner_widget_name(const pbs_install::PbsClientInstallGuide& guide);

// One single-quoted shell word: "'" + text with every "'" written as "'\"'\"'" + "'". (Unlike the
// autostart files' quoting, every text is quoted, also a plain one.)
[[nodiscard]] std::string shell_escape_single(std::string_view text);

// The result file's compact JSON: {"status":"success"} or {"status":"failed","message":"…"}.
[[nodiscard]] std::string install_result_json(pbs_install_result::PbsInstallResultStatus status,
                                              const std::optional<std::string>& message);

// The wrapper script (translated texts in the current language).
[[nodiscard]] std::string wrapper_script_text(const std::filesystem::path& result_file,
                                              const std::filesystem::path& install_script,
                                              const std::filesystem::path& work_dir);

// One way to start a terminal running the wrapper.
struct TerminalCommand {
    std::string program;
    std::vector<std::string> args;
    // Started on the host through flatpak-spawn (Flatpak mode).
    bool host = false;

    friend bool operator==(const TerminalCommand&, const TerminalCommand&) = default;
};
// The terminals in the order they are tried: inside Flatpak the three host terminals through
// `flatpak-spawn --host` first, then (in both modes) the eleven local ones.
[[nodiscard]] std::vector<TerminalCommand> terminal_candidates(std::string_view wrapper, bool flatpak);

// Whether a candidate may be tried: a program named by a path (it contains "/") when that is a
// regular file; a bare name when a folder of `path_env` (split at ":") holds a regular file of that
// name. Without PATH no bare name is tried.
[[nodiscard]] bool terminal_is_present(std::string_view program, std::optional<std::string_view> path_env);

// What an install attempt came to.
enum class LaunchOutcome { Started, NoTerminal, FilesNotWritten };

// The toast text of an outcome, and the heading of the notice that follows it (none for Started).
[[nodiscard]] std::string outcome_toast_text(LaunchOutcome outcome);
[[nodiscard]] std::optional<std::string> outcome_notice_heading(LaunchOutcome outcome);

}  // namespace corvanta::pbs_client_setup
