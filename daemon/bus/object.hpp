// The service object on the session bus: it receives calls through a message filter on the
// connection, checks that the caller runs as the service's own user (a caller that left before the
// bus could say is taken as one when the bus itself runs as that user), runs each call on a thread
// of its own (one that waits for work after an earlier call, else a new one: CallThreads) and sends
// the reply.
//
// Abuse and faults: the calls in flight are capped (one more is answered LimitsExceeded at once,
// as is a call whose thread cannot be started, and one that arrives while fewer descriptors are
// free than the calls in flight and the service's reserve need), a handler that throws is answered
// Failed with the exception's text, and nothing thrown ever reaches GLib's C frames. Once the
// service has handed its name over (`stop_accepting`), new calls are answered NoServer while those
// in flight finish.
//
// A stop signal stops the intake the same way, and its refusals say that the service is stopping.
//
// Running out of descriptors or tasks must never end the process: GLib aborts when it cannot make
// the wake-up descriptor of a main context, which every synchronous GDBus call creates. So no call
// thread touches GLib beyond sending its reply, and the caller's user is asked for asynchronously
// on the connection's own thread before any call thread exists.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bus/call.hpp"
#include "daemon/bus/call_threads.hpp"
#include "daemon/bus/errors.hpp"
#include "daemon/bus/method_table.hpp"
#include "daemon/service/service.hpp"
#include "glib/glib_ptr.hpp"

namespace corvanta::daemon {

// Finds the user id of a bus peer; injectable so tests can play another user.
using UidLookup = std::function<std::optional<std::uint32_t>(const std::string& unique_name)>;

// Lifetime: a ServiceObject is always owned through a std::shared_ptr (`create` is the only way
// to make one), and every call in flight holds its own copy of that pointer until it has answered
// (a call thread waiting for its next call holds none). The object, and the DaemonService it
// carries, therefore outlive every call in flight, however long a call runs; no thread ever points
// at it without owning it. The message filter holds only a weak reference (which GDBus frees once
// the filter can no longer run), so the connection never keeps the object alive: when the last
// owner lets go, the object ends after its last call has returned, possibly on that call's thread,
// and its waiting call threads end.
class ServiceObject : public std::enable_shared_from_this<ServiceObject> {
public:
    struct Options {
        // Calls running at once. Each holds a thread; past the cap a call is refused at once
        // rather than queued, so a flood of calls can neither exhaust the process's threads nor
        // stall the calls already running. (Besides those, only threads whose call has just
        // answered and that are about to wait for the next one exist.)
        std::size_t max_calls_in_flight = 256;
        // How long a call thread waits for the next call before it ends. Longer than the desktop
        // program's polls (every 2 s, and every 15 s without a tray) so that those find it.
        std::chrono::milliseconds idle_thread_limit{30000};
        // How long the calls in flight may take to finish once the name is handed over.
        std::chrono::milliseconds finish_limit{30000};
        // Unique names whose user id is remembered. Entries leave with their names; the limit
        // only guards against departures the service never heard of.
        std::size_t uid_cache_limit = 1024;
        // Descriptors one call may need (a child's pipes while it starts), and those kept free for
        // the rest of the service (database, backups, monitors). A call is refused while fewer than
        // the reserve plus one share for each call in flight and for the new one are free; the
        // shares of calls in flight are counted whether or not they hold their descriptors yet, so
        // a burst of calls cannot all pass the check before any opens its pipes.
        std::size_t descriptors_per_call = 8;
        std::size_t descriptor_reserve = 32;
        // Free descriptors; empty means the process's real count (tests play a shortage).
        std::function<std::size_t()> free_descriptors;
        // Starts a new detached call thread running the function given (which runs the call
        // that needed it, then the calls handed to the thread while it waits); empty means
        // std::thread. Tests give one that fails, as thread creation does when the process is
        // out of threads, or that counts the threads.
        std::function<void(std::function<void()>)> start_thread;
    };

    [[nodiscard]] static std::shared_ptr<ServiceObject> create(DaemonService service, GDBusConnection* connection);
    [[nodiscard]] static std::shared_ptr<ServiceObject> create(DaemonService service, GDBusConnection* connection,
                                                               Options options);
    ServiceObject(const ServiceObject&) = delete;
    ServiceObject& operator=(const ServiceObject&) = delete;
    ~ServiceObject();

    // Starts receiving calls through a message filter on the connection, and forgets a caller's
    // user id when its unique name leaves the bus. The departures are delivered through the
    // thread-default main context of the thread that calls `attach`; the answers about callers'
    // users through the connection's own thread.
    void attach();
    // Set before `attach`: calls read it without a lock. Runs on the connection's thread and must
    // not block (tests only; without it the bus is asked asynchronously). Asked for the bus's own
    // name ("org.freedesktop.DBus") too, for the user the bus runs as.
    void set_uid_lookup(UidLookup lookup) { uid_lookup_ = std::move(lookup); }
    // The rows calls are dispatched through (the interface's table unless a test gives its own).
    // Set before `attach`; the table must outlive the object.
    void set_methods(const std::vector<MethodSpec>& methods) { methods_ = &methods; }

