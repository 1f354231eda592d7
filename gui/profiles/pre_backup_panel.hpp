// The profile editor's "Test pre-backup commands" group, and the hook report list both hook test
// groups fill. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/backup_hooks.hpp"
#include "gui/profiles/test_panel.hpp"

namespace corvanta::profiles::pre_backup_panel {

// The group, its result list (named "profile-pre-backup-list") and its "Run commands now" button.
[[nodiscard]] test_panel::TestGroup build_group();

// Replaces the list's content with a hook report: a row per step, then "Commands failed: {msg}"
// when the report failed with a message; with no steps, one line of the message.
void fill_list(GtkListBox* list, const std::vector<backup_hooks::HookStepResult>& steps, bool ok,
               const std::optional<std::string>& message);

// Runs RunPreBackup for the stored profile: the button is insensitive until the answer, which
// replaces the list (a failed call shows its failure as an error row).
void run_test(GtkButton* button, GtkListBox* list, std::int64_t profile_id);
// Connects the button's "clicked" to run_test with the list and the profile id.
void connect_run_button(GtkButton* button, GtkListBox* list, std::int64_t profile_id);

}  // namespace corvanta::profiles::pre_backup_panel
