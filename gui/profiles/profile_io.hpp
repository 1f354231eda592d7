// Exporting a profile to a YAML file and importing one, started from the Profiles page: the file
// dialogs and the toasts. The work itself runs on a worker of the call runner (profile_io_model).
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "gui/profiles/profile_io_model.hpp"

namespace corvanta::profiles::profile_io {

// Asks where to save the profile (proposing a name made from `profile_name`), then writes it there
// and says so in a toast. Returns once the dialog is shown; dismissing it does nothing.
void export_profile_yaml(GtkWindow* window, AdwToastOverlay* overlay, std::int64_t profile_id,
                         std::string_view profile_name);

// Asks for a profile file, then creates the profile or updates the one of the same name, says so in
// a toast and, after a success, calls `on_imported` (which reloads the caller's list).
void import_profile_yaml(GtkWindow* window, AdwToastOverlay* overlay, std::function<void()> on_imported);

// Tells what an import did: a toast over `overlay`, or for a file of several profiles the dialog
// "import-result-dialog" over the overlay's window, headed by what became of them all and listing
// each profile on a line of its own.
void show_import_result(AdwToastOverlay* overlay, const dbus_client::Result<ImportReport>& outcome);

}  // namespace corvanta::profiles::profile_io
