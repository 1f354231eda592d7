#include "gui/app/app.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/hardening.hpp"
#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/store/app_settings.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/app/app_model.hpp"
#include "gui/app/window.hpp"
#include "gui/desktop/autostart.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/state/debug.hpp"
#include "gui/state/updates.hpp"
#include "gui/tray/host.hpp"
#include "gui/tray/tray.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::app {
namespace {

constexpr std::string_view kTarget = "corvanta";

// One write per line; a failed write is ignored.
void write_line_stderr(std::string_view text) {
    std::string line(text);
    line += '\n';
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Whether an instance of the program holds its application id on the session bus; true when
// that cannot be told. The connection made here is the one the application registers on.
bool application_id_owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return true;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return true;
    gboolean owned = TRUE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// A tray instance run by the GUI user unit gives way, so this launch becomes the primary. It has
// to be gone before this one registers; with no instance running there is nothing to wait for,
// and the window need not wait for systemctl either.
void stop_gui_unit() {
    process::Command cmd("systemctl", {"--user", "stop", "--quiet", "corvanta-gui.service"});
    cmd.stdio(process::StdioPreset::Silent);
    if (application_id_owned()) {
        (void)process::run(cmd);
        return;
    }
    try {
        std::thread([cmd = std::move(cmd)] { (void)process::run(cmd); }).detach();
    } catch (const std::exception&) {
        (void)process::run(cmd);
    }
}

// A background start (login: the autostart entry and the GUI unit may both run one) while an
// instance runs: the window of that instance is left as it is, and this launch ends. Registering
// makes this process the primary when there is none; run() then goes on with it.
bool background_launch_is_redundant(AdwApplication* app) {
    glib::Ptr<GError> error;
    if (!g_application_register(G_APPLICATION(app), nullptr, glib::out(error))) {
        log::warn(kTarget, "application registration failed", {{"err", error ? error->message : ""}});
        return false;
    }
    if (!g_application_get_is_remote(G_APPLICATION(app))) return false;
    log::info(kTarget, "background start while an instance runs; it keeps its window as it is");
    return true;
}

tray::HostWait& background_host_wait() {
    static tray::HostWait wait = [] {
        tray::HostWait w;
        // Tests of the program shorten the grace period (nothing in production sets it).
        if (const char* ms = std::getenv("CORVANTA_TRAY_HOST_GRACE_MS")) {
            char* end = nullptr;
            const long value = std::strtol(ms, &end, 10);
            if (end != ms && *end == '\0' && value >= 0) w.grace = std::chrono::milliseconds(value);
        }
        return w;
    }();
    return wait;
}

}  // namespace

void on_startup(GApplication* app, bool background) {
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [] { autostart::ensure_autostart_from_settings(); });
    g_application_set_default(app);
    window::APP.set(app);
    if (!window::APP_HOLD) window::APP_HOLD.emplace(app);
    icons::apply_default_window_icon();
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [] { icons::apply_default_window_icon(); });
    try {
        std::thread([] {
            daemon_lifecycle::ensure_daemon_running();
            debug::log_daemon_status(daemon_lifecycle::is_daemon_reachable());
        }).detach();
    } catch (const std::exception& e) {
        log::warn(kTarget, "service check thread could not start", {{"err", e.what()}});
    }
    if (background && settings_apply::tray_icon_enabled()) {
        icons::init_tray_pixmaps();
        glib::timeout_seconds_once(5, [] { tray::spawn(); });
    }
    updates::refresh_status_from_state();
    glib::timeout_seconds_once(3, [] { updates::maybe_present_pending_update(); });
    glib::timeout_seconds(3600, [] {
        updates::refresh_status_from_state();
        return true;
    });
}

