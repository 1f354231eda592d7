// The system's SQLite store: profiles, runs, activity events, scheduler slots, pending retries
// and encryption-key records, in "corvanta.db" in the data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/sqlite.hpp"
#include "core/base/time.hpp"
#include "core/client/encryption.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::db {

// The stored text of a run status.
[[nodiscard]] std::string_view run_status_text(profile::RunStatus status);
// Reads a stored status; anything but the five other exact texts is pending.
[[nodiscard]] profile::RunStatus parse_run_status(std::string_view text);
// The stored form of an instant: RFC 3339 in UTC with "+00:00".
[[nodiscard]] std::string format_dt(time::Timestamp t);
// Reads a stored timestamp (any offset) as UTC; a text that does not parse fails the row.
[[nodiscard]] tl::expected<time::Timestamp, SqliteFailure> parse_dt(std::string text);

// A JSON column read with its record's rules; a text that does not parse gives the fallback.
template <class T>
[[nodiscard]] T json_column_or(const std::optional<std::string>& text, T fallback) {
    if (!text) return fallback;
    auto parsed = json::from_json<T>(*text);
    return parsed ? std::move(*parsed) : std::move(fallback);
}

// A repository text prepared for the profiles table: the stored form (token name only) and, when
// the text carried a token secret, the full parts to put into the vault.
struct StoredRepository {
    std::string text;
    std::optional<pbs_repository::PbsRepositoryParts> credentials;
};
[[nodiscard]] Result<StoredRepository> repository_for_storage(std::string_view repository);

// Reads one row of the key queries (id, name, key_file, password_hint, created_at,
// last_exported_at, fingerprint). A bad created_at fails the row; a bad last_exported_at reads as
// none. The usage lists are empty and the flags false.
[[nodiscard]] tl::expected<encryption::EncryptionKey, SqliteFailure> row_to_encryption_key(const sqlite::Statement& s);

// A profile's schedule and what decides whether the scheduler starts it.
struct ProfileSchedule {
    std::int64_t id = 0;
    std::string name;
    bool enabled = false;
    profile::Schedule schedule;
    profile::ExecutionContext execution_context = profile::ExecutionContext::Desktop;
    friend bool operator==(const ProfileSchedule&, const ProfileSchedule&) = default;
};

// What a profile's status is made of: the profile's name, switch and health thresholds (read as a
// whole profile reads them), its newest run and its newest successful run.
struct ProfileRunSummary {
    std::int64_t id = 0;
    std::string name;
    bool enabled = false;
    profile::HealthCheck health_check;
    std::optional<profile::BackupRun> latest_run;
    std::optional<profile::BackupRun> latest_success;
    friend bool operator==(const ProfileRunSummary&, const ProfileRunSummary&) = default;
};

// A kept statement is reset however its use ends: ready for the next call, and no read left open.
struct KeptStatementRewind {
    sqlite::Statement& stmt;
    ~KeptStatementRewind() { stmt.reset(); }
};

// How long a statement waits for a lock another program holds on the database file before it
// answers "database is busy" (sqlite::Connection::busy_timeout: one wait per call, not per statement).
inline constexpr std::chrono::milliseconds kBusyWait{5000};

// How many rows of the activity log one batch of its clean-up deletes at most: 5 to 20 ms of
// deleting whatever the backlog, and then its commit (bench/prune_bench), which is what a call
// waiting for the database waits for at most.
inline constexpr std::uint32_t kPruneBatchRows = 1000;

// The database file: "corvanta.db" in the data folder.
[[nodiscard]] std::filesystem::path database_file();

// How far one fold of a write-ahead log into its database file got (fold_write_ahead_log).
struct LogFold {
    // Frames (pages) in the log, and of them those now in the file; a fold that finds a reader
    // still needing frames leaves them for the next.
    std::int64_t log_frames = 0;
    std::int64_t folded_frames = 0;
    // Another connection was folding the log: nothing was done this time.
    bool busy = false;
};

