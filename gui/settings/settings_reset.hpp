// Resetting all data from the Settings page: a confirmation, then the service's ResetAllData (or,
// with no service on the bus, the local wipe) on a worker, then every page reloaded with the
// defaults. GTK thread only, apart from the worker.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace corvanta::settings {

// The Settings page's own part of a successful reset, run once the defaults are saved and applied:
// its rows follow the defaults, and the defaults are copied into the profiles.
using ReloadPage = std::function<void()>;

// Asks "Reset Corvanta?"; "Reset everything" starts run_reset_all_data().
void confirm_reset_all_data(GtkWindow* window, ReloadPage reload_page);
// Starts the reset on a worker; the outcome arrives on the GTK thread.
void run_reset_all_data(GtkWindow* window, ReloadPage reload_page);
// "Reset failed" with "Could not reset: {detail}" (plain text).
void show_reset_error(GtkWindow* window, std::string_view detail);
// After a reset: closes the profile editor, saves and applies the defaults once, runs
// `reload_page`, refreshes the pages and shows "All local data was reset.".
void on_reset_succeeded(const ReloadPage& reload_page);

}  // namespace corvanta::settings
