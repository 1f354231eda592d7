#include "daemon/dbus_iface.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace corvanta::daemon {

namespace {

constexpr const char* kTarget = "corvanta::daemon::dbus_iface";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

// One GObject/GVariant reference released at the end of a scope.
struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
struct ErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

const char* out_code(OutType t) {
    switch (t) {
        case OutType::String: return "s";
        case OutType::Bool: return "b";
        case OutType::UInt32: return "u";
        case OutType::None: return "";
    }
    return "";
}

std::string standard_interfaces() {
    return "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
           "    <method name=\"Ping\">\n"
           "    </method>\n"
           "    <method name=\"GetMachineId\">\n"
           "      <arg type=\"s\" direction=\"out\"/>\n"
           "    </method>\n"
           "  </interface>\n"
           "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
           "    <method name=\"Introspect\">\n"
           "      <arg type=\"s\" direction=\"out\"/>\n"
           "    </method>\n"
           "  </interface>\n"
           "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
           "    <method name=\"Get\">\n"
           "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg type=\"v\" direction=\"out\"/>\n"
           "    </method>\n"
           "    <method name=\"Set\">\n"
           "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
           "    </method>\n"
           "    <method name=\"GetAll\">\n"
           "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
           "    </method>\n"
           "    <signal name=\"PropertiesChanged\">\n"
           "      <arg name=\"interface_name\" type=\"s\"/>\n"
           "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
           "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
           "    </signal>\n"
           "  </interface>\n";
}

constexpr const char* kDocumentHead =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// The introspection of a path above the object: only the next child node.
std::string ancestor_introspection(std::string_view path) {
    std::string_view object = kObjectPath;
    std::string_view rest = object.substr(path == "/" ? 1 : path.size() + 1);
    std::string_view child = rest.substr(0, rest.find('/'));
    return std::string(kDocumentHead) + "<node>\n" + standard_interfaces() + "  <node name=\"" + std::string(child) +
           "\"/>\n</node>\n";
}

bool is_ancestor_of_object(std::string_view path) {
    std::string_view object = kObjectPath;
    if (path == "/") return true;
    return object.size() > path.size() && object.substr(0, path.size()) == path && object[path.size()] == '/';
}

DbusError failed(std::string message) { return DbusError{kErrorFailed, std::move(message)}; }

}  // namespace

// ---- method table -------------------------------------------------------------------------------

std::string MethodSpec::in_signature() const {
    std::string s;
    for (const auto& a : in) s += a.type;
    return s;
}

