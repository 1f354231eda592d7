/*
 * Carries the desktop program's requests over D-Bus and turns each outcome into a typed value or
 * one DbusClientError. A wrapper near the end writes its request, if it has one, as JSON and calls
 * a proxy method, which packs the arguments and goes through CorvantaDaemonProxy::call to call_on,
 * the one place that sends a method call. On the way back call_on checks the reply's type, a small
 * helper unpacks it, and JSON text is decoded into the model type. The helpers take a whole Result
 * and hand an error on untouched, so calls nest without a test between them. Threads share two
 * things: the session connection, behind a mutex, and the atomic cap on the default time limits.
 */
#include "gui/link/dbus_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/base/display_text.hpp"
#include "core/client/encryption_keys.hpp"
#include "core/client/restore/command.hpp"
#include "core/jobs/reset.hpp"
#include "core/model/health.hpp"
#include "core/secrets/secrets.hpp"

namespace corvanta::dbus_client {

namespace {

// The bus driver's interface has the same name as its bus name, so this one constant is passed
// both as destination and as interface.
constexpr const char* kDriverName = "org.freedesktop.DBus";
constexpr const char* kDriverPath = "/org/freedesktop/DBus";

// No call time-out: the largest value GDBus takes means "wait for the reply" (-1 would be its
// default of 25 s). Only the bus driver's own answers are awaited so.
constexpr int kNoTimeout = G_MAXINT;

// Room for the service's own steps around the work it bounds.
constexpr std::chrono::milliseconds kMargin = std::chrono::seconds(60);

// In milliseconds; a negative value means no cap, because 0 already counts as one in
// effective_call_limit. It is atomic since worker threads may read it while another thread sets
// it.
std::atomic<std::int64_t> g_limit_cap_ms{-1};

// `timeout_ms` below 0: no time limit.
Result<glib::Ptr<GVariant>> call_on(GDBusConnection* connection, const char* destination, const char* path,
                                    const char* interface, const char* member, GVariant* args, const char* reply_type,
                                    int timeout_ms = -2) {
    glib::Ptr<GError> error;
    // The expected reply type is left null here, so GDBus accepts any body and the check below can
    // name both types in its own error. Floating arguments are consumed by the call: the
    // bus-driver helpers rely on that, while call() passes a reference it already owns.
    glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        connection, destination, path, interface, member, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        timeout_ms < 0 ? kNoTimeout : timeout_ms, nullptr, glib::out(error)));
    // An error reply from the other side also ends here, as a null reply with the error set;
    // from_gerror tells it from a local failure.
    if (!reply) return tl::unexpected(from_gerror(error.get()));
    // The helpers below unpack with fixed format strings, and g_variant_get must not be used with
    // a format that does not fit the value. This check is what lets them go without one. A body is
    // a tuple, so a service that answers a number where text is due gives "the body has type (u),
    // expected (s)".
    if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE(reply_type))) {
        return tl::unexpected(DbusClientError::protocol(fmt::format("Invalid D-Bus method reply: the body has type {}, expected {}",
                                                                    g_variant_get_type_string(reply.get()), reply_type)));
    }
    return reply;
}

// Works only on a reply that call_on has checked as (s); the other helpers rely on their own type
// strings in the same way.
Result<std::string> string_of(Result<glib::Ptr<GVariant>> reply) {
    if (!reply) return tl::unexpected(std::move(reply.error()));
    const gchar* s = nullptr;
    // With & the pointer leads into the reply's own memory, so the text is copied into a
    // std::string before the reply is released.
    g_variant_get(reply->get(), "(&s)", &s);
    return std::string(s);
}

Result<bool> bool_of(Result<glib::Ptr<GVariant>> reply) {
    if (!reply) return tl::unexpected(std::move(reply.error()));
    // GLib writes a gboolean, which is as wide as an int; a C++ bool in its place would be
    // overrun.
    gboolean b = FALSE;
    g_variant_get(reply->get(), "(b)", &b);
    return b != FALSE;
}

Result<std::uint32_t> u32_of(Result<glib::Ptr<GVariant>> reply) {
    if (!reply) return tl::unexpected(std::move(reply.error()));
    guint32 u = 0;
    g_variant_get(reply->get(), "(u)", &u);
    return u;
}

// An empty body has nothing to unpack and call_on has already checked that it is (), so only
// success or the error is left to report.
Result<void> void_of(Result<glib::Ptr<GVariant>> reply) {
    if (!reply) return tl::unexpected(std::move(reply.error()));
    return {};
}

