// The texts of the start-at-login files: the XDG autostart entry (native and Flatpak), the two
// systemd user units, the D-Bus activation file and the launch script, and the checks of an
// existing entry. Free of the toolkit and of the file system.
//
// Paths go into files with their own syntax, so each is written the way its format reads it back:
// a plain path (letters, digits and "/._+-,:@=") as it is; otherwise quoted per format (systemd:
// double quotes with backslash escapes and "%%"; desktop entries: the Exec quoting rules and "%%";
// D-Bus activation: a single-quoted shell word). A path holding a control character (a newline
// would start a new key) cannot be written safely in any of them and is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::autostart {

inline constexpr std::string_view kAppId = "ch.quillfern.corvanta";
inline constexpr std::string_view kBusName = "ch.quillfern.corvanta.daemon";
inline constexpr std::string_view kEntryFileName = "ch.quillfern.corvanta.desktop";
inline constexpr std::string_view kLaunchScriptName = "corvanta-gui-launch.sh";
inline constexpr std::string_view kPackagedLaunchScript = "/usr/libexec/corvanta-gui-launch.sh";
inline constexpr std::string_view kServiceUnitName = "corvanta-daemon.service";
inline constexpr std::string_view kGuiUnitName = "corvanta-gui.service";
inline constexpr std::string_view kActivationFileName = "ch.quillfern.corvanta.daemon.service";
// Only a desktop unit that runs the launch script contains this text.
inline constexpr std::string_view kLaunchMarker = "corvanta-gui-launch";

// The launch script (fixed text).
[[nodiscard]] std::string_view launch_script_text();

// Whether a path may be written into the files at all: no control characters (U+0000 to U+001F,
// U+007F).
[[nodiscard]] bool path_is_writable(std::string_view path);

// The files' texts. Every path must pass path_is_writable().
[[nodiscard]] std::string service_unit_text(std::string_view daemon_path, std::string_view user_bin);
[[nodiscard]] std::string gui_unit_text(std::string_view launch_script, std::string_view gui_path,
                                        std::string_view user_bin);
[[nodiscard]] std::string activation_file_text(std::string_view daemon_path);
// With `hidden_under_systemd` (written once the desktop unit is enabled) the entry steps aside in
// sessions run by systemd, which start the unit themselves, so a login starts the program once;
// other desktops still start it from the entry.
[[nodiscard]] std::string native_entry_text(std::string_view gui_path, bool hidden_under_systemd = false);
// `--command=` comes before the application id: what follows the id reaches the program as its
// arguments.
[[nodiscard]] std::string flatpak_entry_text(std::string_view app_id);

// The application id inside Flatpak: FLATPAK_ID when it is a well-formed id (letters, digits, "_",
// "-" and dots), else kAppId.
[[nodiscard]] std::string flatpak_app_id(std::optional<std::string_view> flatpak_id);

// An entry's text is current: it asks for background mode and names no autostart phase.
[[nodiscard]] bool entry_text_is_current(std::string_view text);
// An entry's text steps aside for the desktop unit (see native_entry_text()).
[[nodiscard]] bool entry_text_hides_under_systemd(std::string_view text);

// The failure text of a systemctl that ran and failed: its trimmed standard error, else
// "exit code N" (-1 for a signal); wrapped in "systemctl failed: {detail}".
[[nodiscard]] std::string systemctl_failure_text(std::string_view stderr_text, int exit_code);

namespace detail {
// One path as each format reads it.
[[nodiscard]] std::string systemd_exec_word(std::string_view path);
[[nodiscard]] std::string systemd_environment(std::string_view name, std::string_view value);
[[nodiscard]] std::string desktop_exec_word(std::string_view path);
[[nodiscard]] std::string desktop_string(std::string_view text);
[[nodiscard]] std::string shell_word(std::string_view path);
}  // namespace detail

}  // namespace corvanta::autostart
