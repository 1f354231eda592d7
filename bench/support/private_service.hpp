// The real service started on a dbus-daemon of the benchmark's own, and the benchmark's connection
// to that bus, ready once the service owns its name. Both children end when the object goes.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "bench/support/throwaway_home.hpp"
#include "bench/support/timing.hpp"
#include "core/base/process.hpp"
#include "glib/glib_ptr.hpp"

namespace corvanta::bench {

// Whether `name` has an owner on the bus of `connection`.
inline bool name_has_owner(GDBusConnection* connection, const char* name) {
    glib::Ptr<GVariant> r(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean owned = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &owned);
    return owned != FALSE;
}

class ServiceOnPrivateBus {
public:
    static constexpr const char* kBusName = "ch.quillfern.corvanta.daemon";

    // The bus listens below `run_dir`; the service is the program `daemon`. None, with the reason
    // printed, when either does not start or the service does not take its name within 20 s.
    static std::optional<ServiceOnPrivateBus> start(const std::filesystem::path& daemon,
                                                    const std::filesystem::path& run_dir) {
        namespace fs = std::filesystem;
        fs::create_directories(run_dir);
        const fs::path socket = run_dir / "bus";
        write_text(run_dir / "bus.conf",
                   "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                       "<allow own=\"*\"/></policy></busconfig>");
        process::Command bus_cmd("dbus-daemon", {"--config-file=" + (run_dir / "bus.conf").string(), "--nofork"});
        bus_cmd.stdio(process::StdioPreset::Silent);
        auto bus = process::Child::spawn(bus_cmd);
        if (!bus) {
            std::fprintf(stderr, "dbus-daemon: %s\n", bus.error().display().c_str());
            return std::nullopt;
        }
        if (!wait_for([&] { return fs::exists(socket); }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "the bus did not start\n");
            return std::nullopt;
        }
        std::string address = "unix:path=" + socket.string();

        process::Command daemon_cmd(daemon.string());
        daemon_cmd.stdio(process::StdioPreset::Silent);
        daemon_cmd.set_env("DBUS_SESSION_BUS_ADDRESS", address);
        auto service = process::Child::spawn(daemon_cmd);
        if (!service) {
            std::fprintf(stderr, "corvanta-daemon: %s\n", service.error().display().c_str());
            return std::nullopt;
        }
        glib::Ptr<GError> error;
        glib::Ptr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, glib::out(error)));
        if (!connection) {
            std::fprintf(stderr, "connect: %s\n", error ? error->message : "?");
            return std::nullopt;
        }
        if (!wait_for([&] { return name_has_owner(connection.get(), kBusName); }, std::chrono::seconds(20))) {
            std::fprintf(stderr, "the service did not take its name\n");
            return std::nullopt;
        }
        return ServiceOnPrivateBus(std::move(*bus), std::move(*service), std::move(address), std::move(connection));
    }

    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] GDBusConnection* connection() const { return connection_.get(); }
    [[nodiscard]] const process::Child& service() const { return service_; }

private:
    ServiceOnPrivateBus(process::Child bus, process::Child service, std::string address,
                        glib::Ptr<GDBusConnection> connection)
        : bus_(std::move(bus)),
          service_(std::move(service)),
          address_(std::move(address)),
          connection_(std::move(connection)) {}

    // The bus first, so it outlives the service and the connection, which go before it.
    process::Child bus_;
    process::Child service_;
    std::string address_;
    glib::Ptr<GDBusConnection> connection_;
};

}  // namespace corvanta::bench