// The second half of a JSON call. A transport error passes through, and text the reader refuses
// becomes a Failure in parse_json, so the caller handles one error type for both. T cannot be
// deduced from the argument and has to be named at the call.
template <class T>
Result<T> decode(Result<std::string> text) {
    if (!text) return tl::unexpected(std::move(text.error()));
    auto value = parse_json<T>(*text);
    return value;
}

// Runs the service stored before it kept only the reason carry the internal "pbs command failed: "
// in their messages: it is taken out where the desktop program reads runs, so no page shows it.
void clean_run_message(profile::BackupRun& run) {
    // A run without an error message keeps none, rather than gaining an empty one.
    if (run.error_message) run.error_message = health::without_pbs_command_prefix(*run.error_message);
}

// A request text that carries a secret, wiped when the call is done.
struct SecretText {
    std::string text;
    // Wiping in the destructor covers each way out of a wrapper, a failed call included.
    ~SecretText() { secrets::wipe_text(text); }
};

}  // namespace

// ---- errors ---------------------------------------------------------------------------------------

DbusClientError::DbusClientError(Kind kind, std::string name, std::optional<std::string> message)
    : kind_(kind), name_(display_text::clean(name, kMaxErrorChars)) {
    // The factories all come through this constructor, so no error can hold an uncleaned text. A
    // missing message stays missing instead of becoming empty, which is how display() knows to say
    // "no details".
    if (message) message_ = display_text::clean(*message, kMaxErrorChars);
}

// The one factory that sets an error name; the others leave it empty, so display() shows their
// text alone.
DbusClientError DbusClientError::error_reply(std::string name, std::optional<std::string> message) {
    return DbusClientError(Kind::ErrorReply, std::move(name), std::move(message));
}
DbusClientError DbusClientError::failure(std::string text) { return DbusClientError(Kind::Failure, {}, std::move(text)); }
DbusClientError DbusClientError::connection(std::string text) {
    return DbusClientError(Kind::Connection, {}, std::move(text));
}
DbusClientError DbusClientError::protocol(std::string text) { return DbusClientError(Kind::Protocol, {}, std::move(text)); }
// The kind stays Connection and the flag alone sets it apart, so code that looks only at kind()
// treats it like a lost connection.
DbusClientError DbusClientError::timeout(std::string text) {
    DbusClientError error(Kind::Connection, {}, std::move(text));
    error.timeout_ = true;
    return error;
}

namespace {
constexpr const char* kGenericFailure = "org.freedesktop.DBus.Error.Failed";
}  // namespace

std::string DbusClientError::display() const {
    // The service answers every failure of its own with the generic name and says what went wrong
    // in the message: the name would only put a protocol word in front of the user, and the
    // message's internal category prefix too.
    if (kind_ == Kind::ErrorReply && name_ == kGenericFailure && message_)
        return health::without_pbs_command_prefix(*message_);
    // Any other name says something the message may not, so it stays: ServiceUnknown without a
    // message reads "org.freedesktop.DBus.Error.ServiceUnknown: no details". The generic name also
    // ends up here when it came without a message, as there is nothing better to show.
    if (kind_ == Kind::ErrorReply) return name_ + ": " + (message_ ? *message_ : std::string("no details"));
    return message_.value_or(std::string());
}

// Absence shows in two ways: the transport failed, or the bus replied that nobody owns the name.
// Any other error reply counts as an answer, and so do Failure and Protocol errors, which give
// false.
bool is_service_unreachable(const DbusClientError& error) {
    if (error.kind() == DbusClientError::Kind::Connection) return true;
    return error.kind() == DbusClientError::Kind::ErrorReply &&
           (error.error_name() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            error.error_name() == "org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The remote test has to come before the tests of domain and code, which are meant for errors GIO
// raised in this process.
DbusClientError from_gerror(const GError* error) {
    if (error == nullptr) return DbusClientError::connection("I/O error: unknown failure");
    if (g_dbus_error_is_remote_error(error)) {
        glib::Ptr<char> name(g_dbus_error_get_remote_error(error));
        // GDBus puts the error name in front of the message, as in
        // "GDBus.Error:org.freedesktop.DBus.Error.Failed: disk full"; stripping leaves "disk
        // full". Stripping changes the error in place, and this one is const and belongs to the
        // caller, so a copy is stripped.
        glib::Ptr<GError> copy(g_error_copy(error));
        g_dbus_error_strip_remote_error(copy.get());
        std::optional<std::string> message;
        // An empty message is treated as none, so the user reads "no details" and not a name with
        // nothing after the colon.
        if (copy->message != nullptr && copy->message[0] != '\0') message = copy->message;
        return DbusClientError::error_reply(name ? name.get() : "", std::move(message));
    }
    // For a method call GIO uses this code for a reply it cannot accept. The wording matches
    // call_on's own type check, so both cases read alike. When connecting, the same code means
    // something else, and connect_to deals with it before it gets here.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_INVALID_ARGUMENT) {
        return DbusClientError::protocol(fmt::format("Invalid D-Bus method reply: {}", error->message));
    }
    // Taken out ahead of the general case below, which would give the same kind of error but lose
    // the is_timeout() mark.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) {
        return DbusClientError::timeout(fmt::format("I/O error: {}", error->message));
    }
    return DbusClientError::connection(fmt::format("I/O error: {}", error->message));
}

