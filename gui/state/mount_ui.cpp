/*
 * Leads the user through mounting and disconnecting backup archives and shows the current mounts
 * as rows on the dashboard. A confirmation dialog comes first, then a worker makes the service
 * call with its reply read as JSON, and the completion turns the answer into a Reaction, which is
 * a toast, an overview refresh or both. The caller's completion travels in a shared cell, because
 * several callbacks of one flow may reach its end. Rows built for the dashboard feed back into the
 * same disconnect flow and the file manager launch.
 */
#include "gui/state/mount_ui.hpp"

#include <memory>
#include <string>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "glib/object_slot.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/link/desktop_json.hpp"
#include "gui/state/backup_actions.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::mount_ui {

using i18n::tr_fmt;

namespace {

constexpr std::string_view kTarget = "corvanta::mount_ui";

// A completion that is called at most once, whichever path of a flow gets to it first.
using Once = std::shared_ptr<Completion>;

Once once(Completion done) { return std::make_shared<Completion>(std::move(done)); }

void call(const Once& cell) {
    // The cell is emptied before the function runs, so a call that comes back here while it is
    // running finds nothing to do. An empty completion is accepted and skipped.
    Completion f = std::exchange(*cell, nullptr);
    if (f) f();
}

void show_toast(AdwToastOverlay* overlay, const std::string& text) {
    backup_actions::show_toast_on(overlay, {text, std::nullopt});
}

void show(AdwToastOverlay* overlay, const Reaction& reaction) {
    if (reaction.toast) show_toast(overlay, *reaction.toast);
    // Independent of the toast: a reaction may refresh the overview without showing any text, and
    // the refresh also happens without an overlay.
    if (reaction.refresh_dashboard) main_window::host().refresh_page(main_window::Page::Overview);
}

}  // namespace

void confirm_and_mount_archive(GtkWindow* parent, AdwToastOverlay* overlay, std::int64_t profile_id,
                               const std::string& snapshot, const browser::ArchiveBrowseItem& item, MountKey key,
                               Completion done) {
    Once cell = once(std::move(done));
    // Checked before the dialog, so the user is not asked to confirm a mount that cannot work. The
    // completion still runs, as the flow is over.
    if (!pbs_mount::fuse_available()) {
        call(cell);
        show_toast(overlay,
                   tr_fmt("FUSE is not available on this system. Install fuse3 to mount backups in the file manager."));
        return;
    }
    // There is no window to put the question on, so the flow ends without mounting and without a
    // toast.
    if (parent == nullptr) {
        call(cell);
        return;
    }
    // The dialog outlives this call, so its answer function keeps the overlay by reference count
    // and has its own copies of the snapshot, item and key.
    auto held = glib::share(overlay);
    GtkWidget* dialog = compat::confirmation_dialog_new(
        parent, "mount-confirm-dialog", tr_fmt("Mount backup in file manager?"),
        mount_confirmation_body(item.label, snapshot), {"cancel", tr_fmt("Cancel")}, {"mount", tr_fmt("Mount")},
        ADW_RESPONSE_SUGGESTED, compat::DefaultAnswer::Dismiss,
        [cell, held, profile_id, snapshot, item, key = std::move(key)](bool affirmed) {
            if (!affirmed) {
                call(cell);
                return;
            }
            // Moves the completion out of the cell and into the mount. The dialog's "destroy"
            // handler then finds the cell empty; if the completion stayed there, closing the
            // dialog would report the flow as finished while the service call was still running.
            start_mount(held.get(), profile_id, snapshot, item, key, std::exchange(*cell, nullptr));
        });
    // A dialog that goes away unanswered (its window closed) ends the flow too.
    glib::connect(dialog, "destroy", [cell](GtkWidget*) { call(cell); });
    gtk_window_present(GTK_WINDOW(dialog));
}

void start_mount(AdwToastOverlay* overlay, std::int64_t profile_id, const std::string& snapshot,
                 const browser::ArchiveBrowseItem& item, const MountKey& key, Completion done) {
    // Built before the task starts and copied into it, so the worker does not depend on the
    // caller's references.
    const pbs_mount::MountSnapshotRequest request = mount_request(profile_id, snapshot, item, key);
    auto held = glib::share(overlay);
    Once cell = once(std::move(done));
    dbus_runtime::spawn<pbs_mount::MountSnapshotResult>(
        [request]() -> dbus_client::Result<pbs_mount::MountSnapshotResult> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            auto reply = proxy->mount_snapshot(desktop_json::write_request(request));
            // A failed connection, a failed call and an unreadable reply all end up as the error
            // of one result, which after_mount turns into the reaction.
            if (!reply) return tl::unexpected(std::move(reply.error()));
            return dbus_client::parse_json<pbs_mount::MountSnapshotResult>(*reply);
        },
        [held, cell](dbus_client::Result<pbs_mount::MountSnapshotResult> answer) {
            // Runs on success and on failure alike, and before the toast or the page refresh.
            call(cell);
            show(held.get(), after_mount(answer));
        });
}

