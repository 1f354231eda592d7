// The desktop program's only client of the service object on the session bus.
//
// Call bodies share the program's one session connection (connect(), opened again once the bus closed
// it or its address changed), so polls cost no connection set-up; a proxy stays on its own thread.
// Calls block the calling thread (a worker, see dbus_runtime) until the reply, an error reply, the
// end of the connection or the call's time limit: the one its caller set, else the member's own
// (default_call_limit), so a silent owner of the name never holds a page for good. The proxy reads no properties (the
// interface has none), so building it costs no bus traffic.
//
// Nothing here retries, logs or shows anything: every failure comes back unchanged as one
// DbusClientError, and the caller decides. Request arguments and JSON bodies are never logged.
//
// Calls that carry a secret (an API-token secret inside a repository text, a key password) first
// make sure the service's bus name is owned by a process of this user and are then addressed to
// that owner's unique name, so a name taken over in between cannot receive them; their request
// texts are wiped once the call is done.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/client/encryption.hpp"
#include "core/client/pbs_mount.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/restore.hpp"
#include "core/client/restore/snapshots.hpp"
#include "core/jobs/preflight.hpp"
#include "core/jobs/updates/release_check.hpp"
#include "core/model/backup_hooks.hpp"
#include "core/model/profile.hpp"
#include "glib/glib_ptr.hpp"
#include "gui/link/desktop_json.hpp"

namespace corvanta::dbus_client {

// The service's names (the desktop program may not include the service's own headers).
inline constexpr const char* kBusName = "ch.quillfern.corvanta.daemon";
inline constexpr const char* kObjectPath = "/ch/quillfern/corvanta/daemon";
inline constexpr const char* kInterfaceName = "ch.quillfern.corvanta.daemon";

// The one error value of every service call. Its texts come from outside (a service puts the backup
// client's standard error in its messages, and any owner of the name may answer anything): each is
// kept as display_text::clean makes it, at most kMaxErrorChars characters, so no page ever
// receives a huge text or control characters.
inline constexpr std::size_t kMaxErrorChars = 1000;

class DbusClientError {
public:
    enum class Kind {
        ErrorReply,  // the service or the bus answered with an error reply
        Failure,     // a client-side failure with its own text (JSON, a failed worker, ...)
        Connection,  // the session bus cannot be found, reached, authenticated with, read or written
        Protocol,    // a reply that is not a method reply or has another type than the member's
    };

    static DbusClientError error_reply(std::string name, std::optional<std::string> message);
    static DbusClientError failure(std::string text);
    static DbusClientError connection(std::string text);
    static DbusClientError protocol(std::string text);
    // A call given up at its time limit: a Connection error that says so (is_timeout).
    static DbusClientError timeout(std::string text);

    Kind kind() const { return kind_; }
    // The call was given up at its time limit, with the service perhaps still at work on it.
    bool is_timeout() const { return timeout_; }
    // ErrorReply: the D-Bus error name; otherwise empty.
    const std::string& error_name() const { return name_; }
    // ErrorReply: the reply's message, if it had one; otherwise the error's own text.
    const std::optional<std::string>& message() const { return message_; }

    // ErrorReply: "name: message" ("no details" without a message), the message alone for the
    // service's generic failure (org.freedesktop.DBus.Error.Failed); every other kind: its text.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const DbusClientError&, const DbusClientError&) = default;

private:
    DbusClientError(Kind kind, std::string name, std::optional<std::string> message);
    Kind kind_;
    std::string name_;
    std::optional<std::string> message_;
    bool timeout_ = false;
};

template <class T>
using Result = tl::expected<T, DbusClientError>;

// True for the errors that mean "the service is not there": no session bus at all, or the bus
// saying its name has no owner (ServiceUnknown, NameHasNoOwner). A body that must act when the
// service is stopped (start it, or wipe local data directly) tests its first call with this, as
// opening a connection succeeds whenever the session bus is up.
[[nodiscard]] bool is_service_unreachable(const DbusClientError& error);

// A GError of a bus call as a DbusClientError: remote errors become ErrorReply, the rest
// Connection.
[[nodiscard]] DbusClientError from_gerror(const GError* error);

// The typed proxy of the service object: one method per member the desktop program calls, named
// after the member in snake case, arguments in the member's order, the reply body as its D-Bus
// type (JSON replies as their text; decode with parse_json).
class CorvantaDaemonProxy {
public:
    // Builds the proxy on a connection the caller opened; no bus traffic.
    static Result<CorvantaDaemonProxy> create(glib::Ptr<GDBusConnection> connection);

    GDBusConnection* connection() const { return connection_.get(); }
    // A time limit for each later call on this proxy; past it the call fails as unreachable (an
    // I/O error). Without one each call has its member's default_call_limit.
    void set_call_timeout(std::chrono::milliseconds limit) { timeout_ms_ = static_cast<int>(limit.count()); }