const std::vector<MethodSpec>& method_table() {
    static const std::vector<MethodSpec> table = {
        {"Version", {}, OutType::String},
        {"PbsClientAvailable", {}, OutType::Bool},
        {"HostCliAvailable", {}, OutType::Bool},
        {"ListProfiles", {}, OutType::String},
        {"GetProfile", {{"profile_id", "x"}}, OutType::String},
        {"CreateProfile", {{"profile_json", "s"}}, OutType::String},
        {"UpdateProfile", {{"profile_id", "x"}, {"profile_json", "s"}}, OutType::String},
        {"SetProfileEnabled", {{"profile_id", "x"}, {"enabled", "b"}}, OutType::String},
        {"CloneProfile", {{"profile_id", "x"}, {"name", "s"}}, OutType::String},
        {"DeleteProfile", {{"profile_id", "x"}}, OutType::None},
        {"ListStatuses", {}, OutType::String},
        {"ListRecentActivity", {{"limit", "u"}}, OutType::String},
        {"RunBackup", {{"profile_id", "x"}}, OutType::String},
        {"CancelBackup", {{"profile_id", "x"}}, OutType::Bool},
        {"CancelAllRunningBackups", {}, OutType::UInt32},
        {"VerifyProfileCredentials", {{"input_json", "s"}}, OutType::String},
        {"ListSnapshots", {{"profile_id", "x"}}, OutType::String},
        {"ListCatalog", {{"request_json", "s"}}, OutType::String},
        {"RestoreArchive", {{"request_json", "s"}}, OutType::String},
        {"RunPreflight", {{"profile_id", "x"}}, OutType::String},
        {"RunPreBackup", {{"profile_id", "x"}}, OutType::String},
        {"RunPostBackup", {{"profile_id", "x"}}, OutType::String},
        {"CheckPrunePermission", {{"profile_id", "x"}}, OutType::String},
        {"RunPrune", {{"profile_id", "x"}, {"dry_run", "b"}}, OutType::String},
        {"VerifySnapshot", {{"profile_id", "x"}, {"snapshot", "s"}}, OutType::String},
        {"ListRunsForProfile", {{"profile_id", "x"}, {"limit", "u"}}, OutType::String},
        {"ApplyGlobalDefaultsToProfiles", {}, OutType::UInt32},
        {"ListEncryptionKeys", {}, OutType::String},
        {"CreateEncryptionKey", {{"input_json", "s"}}, OutType::String},
        {"ImportEncryptionKey", {{"input_json", "s"}}, OutType::String},
        {"StoreEncryptionKeyPassword", {{"key_id", "x"}, {"password", "s"}}, OutType::String},
        {"DeleteEncryptionKey", {{"key_id", "x"}}, OutType::None},
        {"MarkEncryptionKeyExported", {{"key_id", "x"}}, OutType::None},
        {"ProfilesUsingEncryptionKey", {{"key_id", "x"}}, OutType::String},
        {"ResetAllData", {}, OutType::None},
        {"GetUpdateState", {}, OutType::String},
        {"CheckForUpdates", {{"channel", "s"}}, OutType::String},
        {"DismissAvailableUpdate", {}, OutType::None},
        {"TogglePauseAllBackups", {}, OutType::Bool},
        {"PauseAllBackups", {}, OutType::Bool},
        {"CompleteOnboarding", {}, OutType::None},
        {"IsOnboardingCompleted", {}, OutType::Bool},
        {"ListActiveMounts", {}, OutType::String},
        {"MountSnapshot", {{"request_json", "s"}}, OutType::String},
        {"UnmountSnapshot", {{"mount_id", "s"}}, OutType::String},
    };
    return table;
}

const MethodSpec* find_method(std::string_view name) {
    for (const auto& m : method_table()) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

std::string interface_introspection(int indent) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string out = pad + "<interface name=\"" + kInterfaceName + "\">\n";
    for (const auto& m : method_table()) {
        out += pad + "  <method name=\"" + std::string(m.name) + "\">\n";
        for (const auto& a : m.in) {
            out += pad + "    <arg name=\"" + std::string(a.name) + "\" type=\"" + std::string(a.type) +
                   "\" direction=\"in\"/>\n";
        }
        if (m.out != OutType::None) out += pad + "    <arg type=\"" + out_code(m.out) + "\" direction=\"out\"/>\n";
        out += pad + "  </method>\n";
    }
    out += pad + "</interface>\n";
    return out;
}

std::string object_introspection() {
    return std::string(kDocumentHead) + "<node>\n" + standard_interfaces() + interface_introspection(2) + "</node>\n";
}

// ---- arguments ----------------------------------------------------------------------------------

std::int64_t CallArgs::int64(std::size_t index) const {
    VariantPtr v(g_variant_get_child_value(body_, index));
    return g_variant_get_int64(v.get());
}

std::uint32_t CallArgs::uint32(std::size_t index) const {
    VariantPtr v(g_variant_get_child_value(body_, index));
    return g_variant_get_uint32(v.get());
}

bool CallArgs::boolean(std::size_t index) const {
    VariantPtr v(g_variant_get_child_value(body_, index));
    return g_variant_get_boolean(v.get()) != FALSE;
}

std::string CallArgs::string(std::size_t index) const {
    VariantPtr v(g_variant_get_child_value(body_, index));
    gsize len = 0;
    const char* s = g_variant_get_string(v.get(), &len);
    return std::string(s, len);
}

// ---- handlers -----------------------------------------------------------------------------------

