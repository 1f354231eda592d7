// corvanta-daemon: the per-user backup service on the session bus.
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "core/base/log.hpp"
#include "daemon/dbus_iface.hpp"
#include "daemon/error_report.hpp"
#include "daemon/service.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {
namespace {

constexpr const char* kTarget = "corvanta::daemon";

[[noreturn]] void die(const std::string& context, const std::vector<std::string>& causes) {
    std::fputs(format_error_report(context, causes).c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

std::vector<std::string> causes_of(const CoreError& e) {
    std::vector<std::string> causes{e.display()};
    if (auto cause = e.cause()) causes.push_back(*cause);
    return causes;
}

// After a newer instance took the name: start nothing new, and leave once our own backups end.
void retire(DaemonService service) {
    service.retire();
    log::info(kTarget, "bus name taken over by a newer instance; finishing running backups, then exiting");
    std::thread([service]() mutable {
        while (service.has_active_backups()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        log::info(kTarget, "exiting after losing the bus name");
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
}

void on_name_lost(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                  gpointer user_data) {
    const char* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    if (name == nullptr || std::string_view(name) != kBusName) return;
    retire(*static_cast<DaemonService*>(user_data));
}

int run() {
    i18n::init();
    app_settings::AppSettings settings = app_settings::load_app_settings();
    i18n::set_language(settings.appearance.language);
    log::init(log::filter_from_env("corvanta=info"));

    auto database = db::Database::open();
    if (!database) die("failed to open database", causes_of(database.error()));

    DaemonService service(std::move(*database));
    service.reconcile_interrupted_runs();

    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        std::string message = error ? error->message : "no session bus address";
        if (error) g_error_free(error);
        die(message, {});
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) {
        std::string message = error ? error->message : "connection failed";
        if (error) g_error_free(error);
        die("failed to start D-Bus service", {message});
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    auto* object = new ServiceObject(service, connection);  // lives as long as the process
    object->attach();

    auto* kept = new DaemonService(service);
    g_dbus_connection_signal_subscribe(connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost",
                                       "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE, on_name_lost, kept,
                                       nullptr);

    // allow-replacement | replace-existing | do-not-queue
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kBusName, 7u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::string message = error ? error->message : "RequestName failed";
        if (error) g_error_free(error);
        die("failed to start D-Bus service", {message});
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code != 1 && code != 4) {
        die("failed to start D-Bus service",
            {fmt::format("the name {} is owned by another process that does not allow replacement", kBusName)});
    }
    log::info(kTarget, "Corvanta daemon running", {{"name", kBusName}, {"path", kObjectPath}});

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

}  // namespace
}  // namespace corvanta::daemon

int main() { return corvanta::daemon::run(); }