    Result<std::string> version();
    Result<bool> pbs_client_available();
    Result<bool> host_cli_available();
    Result<std::string> list_profiles();
    Result<std::string> get_profile(std::int64_t profile_id);
    Result<std::string> create_profile(const std::string& profile_json);                             // secret
    Result<std::string> update_profile(std::int64_t profile_id, const std::string& profile_json);  // secret
    Result<std::string> clone_profile(std::int64_t profile_id, const std::string& name);
    Result<void> delete_profile(std::int64_t profile_id);
    Result<std::string> list_statuses();
    Result<std::string> list_recent_activity(std::uint32_t limit);
    Result<std::string> run_backup(std::int64_t profile_id);
    Result<bool> cancel_backup(std::int64_t profile_id);
    Result<std::uint32_t> cancel_all_running_backups();
    Result<std::string> verify_profile_credentials(const std::string& input_json);  // secret
    Result<std::string> list_snapshots(std::int64_t profile_id);
    Result<std::string> list_catalog(const std::string& request_json);
    Result<std::string> restore_archive(const std::string& request_json);
    Result<std::string> run_preflight(std::int64_t profile_id);
    Result<std::string> run_pre_backup(std::int64_t profile_id);
    Result<std::string> run_post_backup(std::int64_t profile_id);
    Result<std::string> check_prune_permission(std::int64_t profile_id);
    Result<std::string> run_prune(std::int64_t profile_id, bool dry_run);
    Result<std::string> verify_snapshot(std::int64_t profile_id, const std::string& snapshot);
    Result<std::string> list_runs_for_profile(std::int64_t profile_id, std::uint32_t limit);
    Result<std::uint32_t> apply_global_defaults_to_profiles();
    Result<std::string> list_encryption_keys();
    Result<std::string> list_encryption_key_records();
    Result<std::string> create_encryption_key(const std::string& input_json);                     // secret
    Result<std::string> import_encryption_key(const std::string& input_json);                     // secret
    Result<std::string> store_encryption_key_password(std::int64_t key_id, const std::string& password);  // secret
    Result<void> delete_encryption_key(std::int64_t key_id);
    Result<void> mark_encryption_key_exported(std::int64_t key_id);
    Result<void> reset_all_data();
    Result<std::string> check_for_updates(const std::string& channel);
    Result<bool> toggle_pause_all_backups();
    Result<bool> pause_all_backups();
    Result<void> complete_onboarding();
    Result<bool> is_onboarding_completed();
    Result<std::string> list_active_mounts();
    Result<std::string> mount_snapshot(const std::string& request_json);
    Result<std::string> unmount_snapshot(const std::string& mount_id);

    // One call of `member` with `args` (floating references are sunk), its reply checked against
    // `reply_type`. With `to_own_user`, the call goes to the unique name of the bus name's owner
    // after checking that the owner runs as this process's user.
    Result<glib::Ptr<GVariant>> call(const char* member, GVariant* args, const char* reply_type,
                                     bool to_own_user = false);

private:
    explicit CorvantaDaemonProxy(glib::Ptr<GDBusConnection> connection) : connection_(std::move(connection)) {}
    // The owner's unique name when it runs as our user.
    Result<std::string> owner_of_own_user();

