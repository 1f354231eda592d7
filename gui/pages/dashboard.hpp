// The overview page (its window-shell half lives in gui/app/window). Placeholder until the
// dashboard lands: the functions the shell calls, with minimal bodies.
#pragma once

#include <gtk/gtk.h>

#include "glib/main_context.hpp"

namespace corvanta::window {

// The 15 s refresh timer while the overview is shown; 0 when there is none.
inline thread_local glib::SourceId DASHBOARD_POLL = 0;

// The `dashboard-page` box.
[[nodiscard]] GtkWidget* build_dashboard_page();
// Refreshes the overview now (or queues one refresh behind a running one).
void refresh_dashboard(GtkWindow* main_window);
// Refreshes the overview when it is the visible page.
void refresh_dashboard_public();
// Replaces the 15 s timer with a new one and refreshes at once (when a main window exists).
void start_dashboard_poll();
// Removes the 15 s timer.
void stop_dashboard_poll();

}  // namespace corvanta::window
