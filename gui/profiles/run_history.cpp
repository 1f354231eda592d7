#include "gui/profiles/run_history.hpp"

#include <adwaita.h>

#include <utility>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/profiles/page_model.hpp"
#include "gui/state/activity_log_model.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::run_history {

namespace {

using i18n::tr_fmt;

constexpr std::string_view kTarget = "corvanta::profiles::run_history";

void remove_all_rows(GtkListBox* list) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(list))) gtk_list_box_remove(list, child);
}

// One label row (the empty and the error row): start-aligned, margins 12 and 8, wrapping.
void append_label_row(GtkListBox* list, const std::string& text, const char* row_name, const char* css_class) {
    GtkWidget* row = util::label_row(text, row_name, 8);
    gtk_widget_add_css_class(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)), css_class);
    gtk_list_box_append(list, row);
}

GtkWidget* run_row(std::string_view profile_name, const profile::BackupRun& run) {
    const auto icon = activity_log::status_icon(run.status);
    // Markup is off: names and messages show as written.
    GtkWidget* action = compat::plain_action_row(activity_log::activity_title(profile_name, run),
                                                 activity_log::run_summary_subtitle(run));
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(action), FALSE);
    const std::string icon_name(icon.icon_name);
    const std::string css_class(icon.css_class);
    adw_action_row_add_prefix(
        ADW_ACTION_ROW(action),
        util::status_prefix_widget(icon_name.c_str(), css_class.c_str(), activity_log::run_status_label(run.status)));
    GtkWidget* row = gtk_list_box_row_new();
    gtk_widget_set_name(row, kRowName);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), action);
    return row;
}

}  // namespace

dbus_client::Result<std::vector<profile::BackupRun>> load_history(std::int64_t profile_id) {
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(std::move(proxy.error()));
    return dbus_client::list_runs_for_profile(*proxy, profile_id, kRunLimit);
}

void fill_list(GtkListBox* list, std::string_view profile_name, const std::vector<profile::BackupRun>& runs) {
    remove_all_rows(list);
    if (runs.empty()) {
        append_label_row(list, tr_fmt("No backup runs recorded yet."), kEmptyRowName, "dim-label");
        return;
    }
    for (const auto& run : runs) gtk_list_box_append(list, run_row(profile_name, run));
}

void show_error(GtkListBox* list, std::string_view error_display) {
    remove_all_rows(list);
    append_label_row(list, history_error_text(error_display), kErrorRowName, "error");
}

void open_dialog(GtkWindow* parent, std::int64_t profile_id, const std::string& profile_name) {
    const std::string title = tr_fmt("Backup history {name}", {{"name", profile_name}});
    GtkWidget* window = compat::dialog_window_new(parent, title, 520, 480);
    gtk_widget_set_name(window, kWindowName);

    GtkWidget* header = adw_header_bar_new();
    GtkWidget* title_label = gtk_label_new(title.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(title_label), PANGO_ELLIPSIZE_END);
    gtk_widget_add_css_class(title_label, "title");
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title_label);
    GtkWidget* close = gtk_button_new_with_label(tr_fmt("Close").c_str());
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), close);

    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_widget_set_name(list, kListName);
    gtk_widget_set_valign(list, GTK_ALIGN_START);  // the card ends with its last row
    util::set_list_label(list, title);

    GtkWidget* scrolled = scroller::vertical(list);

    GtkWidget* group = adw_preferences_group_new();
    gtk_widget_set_vexpand(group, TRUE);
    gtk_widget_set_hexpand(group, TRUE);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), scrolled);

    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_margin_start(body, 12);
    gtk_widget_set_margin_end(body, 12);
    gtk_widget_set_margin_top(body, 12);
    gtk_widget_set_margin_bottom(body, 12);
    gtk_widget_set_vexpand(body, TRUE);
    gtk_box_append(GTK_BOX(body), group);

    adw_window_set_content(ADW_WINDOW(window), compat::toolbar_view_new(header, body));
    glib::connect(close, "clicked", [w = GTK_WINDOW(window)](GtkButton*) { gtk_window_destroy(w); });

    // The completion holds the list (not the window): closing early leaves it filling an unshown list.
    dbus_runtime::spawn<std::vector<profile::BackupRun>>(
        [profile_id] { return load_history(profile_id); },
        [held = glib::share(GTK_LIST_BOX(list)),
         name = profile_name](dbus_client::Result<std::vector<profile::BackupRun>> result) {
            if (!result) {
                const std::string err = result.error().display();
                log::warn(kTarget, "failed to load profile run history", {{"err", err}});
                show_error(held.get(), err);
                return;
            }
            fill_list(held.get(), name, *result);
        });
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace corvanta::profiles::run_history
