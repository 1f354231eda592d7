// The service object on the session bus: it receives calls through a message filter on the
// connection, checks that the caller runs as the service's own user, runs each call on a thread
// of its own and sends the reply.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/bus/call.hpp"
#include "daemon/service.hpp"
#include "glib/glib_ptr.hpp"

namespace corvanta::daemon {

// Finds the user id of a bus peer; injectable so tests can play another user.
using UidLookup = std::function<std::optional<std::uint32_t>(const std::string& unique_name)>;

// Lifetime: a ServiceObject is always owned through a std::shared_ptr (`create` is the only way
// to make one), and every call thread holds its own copy of that pointer. The object, and the
// DaemonService it carries, therefore outlive every call in flight, however long a call runs; no
// thread ever points at it without owning it. The message filter holds only a weak reference
// (which GDBus frees once the filter can no longer run), so the connection never keeps the object
// alive: when the last owner lets go, the object ends after its last call has returned, possibly
// on that call's thread.
class ServiceObject : public std::enable_shared_from_this<ServiceObject> {
public:
    [[nodiscard]] static std::shared_ptr<ServiceObject> create(DaemonService service, GDBusConnection* connection);
    ServiceObject(const ServiceObject&) = delete;
    ServiceObject& operator=(const ServiceObject&) = delete;
    ~ServiceObject();

    // Starts receiving calls through a message filter on the connection.
    void attach();
    // Set before `attach`: calls read it without a lock.
    void set_uid_lookup(UidLookup lookup) { uid_lookup_ = std::move(lookup); }

    // Runs one call to completion on the calling thread and sends its reply (public for tests).
    void handle_call(GDBusMessage* message);
    // Whether a peer may be served: only peers running as the service's own user.
    [[nodiscard]] bool sender_allowed(const char* sender);

private:
    ServiceObject(DaemonService service, GDBusConnection* connection);
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data);
    void send(GDBusMessage* call, const CallResult& result);
    CallResult dispatch(GDBusMessage* message, bool& reply_even_without_request);
    std::optional<std::uint32_t> lookup_uid(const std::string& sender);

    DaemonService service_;
    glib::Ptr<GDBusConnection> connection_;
    guint filter_id_ = 0;
    UidLookup uid_lookup_;
    // Makes a cache look-up and its insertion atomic; never held across the bus call of a look-up.
    std::mutex uid_mutex_;
    std::map<std::string, std::uint32_t> uid_cache_;
};

}  // namespace corvanta::daemon
