// A stand-in for the desktop's notification server on the private bus: a small object exporting
// org.freedesktop.Notifications that keeps what is on screen and records every Notify and
// CloseNotification, answered on a thread of its own.
//
//   NotificationServerStub server(bus());   // owns the name before the service starts
//   start_daemon();
//   ... EXPECT_TRUE(eventually([&] { return server.on_screen().empty(); }));
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "tests/integration/bus_fixture.hpp"

namespace corvanta::testing {

class NotificationServerStub {
public:
    // One notification on screen, as last shown.
    struct Shown {
        std::string summary;
        std::string body;
        std::int32_t expire_timeout = -1;
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    explicit NotificationServerStub(const PrivateBus& bus);
    ~NotificationServerStub();
    NotificationServerStub(const NotificationServerStub&) = delete;
    NotificationServerStub& operator=(const NotificationServerStub&) = delete;

    // The calls so far, oldest first: "Notify <replaces_id> -> <id>: <summary> | <body> (<expire>)"
    // and "Close <id>".
    [[nodiscard]] std::vector<std::string> calls() const;
    // What is on screen: every notification shown and not closed, by id. (The stub lets nothing
    // expire: the expiry asked for is kept instead.)
    [[nodiscard]] std::map<std::uint32_t, Shown> on_screen() const;

private:
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data);
    void serve(const PrivateBus& bus);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::uint32_t, Shown> on_screen_;
    std::uint32_t next_id_ = 1;

    glib::Ptr<GMainContext> context_;
    glib::Ptr<GDBusConnection> connection_;
    glib::Ptr<GMainLoop> loop_;
    std::thread thread_;
};

}  // namespace corvanta::testing