void on_activate(GApplication* app, bool background) {
    log::info(kTarget, "application activate",
              {{"remote", g_application_get_is_remote(app) != FALSE}, {"background", background},
               {"debug", debug::ENABLED}});
    const bool first = g_object_get_data(G_OBJECT(app), kActivatedKey) == nullptr;
    g_object_set_data(G_OBJECT(app), kActivatedKey, GINT_TO_POINTER(1));
    GtkApplication* gtk_app = GTK_APPLICATION(g_object_ref(app));
    auto present = [gtk_app] {
        window::present(gtk_app);
        g_object_unref(gtk_app);
    };
    // A later launch shows the window, also in an instance started in the background. (A later
    // background launch never gets here: it ends before it would activate this instance.)
    if (!background || !first) {
        glib::idle_once(G_PRIORITY_DEFAULT_IDLE, present);
        return;
    }
    // Started for the tray: without a tray icon the window could never be reached, so it shows
    // after all when the tray icon is off or no tray host is on the bus.
    if (!settings_apply::tray_icon_enabled()) {
        log::info(kTarget, "background start without a tray icon, showing the window");
        glib::idle_once(G_PRIORITY_DEFAULT_IDLE, present);
        return;
    }
    // At login the panel that hosts tray icons may come up after the program: its host has a
    // grace period to register before the window shows after all.
    const tray::HostWait wait = background_host_wait();
    tray::when_host_comes(wait, [gtk_app, present, wait](bool host) {
        if (!host) {
            log::info(kTarget, "background start without a tray host, showing the window",
                      {{"waited_ms", wait.grace.count()}});
            present();
            return;
        }
        log::info(kTarget, "background start, the window stays in the tray");
        g_object_unref(gtk_app);
    });
}

namespace detail {
void set_background_host_wait(tray::HostWait wait) { background_host_wait() = wait; }
}  // namespace detail

AdwApplication* create_application(bool background) {
    AdwApplication* app = adw_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    const GOptionEntry entries[] = {
        {"debug", 'd', G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, nullptr, "Verbose diagnostic logging", nullptr},
        {"background", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, nullptr, "Tray-only mode (no main window)", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_application_add_main_option_entries(G_APPLICATION(app), entries);
    glib::connect(app, "startup", [background](GApplication* a) { on_startup(a, background); });
    glib::connect(app, "activate", [background](GApplication* a) { on_activate(a, background); });
    return app;
}

void share_heap_arenas() {
    constexpr int kArenas = 2;
    (void)::mallopt(M_ARENA_MAX, kArenas);
}

int run(int argc, char** argv) {
    share_heap_arenas();
    keep_process_arguments(std::vector<std::string>(argv, argv + argc));
    Flags flags = scan_arguments(process_arguments());
    if (flags.help) {
        // In the language the window would use: the environment's, or the one chosen in the settings.
        i18n::init();
        i18n::set_language(app_settings::load_app_settings_for_query().appearance.language);
        for (const auto& line : help_lines()) write_line_stderr(line);
        return 0;
    }
    debug::ENABLED = flags.debug;
    std::string log_error;
    if (debug::init(flags.debug, &log_error)) {
        debug::install_panic_hook(flags.debug);
        debug::log_environment();
    } else {
        write_line_stderr("corvanta: logging init failed: " + log_error);
    }
    // The program holds API-token secrets and key passwords while the user types and sends them:
    // a crash must not leave them in a core file, nor may another program of the user read them.
    if (auto off = hardening::disable_core_dumps(); !off) {
        log::warn(kTarget, "core dumps could not be turned off", {{"err", off.error().display()}});
    }

    if (!gtk_init_check()) {
        // gtk_init_check() gives no error value of its own; name what it could not reach.
        std::string line(kToolkitFailurePrefix);
        line += "cannot open display";
        write_line_stderr(line);
        write_line_stderr(kToolkitFailureHint);
        return 1;
    }
    adw_init();
    i18n::init();
    settings_apply::apply_loaded();
    if (!flags.background) stop_gui_unit();

    AdwApplication* app = create_application(flags.background);
    icons::init();
    icons::apply_default_window_icon();
    if (flags.background && background_launch_is_redundant(app)) {
        g_object_unref(app);
        return 0;
    }
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    window::APP_HOLD.reset();
    g_object_unref(app);
    if (status == 0) return 0;
    write_line_stderr(application_failure_line(status));
    write_line_stderr(kApplicationFailureHint);
    return status;
}

}  // namespace corvanta::app
