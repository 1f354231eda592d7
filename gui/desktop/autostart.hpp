// Start at login: the XDG autostart entry, the systemd user units of the service and of the
// desktop program, the launch script that waits for the graphical session, and the service's D-Bus
// activation file (inside Flatpak only a Flatpak autostart entry). Everything is synchronous and
// runs on the GTK thread, blocking it while systemctl runs. The file texts are autostart_model's.
//
// Operations that can fail answer the text the Settings page shows. Without an absolute HOME
// nothing is written (the files would land below the working folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/desktop/autostart_model.hpp"

namespace corvanta::autostart {

// The switch: installs (on) or removes (off, through the data reset's removal) the files, then
// stores `start_at_login`. The failure text, none on success; on failure the setting is unchanged.
[[nodiscard]] std::optional<std::string> set_start_at_login(bool enabled);
// The stored flag is on and the entry is valid or the desktop unit is enabled (the file test first).
[[nodiscard]] bool start_at_login_active();
// Start-up repair while the setting is on: reinstalls when a file is missing, outdated or the
// desktop unit is not enabled. Reports nothing.
void ensure_autostart_from_settings();
// Installs everything for the current mode; the first failure ends it (nothing is rolled back).
[[nodiscard]] std::optional<std::string> enable();
// Writes the native entry (replacing an existing file or link); `hidden_under_systemd` once the
// desktop unit is enabled (see native_entry_text()).
[[nodiscard]] std::optional<std::string> install_autostart_desktop(bool hidden_under_systemd = false);
// The entry steps aside for the desktop unit.
[[nodiscard]] bool entry_steps_aside();
// The entry is a regular file (not a link), UTF-8, current (entry_text_is_current()).
[[nodiscard]] bool autostart_desktop_is_valid();
// `systemctl --user is-enabled corvanta-gui.service` exits 0.
[[nodiscard]] bool is_user_unit_enabled();
// Deletes the older releases' entry and service unit when they are regular files; errors ignored.
void remove_legacy_autostart_files();
// `systemctl --user <args>`, waited for; the failure text of systemctl_failure_text().
[[nodiscard]] std::optional<std::string> run_systemctl(const std::vector<std::string>& args);
// The desktop program to start: /app/bin/corvanta inside Flatpak, else one found on the usual
// places, else the running program, else the bare name.
[[nodiscard]] std::filesystem::path resolve_gui_binary();
// $HOME/.local/bin; none without an absolute HOME.
[[nodiscard]] std::optional<std::filesystem::path> home_local_bin();

}  // namespace corvanta::autostart