void add_info_methods(std::map<std::string, Handler>& handlers);

std::map<std::string, Handler> build_handlers() {
    std::map<std::string, Handler> handlers;
    add_info_methods(handlers);
    return handlers;
}

// ---- the object ---------------------------------------------------------------------------------

ServiceObject::ServiceObject(DaemonService service, GDBusConnection* connection)
    : service_(std::move(service)), connection_(connection), handlers_(build_handlers()) {
    g_object_ref(connection_);
}

ServiceObject::~ServiceObject() {
    if (filter_id_ != 0) g_dbus_connection_remove_filter(connection_, filter_id_);
    g_object_unref(connection_);
}

void ServiceObject::attach() {
    filter_id_ = g_dbus_connection_add_filter(connection_, &ServiceObject::filter, this, nullptr);
}

GDBusMessage* ServiceObject::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer user_data) {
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
    auto* self = static_cast<ServiceObject*>(user_data);
    // The filter runs on the connection's worker thread: every call gets a thread of its own so
    // that a slow call never holds up the others (nor this thread).
    std::thread([self, message] {
        try {
            self->handle_call(message);
        } catch (const std::exception& e) {
            log::error(kTarget, "method call failed", {{"err", e.what()}});
        } catch (...) {
            log::error(kTarget, "method call failed");
        }
        g_object_unref(message);
    }).detach();
    return nullptr;
}

std::optional<std::uint32_t> ServiceObject::lookup_uid(const std::string& sender) {
    if (uid_lookup_) return uid_lookup_(sender);
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                 g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    ErrorPtr error(raw);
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
        if (!no_reply) {
            send(message, DbusError{"org.freedesktop.DBus.Error.AccessDenied",
                                    "Access denied: the service only serves its own user"});
        }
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

    if (iface == kIntrospectable || (iface.empty() && member == "Introspect")) {
        if (member == "Introspect") return CallValue(object_introspection());
        return DbusError{"org.freedesktop.DBus.Error.UnknownMethod", fmt::format("Unknown method '{}'", member)};
    }
    if (iface == kProperties) {
        if (member == "GetAll") {
            return CallValue(EmptyDictionary{});
        }
        if (member == "Get" || member == "Set") {
            std::string property;
            if (body != nullptr && g_variant_n_children(body) >= 2) {
                VariantPtr v(g_variant_get_child_value(body, 1));
                if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) property = g_variant_get_string(v.get(), nullptr);
            }
            return DbusError{"org.freedesktop.DBus.Error.UnknownProperty", fmt::format("Unknown property '{}'", property)};
        }
        return DbusError{"org.freedesktop.DBus.Error.UnknownMethod", fmt::format("Unknown method '{}'", member)};
    }
    if (!iface.empty() && iface != kInterfaceName) {
        return DbusError{"org.freedesktop.DBus.Error.UnknownInterface", fmt::format("Unknown interface '{}'", iface)};
    }

    const MethodSpec* spec = find_method(member);
    if (spec == nullptr) {
        return DbusError{"org.freedesktop.DBus.Error.UnknownMethod", fmt::format("Unknown method '{}'", member)};
    }
    const std::string expected = spec->in_signature();
    if (!expected.empty() && signature != expected) {
        // Answered even to a call that asked for no reply.
        reply_even_without_request = true;
        return DbusError{"org.freedesktop.DBus.Error.InvalidArgs",
                         fmt::format("Signature mismatch: got `{}`, expected {}", signature, expected)};
    }
    auto handler = handlers_.find(member);
    if (handler == handlers_.end()) return failed("not implemented");
    return handler->second(service_, CallArgs(body));
}

void ServiceObject::send(GDBusMessage* call, const CallResult& result) {
    ObjectPtr<GDBusMessage> reply;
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
    GError* raw = nullptr;
    if (!g_dbus_connection_send_message(connection_, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &raw)) {
        ErrorPtr error(raw);
        log::warn(kTarget, "could not send a reply", {{"err", error ? error->message : "unknown"}});
    }
}

}  // namespace corvanta::daemon