// ---- connections ----------------------------------------------------------------------------------

Result<CorvantaDaemonProxy> CorvantaDaemonProxy::create(glib::Ptr<GDBusConnection> connection) {
    // Later calls hand connection_ to GDBus without testing it, so a null pointer has to be
    // stopped here.
    if (!connection) return tl::unexpected(DbusClientError::connection("I/O error: no connection"));
    return CorvantaDaemonProxy(std::move(connection));
}

// Opens a new connection on each call and keeps nothing; open_session_connection builds on it and
// stores the result. It blocks until the handshake with the bus is over.
Result<CorvantaDaemonProxy> connect_to(const std::string& address) {
    glib::Ptr<GError> error;
    // The address is that of a message bus, not of a single peer. MESSAGE_BUS_CONNECTION makes
    // GDBus introduce itself with Hello and receive a unique name, without which the bus would not
    // route its calls; the other flag selects the client's side of the authentication.
    glib::Ptr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, glib::out(error)));
    if (!connection) {
        // Here the code stands for an address that cannot be used. from_gerror would call it an
        // invalid method reply, so it is handled first.
        if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_INVALID_ARGUMENT) {
            return tl::unexpected(DbusClientError::connection(fmt::format("address error: {}", error->message)));
        }
        // The bus was reached but answered with an error, for instance to Hello; from_gerror keeps
        // the name of that error.
        if (error && g_dbus_error_is_remote_error(error.get())) return tl::unexpected(from_gerror(error.get()));
        return tl::unexpected(DbusClientError::connection(
            fmt::format("I/O error: {}", error ? error->message : "cannot connect to the session bus")));
    }
    // A closed connection ends the body's calls with an error, never the program.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return CorvantaDaemonProxy::create(std::move(connection));
}

namespace {

// The program's one connection to the session bus for its calls, and the address it was opened to.
struct SharedConnection {
    std::mutex mutex;  // makes the test for a usable connection and its replacement one step
    glib::Ptr<GDBusConnection> connection;
    std::string address;
};

// The static is set up on first use, and the language guarantees that this happens once even when
// several threads arrive together.
SharedConnection& shared_connection() {
    static auto* shared = new SharedConnection;  // never destroyed: workers may still call at exit
    return *shared;
}

}  // namespace

Result<glib::Ptr<GDBusConnection>> open_session_connection() {
    glib::Ptr<GError> error;
    // Looked up on each call, before the lock is taken, because only the current address can tell
    // whether the kept connection still leads to the right bus.
    glib::Ptr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    if (!address) {
        return tl::unexpected(DbusClientError::connection(
            fmt::format("address error: {}", error ? error->message : "no session bus address")));
    }
    SharedConnection& shared = shared_connection();
    // Held while a new connection is opened: bodies that come meanwhile wait for it rather than
    // each opening one of their own.
    std::lock_guard lock(shared.mutex);
    // The three conditions cover the first call, a session bus that has moved to another address,
    // and a connection that was closed meanwhile. If one of them fails, a new connection is opened
    // below.
    if (shared.connection && shared.address == address.get() && !g_dbus_connection_is_closed(shared.connection.get())) {
        // The caller gets a reference of its own, so a proxy in use keeps its connection alive
        // even after the shared one is replaced.
        return glib::take_ref(shared.connection.get());
    }
    // On failure the stored connection and address stay as they were, so the next call tests them
    // again and makes a new attempt.
    auto proxy = connect_to(address.get());
    if (!proxy) return tl::unexpected(std::move(proxy.error()));
    // The temporary proxy goes away at the end of this function, so the shared slot takes its own
    // reference. The address is stored right after it under the same lock, as the two are valid
    // only as a pair.
    shared.connection = glib::take_ref(proxy->connection());
    shared.address = address.get();
    return glib::take_ref(shared.connection.get());
}

