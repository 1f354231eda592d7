// The update check as the user sees it: the check started from a row, its toast and the About
// page's status row, the prompt for a newer release after start-up, and the update dialog. The
// desktop program never asks the release feed itself: a check is the service's CheckForUpdates,
// everything else reads the service's update-state.json. GTK thread only, apart from the call.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/jobs/updates/package_install.hpp"  // can_install_update_packages()
#include "core/jobs/updates/release_check.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/update_state.hpp"
#include "gui/state/dialog_names.hpp"   // kDialogName, the update dialog's widget name
#include "gui/state/update_status.hpp"  // the About page's status row

namespace corvanta::updates {

// Activating `row` (held weakly) sets its subtitle to "Checking for updates…" and checks the
// stored channel; the outcome's text then replaces it, as on the status row.
void connect_check_button(GtkWidget* row);
// Starts one check through the service; the outcome goes to handle_check_outcome(), and its text
// also becomes the subtitle of `asking_row` (an action row, held weakly) when one is given. Checks
// are not serialised: each outcome is shown when it arrives, and the update dialog stays one.
void run_check_interactive(app_settings::UpdateChannel channel, GtkWidget* asking_row = nullptr);
// The outcome as the status row's subtitle and a toast; a found release opens the update dialog
// (dismissed or not).
void handle_check_outcome(const UpdateCheckOutcome& outcome);

// The prompt after start-up: a stored newer release, when notify_when_available is on and
// should_prompt_update_dialog() allows it.
void maybe_present_pending_update();
// The update dialog for a stored newer release, without the prompt's limits (the overview's row).
void present_pending_update_if_any();
// At most once per release tag per process, never for a dismissed tag.
[[nodiscard]] bool should_prompt_update_dialog(const UpdateAvailability& availability);
// The update dialog on the main window; nothing when there is none.
void try_present_update_dialog(const UpdateAvailability& availability);
// Shows the update dialog (install, Flatpak or unsupported form) on `parent`; returns it. One at a
// time: an update dialog on screen for the same release and form is brought to the front and
// returned; one for another release is closed (no answer, nothing dismissed) and replaced.
GtkWidget* present_update_dialog(GtkWindow* parent, const UpdateAvailability& availability);

// Opens a web page with the desktop's handler; an address that is not http(s) is only logged. A
// failed launch is logged ("failed to open link"), nothing is shown.
void open_uri(GtkWindow* parent, std::string_view address);
// The About page's "Release page" row: the stored release's page, else the project's page.
void open_release_page(GtkWindow* parent);

namespace detail {
// Tests receive the addresses open_uri() would launch instead of the desktop's handler; an empty
// function brings the handler back.
void set_uri_opener(std::function<void(const std::string&)> opener);
// Forgets the tags prompted so far, as a new process would.
void forget_prompted_tags();
}  // namespace detail

}  // namespace corvanta::updates