// Folds the write-ahead log of the database file `file` into the file through a connection of its
// own, opened for this fold alone (a passive checkpoint): whatever no reader still needs, without
// waiting for any other connection's readers or writer, and without holding them up. Fails when
// the file cannot be opened for writing or the fold fails (a full disk).
[[nodiscard]] Result<LogFold> fold_write_ahead_log(const std::string& file);

// The stored API-token secret of the profile, read as Database::stored_secret() reads it from the
// database file in the data folder (opened for this read; never made when missing); none when there
// is none or it cannot be read. The desktop program reads a stored secret this way.
[[nodiscard]] std::optional<std::string> load_stored_api_token(std::int64_t profile_id);

namespace detail {
// Called at two points of a profile update that changes the token secret: "staged" (the pending
// secret and the new token entry are written and the row is written, not yet committed) and
// "committed" (the row is committed, the new entry not yet in place). Crash tests set it through
// a knob of the service to stop the process there; nothing else does.
using TokenChangeHook = void (*)(std::string_view point);
void set_token_change_hook(TokenChangeHook hook);
}  // namespace detail
using detail::TokenChangeHook;

// One SQLite connection and every query of the system. For one thread at a time.
class Database {
public:
    // Opens (creating when missing) the database file in the data folder and brings its layout
    // up to date.
    [[nodiscard]] static Result<Database> open();
    // A private in-memory database with the same layout.
    [[nodiscard]] static Result<Database> open_in_memory();

    Database(Database&&) noexcept = default;
    // The kept statements of this connection are finalized before it is closed, so the file is
    // closed at once (checkpointed, its write-ahead log and shared index removed) rather than
    // left open until they go.
    Database& operator=(Database&& other) noexcept;

    sqlite::Connection& connection() { return conn_; }

    // A file opened while it or its folder could not be written (a read-only mount, a full
    // disk's repair) is opened again once it can be: true when this call did so. Tried at most
    // once a second, and never for a file that was opened for writing.
    //
    // A folder that cannot be written, or a disk without room, cannot give SQLite the shared index
    // (and, after a clean stop removed it, the write-ahead log) it reads through; the file is then
    // read without the index (and with the log when one holds anything), which is sound only
    // while nobody can change it. So such a connection is opened anew at the first call that finds
    // the folder writable with room on its disk, or the log or journal beside the file changed.
    // While the disk has no room, its writes are refused as a full disk's are.
    bool reopen_if_writable();
    // Whether the file is open read-only now.
    [[nodiscard]] bool read_only() const { return conn_.read_only(); }

    // The file whose write-ahead log this connection writes: none for an in-memory database, a
    // file open read-only or read without its log, and a file that keeps its rollback journal.
    [[nodiscard]] std::optional<std::string> write_ahead_log_file();
    // How many pages the write-ahead log reaches before a commit of this connection folds it into
    // the file (SQLite's automatic checkpoint; 0: never). A connection opens with 1,000.
    [[nodiscard]] Result<std::int64_t> log_autofold_pages();
    [[nodiscard]] Result<void> set_log_autofold_pages(std::int64_t pages);
    // The pages this connection's commits wrote to the write-ahead log (or the file) since the
    // last call: the log's growth, which a batch's row count says little about (a small batch
    // still writes every page its rows and their indexes share again).
    [[nodiscard]] std::int64_t take_pages_written();

