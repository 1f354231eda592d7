#include "daemon/bus/object.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "daemon/bus/errors.hpp"
#include "daemon/bus/introspection.hpp"
#include "daemon/bus/method_table.hpp"
#include "daemon/bus/names.hpp"

namespace corvanta::daemon {

namespace {

// The log target of the bus layer, as log filters (CORVANTA_LOG) name it.
constexpr const char* kTarget = "corvanta::daemon::dbus_iface";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

using WeakObject = std::weak_ptr<ServiceObject>;

// The answers of the standard interfaces on the object itself (Peer is left to the connection).
CallResult dispatch_standard(const std::string& iface, const std::string& member, GVariant* body) {
    if (iface == kIntrospectable || (iface.empty() && member == "Introspect")) {
        if (member == "Introspect") return CallValue(object_introspection());
        return unknown_method(member);
    }
    // Properties: the object has none.
    if (member == "GetAll") return CallValue(EmptyDictionary{});
    if (member == "Get" || member == "Set") {
        std::string property;
        if (body != nullptr && g_variant_n_children(body) >= 2) {
            glib::Ptr<GVariant> v(g_variant_get_child_value(body, 1));
            if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) property = g_variant_get_string(v.get(), nullptr);
        }
        return unknown_property(property);
    }
    return unknown_method(member);
}

}  // namespace

std::shared_ptr<ServiceObject> ServiceObject::create(DaemonService service, GDBusConnection* connection) {
    return std::shared_ptr<ServiceObject>(new ServiceObject(std::move(service), connection));
}

ServiceObject::ServiceObject(DaemonService service, GDBusConnection* connection)
    : service_(std::move(service)), connection_(glib::take_ref(connection)) {}

ServiceObject::~ServiceObject() {
    if (filter_id_ != 0) g_dbus_connection_remove_filter(connection_.get(), filter_id_);
}

void ServiceObject::attach() {
    filter_id_ = g_dbus_connection_add_filter(connection_.get(), &ServiceObject::filter, new WeakObject(weak_from_this()),
                                              [](gpointer data) { delete static_cast<WeakObject*>(data); });
}

GDBusMessage* ServiceObject::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* path = g_dbus_message_get_path(message);
    if (path == nullptr) return message;
    const std::string_view p(path);
    const char* iface = g_dbus_message_get_interface(message);
    if (p != kObjectPath) {
        // Paths above the object answer introspection so tools can walk down to it.
        const char* member = g_dbus_message_get_member(message);
        if (!is_ancestor_of_object(p) || iface == nullptr || std::string_view(iface) != kIntrospectable ||
            member == nullptr || std::string_view(member) != "Introspect") {
            return message;
        }
    } else if (iface != nullptr && std::string_view(iface) == kPeer) {
        return message;  // the connection answers Ping and GetMachineId itself
    }
    std::shared_ptr<ServiceObject> self = static_cast<WeakObject*>(data)->lock();
    if (!self) return message;  // the object is ending: nothing serves its path any more
    // The filter runs on the connection's worker thread: every call gets a thread of its own so
    // that a slow call never holds up the others (nor this thread). The thread owns the object
    // and the message until the call is answered.
    std::thread([self = std::move(self), call = glib::Ptr<GDBusMessage>(message)] {
        try {
            self->handle_call(call.get());
        } catch (const std::exception& e) {
            log::error(kTarget, "method call failed", {{"err", e.what()}});
        } catch (...) {
            log::error(kTarget, "method call failed");
        }
    }).detach();
    return nullptr;
}

std::optional<std::uint32_t> ServiceObject::lookup_uid(const std::string& sender) {
    if (uid_lookup_) return uid_lookup_(sender);
    glib::Ptr<GError> error;
    glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, glib::out(error)));
    if (!reply) return std::nullopt;
    guint32 uid = 0;
    g_variant_get(reply.get(), "(u)", &uid);
    return uid;
}

