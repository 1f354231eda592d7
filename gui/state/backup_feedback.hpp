// What a backup action or the status poll shows when it is done: its toast, and the Profiles
// page's reload. Below both, so each can show the other's outcomes. GTK thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "gui/state/status_poll_model.hpp"

namespace corvanta::backup_actions {

// Adds a toast with the escaped title and the time-out (if any) to the overlay (a dialog when one
// line cannot hold it: message::show_message). Returns the toast, borrowed from the overlay; null
// when a dialog showed the text or there is no overlay.
AdwToast* show_toast_on(AdwToastOverlay* overlay, const status_poll::ToastSpec& toast);
// The profile list's refresh after an action started from `page` (none without a page): the
// Profiles page reloads its own list when it exists.
void refresh_profile_list(GtkWidget* page);

namespace detail {
// Called with the (unescaped) title of every toast an action or the poll shows; tests watch it.
void set_toast_observer(std::function<void(const std::string&)> observer);
}  // namespace detail

}  // namespace corvanta::backup_actions