// Each call gives a new proxy on the shared connection, so a limit set with set_call_timeout on
// one proxy leaves the others alone.
Result<CorvantaDaemonProxy> connect() {
    auto connection = open_session_connection();
    if (!connection) return tl::unexpected(std::move(connection.error()));
    return CorvantaDaemonProxy::create(std::move(*connection));
}

// This and the three functions below go straight to call_on without a time limit, since the bus
// driver itself answers them. A name without an owner is an ordinary false here, not an error.
Result<bool> name_has_owner(GDBusConnection* connection, const char* name) {
    return bool_of(call_on(connection, kDriverName, kDriverPath, kDriverName, "NameHasOwner", g_variant_new("(s)", name), "(b)"));
}

// Without an owner the bus answers NameHasNoOwner, which is_service_unreachable recognises. A call
// that checks the owner first therefore still reports a stopped service as unreachable. Asking
// does not start the service.
Result<std::string> get_name_owner(GDBusConnection* connection, const char* name) {
    return string_of(call_on(connection, kDriverName, kDriverPath, kDriverName, "GetNameOwner", g_variant_new("(s)", name), "(s)"));
}

// Meant for a unique name such as ":1.42". The bus does not give it to another connection later,
// so the answer cannot slip to a new owner as it could with a well-known name.
Result<std::uint32_t> get_connection_unix_process_id(GDBusConnection* connection, const std::string& unique) {
    return u32_of(call_on(connection, kDriverName, kDriverPath, kDriverName, "GetConnectionUnixProcessID",
                          g_variant_new("(s)", unique.c_str()), "(u)"));
}

// The bus knows the user from the connection's authentication, not from anything the peer says in
// its messages, which is why owner_of_own_user can build on it.
Result<std::uint32_t> get_connection_unix_user(GDBusConnection* connection, const std::string& unique) {
    return u32_of(call_on(connection, kDriverName, kDriverPath, kDriverName, "GetConnectionUnixUser",
                          g_variant_new("(s)", unique.c_str()), "(u)"));
}

// ---- the proxy ------------------------------------------------------------------------------------

Result<std::string> CorvantaDaemonProxy::owner_of_own_user() {
    // The user is then asked for by this unique name, so both answers and the later call concern
    // the same connection. If that process leaves in between, the next step fails instead of
    // reaching its successor.
    auto owner = get_name_owner(connection_.get(), kBusName);
    if (!owner) return tl::unexpected(std::move(owner.error()));
    auto uid = get_connection_unix_user(connection_.get(), *owner);
    if (!uid) return tl::unexpected(std::move(uid.error()));
    // Reported as a Failure, for which is_service_unreachable is false, so no caller takes a
    // foreign owner for a stopped service.
    if (*uid != static_cast<std::uint32_t>(::getuid())) {
        return tl::unexpected(DbusClientError::failure(
            "the service's bus name is held by a process of another user; the request was not sent"));
    }
    return owner;
}

Result<glib::Ptr<GVariant>> CorvantaDaemonProxy::call(const char* member, GVariant* args, const char* reply_type,
                                                     bool to_own_user) {
    // Sunk at once, so an early return below releases it.
    glib::Ptr<GVariant> owned_args(args != nullptr ? g_variant_ref_sink(args) : nullptr);
    // The well-known name is the normal destination; with the default call flags the bus may start
    // the service for it if it is set up for activation. A call to a unique name has no such
    // effect.
    std::string destination = kBusName;
    if (to_own_user) {
        // An error here returns before anything was sent to the service, so the arguments never
        // leave this process.
        auto owner = owner_of_own_user();
        if (!owner) return tl::unexpected(std::move(owner.error()));
        destination = std::move(*owner);
    }
    int limit = timeout_ms_;
    // A negative timeout_ms_ means the caller set no limit. The result is held to G_MAXINT - 1
    // because GDBus reads G_MAXINT itself as an endless wait. "Version" with a cap of 50 ms gets
    // min(30000, 50) = 50.
    if (limit < 0) limit = static_cast<int>(std::min<std::int64_t>(effective_call_limit(member).count(), G_MAXINT - 1));
    // The arguments are no longer floating, so GDBus takes a reference of its own and owned_args
    // releases ours on return.
    return call_on(connection_.get(), destination.c_str(), kObjectPath, kInterfaceName, member, owned_args.get(),
                   reply_type, limit);
}

