#include "gui/widgets/label_row.hpp"

#include <string>

namespace corvanta::util {

GtkWidget* label_row(std::string_view text, const char* row_name, int vertical_margin, const LabelRowStyle& style) {
    const std::string owned(text);
    GtkWidget* label = gtk_label_new(owned.c_str());  // plain text, never markup
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_wrap(GTK_LABEL(label), style.wrap);
    // An error without blanks must still wrap (see the overview's rows).
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_margin_start(label, 12);
    gtk_widget_set_margin_end(label, 12);
    gtk_widget_set_margin_top(label, vertical_margin);
    gtk_widget_set_margin_bottom(label, vertical_margin);
    if (style.css_class != nullptr) gtk_widget_add_css_class(label, style.css_class);
    GtkWidget* row = gtk_list_box_row_new();
    if (row_name != nullptr) gtk_widget_set_name(row, row_name);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    if (!style.selectable) gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), label);
    // Only text, nothing to act on: no focus stop. A screen reader still finds the row, named by
    // the text it shows (a row without a name is read by its widget name).
    gtk_widget_set_focusable(row, FALSE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, owned.c_str(), -1);
    return row;
}

}  // namespace corvanta::util
