#include "gui/tray/host.hpp"

#include <gio/gio.h>

#include <utility>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"

namespace corvanta::tray {
namespace {

int& delivered() {
    static int count = 0;  // GTK thread only
    return count;
}

}  // namespace

bool host_present(std::chrono::milliseconds limit) {
    auto connection = dbus_client::open_session_connection();
    if (!connection) return false;
    glib::Ptr<GError> error;
    // No auto-start: asking must not start a watcher that nothing else uses.
    glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        connection->get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, kHostRegisteredProperty), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()), nullptr, glib::out(error)));
    if (!reply) {
        log::debug("corvanta::tray", "no tray host", {{"err", error ? error->message : "no reply"}});
        return false;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    glib::Ptr<GVariant> value(inner);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

void when_host_known(std::function<void(bool)> done) {
    dbus_runtime::spawn<bool>([]() -> dbus_runtime::Outcome<bool> { return host_present(); },
                              [done = std::move(done)](dbus_runtime::Outcome<bool> answer) {
                                  done(answer.has_value() && *answer);
                                  ++delivered();
                              });
}

namespace detail {
int answers_delivered() { return delivered(); }
}  // namespace detail

}  // namespace corvanta::tray
