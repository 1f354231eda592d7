// The release-notes dialog: shown once on the main window after an upgrade (every version since the
// last seen one), and on demand from the About page's "What's new" row (the installed version's
// notes). Closing the dialog of an upgrade records the installed version as seen. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/release_notes.hpp"
#include "gui/state/dialog_names.hpp"

namespace corvanta::release_notes {

// The widget names of the dialog's buttons (the dialog's own: dialog_names.hpp).
inline constexpr const char* kGotItButtonName = "release-notes-got-it";
inline constexpr const char* kChangelogButtonName = "release-notes-changelog";

// The first call in the process stores the baseline when nothing is stored yet and, when the
// notes are due, shows every version since the last seen one; later calls do nothing. Called after
// each overview fill that reports the first-run guide as completed.
void maybe_present_after_upgrade(GtkWindow* parent);
// Shows `notes` (not empty, in display order) in a modal dialog on `parent` and returns it. With
// `mark_seen_on_close`, closing it in any way records the installed version as seen.
GtkWidget* present_dialog(GtkWindow* parent, const std::vector<VersionReleaseNotes>& notes, bool mark_seen_on_close);
// The About page's "What's new" row: the installed version's notes in the settings' language,
// never changing the seen version; a version missing from the catalog is only logged.
void present_installed_version_notes(GtkWindow* parent);
// Opens a web page with the desktop's handler; a failure is only logged.
void open_uri(GtkWindow* parent, std::string_view address);

namespace detail {
// Lets the next maybe_present_after_upgrade() run again, as in a new process.
void forget_upgrade_check();
// Tests receive the addresses open_uri() would launch; an empty function brings the handler back.
void set_uri_opener(std::function<void(const std::string&)> opener);
}  // namespace detail

}  // namespace corvanta::release_notes
