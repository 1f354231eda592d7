// What the profile editor's three test groups (pre-backup, post-backup, preflight) share: the
// group with its action row and result list, the result rows, and the run of one test through
// the service. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "gui/profiles/test_panel_model.hpp"

namespace corvanta::profiles::test_panel {

// A built test group: the AdwPreferencesGroup, its result list and its run button.
struct TestGroup {
    GtkWidget* group = nullptr;
    GtkListBox* list = nullptr;
    GtkButton* button = nullptr;
};

struct GroupTexts {
    const char* title;
    const char* description;
    const char* list_name;  // the result list's widget name; null for none
    const char* row_title;
    const char* row_subtitle;
    const char* button_label;
};

// The group: the action row with the button, then the (empty) result list.
[[nodiscard]] TestGroup build_group(const GroupTexts& texts);

// Removes every row of the list.
void clear_list(GtkListBox* list);
// Appends a result row: a plain (markup-free) action row with the status icon as prefix.
void append_result_row(GtkListBox* list, const ResultRow& row);
// Appends a row of one start-aligned label with the CSS class; `top` and `bottom` are its margins.
void append_label_row(GtkListBox* list, std::string_view text, const char* css_class, int top, int bottom, bool wrap);
// Replaces the list's content with the failure of the call itself (one error row).
void show_call_failure(GtkListBox* list, std::string_view error_text);

}  // namespace corvanta::profiles::test_panel
