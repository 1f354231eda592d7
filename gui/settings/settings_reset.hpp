// Resetting all data from the Settings page: a confirmation, then the service's ResetAllData (or,
// with no service on the bus, the local wipe) on a worker, then every page reloaded with the
// defaults. GTK thread only, apart from the worker.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace corvanta::settings {

// Asks "Reset Corvanta?"; "Reset everything" starts run_reset_all_data().
void confirm_reset_all_data(GtkWindow* window);
// Starts the reset on a worker; the outcome arrives on the GTK thread.
void run_reset_all_data(GtkWindow* window);
// "Reset failed" with "Could not reset: {detail}" (plain text).
void show_reset_error(GtkWindow* window, std::string_view detail);
// After a reset: closes the profile editor, applies the defaults, reloads the Settings rows with
// their handlers held off, then saves and applies once and copies the defaults into the profiles
// once, refreshes the pages and shows "All local data was reset.".
void on_reset_succeeded();

}  // namespace corvanta::settings
