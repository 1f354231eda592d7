// The floor of a call that answers a text: a plain GDBus object on a connection of its own, in a
// thread with its own main context, that answers "Get" on /floor with a text held ready. A call of
// it costs what the bus and GDBus cost on both ends for an answer of that length, and nothing of
// ours. Only one lives at a time on a bus (it owns kName).
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "glib/glib_ptr.hpp"

namespace corvanta::bench {

// Answers one fixed text from a thread that has its own main context, connection and loop. The
// constructor blocks until that thread is serving or has given up, and a failed start is told only
// by ready(), so callers ask it before their first call. The destructor quits the loop and joins
// the thread. The mutex guards the state and the loop pointer, which both threads use; the address
// and the reply are set before the thread starts and not changed later, so they are read without
// it.
class FloorService {
public:
    static constexpr const char* kName = "ch.quillfern.corvanta.benchfloor";

    FloorService(std::string address, std::string reply) : address_(std::move(address)), reply_(std::move(reply)) {
        // Started in the body, not the initializer list, because the thread uses the mutex, the
        // condition variable and the state, which are declared after `thread_` and so initialized
        // later.
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        // The condition also covers a thread that finished starting before this wait began, whose
        // notification would otherwise be missed.
        ready_cv_.wait(lock, [&] { return state_ != State::Starting; });
    }
    FloorService(const FloorService&) = delete;
    FloorService& operator=(const FloorService&) = delete;
    ~FloorService() {
        {
            std::lock_guard lock(mutex_);
            // Null when the start failed, as there is then no loop to quit. The lock must be
            // released before the join, since serve() takes it once more after its loop ends.
            if (loop_) g_main_loop_quit(loop_);
        }
        thread_.join();
    }
    [[nodiscard]] bool ready() {
        std::lock_guard lock(mutex_);
        return state_ == State::Serving;
    }

private:
    // The interface name is written out here, so a change of kName does not reach it. The single
    // "s" result must match the "(s)" that on_call returns.
    static constexpr const char* kXml =
        "<node><interface name='ch.quillfern.corvanta.benchfloor'><method name='Get'>"
        "<arg type='s' direction='out'/></method></interface></node>";
    enum class State { Starting, Serving, Failed };
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(s)", static_cast<FloorService*>(self)->reply_.c_str()));
    }
    void set_state(State s) {
        std::lock_guard lock(mutex_);
        state_ = s;
        ready_cv_.notify_all();
    }
    void serve() {
        GMainContext* context = g_main_context_new();
        // Must come before the object is registered: GDBus delivers its method calls to the
        // context that is the thread's default at that moment.
        g_main_context_push_thread_default(context);
        glib::Ptr<GError> error;
        glib::Ptr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, glib::out(error)));
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable{&FloorService::on_call, nullptr, nullptr, {}};
        const bool registered = connection && info &&
                                g_dbus_connection_register_object(connection.get(), "/floor", info->interfaces[0],
                                                                  &vtable, this, nullptr, nullptr) != 0;
        glib::Ptr<GVariant> owned;
        if (registered) {
            // Asked for only after the object is registered, so a client that sees the name also
            // finds /floor.
            owned.reset(g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        }
        if (owned) {
            GMainLoop* loop = g_main_loop_new(context, FALSE);
            {
                std::lock_guard lock(mutex_);
                // Published before the state becomes Serving, so the destructor of a ready object
                // finds a loop to quit.
                loop_ = loop;
            }
            set_state(State::Serving);
            g_main_loop_run(loop);
            {
                std::lock_guard lock(mutex_);
                // Cleared under the lock before the loop is released, so the pointer is never left
                // dangling.
                loop_ = nullptr;
            }
            g_main_loop_unref(loop);
        } else {
            set_state(State::Failed);
        }
        if (info) g_dbus_node_info_unref(info);
        connection.reset();
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string address_;
    std::string reply_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    State state_ = State::Starting;
    // Borrowed: serve() holds the reference, and this is set only while it does.
    GMainLoop* loop_ = nullptr;
};

}  // namespace corvanta::bench