std::chrono::milliseconds default_call_limit(std::string_view member) {
    using std::chrono::minutes;
    // Built once, on the first call. A row whose member waits for two pieces of work in the
    // service adds both limits, as ListCatalog does for the file list and the catalog dump, with a
    // single margin on top.
    struct Limit {
        std::string_view member;
        std::chrono::milliseconds limit;
    };
    // What each member waits for in the service: a client run, a tool, a hook, a download.
    static const Limit kLimits[] = {
        {"ListSnapshots", restore::kSnapshotListLimit + kMargin},
        {"ListCatalog", restore::kSnapshotFilesLimit + restore::kCatalogDumpLimit + kMargin},
        {"RunPrune", restore::kPruneLimit + kMargin},
        {"CheckPrunePermission", restore::kPruneLimit + kMargin},
        {"RestoreArchive", restore::kRestoreLimit + kMargin},
        {"VerifySnapshot", restore::kRestoreLimit + kMargin},
        // Hooks have time limits of the user's choosing.
        {"RunPreBackup", restore::kRestoreLimit + kMargin},
        {"RunPostBackup", restore::kRestoreLimit + kMargin},
        {"CreateEncryptionKey", encryption::kKeyCommandLimit + kMargin},
        {"ImportEncryptionKey", encryption::kKeyCommandLimit + kMargin},
        {"StoreEncryptionKeyPassword", encryption::kKeyCommandLimit + kMargin},
        {"VerifyProfileCredentials", minutes(5)},
        {"RunBackup", minutes(5)},
        {"RunPreflight", minutes(5)},
        {"MountSnapshot", minutes(5)},
        {"UnmountSnapshot", minutes(5)},
        {"CheckForUpdates", minutes(5)},
        {"CancelBackup", minutes(2)},
        {"CancelAllRunningBackups", minutes(2)},
        {"DeleteProfile", minutes(2)},
        {"ResetAllData", minutes(2)},
    };
    // The match is exact, so a row must spell the member just as the proxy method passes it to
    // call(). A member without a row gets kQuickCallLimit, 30 s: a new member that runs a tool or
    // a hook needs a row, or its calls are given up while the work goes on.
    for (const auto& row : kLimits) {
        if (row.member == member) return row.limit;
    }
    return kQuickCallLimit;
}

// The cap can only shorten a limit: with a cap of 40 s, RunBackup drops from 5 minutes to 40 s
// while Version keeps its 30 s. A limit set with set_call_timeout does not pass through here and
// is not capped.
std::chrono::milliseconds effective_call_limit(std::string_view member) {
    const auto chosen = default_call_limit(member);
    // Read once, so the test and the use below see the same value even if another thread changes
    // the cap.
    const std::int64_t cap = g_limit_cap_ms.load();
    return cap >= 0 ? std::min(chosen, std::chrono::milliseconds(cap)) : chosen;
}

void detail::set_default_call_limit_cap(std::optional<std::chrono::milliseconds> cap) {
    g_limit_cap_ms.store(cap ? cap->count() : -1);
}

