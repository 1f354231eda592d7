// The one builder of list rows that hold a single label (loading, empty, error and hint rows), with
// the choices those rows differ in. util::label_row is its plain form.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace corvanta::util {

struct LabelRowStyle {
    const char* css_class = nullptr;  // added to the label, none when null
    bool wrap = true;                 // lines break, inside words too where they must
    bool selectable = true;           // whether the list may select the row
};

// A list row that is not activatable, named `row_name` (unnamed when null), holding one
// start-aligned label with `text` (plain text), margins 12 at the sides and `vertical_margin`
// above and below. Screen readers read the row by its text (util::set_label_row_text changes both);
// the focus passes it by, as it offers nothing to act on.
[[nodiscard]] GtkWidget* label_row(std::string_view text, const char* row_name, int vertical_margin,
                                   const LabelRowStyle& style);

}  // namespace corvanta::util
