// The overview's banner for a missing backup client. The install guide (detecting the system's
// package manager and running the install script in a terminal) is not part of this build yet: the
// banner only says that the client is missing.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

namespace corvanta::pbs_client_setup {

// An empty, hidden vertical box named `dashboard-pbs-setup`.
[[nodiscard]] GtkWidget* build_placeholder();
// Hides and empties the banner when the client is available; otherwise shows it (kept when it is
// shown already).
void update_dashboard_banner(GtkWindow* window, GtkWindow* main_window, AdwToastOverlay* overlay, bool client_available);

}  // namespace corvanta::pbs_client_setup
