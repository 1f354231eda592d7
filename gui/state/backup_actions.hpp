// Starting and cancelling backups from the desktop program: each action is one task of the call
// runner (its service call on a worker, its completion with the toasts on the GTK thread). The
// actions return at once. Toast titles are escaped here, as libadwaita 1.2 parses them as markup
// and they carry profile names and service errors.
//
// The widgets an action is given are held (strong references) until its completion ran. An action
// given no overlay shows no toast.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>

#include "gui/state/backup_feedback.hpp"  // show_toast_on(), refresh_profile_list()

namespace corvanta::backup_actions {

// Starts a backup of the profile (the Profiles page's run button): the start's toast, a switch to
// the overview and the 2 s poll (status_poll::handle_backup_started); a failed call shows "Failed to
// start backup: {err}". `page` is the Profiles page (may be null).
void start_backup(std::int64_t profile_id, AdwToastOverlay* overlay, GtkWindow* main_window, GtkWidget* page);
// The tray's start: nothing on success, a warning on failure.
void start_backup_from_tray(std::int64_t profile_id);
// Cancels the profile's backup; toasts only with an overlay; a successful cancel refreshes the
// overview (and the profile list when both widgets were given).
void cancel_backup(std::int64_t profile_id, AdwToastOverlay* overlay, GtkWidget* page);
// Cancels every running backup; toasts only with an overlay; refreshes the overview when some were.
void cancel_all_running_backups(AdwToastOverlay* overlay);

}  // namespace corvanta::backup_actions