    glib::Ptr<GDBusConnection> connection_;
    int timeout_ms_ = -2;  // none (see call_on)
};

// How long a call of `member` may wait for its answer unless its caller set a limit: for a member
// that runs the backup client, a tool or a hook, the service's own limit for that work and a
// margin; every other member answers from the service's database or memory within
// kQuickCallLimit.
inline constexpr std::chrono::milliseconds kQuickCallLimit = std::chrono::seconds(30);
[[nodiscard]] std::chrono::milliseconds default_call_limit(std::string_view member);
// The limit a call of `member` has when its caller sets none: default_call_limit under the cap
// tests may set (detail::set_default_call_limit_cap).
[[nodiscard]] std::chrono::milliseconds effective_call_limit(std::string_view member);

namespace detail {
// Caps every default limit (tests of a silent service); none restores them.
void set_default_call_limit_cap(std::optional<std::chrono::milliseconds> cap);
}  // namespace detail

// The proxy on the program's shared session connection (opened when there is none usable).
[[nodiscard]] Result<CorvantaDaemonProxy> connect();
// The proxy on a new private connection to the given bus address (the tray's own).
[[nodiscard]] Result<CorvantaDaemonProxy> connect_to(const std::string& address);
// The shared session connection itself (bus-driver calls, name watches); never closed by its users.
[[nodiscard]] Result<glib::Ptr<GDBusConnection>> open_session_connection();

// The bus driver's answers (org.freedesktop.DBus) on a connection.
[[nodiscard]] Result<bool> name_has_owner(GDBusConnection* connection, const char* name);
[[nodiscard]] Result<std::string> get_name_owner(GDBusConnection* connection, const char* name);
[[nodiscard]] Result<std::uint32_t> get_connection_unix_process_id(GDBusConnection* connection, const std::string& unique);
[[nodiscard]] Result<std::uint32_t> get_connection_unix_user(GDBusConnection* connection, const std::string& unique);

// Decodes a JSON reply into T by the desktop readers; a failure is a Failure with the reader's text.
template <class T>
[[nodiscard]] Result<T> parse_json(std::string_view text) {
    auto value = desktop_json::read_reply<T>(text);
    if (!value) return tl::unexpected(DbusClientError::failure(value.error().text()));
    return std::move(*value);
}

// ---- wrappers: one call, the reply decoded ----------------------------------------------------

[[nodiscard]] Result<profile::BackupStartResult> run_backup(CorvantaDaemonProxy& proxy, std::int64_t profile_id);
[[nodiscard]] Result<profile::BackupProfile> get_profile(CorvantaDaemonProxy& proxy, std::int64_t profile_id);
[[nodiscard]] Result<restore::ListCatalogResponse> list_catalog(CorvantaDaemonProxy& proxy,
                                                                const restore::ListCatalogRequest& request);
[[nodiscard]] Result<std::vector<profile::BackupProfile>> list_profiles(CorvantaDaemonProxy& proxy);
[[nodiscard]] Result<std::vector<profile::ProfileStatus>> list_statuses(CorvantaDaemonProxy& proxy);
[[nodiscard]] Result<profile::BackupProfile> create_profile(CorvantaDaemonProxy& proxy, const profile::NewProfile& profile);
[[nodiscard]] Result<std::vector<restore::PbsSnapshotInfo>> list_snapshots(CorvantaDaemonProxy& proxy,
                                                                           std::int64_t profile_id);
[[nodiscard]] Result<profile::BackupProfile> update_profile(CorvantaDaemonProxy& proxy, std::int64_t profile_id,
                                                            const profile::NewProfile& profile);
[[nodiscard]] Result<std::vector<pbs_mount::ActiveMount>> list_active_mounts(CorvantaDaemonProxy& proxy);
[[nodiscard]] Result<std::vector<encryption::EncryptionKey>> list_encryption_keys(CorvantaDaemonProxy& proxy);
// The stored keys alone (ListEncryptionKeyRecords): no server is asked, so it answers at once; no
// key reads as unused (every profile is named not asked).
[[nodiscard]] Result<std::vector<encryption::EncryptionKey>> list_encryption_key_records(CorvantaDaemonProxy& proxy);
[[nodiscard]] Result<std::vector<profile::ActivityLogEntry>> list_recent_activity(CorvantaDaemonProxy& proxy,
                                                                                  std::uint32_t limit);
[[nodiscard]] Result<std::vector<profile::BackupRun>> list_runs_for_profile(CorvantaDaemonProxy& proxy,
                                                                            std::int64_t profile_id, std::uint32_t limit);
[[nodiscard]] Result<profile::PruneResult> run_prune(CorvantaDaemonProxy& proxy, std::int64_t profile_id, bool dry_run);
[[nodiscard]] Result<void> mark_encryption_key_exported(CorvantaDaemonProxy& proxy, std::int64_t key_id);
[[nodiscard]] Result<bool> toggle_pause_all_backups(CorvantaDaemonProxy& proxy);

// Members with secrets, wrapped so the request texts are wiped after the call.
[[nodiscard]] Result<profile::CredentialVerifyResult> verify_profile_credentials(
    CorvantaDaemonProxy& proxy, const profile::CredentialVerifyInput& input);
[[nodiscard]] Result<encryption::EncryptionKey> create_encryption_key(CorvantaDaemonProxy& proxy,
                                                                      const encryption::CreateEncryptionKeyInput& input);
[[nodiscard]] Result<encryption::EncryptionKey> import_encryption_key(CorvantaDaemonProxy& proxy,
                                                                      const encryption::ImportEncryptionKeyInput& input);
[[nodiscard]] Result<encryption::EncryptionKey> store_encryption_key_password(CorvantaDaemonProxy& proxy,
                                                                              std::int64_t key_id, std::string password);

// The settings page's reset: ResetAllData when the service is there; when it is not (no bus, or
// the name has no owner) the local configuration and data folders are wiped directly, and that
// wipe's failure is the result (a Failure with its display text).
[[nodiscard]] Result<void> reset_all_data_or_wipe();

}  // namespace corvanta::dbus_client
