/*
 * Finds out over the session bus whether a tray host is registered, once or again and again until
 * a deadline. The blocking question runs on a worker and its answer comes back through a callback;
 * between two questions only a timer is pending, so no thread sits waiting. The two counters
 * record finished answers and finished waits for the functions in detail.
 */
#include "gui/tray/host.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"

namespace corvanta::tray {
namespace {

int& delivered() {
    static int count = 0;  // GTK thread only
    return count;
}

int& waits_ended() {
    static int count = 0;  // GTK thread only
    return count;
}

}  // namespace

// Blocks for the connection and then up to `limit` for the reply. No connection, an error reply, a
// timeout and a value that is not a boolean all read as no host.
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
    // Unpacking "(v)" hands out a new reference, which `value` takes over. The type is tested
    // first because g_variant_get_boolean() accepts booleans only.
    glib::Ptr<GVariant> value(inner);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

void when_host_known(std::function<void(bool)> done) {
    dbus_runtime::spawn<bool>([]() -> dbus_runtime::Outcome<bool> { return host_present(); },
                              [done = std::move(done)](dbus_runtime::Outcome<bool> answer) {
                                  done(answer.has_value() && *answer);
                                  // Counted after `done` returns, so a changed count means the
                                  // callback has already run.
                                  ++delivered();
                              });
}

namespace {

// Kept alive by whichever callback or timer is pending, and freed once the last of them is gone.
struct HostWaiting {
    HostWait wait;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(bool)> done;
};

void ask_until_host(std::shared_ptr<HostWaiting> waiting) {
    when_host_known([waiting](bool host) {
        // The deadline is tested after an answer, so at least one question is asked even with no
        // grace. With a grace of 10 s, a recheck of 3 s and instant answers, questions go out at
        // 0, 3, 6, 9 and 12 s, and the wait ends at 12.
        if (host || std::chrono::steady_clock::now() >= waiting->deadline) {
            ++waits_ended();
            waiting->done(host);
            return;
        }
        glib::timeout_ms_once(static_cast<unsigned>(waiting->wait.recheck.count()),
                              [waiting] { ask_until_host(waiting); });
    });
}

}  // namespace

void when_host_comes(HostWait wait, std::function<void(bool)> done) {
    auto waiting = std::make_shared<HostWaiting>();
    waiting->wait = wait;
    // The steady clock keeps the wait's length independent of changes to the system time.
    waiting->deadline = std::chrono::steady_clock::now() + wait.grace;
    waiting->done = std::move(done);
    ask_until_host(std::move(waiting));
}

namespace detail {
int answers_delivered() { return delivered(); }
int host_waits_ended() { return waits_ended(); }
}  // namespace detail

}  // namespace corvanta::tray
