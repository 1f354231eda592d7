/*
 * Turns a backup button or tray entry into a service call that never blocks the interface. Each
 * action hands dbus_runtime::spawn two functions: the first runs on a worker, opens its own
 * connection and makes the call, and the second receives the result and does the visible work. A
 * failed connection and a failed call arrive in the same result, so the second function has a
 * single error branch.
 */
#include "gui/state/backup_actions.hpp"

#include <memory>
#include <utility>

#include "core/base/log.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/state/status_poll.hpp"
#include "gui/widgets/main_window.hpp"

namespace corvanta::backup_actions {

namespace {

constexpr std::string_view kTarget = "corvanta::backup_actions";

}  // namespace

void start_backup(std::int64_t profile_id, AdwToastOverlay* overlay, GtkWindow* main_window, GtkWidget* page) {
    // The shared references are captured by the completion alone. The worker's function gets just
    // the profile id, so no widget is touched off the GTK thread.
    auto o = glib::share(overlay);
    auto w = glib::share(main_window);
    auto p = glib::share(page);
    dbus_runtime::spawn<profile::BackupStartResult>(
        [profile_id]() -> dbus_client::Result<profile::BackupStartResult> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return dbus_client::run_backup(*proxy, profile_id);
        },
        [o, w, p](dbus_client::Result<profile::BackupStartResult> result) {
            if (!result) {
                show_toast_on(o.get(), status_poll::start_failed_toast(result.error().display()));
                return;
            }
            status_poll::handle_backup_started(*result, o.get(), w.get(), p.get());
        });
}

void start_backup_from_tray(std::int64_t profile_id) {
    dbus_runtime::spawn<profile::BackupStartResult>(
        [profile_id]() -> dbus_client::Result<profile::BackupStartResult> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return dbus_client::run_backup(*proxy, profile_id);
        },
        [profile_id](dbus_client::Result<profile::BackupStartResult> result) {
            // The tray has no overlay to report on, so a failure goes to the log with the profile
            // id.
            if (result) return;
            log::warn(kTarget, "tray: failed to start backup",
                      {{"err", result.error().display()}, {"profile_id", std::to_string(profile_id)}});
        });
}

void cancel_backup(std::int64_t profile_id, AdwToastOverlay* overlay, GtkWidget* page) {
    auto o = glib::share(overlay);
    auto p = glib::share(page);
    dbus_runtime::spawn<bool>(
        [profile_id]() -> dbus_client::Result<bool> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return proxy->cancel_backup(profile_id);
        },
        [o, p](dbus_client::Result<bool> result) {
            if (!result) {
                show_toast_on(o.get(), status_poll::cancel_failed_toast(result.error().display()));
                return;
            }
            show_toast_on(o.get(), status_poll::cancel_toast(*result));
            // False is a completed call that changed nothing: it gets its own toast text, and the
            // pages stay as they are.
            if (!*result) return;
            main_window::host().refresh_page(main_window::Page::Overview);
            // The profile list reloads when the main window exists and both widgets were given;
            // with a null page, the overview alone is refreshed.
            if (main_window::host().window() != nullptr && o && p) refresh_profile_list(p.get());
        });
}

void cancel_all_running_backups(AdwToastOverlay* overlay) {
    auto o = glib::share(overlay);
    dbus_runtime::spawn<std::uint32_t>(
        []() -> dbus_client::Result<std::uint32_t> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return proxy->cancel_all_running_backups();
        },
        [o](dbus_client::Result<std::uint32_t> result) {
            if (!result) {
                show_toast_on(o.get(), status_poll::cancel_all_failed_toast(result.error().display()));
                return;
            }
            show_toast_on(o.get(), status_poll::cancel_all_toast(*result));
            // The count decides the refresh: 0 shows the toast and leaves the overview alone, 3
            // shows it and reloads the page.
            if (*result > 0) main_window::host().refresh_page(main_window::Page::Overview);
        });
}

}  // namespace corvanta::backup_actions
