// The service object on the session bus: its method table, its introspection text, and the
// dispatch of incoming calls (each on its own thread) with the sender check.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/service.hpp"

namespace corvanta::daemon {

inline constexpr const char* kBusName = "ch.quillfern.corvanta.daemon";
inline constexpr const char* kObjectPath = "/ch/quillfern/corvanta/daemon";
inline constexpr const char* kInterfaceName = "ch.quillfern.corvanta.daemon";
inline constexpr const char* kErrorFailed = "org.freedesktop.DBus.Error.Failed";

enum class OutType { None, String, Bool, UInt32 };

struct MethodArg {
    std::string_view name;
    std::string_view type;  // "x", "s", "u" or "b"
};

struct MethodSpec {
    std::string_view name;
    std::vector<MethodArg> in;
    OutType out;
    // The body signature the call must carry ("" for methods without in-arguments).
    [[nodiscard]] std::string in_signature() const;
};

// The 45 methods in the order the interface description lists them.
[[nodiscard]] const std::vector<MethodSpec>& method_table();
[[nodiscard]] const MethodSpec* find_method(std::string_view name);

// The interface's part of the introspection text, every line indented by `indent` spaces more.
[[nodiscard]] std::string interface_introspection(int indent);
// The whole introspection document of the object (standard interfaces included).
[[nodiscard]] std::string object_introspection();

// The answer of one call: nothing (empty reply), a value, or a D-Bus error.
struct DbusError {
    std::string name;
    std::string message;
};
struct EmptyDictionary {};  // the answer of GetAll: the object has no properties
using CallValue = std::variant<std::monostate, std::string, bool, std::uint32_t, EmptyDictionary>;
using CallResult = std::variant<CallValue, DbusError>;

// The decoded in-arguments of a call, in call order.
class CallArgs {
public:
    explicit CallArgs(GVariant* body) : body_(body) {}
    [[nodiscard]] std::int64_t int64(std::size_t index) const;
    [[nodiscard]] std::uint32_t uint32(std::size_t index) const;
    [[nodiscard]] bool boolean(std::size_t index) const;
    [[nodiscard]] std::string string(std::size_t index) const;

private:
    GVariant* body_;
};

using Handler = std::function<CallResult(DaemonService&, const CallArgs&)>;

// Finds the user id of a bus peer; injectable so tests can play another user.
using UidLookup = std::function<std::optional<std::uint32_t>(const std::string& unique_name)>;

class ServiceObject {
public:
    ServiceObject(DaemonService service, GDBusConnection* connection);
    ServiceObject(const ServiceObject&) = delete;
    ServiceObject& operator=(const ServiceObject&) = delete;
    ~ServiceObject();

    // Starts receiving calls through a message filter on the connection.
    void attach();
    void set_uid_lookup(UidLookup lookup) { uid_lookup_ = std::move(lookup); }

    // Runs one call to completion on the calling thread and sends its reply (public for tests).
    void handle_call(GDBusMessage* message);
    // Whether a peer may be served: only peers running as the service's own user.
    [[nodiscard]] bool sender_allowed(const char* sender);

private:
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer self);
    void send(GDBusMessage* call, const CallResult& result);
    CallResult dispatch(GDBusMessage* message, bool& reply_even_without_request);
    std::optional<std::uint32_t> lookup_uid(const std::string& sender);

    DaemonService service_;
    GDBusConnection* connection_;
    guint filter_id_ = 0;
    std::map<std::string, Handler> handlers_;
    UidLookup uid_lookup_;
    std::mutex uid_mutex_;
    std::map<std::string, std::uint32_t> uid_cache_;
};

// The handlers of the methods that exist, by member name.
[[nodiscard]] std::map<std::string, Handler> build_handlers();

}  // namespace corvanta::daemon