bool ServiceObject::sender_allowed(const char* sender) {
    if (sender == nullptr) return false;
    const std::string name(sender);
    {
        std::lock_guard lock(uid_mutex_);
        auto it = uid_cache_.find(name);
        if (it != uid_cache_.end()) return it->second == static_cast<std::uint32_t>(::getuid());
    }
    auto uid = lookup_uid(name);
    if (!uid) return false;
    {
        // Unique names are never reused on a bus, so a cached answer stays true.
        std::lock_guard lock(uid_mutex_);
        uid_cache_[name] = *uid;
    }
    return *uid == static_cast<std::uint32_t>(::getuid());
}

void ServiceObject::handle_call(GDBusMessage* message) {
    const bool no_reply = (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
    if (!sender_allowed(g_dbus_message_get_sender(message))) {
        log::warn(kTarget, "refused a call from another user",
                  {{"sender", g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : ""},
                   {"member", g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : ""}});
        if (!no_reply) send(message, access_denied());
        return;
    }
    bool force = false;
    CallResult result = dispatch(message, force);
    if (!no_reply || force) send(message, result);
}

CallResult ServiceObject::dispatch(GDBusMessage* message, bool& reply_even_without_request) {
    const char* member_c = g_dbus_message_get_member(message);
    const std::string member = member_c ? member_c : "";
    const char* iface_c = g_dbus_message_get_interface(message);
    const std::string iface = iface_c ? iface_c : "";
    GVariant* body = g_dbus_message_get_body(message);
    const char* sig = g_dbus_message_get_signature(message);
    const std::string signature = sig ? sig : "";
    const std::string_view path = g_dbus_message_get_path(message);

    if (path != kObjectPath) return CallValue(ancestor_introspection(path));
    if (iface == kIntrospectable || iface == kProperties || (iface.empty() && member == "Introspect")) {
        return dispatch_standard(iface, member, body);
    }
    if (!iface.empty() && iface != kInterfaceName) return unknown_interface(iface);

    const MethodSpec* spec = find_method(member);
    if (spec == nullptr) return unknown_method(member);
    const std::string expected = spec->in_signature();
    if (!expected.empty() && signature != expected) {
        // Answered even to a call that asked for no reply.
        reply_even_without_request = true;
        return signature_mismatch(signature, expected);
    }
    // The one place a method that is not built yet is answered.
    if (spec->handler == nullptr) return not_implemented();
    return spec->handler(service_, CallArgs(body));
}

void ServiceObject::send(GDBusMessage* call, const CallResult& result) {
    glib::Ptr<GDBusMessage> reply;
    if (const auto* err = std::get_if<DbusError>(&result)) {
        reply.reset(g_dbus_message_new_method_error_literal(call, err->name.c_str(), err->message.c_str()));
    } else {
        reply.reset(g_dbus_message_new_method_reply(call));
        const CallValue& value = std::get<CallValue>(result);
        if (const auto* s = std::get_if<std::string>(&value)) {
            // D-Bus strings must be valid UTF-8 without NUL.
            std::string safe = text::utf8_lossy(*s);
            safe.erase(std::remove(safe.begin(), safe.end(), '\0'), safe.end());
            g_dbus_message_set_body(reply.get(), g_variant_new("(s)", safe.c_str()));
        } else if (std::holds_alternative<EmptyDictionary>(value)) {
            g_dbus_message_set_body(reply.get(),
                                    g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        } else if (const auto* b = std::get_if<bool>(&value)) {
            g_dbus_message_set_body(reply.get(), g_variant_new("(b)", *b ? TRUE : FALSE));
        } else if (const auto* u = std::get_if<std::uint32_t>(&value)) {
            g_dbus_message_set_body(reply.get(), g_variant_new("(u)", *u));
        }
    }
    glib::Ptr<GError> error;
    if (!g_dbus_connection_send_message(connection_.get(), reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        glib::out(error))) {
        log::warn(kTarget, "could not send a reply", {{"err", error ? error->message : "unknown"}});
    }
}

}  // namespace corvanta::daemon
