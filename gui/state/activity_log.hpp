// The widgets of activity entries: the list row that the overview and the log page show for a run
// or a system event, its detail dialog and the copy to the clipboard. The texts come from
// activity_log_model.hpp; everything here runs on the GTK thread and makes no service call.
//
// Clicks on a row: the row returned is a GtkListBoxRow holding an AdwActionRow. A list box reports
// a click (and Enter or Space) only for its own direct rows, never for a row nested inside one, so
// the nested action row would never hear of it. The outer row therefore listens to whichever list
// box it is put into ("row-activated" for itself) and acts there; callers just append it.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "core/model/profile.hpp"
#include "gui/state/activity_log_model.hpp"

namespace corvanta::activity_log {

// GTK widget names, for lookups and tests.
inline constexpr const char* kRowName = "activity-row";                 // the GtkListBoxRow
inline constexpr const char* kCopyButtonName = "activity-copy-button";  // the row's copy button
inline constexpr const char* kDetailWindowName = "activity-detail";     // the detail window
inline constexpr const char* kDetailTextName = "activity-detail-text";  // its text view
inline constexpr const char* kDetailCopyName = "activity-detail-copy";  // its copy button

// A new row for `entry` (a floating reference, as GTK constructors give). `parent` may be null; it
// is watched weakly. With `opens_detail` and a parent, activating the row opens the detail dialog;
// with `with_copy_button` the row has a copy button, and activating a row that opens no detail
// copies its text.
[[nodiscard]] GtkWidget* build_activity_row(const profile::ActivityLogEntry& entry, GtkWindow* parent, bool opens_detail,
                                            bool with_copy_button);

// Opens the modal "Log entry" window with the entry's full text, transient for `parent`; returns it.
GtkWidget* present_activity_detail(GtkWindow* parent, const profile::ActivityLogEntry& entry);

// Copies `text` to the clipboard and says so in a toast ("Copied to clipboard" or "Could not copy to
// clipboard").
void copy_activity_to_clipboard(std::string_view text);

}  // namespace corvanta::activity_log
