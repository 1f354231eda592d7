// The overview's banners of mounted snapshots: a group "Mounted backups" with one row per live
// mount, from which the folder is opened or the mount disconnected (after a confirmation).
//
// This is the overview's part of the restore pages' mount handling; the mounting itself and the
// Restore page's own mount list belong to the Restore page.
#pragma once

#include <gtk/gtk.h>

#include <vector>

#include "core/client/pbs_mount.hpp"

namespace corvanta::mount_ui {

// Empties `box`; hides it when there are no mounts, otherwise fills it with the group and shows it.
// After a disconnect finishes, the overview is refreshed.
void apply_dashboard_mount_banners(GtkBox* box, const std::vector<pbs_mount::ActiveMount>& mounts,
                                   GtkWindow* main_window);

}  // namespace corvanta::mount_ui