void confirm_unmount(GtkWindow* parent, AdwToastOverlay* overlay, const pbs_mount::ActiveMount& mount,
                     Completion done) {
    auto held = glib::share(overlay);
    Once cell = once(std::move(done));
    // Copies the id, as the mount is only borrowed from the caller and may be gone when the user
    // answers.
    auto unmount = [held, cell, id = mount.id](bool affirmed) {
        // Declining makes no service call and does not run the completion; it runs once the
        // service call has ended, whether or not that succeeded.
        if (!affirmed) return;
        dbus_runtime::spawn<pbs_mount::UnmountSnapshotResult>(
            [id]() -> dbus_client::Result<pbs_mount::UnmountSnapshotResult> {
                auto proxy = dbus_client::connect();
                if (!proxy) return tl::unexpected(std::move(proxy.error()));
                auto reply = proxy->unmount_snapshot(id);
                if (!reply) return tl::unexpected(std::move(reply.error()));
                return dbus_client::parse_json<pbs_mount::UnmountSnapshotResult>(*reply);
            },
            [held, cell](dbus_client::Result<pbs_mount::UnmountSnapshotResult> answer) {
                call(cell);
                show(held.get(), after_unmount(answer));
            });
    };
    GtkWidget* dialog = compat::confirmation_dialog_new(
        parent, "unmount-confirm-dialog", tr_fmt("Disconnect mounted backup?"), unmount_confirmation_body(mount),
        {"cancel", tr_fmt("Cancel")}, {"unmount", tr_fmt("Disconnect")}, ADW_RESPONSE_DESTRUCTIVE,
        compat::DefaultAnswer::Dismiss, std::move(unmount));
    gtk_window_present(GTK_WINDOW(dialog));
}

void open_path_in_file_manager(std::string_view path) {
    // An empty path is ignored without the warning that a relative one gets.
    if (path.empty()) return;
    // The path comes from the service: only an absolute one goes to the file manager, so it can
    // never be read as an option or a web address.
    if (!openable_path(path)) {
        log::warn(kTarget, "not opening a folder that is not an absolute path", {{"path", std::string(path)}});
        return;
    }
    process::Command cmd("xdg-open", {std::string(path)});
    cmd.stdio(process::StdioPreset::Silent);
    auto child = process::Child::spawn(std::move(cmd));
    // Detached because nothing here waits for the file manager to finish.
    if (child) child->detach();
}

// Gives the caller no value when the list could not be read and an empty list when nothing is
// mounted, so the two can be told apart. The error text is not passed on. The function is called
// without a test, so it must not be empty.
void fetch_active_mounts(std::function<void(std::optional<std::vector<pbs_mount::ActiveMount>>)> done) {
    dbus_runtime::spawn<std::vector<pbs_mount::ActiveMount>>(
        []() -> dbus_client::Result<std::vector<pbs_mount::ActiveMount>> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return dbus_client::list_active_mounts(*proxy);
        },
        [done = std::move(done)](dbus_client::Result<std::vector<pbs_mount::ActiveMount>> mounts) {
            if (!mounts) {
                done(std::nullopt);
                return;
            }
            done(std::move(*mounts));
        });
}

namespace {

GtkWidget* banner_row(const pbs_mount::ActiveMount& mount, const std::shared_ptr<glib::WeakSlot<GtkWindow>>& main,
                      AdwToastOverlay* overlay) {
    GtkWidget* row = compat::plain_action_row(banner_row_title(mount), mount.mount_point);
    gtk_widget_set_name(row, "dashboard-mount-row");
    // The row has to be activatable for a click on it to emit "activated", which opens the folder.
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    glib::connect(row, "activated", [point = mount.mount_point](AdwActionRow*) { open_path_in_file_manager(point); });

    GtkWidget* disconnect = gtk_button_new_with_label(tr_fmt("Disconnect…").c_str());
    gtk_widget_set_name(disconnect, "dashboard-mount-disconnect");
    gtk_widget_add_css_class(disconnect, "destructive-action");
    // Centred, and not expanding, so the button keeps its natural size instead of filling the
    // row's height.
    gtk_widget_set_valign(disconnect, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(disconnect, FALSE);
    gtk_widget_set_vexpand(disconnect, FALSE);
    auto held = glib::share(overlay);
    // The handler owns a copy of the mount, since the list the row was built from may be gone by
    // the time of a click. The window is reached through the weak slot, so a row does not keep it
    // alive.
    glib::connect(disconnect, "clicked", [mount, main, held](GtkButton*) {
        // Without an overlay the click does nothing, not even open the dialog.
        if (!held) return;
        GtkWindow* parent = main->get();
        confirm_unmount(parent, held.get(), mount,
                        [] { main_window::host().refresh_page(main_window::Page::Overview); });
        // The slot hands out a strong reference, which keeps the window alive while the dialog is
        // created and must be given back here. It is null once the window is gone.
        if (parent != nullptr) g_object_unref(parent);
    });
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), disconnect);
    return row;
}

}  // namespace

// Rebuilds the box from scratch on each call, so old rows never mix with new ones and calling it
// again with the same list adds no duplicates.
void apply_dashboard_mount_banners(GtkBox* box, const std::vector<pbs_mount::ActiveMount>& mounts,
                                   GtkWindow* main_window) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(box))) gtk_box_remove(box, child);
    // The box was emptied above, so hiding it leaves no blank section on the dashboard. A later
    // call with mounts shows it again.
    if (mounts.empty()) {
        gtk_widget_set_visible(GTK_WIDGET(box), FALSE);
        return;
    }
    GtkWidget* group = adw_preferences_group_new();
    // The group's title and description are read as markup.
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group),
                                    util::escape_pango_markup(tr_fmt("Mounted backups")).c_str());
    adw_preferences_group_set_description(
        ADW_PREFERENCES_GROUP(group),
        util::escape_pango_markup(
            tr_fmt("Backup archives exposed read-only in your file manager. Click a row to open the folder."))
            .c_str());
    util::set_list_label(group, tr_fmt("Mounted backups"));

    // One slot is shared by the handlers of all rows and lives as long as the last of them.
    auto main = std::make_shared<glib::WeakSlot<GtkWindow>>();
    main->set(main_window);
    AdwToastOverlay* overlay = main_window::host().toast_overlay();
    for (const auto& mount : mounts)
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), banner_row(mount, main, overlay));
    gtk_box_append(box, group);
    gtk_widget_set_visible(GTK_WIDGET(box), TRUE);
}

}  // namespace corvanta::mount_ui
