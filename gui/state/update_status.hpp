// The About page's update status row: the one row that shows the outcome of an update check and
// what the service's update-state.json says. Below the update check and the install flow, which
// both bring it up to date. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace corvanta::updates {

// Remembers `row` (an AdwActionRow) weakly as the status row, turns markup off on it (its
// subtitle carries outside text) and sets its subtitle from the state file.
void register_about_status_row(GtkWidget* row);
// Sets the status row's subtitle while the row exists.
void refresh_status_row_subtitle(std::string_view text);
// The status row from the state file, a failed last check first (when the row is registered).
void apply_status_from_state();
// The same for the periodic refresh, a stored newer release first.
void refresh_status_from_state();
// Sets the subtitle of `row` when it is an action row (of any other widget nothing).
void set_row_subtitle(GtkWidget* row, std::string_view text);

}  // namespace corvanta::updates