// The methods from here on have one form: member name, argument tuple, reply type. The helper
// around the call must fit the reply type, as string_of fits (s), because call_on checks the reply
// only against the string given here.
Result<std::string> CorvantaDaemonProxy::version() { return string_of(call("Version", nullptr, "(s)")); }
Result<bool> CorvantaDaemonProxy::pbs_client_available() { return bool_of(call("PbsClientAvailable", nullptr, "(b)")); }
Result<bool> CorvantaDaemonProxy::host_cli_available() { return bool_of(call("HostCliAvailable", nullptr, "(b)")); }
Result<std::string> CorvantaDaemonProxy::list_profiles() { return string_of(call("ListProfiles", nullptr, "(s)")); }
Result<std::string> CorvantaDaemonProxy::get_profile(std::int64_t id) {
    // g_variant_new is variadic and the compiler does not check its arguments against the format.
    // The cast makes sure that x finds a 64-bit integer; a narrower one would be misread.
    return string_of(call("GetProfile", g_variant_new("(x)", static_cast<gint64>(id)), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::create_profile(const std::string& json) {
    // The last argument, true, sends the call to the unique name of an owner checked to run as
    // this user, since the profile text can hold a secret. The methods without it address the
    // well-known name.
    return string_of(call("CreateProfile", g_variant_new("(s)", json.c_str()), "(s)", true));
}
Result<std::string> CorvantaDaemonProxy::update_profile(std::int64_t id, const std::string& json) {
    return string_of(call("UpdateProfile", g_variant_new("(xs)", static_cast<gint64>(id), json.c_str()), "(s)", true));
}
Result<std::string> CorvantaDaemonProxy::clone_profile(std::int64_t id, const std::string& name) {
    // Only an id and the new name travel, no profile text, so the owner check is not needed.
    return string_of(call("CloneProfile", g_variant_new("(xs)", static_cast<gint64>(id), name.c_str()), "(s)"));
}
Result<void> CorvantaDaemonProxy::delete_profile(std::int64_t id) {
    return void_of(call("DeleteProfile", g_variant_new("(x)", static_cast<gint64>(id)), "()"));
}
Result<std::string> CorvantaDaemonProxy::list_statuses() { return string_of(call("ListStatuses", nullptr, "(s)")); }
Result<std::string> CorvantaDaemonProxy::list_recent_activity(std::uint32_t limit) {
    return string_of(call("ListRecentActivity", g_variant_new("(u)", static_cast<guint32>(limit)), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::run_backup(std::int64_t id) {
    return string_of(call("RunBackup", g_variant_new("(x)", static_cast<gint64>(id)), "(s)"));
}
Result<bool> CorvantaDaemonProxy::cancel_backup(std::int64_t id) {
    return bool_of(call("CancelBackup", g_variant_new("(x)", static_cast<gint64>(id)), "(b)"));
}
Result<std::uint32_t> CorvantaDaemonProxy::cancel_all_running_backups() {
    return u32_of(call("CancelAllRunningBackups", nullptr, "(u)"));
}
Result<std::string> CorvantaDaemonProxy::verify_profile_credentials(const std::string& json) {
    // The credentials to be tested are inside the JSON, so this takes the same checked route as
    // creating or updating a profile.
    return string_of(call("VerifyProfileCredentials", g_variant_new("(s)", json.c_str()), "(s)", true));
}
Result<std::string> CorvantaDaemonProxy::list_snapshots(std::int64_t id) {
    return string_of(call("ListSnapshots", g_variant_new("(x)", static_cast<gint64>(id)), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::list_catalog(const std::string& json) {
    return string_of(call("ListCatalog", g_variant_new("(s)", json.c_str()), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::restore_archive(const std::string& json) {
    return string_of(call("RestoreArchive", g_variant_new("(s)", json.c_str()), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::run_preflight(std::int64_t id) {
    return string_of(call("RunPreflight", g_variant_new("(x)", static_cast<gint64>(id)), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::run_pre_backup(std::int64_t id) {
    return string_of(call("RunPreBackup", g_variant_new("(x)", static_cast<gint64>(id)), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::run_post_backup(std::int64_t id) {
    return string_of(call("RunPostBackup", g_variant_new("(x)", static_cast<gint64>(id)), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::check_prune_permission(std::int64_t id) {
    return string_of(call("CheckPrunePermission", g_variant_new("(x)", static_cast<gint64>(id)), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::run_prune(std::int64_t id, bool dry_run) {
    // b reads a gboolean, hence the explicit TRUE and FALSE in place of a C++ bool.
    return string_of(call("RunPrune", g_variant_new("(xb)", static_cast<gint64>(id), dry_run ? TRUE : FALSE), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::verify_snapshot(std::int64_t id, const std::string& snapshot) {
    return string_of(call("VerifySnapshot", g_variant_new("(xs)", static_cast<gint64>(id), snapshot.c_str()), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::list_runs_for_profile(std::int64_t id, std::uint32_t limit) {
    return string_of(
        call("ListRunsForProfile", g_variant_new("(xu)", static_cast<gint64>(id), static_cast<guint32>(limit)), "(s)"));
}
Result<std::uint32_t> CorvantaDaemonProxy::apply_global_defaults_to_profiles() {
    return u32_of(call("ApplyGlobalDefaultsToProfiles", nullptr, "(u)"));
}
Result<std::string> CorvantaDaemonProxy::list_encryption_keys() { return string_of(call("ListEncryptionKeys", nullptr, "(s)")); }
Result<std::string> CorvantaDaemonProxy::list_encryption_key_records() {
    return string_of(call("ListEncryptionKeyRecords", nullptr, "(s)"));
}
Result<std::string> CorvantaDaemonProxy::create_encryption_key(const std::string& json) {
    return string_of(call("CreateEncryptionKey", g_variant_new("(s)", json.c_str()), "(s)", true));
}
Result<std::string> CorvantaDaemonProxy::import_encryption_key(const std::string& json) {
    return string_of(call("ImportEncryptionKey", g_variant_new("(s)", json.c_str()), "(s)", true));
}
Result<std::string> CorvantaDaemonProxy::store_encryption_key_password(std::int64_t id, const std::string& password) {
    // The password goes as a plain string argument, not inside a JSON text as in the other calls
    // with secrets, and it needs the checked owner just as much.
    return string_of(call("StoreEncryptionKeyPassword", g_variant_new("(xs)", static_cast<gint64>(id), password.c_str()),
                          "(s)", true));
}
Result<void> CorvantaDaemonProxy::delete_encryption_key(std::int64_t id) {
    return void_of(call("DeleteEncryptionKey", g_variant_new("(x)", static_cast<gint64>(id)), "()"));
}
Result<void> CorvantaDaemonProxy::mark_encryption_key_exported(std::int64_t id) {
    return void_of(call("MarkEncryptionKeyExported", g_variant_new("(x)", static_cast<gint64>(id)), "()"));
}
Result<void> CorvantaDaemonProxy::reset_all_data() { return void_of(call("ResetAllData", nullptr, "()")); }
Result<std::string> CorvantaDaemonProxy::check_for_updates(const std::string& channel) {
    return string_of(call("CheckForUpdates", g_variant_new("(s)", channel.c_str()), "(s)"));
}
Result<bool> CorvantaDaemonProxy::toggle_pause_all_backups() { return bool_of(call("TogglePauseAllBackups", nullptr, "(b)")); }
Result<bool> CorvantaDaemonProxy::pause_all_backups() { return bool_of(call("PauseAllBackups", nullptr, "(b)")); }
Result<void> CorvantaDaemonProxy::complete_onboarding() { return void_of(call("CompleteOnboarding", nullptr, "()")); }
Result<bool> CorvantaDaemonProxy::is_onboarding_completed() { return bool_of(call("IsOnboardingCompleted", nullptr, "(b)")); }
Result<std::string> CorvantaDaemonProxy::list_active_mounts() { return string_of(call("ListActiveMounts", nullptr, "(s)")); }
Result<std::string> CorvantaDaemonProxy::mount_snapshot(const std::string& json) {
    return string_of(call("MountSnapshot", g_variant_new("(s)", json.c_str()), "(s)"));
}
Result<std::string> CorvantaDaemonProxy::unmount_snapshot(const std::string& mount_id) {
    return string_of(call("UnmountSnapshot", g_variant_new("(s)", mount_id.c_str()), "(s)"));
}

// ---- wrappers -------------------------------------------------------------------------------------

Result<profile::BackupStartResult> run_backup(CorvantaDaemonProxy& proxy, std::int64_t profile_id) {
    // These free functions share their names with proxy methods but differ in result: the proxy
    // returns the reply's text, the wrapper the decoded value.
    return decode<profile::BackupStartResult>(proxy.run_backup(profile_id));
}
Result<profile::BackupProfile> get_profile(CorvantaDaemonProxy& proxy, std::int64_t profile_id) {
    return decode<profile::BackupProfile>(proxy.get_profile(profile_id));
}
Result<restore::ListCatalogResponse> list_catalog(CorvantaDaemonProxy& proxy, const restore::ListCatalogRequest& request) {
    // The request text is a temporary that lives to the end of the full expression, and so past
    // the blocking call that reads it.
    return decode<restore::ListCatalogResponse>(proxy.list_catalog(desktop_json::write_request(request)));
}
Result<std::vector<profile::BackupProfile>> list_profiles(CorvantaDaemonProxy& proxy) {
    return decode<std::vector<profile::BackupProfile>>(proxy.list_profiles());
}
Result<std::vector<profile::ProfileStatus>> list_statuses(CorvantaDaemonProxy& proxy) {
    auto statuses = decode<std::vector<profile::ProfileStatus>>(proxy.list_statuses());
    // Only a decoded list is touched; an error goes back as it came. list_recent_activity and
    // list_runs_for_profile do the same, so a run's message reads the same whichever of the three
    // lists it came from.
    if (statuses) {
        for (auto& status : *statuses) {
            // last_run is optional, and a status without one has no message to take the prefix
            // from.
            if (status.last_run) clean_run_message(*status.last_run);
        }
    }
    return statuses;
}
Result<profile::BackupProfile> create_profile(CorvantaDaemonProxy& proxy, const profile::NewProfile& profile) {
    // A named local on purpose: it outlives the return expression, so the text is still whole
    // while the call runs and is wiped right after it, whether the call or the decoding succeeded
    // or not.
    SecretText request{desktop_json::write_request(profile)};
    return decode<profile::BackupProfile>(proxy.create_profile(request.text));
}
Result<std::vector<restore::PbsSnapshotInfo>> list_snapshots(CorvantaDaemonProxy& proxy, std::int64_t profile_id) {
    return decode<std::vector<restore::PbsSnapshotInfo>>(proxy.list_snapshots(profile_id));
}
Result<profile::BackupProfile> update_profile(CorvantaDaemonProxy& proxy, std::int64_t profile_id,
                                              const profile::NewProfile& profile) {
    SecretText request{desktop_json::write_request(profile)};
    return decode<profile::BackupProfile>(proxy.update_profile(profile_id, request.text));
}
Result<std::vector<pbs_mount::ActiveMount>> list_active_mounts(CorvantaDaemonProxy& proxy) {
    return decode<std::vector<pbs_mount::ActiveMount>>(proxy.list_active_mounts());
}
Result<std::vector<encryption::EncryptionKey>> list_encryption_keys(CorvantaDaemonProxy& proxy) {
    return decode<std::vector<encryption::EncryptionKey>>(proxy.list_encryption_keys());
}
Result<std::vector<encryption::EncryptionKey>> list_encryption_key_records(CorvantaDaemonProxy& proxy) {
    return decode<std::vector<encryption::EncryptionKey>>(proxy.list_encryption_key_records());
}
Result<std::vector<profile::ActivityLogEntry>> list_recent_activity(CorvantaDaemonProxy& proxy, std::uint32_t limit) {
    auto entries = decode<std::vector<profile::ActivityLogEntry>>(proxy.list_recent_activity(limit));
    if (entries) {
        // Unlike a status, an entry holds its run directly, so there is no test for a missing one.
        for (auto& entry : *entries) clean_run_message(entry.run);
    }
    return entries;
}
Result<std::vector<profile::BackupRun>> list_runs_for_profile(CorvantaDaemonProxy& proxy, std::int64_t profile_id,
                                                              std::uint32_t limit) {
    auto runs = decode<std::vector<profile::BackupRun>>(proxy.list_runs_for_profile(profile_id, limit));
    if (runs) {
        for (auto& run : *runs) clean_run_message(run);
    }
    return runs;
}
Result<profile::PruneResult> run_prune(CorvantaDaemonProxy& proxy, std::int64_t profile_id, bool dry_run) {
    return decode<profile::PruneResult>(proxy.run_prune(profile_id, dry_run));
}
Result<void> mark_encryption_key_exported(CorvantaDaemonProxy& proxy, std::int64_t key_id) {
    return proxy.mark_encryption_key_exported(key_id);
}
Result<bool> toggle_pause_all_backups(CorvantaDaemonProxy& proxy) { return proxy.toggle_pause_all_backups(); }

Result<profile::CredentialVerifyResult> verify_profile_credentials(CorvantaDaemonProxy& proxy,
                                                                   const profile::CredentialVerifyInput& input) {
    // The credentials are in this text, so it gets the same guard as a profile; the two key
    // requests below do too.
    SecretText request{desktop_json::write_request(input)};
    return decode<profile::CredentialVerifyResult>(proxy.verify_profile_credentials(request.text));
}
Result<encryption::EncryptionKey> create_encryption_key(CorvantaDaemonProxy& proxy,
                                                        const encryption::CreateEncryptionKeyInput& input) {
    SecretText request{desktop_json::write_request(input)};
    return decode<encryption::EncryptionKey>(proxy.create_encryption_key(request.text));
}
Result<encryption::EncryptionKey> import_encryption_key(CorvantaDaemonProxy& proxy,
                                                        const encryption::ImportEncryptionKeyInput& input) {
    SecretText request{desktop_json::write_request(input)};
    return decode<encryption::EncryptionKey>(proxy.import_encryption_key(request.text));
}
Result<encryption::EncryptionKey> store_encryption_key_password(CorvantaDaemonProxy& proxy, std::int64_t key_id,
                                                                std::string password) {
    // The password is taken by value and moved into the guard, so a caller can hand its text over.
    // The wipe covers this string only, not a copy the caller has kept.
    SecretText secret{std::move(password)};
    return decode<encryption::EncryptionKey>(proxy.store_encryption_key_password(key_id, secret.text));
}

Result<void> reset_all_data_or_wipe() {
    // A successful connect proves only that the session bus is up. The service's absence can
    // therefore show here or in the call's own error, and both lead to the local wipe below.
    auto proxy = connect();
    if (proxy) {
        auto done = proxy->reset_all_data();
        // Success and errors that do not count as unreachable go back as they are, so a reset that
        // the service refused is not followed by a wipe behind its back.
        if (done || !is_service_unreachable(done.error())) return done;
    }
    // No service to do it: the local folders are wiped here; the connect or call error is dropped.
    if (auto wiped = reset::wipe_all_local_data(); !wiped) {
        // The wipe has its own error type; its display text is put into a Failure so that callers
        // get the same error type on both ways.
        return tl::unexpected(DbusClientError::failure(wiped.error().display()));
    }
    return {};
}

}  // namespace corvanta::dbus_client
