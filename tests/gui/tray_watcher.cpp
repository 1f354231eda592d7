#include "tests/gui/tray_watcher.hpp"

#include <future>
#include <stdexcept>

#include "glib/glib_ptr.hpp"
#include "gui/tray/host.hpp"

namespace corvanta::testing {
namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

}  // namespace

StandInTrayWatcher::StandInTrayWatcher(const PrivateBus& bus, bool host_registered)
    : host_registered_(host_registered), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &bus, &ready] { run(bus, ready); });
    if (!started.get()) {
        g_main_loop_quit(loop_);
        thread_.join();
        throw std::runtime_error("the stand-in tray watcher could not take its name");
    }
}

StandInTrayWatcher::~StandInTrayWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::vector<std::string> StandInTrayWatcher::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

void StandInTrayWatcher::register_host() {
    host_registered_.store(true);
    g_dbus_connection_emit_signal(connection_.get(), nullptr, tray::kWatcherPath, tray::kWatcherName,
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
}

void StandInTrayWatcher::run(const PrivateBus& bus, std::promise<bool>& ready) {
    g_main_context_push_thread_default(context_);
    connection_ = bus.connect();
    GDBusConnection* connection = connection_.get();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<StandInTrayWatcher*>(data);
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            {
                std::lock_guard lock(self->mutex_);
                self->registered_.emplace_back(service);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer data) -> GVariant* {
            auto* self = static_cast<StandInTrayWatcher*>(data);
            self->reads_.fetch_add(1);
            return g_variant_new_boolean(self->host_registered_.load());
        },
        nullptr,
        {}};
    guint id = connection != nullptr
                   ? g_dbus_connection_register_object(connection, tray::kWatcherPath, node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr)
                   : 0;
    g_dbus_node_info_unref(node);
    glib::Ptr<GVariant> owned;
    if (id != 0) {
        owned.reset(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", tray::kWatcherName, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    guint32 result = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &result);
    ready.set_value(result == 1 /* primary owner */);
    if (result == 1) g_main_loop_run(loop_);
    if (id != 0) g_dbus_connection_unregister_object(connection, id);
    // Closed, not only dropped: the name goes at once, as with a panel that quits.
    if (connection != nullptr) g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
}

}  // namespace corvanta::testing