    // ---- profiles -----------------------------------------------------------------------------
    // One profile as stored, with its API-token secret put back into the repository text.
    [[nodiscard]] Result<profile::BackupProfile> get_profile(std::int64_t profile_id);
    // Every profile, ordered by name (byte-wise), each as get_profile() returns it.
    [[nodiscard]] Result<std::vector<profile::BackupProfile>> list_profiles();
    // Every profile as a client is sent it (redacted), ordered as list_profiles() orders; the same
    // answer as list_profiles() with each redacted, but whether a token is stored comes from the
    // vault's index, so no secret is read or deciphered (rows an older version or a crash left
    // behind are first brought up to date the whole way).
    [[nodiscard]] Result<std::vector<profile::BackupProfile>> list_profiles_for_client();
    // list_profiles_for_client(), kept: while no row was written (by this connection or another)
    // and a listing of the vault folder at the call shows the entries the list was worked out
    // from, the list read last is the answer again and no row is read. The pages ask at every
    // visit; a list of a thousand profiles took milliseconds to read and settle.
    [[nodiscard]] Result<std::shared_ptr<const std::vector<profile::BackupProfile>>> kept_profiles_for_client();
    // What the scheduler reads of every profile, ordered by name as list_profiles() orders; reads
    // no secret and decodes only these columns (it runs every minute).
    [[nodiscard]] Result<std::vector<ProfileSchedule>> list_profile_schedules();
    // One profile's row as stored, without its secret: nothing in the vault is read or settled,
    // so a profile whose vault entries cannot be read can still be named and deleted.
    [[nodiscard]] Result<profile::BackupProfile> get_profile_row(std::int64_t profile_id);
    // Stores a new profile; its token secret goes to the vault, the row keeps the token name. The
    // row and its secret come whole or not at all, also when the process is killed inside: the
    // secret is staged (as a token change is) before the row commits, and put in place after.
    [[nodiscard]] Result<profile::BackupProfile> insert_profile(const profile::NewProfile& input);
    // Overwrites every data column of a profile (created_at stays); an edit that leaves the token
    // secret out keeps the stored one.
    [[nodiscard]] Result<profile::BackupProfile> update_profile(std::int64_t profile_id, const profile::NewProfile& input);
    // Removes the profile with its runs, slots and pending retry, then every vault entry of its
    // id; a vault failure after the row is gone is logged and left to the next start.
    [[nodiscard]] Result<void> delete_profile(std::int64_t profile_id);
    // Moves the API-token secrets that earlier versions kept in a row's token field into the vault,
    // at start: every row is read as a save reads it (auth_id::read_parts_login), and a row that
    // holds a secret beside a token name gives it to the vault the way every new secret of a row
    // goes (store_row_secret()), keeping its user and token name. A row that reading refuses, or
    // whose secret names no token, is left as it was and logged without the secret. When a secret
    // was moved, the rewrite deletes securely and the write-ahead log and free pages are emptied (a
    // fold that truncates the log, then a vacuum), so no byte of it is left in the database's
    // files; a start with nothing to move writes nothing. Returns how many secrets were moved.
    [[nodiscard]] Result<std::size_t> move_row_secrets_to_vault();
    // ---- the rows' secrets (db_row_secrets.cpp) -----------------------------------------------
    // A profile's secret is the vault entry of the reference its row holds (`secret_ref`), which
    // is drawn anew whenever the row takes a new secret: no other row, write or database ever has
    // it, so a create, save or delete here never reads, overwrites or removes another's secret.
    //
    // Gives the row a new secret: the secret is written under a fresh reference, which is first
    // recorded as one to remove (its own commit: a write cut short is tidied by the next start);
    // the row takes the reference, off that record, in one transaction, which records the row's
    // previous reference instead; that one's entry is removed after the commit. Refused, with
    // nothing changed, under a vault key that is not the vault's. Not inside an open transaction.
    [[nodiscard]] Result<void> give_row_new_secret(std::int64_t profile_id, std::string_view secret);
    // The row's reference; none when it has no secret. ProfileNotFound without the row.
    [[nodiscard]] Result<std::optional<std::string>> secret_ref_of(std::int64_t profile_id);
    // The row's stored secret, read through its reference; none when it has none. What the desktop
    // program reads of a stored secret goes through here too.
    [[nodiscard]] Result<std::optional<std::string>> stored_secret(std::int64_t profile_id);
    // At start: the entries earlier versions named by profile id are taken on, each by the row of
    // its id, only by the database they were written with (the one the vault's note of ownership
    // names by this database's identity; a database of a release before that note claims them at
    // its migration when the vault names no owner). Never by a database a start made. A pending
    // change of the previous release is settled as that release would, and one that cannot be
    // read under the vault's key gives the row no secret (never the row's earlier one). Under a
    // key that is not the vault's nothing is taken on and the entries stay for a later start.
    // Returns how many rows took a secret on.
    [[nodiscard]] Result<std::size_t> take_on_legacy_secrets();
    // Removes up to `batch` entries of the references this database recorded as ones to remove
    // (retired by a change or delete, or written by a write that was cut short), with their
    // records, in one transaction; returns how many records went (fewer than `batch`: none left).
    // Only this database's own record decides: never what it lacks.
    [[nodiscard]] Result<std::size_t> remove_retired_secrets(std::size_t batch);
    // Copies a profile under the given name, or "{name} (copy)", "{name} (copy 2)", ...
    [[nodiscard]] Result<profile::BackupProfile> clone_profile(std::int64_t source_id,
                                                               const std::optional<std::string>& name);
    [[nodiscard]] Result<profile::BackupProfile> set_profile_enabled(std::int64_t profile_id, bool enabled);
    // The id of a profile with that name (trimmed; ASCII case ignored), or none.
    [[nodiscard]] Result<std::optional<std::int64_t>> find_profile_id_by_name(std::string_view name);
    // The ids and names of the profiles of one execution context, by id. Reads no secret.
    [[nodiscard]] Result<std::vector<std::pair<std::int64_t, std::string>>> list_profile_names_in_context(
        profile::ExecutionContext context);
    // Writes the conditions and health thresholds into every profile; returns the rows changed.
    [[nodiscard]] Result<std::uint32_t> apply_global_conditions_to_profiles(const profile::BackupConditions& conditions,
                                                                            const profile::HealthCheck& health);
    // The conditions and health thresholds of every profile, oldest profile first.
    [[nodiscard]] Result<std::vector<std::pair<profile::BackupConditions, profile::HealthCheck>>> list_legacy_profile_settings();

