// The run history of one profile: a small modal window listing the profile's latest backup runs
// (at most 50), newest first as the service orders them (the highest run id first), each with its
// status icon, its title as the activity list words it and a one-line summary. It asks the service
// once, when it opens, and never refreshes; it offers no action on a run.
//
// Everything here runs on the GTK thread except the load, which runs on the call runner's worker.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/profile.hpp"
#include "gui/link/dbus_client.hpp"

namespace corvanta::profiles::run_history {

// GTK widget names, for lookups and tests.
inline constexpr const char* kWindowName = "profile-run-history";
inline constexpr const char* kListName = "profile-run-history-list";
inline constexpr const char* kRowName = "profile-run-history-row";  // one run's GtkListBoxRow
inline constexpr const char* kEmptyRowName = "profile-run-history-empty";
inline constexpr const char* kErrorRowName = "profile-run-history-error";

// How many runs the window asks for.
inline constexpr std::uint32_t kRunLimit = 50;

// Builds the window "Backup history {name}" over `parent`, starts the load and presents it;
// returns at once. `profile_name` is the name the caller shows (it is not fetched again).
void open_dialog(GtkWindow* parent, std::int64_t profile_id, const std::string& profile_name);

// The load's body: its own connection and ListRunsForProfile(id, 50). Runs on the worker.
[[nodiscard]] dbus_client::Result<std::vector<profile::BackupRun>> load_history(std::int64_t profile_id);

// Replaces the list's rows with one row per run, in the order given, or with the empty row
// "No backup runs recorded yet." when there is none.
void fill_list(GtkListBox* list, std::string_view profile_name, const std::vector<profile::BackupRun>& runs);
// Replaces the list's rows with the error row of a failed load (it names the error).
void show_error(GtkListBox* list, std::string_view error_display);

}  // namespace corvanta::profiles::run_history
