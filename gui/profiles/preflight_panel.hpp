// The profile editor's "Preflight checks" group. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <vector>

#include "core/jobs/preflight.hpp"
#include "gui/profiles/test_panel.hpp"

namespace corvanta::profiles::preflight_panel {

// The group, its result list (named "profile-preflight-list") and its "Run preflight now" button.
[[nodiscard]] test_panel::TestGroup build_group();

// Replaces the list's content with the checks (or the "No checks yet" line).
void fill_list(GtkListBox* list, const std::vector<preflight::PreflightCheck>& checks);

// Runs RunPreflight for the stored profile (a failed call shows its failure as an error row).
void run_test(GtkButton* button, GtkListBox* list, std::int64_t profile_id);
void connect_run_button(GtkButton* button, GtkListBox* list, std::int64_t profile_id);

}  // namespace corvanta::profiles::preflight_panel
