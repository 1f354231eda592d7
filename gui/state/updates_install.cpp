/*
 * Carries one update from download to result dialog, with the GTK thread handing over between two
 * workers: the download's callback starts the install task, and that task's callback shows the
 * outcome. FLOW_RUNNING covers the whole chain. It is set before the first worker starts and
 * cleared just before either result dialog is built, so every way out of the chain has to clear
 * it, or later requests would be ignored. The function that restarts the service can be replaced,
 * and access to the replacement goes through a mutex.
 */
#include "gui/state/updates_install.hpp"

#include <adwaita.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/log.hpp"
#include "core/jobs/updates/package_download.hpp"
#include "core/jobs/updates/package_install.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/state/update_status.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::updates {

namespace {

using i18n::tr_fmt;

constexpr const char* kUpdatesInstallLog = "corvanta::updates";

// Each thread has its own copy, so the flag means something on the GTK thread only: a worker
// reading it would see its own false, even in the middle of a flow.
inline thread_local bool FLOW_RUNNING = false;

// Read by the worker that installs, set by tests on the GTK thread.
std::mutex& restart_mutex() {
    static std::mutex m;
    return m;
}
// The caller must hold restart_mutex() for as long as it uses the returned reference.
std::function<void()>& restart_override() {
    static std::function<void()> f;
    return f;
}
// Returns a copy, so the restart itself runs after the lock is released and a slow one never
// blocks set_service_restart().
std::function<void()> service_restart() {
    std::lock_guard lock(restart_mutex());
    if (restart_override()) return restart_override();
    return [] { daemon_lifecycle::force_restart_session_daemon(); };
}

void finish_with_error(GtkWindow* parent, const UpdateError& error) {
    FLOW_RUNNING = false;
    (void)show_install_error(parent, error.display());
}

// Installs the verified package and restarts the service (whose result is not examined), off the
// GTK thread: the package manager waits for the administrator's password.
void install_downloaded(const std::filesystem::path& package, const std::shared_ptr<GtkWindow>& parent) {
    util::show_toast(tr_fmt("Installing update…"));
    // The restart function is chosen while this lambda is built, before the worker starts; a
    // replacement set later applies to the next installation, not to this one.
    spawn_update_result_task<void>(
        [package, restart = service_restart()]() -> tl::expected<void, UpdateError> {
            auto installed = install_package(package);
            // A failed installation leaves the running service alone. The restart has no influence
            // on the result, which is the package manager step's alone.
            if (installed) restart();
            return installed;
        },
        [parent](tl::expected<void, UpdateError> installed) {
            if (!installed) return finish_with_error(parent.get(), installed.error());
            FLOW_RUNNING = false;
            (void)show_install_success(parent.get());
        });
}

GtkWidget* result_dialog(GtkWindow* parent, std::string_view heading, std::string_view body) {
    GtkWidget* dialog = compat::alert_dialog_new(parent, heading, body);
    gtk_widget_set_name(dialog, kResultDialogName);
    return dialog;
}

}  // namespace

void start_install_flow(const UpdateAvailability& availability, GtkWindow* parent) {
    // Test and set need no lock, since both happen on the GTK thread with nothing running in
    // between.
    if (FLOW_RUNNING) {
        log::info(kUpdatesInstallLog, "an update is already being installed; the second request is ignored");
        return;
    }
    FLOW_RUNNING = true;
    auto shown = glib::share(parent);
    // The release is captured by value because the caller's reference may be gone by the time the
    // worker reads it.
    spawn_update_result_task<std::filesystem::path>(
        [availability]() { return download_package(availability); },
        [shown](tl::expected<std::filesystem::path, UpdateError> downloaded) {
            if (!downloaded) return finish_with_error(shown.get(), downloaded.error());
            install_downloaded(*downloaded, shown);
        });
}

bool install_flow_running() { return FLOW_RUNNING; }

GtkWidget* show_install_error(GtkWindow* parent, std::string_view detail) {
    GtkWidget* dialog = result_dialog(parent, tr_fmt("Update failed"),
                                      tr_fmt("Could not install the update: {detail}", {{"detail", detail}}));
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", tr_fmt("OK").c_str());
    gtk_window_present(GTK_WINDOW(dialog));
    return dialog;
}

GtkWidget* show_install_success(GtkWindow* parent) {
    GtkWidget* dialog =
        result_dialog(parent, tr_fmt("Update installed"),
                      tr_fmt("Restart Corvanta to use the new version. The background service will be restarted."));
    auto* message = ADW_MESSAGE_DIALOG(dialog);
    adw_message_dialog_add_response(message, "later", tr_fmt("Later").c_str());
    adw_message_dialog_add_response(message, "restart", tr_fmt("Restart now").c_str());
    adw_message_dialog_set_response_appearance(message, "restart", ADW_RESPONSE_SUGGESTED);
    adw_message_dialog_set_default_response(message, "restart");
    // Escape or closing the window therefore answers "later" and takes the handler's second path,
    // which leaves the program running and looks after the service only.
    adw_message_dialog_set_close_response(message, "later");
    glib::connect(dialog, "response", [](AdwMessageDialog*, const char* response) {
        if (response != nullptr && std::string_view(response) == "restart") {
            main_window::host().restart();
            return;
        }
        // Waits for the service: on a worker, so the window stays responsive.
        dbus_runtime::spawn<bool>(
            [] {
                daemon_lifecycle::reload_session_daemon_if_outdated();
                return dbus_runtime::Outcome<bool>(true);
            },
            [](dbus_runtime::Outcome<bool>) {});
    });
    gtk_window_present(GTK_WINDOW(dialog));
    apply_status_from_state();
    return dialog;
}

namespace detail {
void set_service_restart(std::function<void()> restart) {
    std::lock_guard lock(restart_mutex());
    restart_override() = std::move(restart);
}
}  // namespace detail

}  // namespace corvanta::updates
