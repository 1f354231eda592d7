// Returning the user's installation to a fresh state: the service's and the desktop program's
// per-user folders are deleted and re-created empty, and the desktop-integration files the desktop
// program installed (autostart entry, systemd user units, D-Bus activation file) are removed.
//
// Nothing here locks anything: callers make sure no other part of the process uses the folders
// (the service stops its backups, releases its mounts and closes the database first).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace corvanta::reset {

// The user units that are disabled (not stopped) with `systemctl --user disable`, in this order.
inline constexpr std::string_view kUserUnits[] = {"corvanta-daemon.service", "corvanta-gui.service"};

// The desktop-integration files removed, in order: the autostart entry, the service's and the
// desktop program's user units (under the XDG configuration home), the older autostart entry and
// service unit under the configuration folder, and the D-Bus activation file.
[[nodiscard]] std::vector<std::filesystem::path> desktop_integration_files();

// Disables both user units and deletes each file of desktop_integration_files() that is a regular
// file (a symbolic link is removed, not its target). Best effort: a missing or failing systemctl,
// a missing file or a failed deletion is ignored.
void remove_autostart_artifacts();

// Empties the catalog cache, removes the desktop-integration artifacts, deletes the data folder and
// then the configuration folder with everything in them, and re-creates both empty. Fails with the
// first I/O error of deleting or re-creating a folder; a failure to delete the data folder leaves
// the configuration folder alone and re-creates nothing. A folder that is a symbolic link is
// removed as a link; what it points to is not touched.
[[nodiscard]] Result<void> wipe_all_local_data();

// The part of wipe_all_local_data() that runs no other program: empties the catalog cache, deletes
// both folders and re-creates them, with the same failures. A deletion that finds a folder not
// empty (another thread wrote a file into it meanwhile) is tried again, up to `attempts` times.
[[nodiscard]] Result<void> delete_local_folders(int attempts = 5);

}  // namespace corvanta::reset
