// A monitor connection on the private bus that records every method call addressed to the
// service's interface: which connection sent it and which member it named. Tests use it to prove
// how many calls a body makes and that they share one connection, and what a call carried.
//
// Header only, so every suite that has the bus fixture can use it. The records are written on
// GDBus's worker thread (the connection's filter) and read under the same lock.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "tests/integration/bus_fixture.hpp"

namespace corvanta::testing {

struct MonitoredCall {
    std::string sender;  // the unique name of the calling connection
    std::string member;
    std::string body;  // the arguments as GVariant text ("('{...}',)"), for tests of exact requests
};

class BusMonitor {
public:
    explicit BusMonitor(const PrivateBus& bus) : connection_(bus.connect()) {
        filter_id_ = g_dbus_connection_add_filter(connection_.get(), &BusMonitor::filter, this, nullptr);
        const char* rules[] = {"type='method_call',interface='ch.quillfern.corvanta.daemon'", nullptr};
        glib::Ptr<GError> error;
        glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            glib::out(error)));
        if (!reply) throw std::runtime_error(std::string("BecomeMonitor failed: ") + (error ? error->message : "?"));
    }
    ~BusMonitor() {
        g_dbus_connection_remove_filter(connection_.get(), filter_id_);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    std::vector<MonitoredCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The members of the recorded calls, in the order they were seen, restricted to `members`.
    std::vector<MonitoredCall> calls_of(const std::vector<std::string>& members) const {
        std::vector<MonitoredCall> out;
        for (auto& c : calls()) {
            if (std::find(members.begin(), members.end(), c.member) != members.end()) out.push_back(c);
        }
        return out;
    }
    std::size_t count(const std::string& member) const {
        auto all = calls();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const MonitoredCall& c) { return c.member == member; }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        // Every method call arriving here is monitored traffic: nobody calls this connection. The
        // bus may pass the first ones on before BecomeMonitor's answer has reached the caller, so
        // they are never left to GDBus, which would answer them with an error, and a monitor that
        // sends anything is cut off by the bus. Everything else (the answer to BecomeMonitor, the
        // bus's own signals) takes its ordinary way.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        const char* iface = g_dbus_message_get_interface(message);
        if (iface && std::string(iface) == "ch.quillfern.corvanta.daemon") {
            auto* monitor = static_cast<BusMonitor*>(self);
            const char* sender = g_dbus_message_get_sender(message);
            const char* member = g_dbus_message_get_member(message);
            GVariant* args = g_dbus_message_get_body(message);
            gchar* body = args != nullptr ? g_variant_print(args, FALSE) : nullptr;
            std::lock_guard lock(monitor->mutex_);
            monitor->calls_.push_back({sender ? sender : "", member ? member : "", body ? body : ""});
            g_free(body);
        }
        g_object_unref(message);
        return nullptr;
    }

    glib::Ptr<GDBusConnection> connection_;
    guint filter_id_ = 0;
    mutable std::mutex mutex_;
    std::vector<MonitoredCall> calls_;
};

}  // namespace corvanta::testing