    // ---- runs ---------------------------------------------------------------------------------
    [[nodiscard]] Result<profile::BackupRun> insert_run(std::int64_t profile_id, profile::RunStatus status);
    [[nodiscard]] Result<profile::BackupRun> finish_run(std::int64_t run_id, profile::RunStatus status,
                                                        const std::optional<std::string>& error_message,
                                                        std::uint64_t bytes_uploaded,
                                                        const std::optional<std::string>& snapshot_id);
    // The same, with the time the run ended (a run end written later than it happened).
    [[nodiscard]] Result<profile::BackupRun> finish_run_at(std::int64_t run_id, time::Timestamp finished_at,
                                                           profile::RunStatus status,
                                                           const std::optional<std::string>& error_message,
                                                           std::uint64_t bytes_uploaded,
                                                           const std::optional<std::string>& snapshot_id);
    [[nodiscard]] Result<profile::BackupRun> get_run(std::int64_t run_id);
    // The run with this id; none when there is no such row (its profile was deleted with it).
    [[nodiscard]] Result<std::optional<profile::BackupRun>> find_run(std::int64_t run_id);
    [[nodiscard]] Result<std::optional<profile::BackupRun>> latest_run_for_profile(std::int64_t profile_id);
    [[nodiscard]] Result<std::optional<profile::BackupRun>> latest_successful_run(std::int64_t profile_id);
    // Every profile's summary, ordered by name as list_profiles() orders, in one query that takes
    // each profile's two runs through the runs indexes; picks the same runs as the two look-ups
    // above. Reads no secret (the dashboard polls it every few seconds).
    [[nodiscard]] Result<std::vector<ProfileRunSummary>> list_profile_run_summaries();
    [[nodiscard]] Result<std::vector<profile::BackupRun>> list_runs_for_profile(std::int64_t profile_id,
                                                                              std::uint32_t limit);
    // Every `pending` or `running` run of the profile, newest first.
    [[nodiscard]] Result<std::vector<profile::BackupRun>> unfinished_runs_for_profile(std::int64_t profile_id);
    // Every `pending` or `running` run of every profile, by profile name, each profile's newest
    // first; one query through the runs indexes that reads no secret (the service closes these
    // at every start, before it takes its bus name).
    [[nodiscard]] Result<std::vector<profile::BackupRun>> unfinished_runs();