    // From now on new calls are answered NoServer, saying `why` (the first reason given stays);
    // the calls in flight go on.
    void stop_accepting(Leaving why);
    // Stops accepting calls and waits until those in flight have answered, at most
    // `Options::finish_limit`. False when some were still running at the limit.
    [[nodiscard]] bool finish_calls();
    [[nodiscard]] std::size_t calls_in_flight();
    // The call threads waiting for a call (for tests).
    [[nodiscard]] std::size_t waiting_call_threads() const { return call_threads_.waiting(); }
    // The number of remembered user ids (for tests).
    [[nodiscard]] std::size_t uid_cache_size();

    // Checks the caller as `sender_allowed` does, then runs one call to completion on the calling
    // thread and sends its reply (public for tests).
    void handle_call(GDBusMessage* message);
    // Whether a peer may be served: only peers running as the service's own user, as far as that is
    // known without asking the bus (remembered, or through the injected look-up).
    [[nodiscard]] bool sender_allowed(const char* sender);

private:
    ServiceObject(DaemonService service, GDBusConnection* connection, Options options);
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data);
    static void on_uid_reply(GObject* source, GAsyncResult* result, gpointer data);
    static void on_name_owner_changed(GDBusConnection* connection, const char* sender, const char* path,
                                      const char* iface, const char* signal, GVariant* parameters, gpointer data);
    // On the connection's thread: serves the call once its caller's user is known, asking the bus
    // first when it is not. Calls of a caller being asked about wait, in order. Never throws.
    void admit(glib::Ptr<GDBusMessage> call) noexcept;
    // The bus's answer about `sender` (none when it had none): the calls waiting for it go on.
    void checked(const std::string& sender, std::optional<std::uint32_t> uid, const std::string& failure);
    // Starts the call when `uid` is ours, else refuses it.
    void serve_as(glib::Ptr<GDBusMessage> call, std::optional<std::uint32_t> uid, const std::string& failure);
    // Runs the call on a thread of its own, or answers at once why it cannot. Never throws.
    void start_call(glib::Ptr<GDBusMessage> call) noexcept;
    // Runs one call whose caller was checked, and sends its reply.
    void run_call(GDBusMessage* message);
    // Answers a call that is not run (unless it asked for no reply).
    void refuse(GDBusMessage* call, const DbusError& error);
    // Counts a call in; the reason when it is refused (the cap, too few free descriptors).
    std::optional<std::string> enter_call();
    void leave_call();
    void send(GDBusMessage* call, CallResult result);
    CallResult dispatch(GDBusMessage* message, bool& reply_even_without_request);
    void remember_uid(const std::string& sender, std::uint32_t uid);
    // The caller's user when it is remembered or the injected look-up knows it.
    std::optional<std::uint32_t> known_uid(const std::string& sender);
    void forget_uid(const std::string& sender);

    DaemonService service_;
    glib::Ptr<GDBusConnection> connection_;
    const Options options_;
    const std::vector<MethodSpec>* methods_;
    CallThreads call_threads_;
    guint filter_id_ = 0;
    guint names_subscription_ = 0;
    UidLookup uid_lookup_;
    // The user the bus itself runs as, learnt once by `attach` before any call arrives. A session
    // bus admits only connections of its own user (its standard configuration, as with every
    // session bus of a desktop), so a caller that left before its check was of this user when the
    // bus runs as ours.
    std::optional<std::uint32_t> bus_uid_;
    // Makes a cache look-up and the queueing of a call behind its caller's pending check atomic;
    // never held across a call to GDBus.
    std::mutex uid_mutex_;
    std::map<std::string, std::uint32_t> uid_cache_;
    // Calls waiting, in arrival order, for the bus's answer about their caller.
    std::map<std::string, std::vector<glib::Ptr<GDBusMessage>>> pending_checks_;
    // Makes the count of calls in flight and the accepting flag change together with the wake-up
    // of `finish_calls`.
    std::mutex calls_mutex_;
    std::condition_variable calls_done_;
    std::size_t calls_in_flight_ = 0;
    bool accepting_ = true;
    Leaving leaving_ = Leaving::TakenOver;  // why calls are refused once `accepting_` is false
    // The process's last count of free descriptors, and when it was taken (under calls_mutex_).
    struct DescriptorCount {
        std::chrono::steady_clock::time_point at;
        std::size_t free = 0;
    };
    static constexpr std::chrono::milliseconds kCountKept{100};
    static constexpr std::size_t kAmpleRoom = 256;
    std::optional<DescriptorCount> last_descriptor_count_;
};

}  // namespace corvanta::daemon
