#include "gui/restore/mount_ui.hpp"

#include <adwaita.h>

#include <memory>
#include <string>

#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/pages/dashboard.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::mount_ui {

using icons::Icon;

using i18n::tr_fmt;

namespace {

void disconnect(const std::string& mount_id) {
    dbus_runtime::spawn<pbs_mount::UnmountSnapshotResult>(
        [mount_id]() -> dbus_client::Result<pbs_mount::UnmountSnapshotResult> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            auto reply = proxy->unmount_snapshot(mount_id);
            if (!reply) return tl::unexpected(std::move(reply.error()));
            return dbus_client::parse_json<pbs_mount::UnmountSnapshotResult>(*reply);
        },
        [](dbus_client::Result<pbs_mount::UnmountSnapshotResult> result) {
            if (!result) {
                util::show_toast(result.error().display());
            } else if (!result->ok && result->message) {
                util::show_toast(*result->message);
            }
            window::refresh_dashboard_public();
        });
}

void confirm_disconnect(GtkWindow* parent, const pbs_mount::ActiveMount& mount) {
    GtkWidget* dialog = compat::alert_dialog_new(parent, tr_fmt("Disconnect mounted backup?"), mount.mount_point);
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "cancel", tr_fmt("Cancel").c_str(), "disconnect",
                                     tr_fmt("Disconnect").c_str(), nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "disconnect", ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    const std::string id = mount.id;
    glib::connect(dialog, "response", [id](AdwMessageDialog*, const char* response) {
        if (response != nullptr && std::string(response) == "disconnect") disconnect(id);
    });
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void apply_dashboard_mount_banners(GtkBox* box, const std::vector<pbs_mount::ActiveMount>& mounts,
                                   GtkWindow* main_window) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(box))) gtk_box_remove(box, child);
    if (mounts.empty()) {
        gtk_widget_set_visible(GTK_WIDGET(box), FALSE);
        return;
    }
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), util::escape_pango_markup(tr_fmt("Mounted backups")).c_str());
    util::set_list_label(group, tr_fmt("Mounted backups"));
    GWeakRef* weak = g_new0(GWeakRef, 1);
    g_weak_ref_init(weak, main_window);
    g_object_set_data_full(G_OBJECT(group), "corvanta-main-window", weak, [](gpointer p) {
        g_weak_ref_clear(static_cast<GWeakRef*>(p));
        g_free(p);
    });
    for (const auto& mount : mounts) {
        const std::string title = mount.profile_name + " \u2014 " + (mount.source_label.empty() ? mount.archive_name
                                                                                                 : mount.source_label);
        GtkWidget* row = compat::plain_action_row(title, mount.mount_point);
        gtk_widget_set_name(row, "dashboard-mount-row");
        GtkWidget* open = gtk_button_new_from_icon_name(icons::shown_name(Icon::OpenFolder));
        gtk_widget_add_css_class(open, "flat");
        gtk_widget_set_valign(open, GTK_ALIGN_CENTER);
        util::set_accessible_label(open, tr_fmt("Open folder"));
        gtk_widget_set_tooltip_text(open, tr_fmt("Open folder").c_str());
        const std::string point = mount.mount_point;
        glib::connect(open, "clicked", [point, weak](GtkButton*) {
            glib::Ptr<char> uri(g_filename_to_uri(point.c_str(), nullptr, nullptr));
            if (!uri) return;
            auto* parent = static_cast<GtkWindow*>(g_weak_ref_get(weak));
            compat::show_uri(parent, uri.get());
            if (parent != nullptr) g_object_unref(parent);
        });
        GtkWidget* disc = gtk_button_new_with_label(tr_fmt("Disconnect…").c_str());
        gtk_widget_add_css_class(disc, "flat");
        gtk_widget_set_valign(disc, GTK_ALIGN_CENTER);
        const pbs_mount::ActiveMount copy = mount;
        glib::connect(disc, "clicked", [copy, weak](GtkButton*) {
            auto* parent = static_cast<GtkWindow*>(g_weak_ref_get(weak));
            confirm_disconnect(parent, copy);
            if (parent != nullptr) g_object_unref(parent);
        });
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), open);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), disc);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    }
    gtk_box_append(box, group);
    gtk_widget_set_visible(GTK_WIDGET(box), TRUE);
}

}  // namespace corvanta::mount_ui
