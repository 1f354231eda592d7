#include "gui/profiles/test_panel.hpp"

#include <adwaita.h>

#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::test_panel {

using i18n::tr_fmt;
using icons::Icon;

namespace {

GtkWidget* append_row(GtkListBox* list, GtkWidget* child) {
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), child);
    gtk_list_box_append(list, row);
    gtk_widget_set_visible(GTK_WIDGET(list), TRUE);
    return row;
}

}  // namespace

TestGroup build_group(const GroupTexts& texts) {
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), tr_fmt(texts.title).c_str());
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group), tr_fmt(texts.description).c_str());

    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_set_margin_start(list, 12);
    gtk_widget_set_margin_end(list, 12);
    gtk_widget_set_margin_bottom(list, 8);
    if (texts.list_name != nullptr) gtk_widget_set_name(list, texts.list_name);
    // The group's own list (the action row) carries the group's title: the results are named apart,
    // and an empty result list is not shown, so no list is met twice or empty.
    util::set_list_label(list, tr_fmt("{title}: results", {{"title", tr_fmt(texts.title)}}));
    gtk_widget_set_visible(list, FALSE);

    auto [row, button] = util::preferences_action_row_with_button(tr_fmt(texts.row_title), tr_fmt(texts.row_subtitle),
                                                                  tr_fmt(texts.button_label));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), list);
    return {group, GTK_LIST_BOX(list), GTK_BUTTON(button)};
}

void clear_list(GtkListBox* list) {
    compat::list_box_remove_all(list);
    gtk_widget_set_visible(GTK_WIDGET(list), FALSE);
}

void append_result_row(GtkListBox* list, const ResultRow& result) {
    // Commands and server messages are outside text: the row shows them as written.
    GtkWidget* row = compat::plain_action_row(result.title);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), result.subtitle.c_str());
    GtkWidget* icon = result.ok ? util::status_prefix_widget(icons::name(Icon::Success), "success", tr_fmt("OK"))
                                : util::status_prefix_widget(icons::name(Icon::Warning), "warning", tr_fmt("Failed"));
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), icon);
    append_row(list, row);
}

void append_label_row(GtkListBox* list, std::string_view text, const char* css_class, int top, int bottom, bool wrap) {
    std::string owned(text);
    GtkWidget* label = gtk_label_new(owned.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_wrap(GTK_LABEL(label), wrap ? TRUE : FALSE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);  // a client error may have no blanks
    gtk_widget_set_margin_start(label, 12);
    gtk_widget_set_margin_end(label, 12);
    gtk_widget_set_margin_top(label, top);
    gtk_widget_set_margin_bottom(label, bottom);
    gtk_widget_add_css_class(label, css_class);
    // Only text, nothing to act on: no focus stop.
    gtk_widget_set_focusable(append_row(list, label), FALSE);
}

void show_call_failure(GtkListBox* list, std::string_view error_text) {
    clear_list(list);
    append_label_row(list, call_failure_text(error_text), "error", 8, 8, true);
}

void connect_run_button(GtkButton* button, GtkListBox* list, std::int64_t profile_id,
                        void (*run)(GtkButton*, GtkListBox*, std::int64_t)) {
    // The list lives in the same group as the button, so the handler needs no reference of its own.
    glib::connect(button, "clicked", [list, profile_id, run](GtkButton* clicked) { run(clicked, list, profile_id); });
}

}  // namespace corvanta::profiles::test_panel
