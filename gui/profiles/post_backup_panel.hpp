// The profile editor's "Test post-backup commands" group. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "gui/profiles/test_panel.hpp"

namespace corvanta::profiles::post_backup_panel {

// The group, its (unnamed) result list and its "Run post-backup commands now" button.
[[nodiscard]] test_panel::TestGroup build_group();

// Runs RunPostBackup for the stored profile; the report fills the list as
// pre_backup_panel::fill_list does (a failed call shows its failure as an error row).
void run_test(GtkButton* button, GtkListBox* list, std::int64_t profile_id);
void connect_run_button(GtkButton* button, GtkListBox* list, std::int64_t profile_id);

}  // namespace corvanta::profiles::post_backup_panel
