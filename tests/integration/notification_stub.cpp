/*
 * Runs a D-Bus object on a thread with its own GMainContext. The constructor starts that thread
 * and waits while serve() connects, registers the object and requests the name there; a promise
 * brings back success or the exception. Incoming calls then reach on_method_call on the same
 * thread, which updates the screen map and the call log under mutex_, while the test reads copies
 * of both through the getters. The destructor quits the loop and joins, so the connection is
 * released on the thread that opened it.
 */
#include "tests/integration/notification_stub.hpp"

#include <future>
#include <stdexcept>

#include <fmt/format.h>

namespace corvanta::testing {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Argument types must agree with the format strings in on_method_call, and serve() registers the
// first interface of the node.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

NotificationServerStub::NotificationServerStub(const PrivateBus& bus)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
    std::promise<void> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, &bus, &ready] {
        // Has to precede serve(): GDBus delivers an object's calls to the context that was the
        // thread default when it was registered.
        g_main_context_push_thread_default(context_.get());
        try {
            serve(bus);
            ready.set_value();
        } catch (...) {
            ready.set_exception(std::current_exception());
            connection_.reset();
            g_main_context_pop_thread_default(context_.get());
            return;
        }
        g_main_loop_run(loop_.get());
        connection_.reset();
        g_main_context_pop_thread_default(context_.get());
    });
    try {
        owned.get();
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the process, so the thread is joined here first.
        thread_.join();
        throw;
    }
}

NotificationServerStub::~NotificationServerStub() {
    g_main_loop_quit(loop_.get());
    thread_.join();
}

void NotificationServerStub::serve(const PrivateBus& bus) {
    connection_ = bus.connect();
    glib::Ptr<GError> error;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, glib::out(error));
    if (node == nullptr) throw std::runtime_error(error ? error->message : "bad introspection");
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    // Calls are answered on this thread's context, pushed by the caller.
    const guint registered = g_dbus_connection_register_object(connection_.get(), kPath, node->interfaces[0], &vtable,
                                                               this, nullptr, glib::out(error));
    // The registration holds its own reference to the interface description; releasing the node
    // before the check also covers the throwing path.
    g_dbus_node_info_unref(node);
    if (registered == 0) throw std::runtime_error(error ? error->message : "cannot register the object");
    // Requested after the object is registered, so a client that sees the name owned finds the
    // object behind it.
    glib::Ptr<GVariant> reply(
        g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
    if (!reply) throw std::runtime_error(error ? error->message : "RequestName failed");
}

void NotificationServerStub::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                            const gchar* method, GVariant* parameters,
                                            GDBusMethodInvocation* invocation, gpointer user_data) {
    auto& self = *static_cast<NotificationServerStub*>(user_data);
    const std::string name = method;
    std::lock_guard lock(self.mutex_);
    if (name == "Notify") {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        guint32 replaces = 0;
        gint32 expire = 0;
        // The & strings are borrowed from parameters and copied below; a nullptr skips an argument
        // that is not recorded.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, &replaces, nullptr, &summary, &body, nullptr,
                      nullptr, &expire);
        // An id is reused only while it is on screen. A first Notify with 0 gets 1, another
        // replacing 1 keeps 1, but after Close 1 a Notify replacing 1 gets 2.
        const std::uint32_t id = replaces != 0 && self.on_screen_.count(replaces) != 0 ? replaces : self.next_id_++;
        self.on_screen_[id] = Shown{summary, body, expire};
        self.calls_.push_back(fmt::format("Notify {} -> {}: {} | {} ({})", replaces, id, summary, body, expire));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        self.on_screen_.erase(id);
        self.calls_.push_back(fmt::format("Close {}", id));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
        // GDBus rejects methods absent from the introspection itself, so what is left here is
        // GetServerInformation.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "stub", "corvanta-tests", "1", "1.2"));
    }
}

std::vector<std::string> NotificationServerStub::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::map<std::uint32_t, NotificationServerStub::Shown> NotificationServerStub::on_screen() const {
    std::lock_guard lock(mutex_);
    return on_screen_;
}

}  // namespace corvanta::testing