    // ---- activity -----------------------------------------------------------------------------
    [[nodiscard]] Result<std::vector<profile::ActivityLogEntry>> list_recent_activity(std::uint32_t limit);
    [[nodiscard]] Result<void> insert_system_event(std::string_view kind, std::string_view display_name,
                                                   profile::RunStatus status, const std::optional<std::string>& message);
    [[nodiscard]] Result<void> ingest_pbs_install_result_file();
    // Deletes runs started and events that occurred before the cutoff, except each profile's newest
    // run and newest successful run (newest: the highest id): (runs, events) deleted. Deletes
    // nothing when the cutoff lies after the latest run's start (a clock stepped far ahead). All
    // of it in batches of kPruneBatchRows, on this connection.
    [[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> prune_activity_before(time::Timestamp cutoff);
    // One batch of the same: at most `max_rows` (at least 1) of those rows, runs first, in one
    // transaction; (runs, events) deleted. Fewer than `max_rows` in all means none is left. A
    // caller that shares the connection gives it up between batches, so that nobody waits behind
    // a large backlog. Without `synced`, the commit does not wait for the log to reach the disk
    // (the next synced commit or fold of the log takes it there): a batch lost with the machine's
    // power is deleted again at the next clean-up, and the file stays whole.
    [[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> prune_activity_batch(time::Timestamp cutoff,
                                                                                       std::uint32_t max_rows,
                                                                                       bool synced = true);

    // ---- scheduler slots and retries ----------------------------------------------------------
    [[nodiscard]] Result<bool> scheduler_slot_fired(std::int64_t profile_id, std::string_view slot_key);
    [[nodiscard]] Result<void> record_scheduler_slot(std::int64_t profile_id, std::string_view slot_key);
    [[nodiscard]] Result<void> upsert_pending_retry(std::int64_t profile_id, time::Timestamp retry_after,
                                                    const std::optional<std::string>& reason);
    [[nodiscard]] Result<void> clear_pending_retry(std::int64_t profile_id);
    [[nodiscard]] Result<std::vector<std::int64_t>> list_due_pending_retries(time::Timestamp now);

    // ---- encryption keys ----------------------------------------------------------------------
    // Records leave these methods redacted (password_configured from the vault) and with their
    // fingerprint filled in when it can be read; the per-profile usage is the caller's.
    //
    // Creation and import run the client (to make or check the key) inside one transaction that
    // holds the database's write lock until it ends; run them off any thread that must stay
    // responsive. A caller that shares the database behind a lock prepares the key first
    // (encryption::prepare_new_encryption_key and the like, no lock held) and records it with
    // add_prepared_encryption_key, which runs no client.
    [[nodiscard]] Result<encryption::EncryptionKey> get_encryption_key(std::int64_t key_id);
    // The record as stored (password_configured from the vault), without filling a missing
    // fingerprint: runs no client. "encryption key not found: {}" for an unknown id.
    [[nodiscard]] Result<encryption::EncryptionKey> encryption_key_record(std::int64_t key_id);
    // Every record as stored, ordered as list_encryption_keys orders them; runs no client.
    [[nodiscard]] Result<std::vector<encryption::EncryptionKey>> list_encryption_key_records();
    // Stores a fingerprint read for a key (a key that is gone is left alone).
    [[nodiscard]] Result<void> set_encryption_key_fingerprint(std::int64_t key_id, std::string_view fingerprint);
    // Records a key made or checked beforehand: the same name rules, transaction and clean-up as
    // create_encryption_key, with the key file written from the prepared bytes.
    [[nodiscard]] Result<encryption::EncryptionKey> add_prepared_encryption_key(
        const encryption::PreparedEncryptionKey& prepared);
    // Every key, ordered by name with ASCII case ignored.
    [[nodiscard]] Result<std::vector<encryption::EncryptionKey>> list_encryption_keys();
    // Makes a key and its record. Fails with "key name is required", "an encryption key named «{}»
    // already exists — choose another name or delete the existing key" and the key's own failures;
    // a failure leaves no row, no key file and no stored password for the id that was tried.
    [[nodiscard]] Result<encryption::EncryptionKey> create_encryption_key(const encryption::CreateEncryptionKeyInput& input);
    // Imports a key file and makes its record, with the same rules.
    [[nodiscard]] Result<encryption::EncryptionKey> import_encryption_key(const encryption::ImportEncryptionKeyInput& input);
    // Removes the key's password, file and record; refused with "encryption key is still assigned
    // to one or more profiles" while a profile names it.
    [[nodiscard]] Result<void> delete_encryption_key(std::int64_t key_id);
    [[nodiscard]] Result<void> mark_encryption_key_exported(std::int64_t key_id);
    // Checks that the password opens the key, stores it and returns the record.
    [[nodiscard]] Result<encryption::EncryptionKey> store_encryption_key_password(std::int64_t key_id,
                                                                                  std::string_view password);
    // Reads and stores a missing fingerprint when a password is stored and the key file exists; a
    // failed read leaves the record without one.
    [[nodiscard]] Result<void> ensure_encryption_key_fingerprint(encryption::EncryptionKey& key);
    // Removes placeholder rows (empty key_file) that no profile names, with their files and passwords.
    [[nodiscard]] Result<void> cleanup_stale_encryption_keys();
    // Names of the profiles assigned the key, by name (byte order).
    [[nodiscard]] Result<std::vector<std::string>> profiles_using_encryption_key(std::int64_t key_id);
    // The trimmed name when a new key may take it: "key name is required" for a blank name, "an
    // encryption key named «{}» already exists — choose another name or delete the existing key"
    // when a key has it (ASCII case ignored). Removes stale placeholder rows first.
    [[nodiscard]] Result<std::string> ensure_encryption_key_name_free(std::string_view raw_name);
    // Whether a key has this name, ASCII case ignored (the caller trims).
    [[nodiscard]] Result<bool> encryption_key_name_exists(std::string_view name);

private:
    Database(sqlite::Connection conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {}
    // The connection to `name` with its settings and layout.
    [[nodiscard]] static Result<sqlite::Connection> connect(const std::string& name, bool* before_identity = nullptr);
    // What lies beside the file: a read without the shared index is sound only while this stays
    // as it was when the file was opened. With whether the disk had no room then (rather than a
    // folder that could not be written), which decides how writes are refused.
    struct LogState {
        bool log_exists = false;
        std::int64_t log_size = 0;
        std::int64_t log_changed_ns = 0;
        std::uint64_t log_inode = 0;
        std::int64_t journal_size = 0;
        bool no_room = false;
        bool operator==(const LogState&) const = default;
        [[nodiscard]] static LogState of(const std::string& file);
    };
    struct Opened {
        sqlite::Connection conn;
        // Read without the shared index (see reopen_if_writable()): what lay beside the file then.
        std::optional<LogState> frozen;
    };
    // connect(), or, for a file that cannot open because its shared index cannot be made while
    // nobody can change it, the file read-only with its log (if any) and without that index;
    // connect()'s error when neither opens.
    [[nodiscard]] static Result<Opened> connect_file(const std::string& name, bool* before_identity = nullptr);
    template <class MakeRecord, class ReadFingerprint>
    [[nodiscard]] Result<encryption::EncryptionKey> add_encryption_key(std::string_view name, MakeRecord&& make_record,
                                                                       ReadFingerprint&& read_fingerprint);
    [[nodiscard]] static Result<Database> open_named(const std::string& name, bool* before_identity = nullptr);
    // Brings the layout up to date; `before_identity` (when given) is set when the file held
    // profiles in a layout older than the database's identity.
    [[nodiscard]] static Result<void> migrate(sqlite::Connection& conn, bool* before_identity = nullptr);
    [[nodiscard]] static Result<void> ensure_column(sqlite::Connection& conn, std::string_view table,
                                                    std::string_view column, std::string_view definition);
    // Finalizes the kept statements and forgets what they read.
    void drop_kept_statements();
    [[nodiscard]] Result<std::optional<profile::BackupRun>> query_one_run(std::string_view sql, std::int64_t id);
    // The runs of `sql`, whose ?1 is the profile id and ?2, when given, the limit.
    [[nodiscard]] Result<std::vector<profile::BackupRun>> query_runs(const std::string& sql, std::int64_t profile_id,
                                                                     std::optional<std::uint32_t> limit);
    [[nodiscard]] Result<profile::BackupProfile> finalize_profile(profile::BackupProfile profile);
    [[nodiscard]] Result<void> set_repository_raw(std::int64_t profile_id, const std::string& repository);
    // Gives the row the secret of `credentials` as give_row_new_secret() does, with the row's text
    // written without it (its token name alone) in the same transaction, deleting securely;
    // returns the row's new text. Not inside an open transaction.
    [[nodiscard]] Result<std::string> store_row_secret(std::int64_t profile_id,
                                                       const pbs_repository::PbsRepositoryParts& credentials);
    // give_row_new_secret()'s steps, for a caller with writes of its own in the same transaction:
    // a fresh reference recorded for removal and its entry written (outside any transaction);
    // inside the caller's transaction, the row takes it (refused when the record is gone: the
    // start's tidy took it) and the row's previous reference is recorded; after the commit, the
    // entries of the retired references go.
    [[nodiscard]] Result<std::string> stage_row_secret(std::string_view secret);
    [[nodiscard]] Result<std::optional<std::string>> take_staged_secret(std::int64_t profile_id,
                                                                        const std::string& ref);
    void remove_secrets_now(const std::vector<std::string>& refs);
    // Retires the row's reference in the caller's transaction (the row then has no secret).
    [[nodiscard]] Result<std::optional<std::string>> retire_row_secret(std::int64_t profile_id);
    // At open: a database of a layout before the identity claims the vault's id-named entries
    // when the vault names no owner yet.
    void claim_legacy_secrets();
    // SQLite's count of commits by other connections as this one sees it (PRAGMA data_version).
    [[nodiscard]] Result<std::int64_t> data_version();

    sqlite::Connection conn_;
    // What the connection was opened with (a path, or ":memory:").
    std::string name_;
    // Set while the connection reads the file without its shared index: what lay beside the file
    // when it was opened.
    std::optional<LogState> frozen_;
    // Whether open() found no database file and made it.
    bool made_by_open_ = false;
    // When reopen_if_writable() last tried.
    std::optional<std::chrono::steady_clock::time_point> last_reopen_try_;
    // The statement of list_profile_run_summaries, kept after its first use: the statuses are
    // asked for every 2 s (the tray), and preparing the query cost more than running it. After
    // the connection, so it is finalized first.
    std::optional<sqlite::Statement> run_summaries_;
    // The statement of list_profiles_for_client, kept likewise: the Profiles and Restore pages
    // ask at every visit.
    std::optional<sqlite::Statement> profile_rows_;
    // "PRAGMA data_version", kept likewise.
    std::optional<sqlite::Statement> data_version_;
    // The last summaries read, with the database's state they were read in: while nothing was
    // written since, they are the answer and the query is not run again.
    struct KeptSummaries {
        std::int64_t own_changes = 0;
        std::int64_t data_version = 0;
        std::vector<ProfileRunSummary> rows;
    };
    std::optional<KeptSummaries> kept_summaries_;
    // The last list kept_profiles_for_client() read, with the state of both sources it was read
    // from: the database's counts as for the summaries, and the vault's index.
    struct KeptClientProfiles {
        std::int64_t own_changes = 0;
        std::int64_t data_version = 0;
        vault::EntryIndex index;
        bool key_right = false;
        std::shared_ptr<const std::vector<profile::BackupProfile>> profiles;
    };
    std::optional<KeptClientProfiles> kept_client_profiles_;
    // list_profiles_for_client() from the given vault index (none: the folder could not be listed
    // or the legacy secrets not moved, and every row takes the whole way). A profile whose secret
    // cannot be settled now is listed as its row stands, and `all_settled` (when given) set false.
    [[nodiscard]] Result<std::vector<profile::BackupProfile>> list_profiles_for_client(
        const std::optional<vault::EntryIndex>& index, bool* all_settled = nullptr);
};

}  // namespace corvanta::db
