// DaemonService: the service's shared state and every operation on it. Every task and the bus
// object hold a copy of this handle, and all copies see the same parts.
//
// Where the service's work lives:
// - Each operation of the service is a member of DaemonService, defined in the file of its concern
//   in this folder (each heading below names its file). A new operation goes there too, under the
//   name the behaviour rules give it, even when its first caller is a monitor or start-up.
// - A handler in daemon/methods/ only adapts: it decodes the call's arguments, calls one member and
//   encodes the answer. It never takes a lock of the service and holds no rule of its own.
// - A monitor in daemon/monitors/ only keeps time: it decides when something runs; what runs at a
//   tick is a member.
//
// Lock order: `db`, `starting_profiles` and `busy_groups` are taken one at a time, with two
// nestings only: a start refused for a busy group holds `busy_groups` while it takes and
// releases `starting_profiles` and then takes `db`; a profile's status holds `db` and inside it
// takes and releases `starting_profiles`, then the progress lock. Nothing waits for
// `busy_groups` while holding `db` or `starting_profiles`, and nothing waits for `db` while
// holding `starting_profiles`. The lock of the unsaved run ends is a leaf: it may be taken inside
// any of them and nothing is taken while it is held; the lock of the kept ends' file is taken
// outside every other and only takes that leaf. The progress lock is a leaf as well: a run's
// release of its mark and a cancel take it inside `starting_profiles`, so that the mark and the
// progress text go together. `log_fold_mutex` is taken alone, or inside `db`
// by whoever closes or replaces the database. No lock is held across a child process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/child_stop.hpp"
#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/client/encryption.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/client/pbs_mount.hpp"
#include "core/client/restore/restore.hpp"
#include "core/jobs/backup_hooks.hpp"
#include "core/jobs/host_scheduler.hpp"
#include "core/jobs/mount_manager.hpp"
#include "core/jobs/notify.hpp"
#include "core/jobs/preflight.hpp"
#include "core/jobs/schedule.hpp"
#include "core/jobs/updates/release_check.hpp"
#include "core/model/backup_hooks.hpp"
#include "core/model/profile.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "core/store/update_state.hpp"
#include "daemon/fair_mutex.hpp"

namespace corvanta::daemon {

// The longest answer text a method may give. A message on the bus carries at most 128 MiB, and the
// bus cuts off for good a sender that offers a longer one; the rest is left for the header.
inline constexpr std::size_t kMaxAnswerBytes = (std::size_t{128} << 20) - (std::size_t{64} << 10);
// The most entries a listing of one catalog folder answers with. A listing is for a person to
// browse; a folder beyond this is restored whole or browsed below.
inline constexpr std::size_t kMaxListedFolderEntries = 500'000;

// How a backup start was asked for.
struct BackupStartOptions {
    // Set by scheduled starts: an unreachable server is tried several times before the start is
    // refused. Passed to the preflight checks.
    bool retry_unreachable = false;
    // Started by the scheduler: a start refused for a busy backup target gets a pending retry
    // (kBusyRetryDelay on) and, while backups are paused, the refusal is not notified (the user
    // paused on purpose).
    bool scheduled = false;
    // The start of a due pending retry: the refusal that set the retry was already stored and
    // notified, so a refusal now is only logged (and the retry moved on).
    bool retrying = false;
};

// Starts one backup of a profile for the scheduler; the flag is `retry_unreachable` (always set
// there). Same contract as the service's backup start: a refusal is an answer, an error means the
// start could not be made. Production passes run_scheduled_backup; tests pass a stand-in.
using BackupStarter =
    std::function<Result<profile::BackupStartResult>(std::int64_t profile_id, bool retry_unreachable)>;

// How far a retry is put off: after a retryable preflight refusal, and for a due retry that its
// start left due (refused for pause, the host tool or a busy backup target).
inline constexpr std::chrono::seconds kRetryDelay{1800};
// How far a scheduled start refused for a busy backup target is put off: long enough for the other
// profile's backup to move on, short enough to back up the same day.
inline constexpr std::chrono::seconds kBusyRetryDelay{300};

// A user's stop of one backup, from the start's mark to the run's finish: CancelBackup reaches it
// through the profile's mark in whatever phase the backup is (preflight, pre-backup hooks, the
// client, the verification and prune after the upload, post-backup hooks). The run looks at it
// between phases and hands each phase that runs child programs of its own a stop of its own.
class RunStop {
public:
    // Asks the backup to stop and ends the child of the phase running now. True when this call
    // asked something new: the first request, or a phase begun after an earlier request.
    bool request();
    [[nodiscard]] bool requested() const;
    // A phase of this backup that runs child programs begins (hooks, the checks after the upload):
    // its stop, already stopped when the backup was asked to stop and `honour_earlier` (post-backup
    // hooks run after a stop too, to clean up).
    [[nodiscard]] std::shared_ptr<process::ChildStop> begin_phase(bool honour_earlier);
    void end_phase();

private:
    // Makes the request and the phase now under way change together.
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::shared_ptr<process::ChildStop> phase_;
};

// The marked profiles, each with the stop of its backup.
using StartMarks = std::map<std::int64_t, std::shared_ptr<RunStop>>;

// One accepted (or being accepted) backup start: what its run owns and which world it belongs to.
// A data reset starts a new world: the run keeps going, but it may no longer touch what the reset
// handed to newer runs (marks, progress texts, the new database, profile ids used again).
struct RunTicket {
    std::int64_t profile_id = 0;
    std::int64_t run_id = 0;
    // The backup group this run claimed (empty before the claim).
    std::string group_key;
    // Data resets begun before the start was marked.
    std::uint64_t reset_epoch = 0;
    // The database the start read its profile from and writes its run into.
    std::uint64_t db_generation = 0;
    // When the running run was stored (with run_id).
    time::Timestamp started_at{};
    // The user's stop of this backup; the profile's mark holds the same one.
    std::shared_ptr<RunStop> stop = std::make_shared<RunStop>();
    // How the start was asked for.
    BackupStartOptions options;
};

// A pre-backup step that failed in a backup run: pre_backup::pre_backup_failure_text(), and whether
// it ended the run (fail_on_error) or the backup went on.
struct PreBackupFailure {
    std::string text;
    bool ended_run = false;
};

// The encryption keys with their use.
struct EncryptionKeyListing {
    // Every key, ordered by name without regard to ASCII case, with its usage filled in.
    std::vector<encryption::EncryptionKey> keys;
    // A profile whose snapshots could not be checked, and why (a text for the user).
    struct Unchecked {
        std::string name;
        std::string reason;
    };
    // Profiles whose snapshots could not be checked (their listing failed, or the profile could
    // not be read for a reason other than being gone) and that may have made backups, in profile
    // order, each once: a key that looks unused may still be needed for their snapshots. A profile
    // without a stored API token that never backed up successfully cannot have used any key and
    // is not named.
    std::vector<Unchecked> unchecked_profiles;
};

// How a restore ended, as the activity log and the notification tell it.
struct RestoreOutcome {
    profile::RunStatus status = profile::RunStatus::Failed;
    std::string text;
    friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};

// What one prune of the activity log deleted.
struct PrunedActivity {
    std::uint64_t runs = 0;
    std::uint64_t system_events = 0;
    friend bool operator==(const PrunedActivity&, const PrunedActivity&) = default;
};

// How the activity log's clean-up shares the database. A backlog of years (after the retention was
// lowered) is a million rows, deleted in one statement in tens of seconds: every call would wait
// behind it. So `db` is held for one batch at a time, and a call waiting for it comes next.
//
// A batch is sized by the time it held `db`: the first is small (nothing tells yet what a row
// costs on this file and disk), each next one twice as large while a batch took under half of
// `batch_time`, and smaller in proportion when one took longer; never above `batch_rows`.
struct PruneOptions {
    // The most rows one batch deletes.
    std::uint32_t batch_rows = db::kPruneBatchRows;
    // The rows of the first batch (at most `batch_rows`).
    std::uint32_t first_batch_rows = 64;
    // How long a batch should hold `db`, its commit included.
    std::chrono::milliseconds batch_time{20};
    // Between two batches the file is left free this long, so that another program's writer (the
    // desktop program's profile import, whose wait for the file naps up to 20 ms at a time) gets
    // in rather than running out of its wait.
    std::chrono::milliseconds pause{25};
    // When given and set, the clean-up ends after the batch under way.
    const std::atomic<bool>* stop = nullptr;
};

// ---- notification texts (notifications.cpp) ----------------------------------------------------

// Sends the notification of a finished or refused run when the settings ask for one (never for
// `cancelled`). The run's live notification, when it has one, becomes that notification, or is
// taken off the screen when none is wanted: it never outlives the run.
void notify_backup_finished(std::string_view profile_name, profile::RunStatus status,
                            const std::optional<std::string>& detail,
                            std::optional<notify::BackupProgressNotifier> live = std::nullopt);
// What a finish notification says about the run: for `failed` the short form of the message, or
// the busy-group sentence when only the client's output names the group lock; else the message.
[[nodiscard]] std::optional<std::string> notification_error_detail(profile::RunStatus status,
                                                                   const std::optional<std::string>& message,
                                                                   const std::optional<std::string>& error_output);
// (title, body) of a finish notification, translated.
[[nodiscard]] std::pair<std::string, std::string> backup_finished_notification_text(
    std::string_view profile_name, profile::RunStatus status, const std::optional<std::string>& detail);

// The service speaks the language the settings name now: the user may have switched it, or a reset
// brought back the system's, since the service started. Applied only when it changed.
void speak_settings_language(const app_settings::AppSettings& settings);

struct NotificationText {
    std::string title;
    std::string body;
    friend bool operator==(const NotificationText&, const NotificationText&) = default;
};
// The translated title and body of a health warning for a profile at `health` after `days`
// without success; both empty for ok and unknown.
[[nodiscard]] NotificationText health_notification_text(std::string_view profile_name, profile::HealthState health,
                                                        std::int64_t days);

// Shows the end of a restore, when the settings (read afresh) have notifications and restore
// notifications on: "Restore completed: {name}" / "Files were restored to {target}.", or
// "Restore failed: {name}" with the failure text as the body. The sending is not looked at.
void notify_restore_finished(const std::string& profile_name, const std::string& target_dir, bool success,
                             const std::string& failure_text);

// "Update available" / "Version {version} is available.", when notifications are on in the
// settings (read afresh).
void notify_update_available(const std::string& version);

class DaemonService {
public:
    explicit DaemonService(db::Database database, host_scheduler::Options host_schedule = {},
                           mount_manager::MountManager::Options mount_options = {});

    // ---- shared parts (state.cpp; locks are taken one at a time, see the lock order above)
    FairGuarded<db::Database>& db() { return shared_->db; }
    // Takes `db`; a database opened read-only is first opened anew when it can be written again
    // (tried at most once a second), so a folder that was read-only at the start heals without a
    // restart.
    FairGuarded<db::Database>::Locked lock_db();
    FairGuarded<StartMarks>& starting_profiles() { return shared_->starting_profiles; }
    FairGuarded<std::map<std::string, std::int64_t>>& busy_groups() { return shared_->busy_groups; }
    // The live snapshot mounts; it guards itself.
    mount_manager::MountManager& mount_manager() { return shared_->mount_manager; }
    // Where the host tool's units of deleted profiles are removed from.
    [[nodiscard]] const host_scheduler::Options& host_schedule_options() const { return shared_->host_schedule; }
    // Progress texts by profile; never held across a wait. This is the status text of a running
    // backup that status listings show.
    std::optional<std::string> progress_message(std::int64_t profile_id);
    void set_progress_message(std::int64_t profile_id, std::string text);
    void clear_progress_message(std::int64_t profile_id);

    // ---- settings and the host (state.cpp; settings are read afresh on every call, writes are
    // serialised within the process)
    [[nodiscard]] bool is_pause_all_backups() const;
    [[nodiscard]] bool is_onboarding_completed() const;
    [[nodiscard]] Result<bool> toggle_pause_all_backups();
    [[nodiscard]] Result<void> complete_onboarding();
    [[nodiscard]] static bool is_pbs_client_available();
    [[nodiscard]] static bool is_host_cli_available();

    // ---- stored profiles as the other operations read them (state.cpp)
    [[nodiscard]] Result<std::vector<profile::BackupProfile>> list_profiles();
    // The same list, shared: the one given last while no profile or vault entry changed.
    [[nodiscard]] Result<std::shared_ptr<const std::vector<profile::BackupProfile>>> profiles_for_client();
    [[nodiscard]] Result<profile::BackupProfile> get_profile(std::int64_t profile_id);
    [[nodiscard]] Result<profile::BackupProfile> profile_with_credentials(std::int64_t profile_id);
    [[nodiscard]] std::optional<std::string> profile_name(std::int64_t profile_id);
    void record_system_event(const std::string& kind, const std::string& display_name, profile::RunStatus status,
                             const std::optional<std::string>& message);
    // The same, into the database of `db_generation` only (any database without one): work begun
    // before a data reset keeps out of the new, wiped log. False when it was kept out.
    bool record_system_event_in(std::optional<std::uint64_t> db_generation, const std::string& kind,
                                const std::string& display_name, profile::RunStatus status,
                                const std::optional<std::string>& message);
    // The database in use now (counted up by each data reset).
    [[nodiscard]] std::uint64_t current_db_generation() const { return shared_->db_generation.load(); }
    // Closes every run that an earlier process left pending or running (profiles marked or with a
    // live client in this process, and runs whose end is kept, are passed over). A closing the
    // database does not take is kept like a run end (save_unsaved_run_ends()), so the row never
    // holds the profile.
    void reconcile_interrupted_runs();
    // Takes up the run ends an earlier process kept in a file at its stop (kept_run_ends), those
    // whose run is still open in this database, and writes what the database takes now. A file
    // that is not ours or not well formed is logged and set aside.
    void restore_kept_run_ends();
    // At start, before the bus name: the vault entries an earlier version named by profile id are
    // taken on by the rows of the database they were written with
    // (db::Database::take_on_legacy_secrets()); a failure is logged and the next start tries again.
    void take_on_legacy_secrets();
    // After the bus name: removes the vault entries this database recorded as no longer needed
    // (db::Database::remove_retired_secrets()), in batches with the database's lock released
    // between them, so no call waits behind a long tidy. Returns how many went.
    std::size_t remove_retired_secrets();
    // At start, after the entries of earlier versions are taken on: the secrets earlier versions
    // kept in a profile's row go into the vault (db::Database::move_row_secrets_to_vault()); a
    // failure is logged and the next start tries again.
    void move_row_secrets_to_vault();

    // ---- life of the process (state.cpp)
    // Set when a newer instance took over the bus name: nothing new is started from then on.
    [[nodiscard]] bool is_retiring() const { return shared_->retiring.load(); }
    void retire() { shared_->retiring.store(true); }
    // Before the process leaves: closes the database file (so nothing of it is left beside it) and
    // keeps `db` locked until the end, so nothing is written after. Unsaved run outcomes are tried
    // once more first.
    void close_database_for_exit();
    // Whether any backup of this process is being started or running.
    [[nodiscard]] bool has_active_backups();

    // ---- profile methods (profiles.cpp); every profile they return is redacted
    [[nodiscard]] Result<profile::BackupProfile> create_profile(profile::NewProfile input);
    [[nodiscard]] Result<profile::BackupProfile> update_profile(std::int64_t profile_id, profile::NewProfile input);
    [[nodiscard]] Result<profile::BackupProfile> set_profile_enabled(std::int64_t profile_id, bool enabled);
    // A name that is blank after trimming asks for "{name} (copy)", "{name} (copy 2)", ...
    [[nodiscard]] Result<profile::BackupProfile> clone_profile(std::int64_t profile_id, std::string_view name);
    // Unmounts the profile's snapshots, removes the host tool's units of a host-run profile (unless
    // a remaining host-run profile maps to the same units), then deletes the row with its runs,
    // slots, retry and vault entry.
    [[nodiscard]] Result<void> delete_profile(std::int64_t profile_id);
    // Copies the global conditions and health thresholds into every profile; how many were updated.
    [[nodiscard]] Result<std::uint32_t> apply_global_defaults_to_profiles();
    // Every preflight check of a stored profile, the server tried once; fails only when the
    // profile or its credentials cannot be loaded. No lock is held while the checks run.
    [[nodiscard]] Result<preflight::PreflightReport> run_preflight(std::int64_t profile_id);
    // Whether a repository text (with its token secret) lets the client log in; nothing stored is
    // read or written.
    [[nodiscard]] static profile::CredentialVerifyResult verify_profile_credentials(
        const profile::CredentialVerifyInput& input);

    // ---- statuses and history (statuses.cpp; read-only, the database lock only for the queries)
    // One profile's status: latest run, in progress, progress text and health. Holds `db` for the
    // whole build and inside it takes `starting_profiles`, then the progress lock, each briefly.
    [[nodiscard]] Result<profile::ProfileStatus> status_for_profile(const profile::BackupProfile& profile);
    // Every profile's status in name order, as status_for_profile() gives each, from one query that
    // reads no secret; `db` is held for the whole list, with the same nesting.
    [[nodiscard]] Result<std::vector<profile::ProfileStatus>> list_statuses();
    [[nodiscard]] Result<std::vector<profile::ActivityLogEntry>> list_recent_activity(std::uint32_t limit);
    [[nodiscard]] Result<std::vector<profile::BackupRun>> list_runs_for_profile(std::int64_t profile_id,
                                                                                std::uint32_t limit);
    // One health check: nothing at all unless notifications and health warnings are on in the
    // settings; otherwise every enabled profile's status is compared with the health notification
    // state file, each change to warning or critical is notified, and the state file is written
    // (also when nothing changed). A database failure ends the check without writing the state.
    [[nodiscard]] Result<void> check_health_and_notify();

    // Writes the run ends kept because the database did not take them, oldest first; an end
    // whose run went with its deleted profile is dropped (logged once); those of a
    // database a reset replaced are dropped. Called before every backup start, by the unsaved-runs
    // monitor each minute and before the process leaves. Never fails: what is still not taken
    // stays kept (and in the file that outlives the process).
    void save_unsaved_run_ends();
    // Whether some run's end waits to be written.
    [[nodiscard]] bool has_unsaved_run_ends();
    // ---- backup start (backup_start.cpp)
    // Decides whether the profile's backup may start now. A refusal is an answer (stored as a
    // `skipped` run, except for a backup of the profile already running); an accepted start
    // stores a `running` run and hands it to a run thread of its own, and answers at once. Fails
    // only when the profile cannot be loaded or the run cannot be stored.
    [[nodiscard]] Result<profile::BackupStartResult> run_backup_with_options(std::int64_t profile_id,
                                                                             BackupStartOptions options);
    // The already-running answer when the profile is marked, has a registered client or a run in
    // progress in the database; none otherwise.
    [[nodiscard]] std::optional<profile::BackupStartResult> backup_already_running_result(std::int64_t profile_id);

    // ---- backup run, finish and cancel (backup_run.cpp)
    // Closes an accepted run with the client's outcome: final status and row, post-backup hooks,
    // notification, emptied staging folder, then the release of the profile's mark, group claim
    // and progress text. A run that a data reset overtook is closed as cancelled, writes only
    // into the database it started in and releases only its group claim. `hook_failure` names a
    // failed pre-backup step: the message of a run the hooks stopped, and of a success whose hooks
    // failed without fail_on_error (the status stays success). Never fails.
    void finish_backup_run(const notify::NotifierSlot& slot, const RunTicket& run,
                           const Result<pbs::BackupResult>& outcome,
                           const std::optional<PreBackupFailure>& hook_failure = std::nullopt);
    // Stops the profile's backup in whatever phase it is: a start still in its preflight is stored
    // as cancelled and starts nothing; a run ends its hook step's process group, or its client,
    // skips what is left and is stored as cancelled. True when this call asked the backup to stop
    // or ended a client; false when nothing runs or the stop was asked before. Sets the cancelling
    // progress text whenever the profile has a backup under way. Never fails.
    [[nodiscard]] Result<bool> cancel_backup(std::int64_t profile_id);
    // cancel_backup() for every marked profile, one after the other: how many kills were sent.
    [[nodiscard]] Result<std::uint32_t> cancel_all_running_backups();
    // Waits until no backup run thread of this process is left (for tests and benchmarks: the
    // service itself never waits for its runs). False when the limit passed first.
    [[nodiscard]] bool wait_for_backup_runs(std::chrono::milliseconds limit);

    // ---- hook tests (hooks.cpp): the profile's steps run now, with no run, event or notification.
    // The profile is loaded as a backup would load it, so a test fails where a backup would; the
    // steps never see the credentials.
    [[nodiscard]] Result<backup_hooks::HookReport> run_pre_backup(std::int64_t profile_id);
    [[nodiscard]] Result<backup_hooks::HookReport> run_post_backup(std::int64_t profile_id);

    // ---- snapshots on the server (snapshots.cpp); each loads the profile with its credentials and
    // runs the client with no lock held
    [[nodiscard]] Result<std::vector<restore::PbsSnapshotInfo>> list_snapshots(std::int64_t profile_id);
    // One folder as the JSON text of its ListCatalogResponse. A folder with more than
    // kMaxListedFolderEntries entries, or whose answer would not fit in kMaxAnswerBytes, is
    // refused: "this folder has too many entries to list at once ({count})".
    [[nodiscard]] Result<std::string> list_catalog(restore::ListCatalogRequest request);
    [[nodiscard]] Result<profile::VerifySnapshotResult> verify_snapshot(std::int64_t profile_id,
                                                                        std::string_view snapshot);
    // Probes with its own keep-last-1 policy, whatever the profile's retention says.
    [[nodiscard]] Result<profile::PrunePermissionResult> check_prune_permission(std::int64_t profile_id);
    [[nodiscard]] Result<profile::PruneResult> run_prune(std::int64_t profile_id, bool dry_run);

    // ---- snapshot mounts (mounts.cpp): the mount manager mounts and keeps the sessions; these
    // choose the key and leave one activity event per mount and unmount
    [[nodiscard]] Result<pbs_mount::MountSnapshotResult> mount_snapshot(pbs_mount::MountSnapshotRequest request);
    // Refuses ("mount not found: {id}") an id that names no live session, registry record or
    // mounted point; no event is recorded then.
    [[nodiscard]] Result<pbs_mount::UnmountSnapshotResult> unmount_snapshot(const std::string& mount_id);
    [[nodiscard]] std::vector<pbs_mount::ActiveMount> list_active_mounts();

    // ---- encryption keys (keys.cpp). `db` is taken only for database reads and writes, one short
    // hold at a time, and never while the client runs (making a key, checking a password, reading
    // a fingerprint, listing a profile's snapshots). Key passwords pass through into the secret
    // store only: none is logged, none is part of an answer or an error text.
    // Every key with its use by profiles: assignments, and snapshots on the servers encrypted with
    // it (one snapshot listing per profile, one after another). Fails only when the key records or
    // the profiles cannot be read, or when the secret store cannot be read to fill a fingerprint.
    [[nodiscard]] Result<EncryptionKeyListing> list_encryption_keys();
    // The stored keys alone, asking no server: usage names the profiles assigned each key, and
    // every profile as not asked (profiles_not_asked), so no key reads as unused.
    [[nodiscard]] Result<std::vector<encryption::EncryptionKey>> list_encryption_key_records();
    // Makes a new key with the client (no lock held), then records it.
    [[nodiscard]] Result<encryption::EncryptionKey> create_encryption_key(
        const encryption::CreateEncryptionKeyInput& input);
    // Checks the password on the given key file (no lock held), then records the key.
    [[nodiscard]] Result<encryption::EncryptionKey> import_encryption_key(
        const encryption::ImportEncryptionKeyInput& input);
    // Checks `password` against the key's file and stores it; the key comes back with
    // password_configured set (and its fingerprint, when it was missing and can now be read).
    [[nodiscard]] Result<encryption::EncryptionKey> store_encryption_key_password(std::int64_t key_id,
                                                                                  std::string_view password);
    // Deletes a key that nothing uses. Refused while the listing finds it assigned or on snapshots,
    // and while some profile's snapshots could not be checked (naming those profiles).
    [[nodiscard]] Result<void> delete_encryption_key(std::int64_t key_id);
    [[nodiscard]] Result<void> mark_encryption_key_exported(std::int64_t key_id);
    // The names of the profiles the key is assigned to.
    [[nodiscard]] Result<std::vector<std::string>> profiles_using_encryption_key(std::int64_t key_id);

    // ---- restore (restore_job.cpp)
    // Starts a restore: refused, as an answer, when it would overwrite existing files and the
    // request does not allow that; otherwise records "restore_started", hands the work to the
    // restore job on a thread of its own and answers at once. Fails when the profile, the request's
    // texts or (without overwrite) the catalog are unusable; nothing is recorded or started then.
    //
    // The job runs the restore through the client layer (which re-checks for existing files,
    // expands the selection and retries for file metadata), records the outcome as one
    // "restore_finished" event and tells the user with a desktop notification. Nobody waits for a
    // job and nothing registers it: no progress text, no place in the backup guards, no cancel.
    // When the process ends, a job in flight ends with it and leaves only its "restore_started".
    [[nodiscard]] Result<profile::RestoreStartResult> restore_archive(restore::RestoreArchiveRequest request);
    // The kind of the activity event a restore job writes at its end.
    static constexpr const char* kRestoreFinishedEvent = "restore_finished";
    // Success: "Files restored to {target_dir}". A result that is not ok: its message (for a
    // refusal for existing files, the conflict text with the count and at most five paths), or
    // "Restore failed" without one. An error: its display text.
    [[nodiscard]] static RestoreOutcome restore_outcome(const Result<restore::RestoreArchiveResult>& result,
                                                        const std::string& target_dir);

    // ---- scheduled starts (schedule.cpp); the scheduler decides when, these decide what
    // The scheduled start: run_backup_with_options with an unreachable server tried a few times;
    // called by process_due_retries() for a due retry, it is that retry's start.
    [[nodiscard]] Result<profile::BackupStartResult> run_scheduled_backup(std::int64_t profile_id);
    // Whether the slot was handled before; the database lock is held for the query only.
    [[nodiscard]] Result<bool> scheduler_slot_fired(std::int64_t profile_id, std::string_view slot_key);
    // Whether `run_id` is a closed run (a refusal the start stored), not a run in progress.
    [[nodiscard]] bool is_stored_refusal(std::int64_t run_id);
    // Marks the slot handled (fired now).
    [[nodiscard]] Result<void> record_scheduler_slot(std::int64_t profile_id, std::string_view slot_key);
    // Starts one scheduled backup and records the slot, unless the start found the profile's own
    // backup running (nothing stored: a later tick of the slot tries again). A refusal is stored
    // and notified once per slot; a pending retry (retryable reason, busy backup target) takes it
    // from there.
    void trigger_scheduled_backup(const BackupStarter& start, std::int64_t profile_id, const std::string& slot_key,
                                  profile::ScheduleType schedule_type);
    // Starts every enabled at-login profile that runs here (not by the host tool), in name order.
    void run_on_login_backups(const BackupStarter& start);
    // Starts the retries due at `now`, oldest first. A retry that its start left due is moved
    // kRetryDelay past `now`, so a refusal that is not about the preflight (paused, host tool, busy
    // target) is not repeated, with a skipped run stored, every minute. `stop`, when given and
    // set, ends the pass before its next start.
    void process_due_retries(const BackupStarter& start, time::Timestamp now, const std::atomic<bool>* stop = nullptr);
    // Starts, in name order, every enabled profile run here whose schedule has a slot due in local
    // minute `at` that was not handled yet. `stop` as above; retiring ends the pass too.
    void start_due_scheduled_backups(const BackupStarter& start, const schedule::LocalMinute& at,
                                     const std::atomic<bool>* stop = nullptr);

    // ---- activity-log retention (activity_retention.cpp)
    // One prune: nothing when the retention is invalid (logged at warn) or keeps everything; else
    // the runs started and the events that occurred before now minus `retain_days` days are
    // deleted, in batches (see PruneOptions). Settings are read anew, so a changed retention counts
    // from the next prune. Fails only with the database's error. Ends early, with what it deleted,
    // once the service retires or `options.stop` is set.
    [[nodiscard]] Result<PrunedActivity> prune_old_activity_log(const PruneOptions& options = {});

    // ---- release checks (updates.cpp); no lock of the service: the state file's last writer wins
    // Runs the release check on `channel` and records its outcome once more on a fresh read of the
    // state file (so a dismissal written during the check survives); returns the outcome.
    [[nodiscard]] static updates::UpdateCheckOutcome check_for_updates_now(updates::UpdateChannel channel);
    [[nodiscard]] static updates::UpdateState update_state();
    static void dismiss_available_update();
    // The automatic check: when the settings ask for automatic checks and none ran during the last
    // day, checks and hands the outcome to handle_update_outcome(). Never fails.
    static void run_automatic_update_check();
    // Logs the outcome; for an available release, and when `notify_when_available`, notifies unless
    // the freshly read state says the user dismissed that tag or the release is not newer.
    static void handle_update_outcome(updates::UpdateCheckOutcome outcome, bool notify_when_available);

    // ---- data reset (reset.cpp)
    // Stops the running backups, detaches every snapshot mount, swaps in an empty in-memory
    // database, deletes the user's local data and opens a new database file. Backup starts are
    // refused while it runs, and every call that needs the database waits from the swap until the
    // new file is open. Fails at the first step that fails; the steps before stay done, except that
    // a failed deletion still ends with a database file open (never the in-memory one).
    [[nodiscard]] Result<void> reset_all_data();
    // Data resets begun so far (a start taken before a reset belongs to the old data).
    [[nodiscard]] std::uint64_t reset_epoch() const { return shared_->reset_epoch.load(); }

private:
    // ---- activity-log retention (activity_retention.cpp)
    // Counts a close or a replacement of the database for the clean-up's folds of the log (see
    // Shared::log_fold_mutex); the caller holds `db` and swaps after this.
    void count_database_swap();
    // The database's closes and replacements so far.
    [[nodiscard]] std::uint64_t database_swaps();
    // Folds the write-ahead log of `file` (db::fold_write_ahead_log), no lock of the service held
    // but its own; none, and no fold, once the database was closed or replaced after `swaps`.
    [[nodiscard]] std::optional<Result<db::LogFold>> fold_database_log(const std::string& file, std::uint64_t swaps);

    // An answer that ends a backup start at the step that gives it; none lets the start go on.
    using StartAnswer = std::optional<Result<profile::BackupStartResult>>;

    // ---- the steps of a backup start, in order (backup_start.cpp)
    // 1. Backups paused in the settings: a stored refusal, even while the profile's backup runs;
    // notified only for a start the user asked for.
    [[nodiscard]] StartAnswer refuse_when_paused(const RunTicket& ticket);
    // 3. The profile's mark; refused while a reset runs or when another start marked it first.
    [[nodiscard]] StartAnswer mark_start(RunTicket& ticket);
    // 4. The profile with its token secret, from the start's own database.
    [[nodiscard]] StartAnswer load_for_start(const RunTicket& ticket, profile::BackupProfile& profile);
    // 5, 6. Run by the host tool, or refused by the preflight checks (no lock held while they run).
    [[nodiscard]] StartAnswer refuse_by_conditions(const RunTicket& ticket, const profile::BackupProfile& profile,
                                                   BackupStartOptions options);
    // 7. The backup group: tested and claimed under one hold.
    [[nodiscard]] StartAnswer claim_backup_group(RunTicket& ticket, const profile::BackupProfile& profile);
    // 8, 9. The pending retry cleared and the running run stored.
    [[nodiscard]] StartAnswer store_running_run(RunTicket& ticket);
    // 10-13. Progress text, live notification and the run thread; the accepted answer.
    [[nodiscard]] profile::BackupStartResult hand_over_run(profile::BackupProfile profile, const RunTicket& ticket);
    // The id of the profile's newest run when it is pending or running; 0 otherwise.
    [[nodiscard]] std::int64_t unfinished_run_id(std::int64_t profile_id);
    // Stores a refused start as a closed `skipped` run (or `status`) with the refusal text; its id.
    // Stores nothing (id 0) when the database was replaced since the start, or for the start of a
    // retry (its first refusal is stored).
    [[nodiscard]] Result<std::int64_t> record_refusal(const RunTicket& start, const std::string& text,
                                                      profile::RunStatus status = profile::RunStatus::Skipped);
    // Tells the user of a refused start, unless it is a retry's start (told before).
    void notify_refusal(const RunTicket& start, std::string_view profile_name, profile::RunStatus status,
                        const std::string& text);
    // A start that hands no run over gives up its mark, and the cancelling text a stop left.
    void release_start_mark(const RunTicket& start);
    // A start that a data reset overtook before its run was handed over: releases its group claim
    // (when it made one) and answers a refusal that is not stored.
    profile::BackupStartResult abandon_start(const RunTicket& start);

    // ---- statuses (statuses.cpp)
    // A status from the profile's runs and what the service knows of its backup now: in progress
    // (the start marks, then the client registry) and the progress text. The caller holds `db`.
    [[nodiscard]] profile::ProfileStatus status_with_progress(const profile::BackupProfile& profile,
                                                              std::optional<profile::BackupRun> latest,
                                                              std::optional<time::Timestamp> success_finished);

    // ---- a run's hold on the shared parts (backup_run.cpp)
    // The body of a run thread: pre-backup hooks, the client run with its progress, the finish.
    void run_backup_task(profile::BackupProfile profile, notify::NotifierSlot slot, RunTicket run);
    // How the client's outcome closes the run, before post-backup hooks may change it.
    struct RunEnd {
        profile::RunStatus status = profile::RunStatus::Failed;
        std::optional<std::string> message;
        std::uint64_t bytes = 0;
        std::optional<std::string> snapshot_id;
        std::optional<std::string> error_output;
    };
    // Writes a run's end into the run's own database; an end the database does not take (a full
    // disk, a read-only folder, a lock held past its wait) is kept in memory, logged as an error
    // and written by save_unsaved_run_ends(). The profile is free again either way. An end whose
    // run row went with its deleted profile is logged and not kept.
    void store_run_end(const RunTicket& run, const RunEnd& end);
    [[nodiscard]] RunEnd classify_run_outcome(const RunTicket& run, const Result<pbs::BackupResult>& outcome,
                                              const std::string& backup_id);
    // Post-backup hooks, folded into the stored run when they fail with fail_on_error.
    void run_post_backup_steps(const notify::NotifierSlot& slot, const RunTicket& run, RunEnd& end);
    // After a successful upload, what the profile's switches ask for, before the run is stored:
    // the new snapshot verified, then the group pruned by the keep rules (not after a failed
    // verification: the new snapshot may not be readable and would push a good one out). A failed
    // verification with fail_on_error fails the run; any other failure is a note in its message.
    // A stop ends the check of the moment and the run as `cancelled`.
    void run_after_backup_checks(const notify::NotifierSlot& slot, const RunTicket& run, RunEnd& end);
    // One check with its progress text, under a stop of its own that ends its client commands;
    // false when the user stopped it.
    [[nodiscard]] bool run_stoppable_check(const notify::NotifierSlot& slot, const RunTicket& run,
                                           const std::string& progress, const std::function<void()>& check);
    // A stop ended a check: the run is `cancelled` "Backup cancelled".
    static void end_cancelled_in_checks(const RunTicket& run, RunEnd& end);
    // Whether no data reset has begun since the start was marked.
    [[nodiscard]] bool same_epoch(const RunTicket& run) const { return run.reset_epoch == shared_->reset_epoch.load(); }
    // The `db` hold while the database is still the one `run` started in; none once a reset
    // replaced it (the generation is tested under the same hold that then reads or writes).
    [[nodiscard]] std::optional<FairGuarded<db::Database>::Locked> run_db(const RunTicket& run);
    // The profile as the run's own database holds it; none when it is gone or the database was
    // replaced (a profile id of the new database is another profile).
    [[nodiscard]] std::optional<profile::BackupProfile> run_profile(const RunTicket& run);
    // The start's mark and progress text, released together under the mark's lock, and only while
    // no reset has begun since the start: a reset clears them, and the profile id may be marked
    // again by a newer start.
    void release_mark(const RunTicket& run);
    void set_run_progress(const RunTicket& run, std::string text);
    // Gives up a claimed backup group.
    void release_group(const std::string& group_key);

    // ---- helpers of the other concerns
    // Whether the units named after this host-run profile also serve another host-run profile that
    // stays; removing them would stop that profile's schedule (profiles.cpp).
    [[nodiscard]] Result<bool> host_units_shared(std::int64_t profile_id, const std::string& name);
    // Fills the fingerprints the records lack: read with the client while no lock is held, then
    // stored under the lock, one key at a time (keys.cpp).
    [[nodiscard]] Result<void> fill_missing_fingerprints(std::vector<encryption::EncryptionKey>& keys);
    // Whether the profile has a successful backup run (or its history cannot be read).
    [[nodiscard]] bool ever_backed_up(std::int64_t profile_id);
    // The key a catalog, restore or mount request opens one of the profile's snapshots with: the
    // request's key id when it names one; else the first stored key (in the key list's order)
    // whose fingerprint matches the snapshot's, as the request gives it; else the profile's own key
    // (which may be none). Only the key records are read: the request never waits for the snapshot
    // listings of every profile that the key list makes. A fingerprint that is no fingerprint
    // (encryption::is_fingerprint_text()) is refused (keys.cpp).
    [[nodiscard]] Result<std::optional<std::int64_t>> snapshot_key_id(const profile::BackupProfile& profile,
                                                                      std::optional<std::int64_t> key_id,
                                                                      const std::optional<std::string>& fingerprint);
    // Records a key that `prepare` made or checked, once its name is known to be free (keys.cpp).
    [[nodiscard]] Result<encryption::EncryptionKey> add_encryption_key(
        const std::string& name, const std::function<Result<encryption::PreparedEncryptionKey>()>& prepare);
    // The restore job on the calling thread: restore, record, notify; and its start on a detached
    // thread of its own that owns its inputs and a copy of this handle (restore_job.cpp).
    void run_restore_job(const profile::BackupProfile& profile, const restore::RestoreArchiveRequest& request,
                         const std::string& profile_name, const std::string& target_dir, std::uint64_t db_generation);
    [[nodiscard]] Result<void> start_restore_job(profile::BackupProfile profile, restore::RestoreArchiveRequest request,
                                                 std::string profile_name, std::string target_dir,
                                                 std::uint64_t db_generation);
    // The schedules of every profile, read without the vault and without decoding whole profiles:
    // this runs every minute (schedule.cpp).
    [[nodiscard]] Result<std::vector<db::ProfileSchedule>> list_for_schedule();

    // A run's end that its database did not take.
    struct UnsavedRunEnd {
        std::int64_t profile_id = 0;
        std::uint64_t db_generation = 0;
        // When the run's row was stored: with the run id, it names the run in a file.
        time::Timestamp started_at{};
        RunEnd end;
        time::Timestamp finished_at;
        // Why the database refused it (its error text).
        std::string reason;
        // Counted up by each change, so a save erases only what it wrote.
        std::uint64_t version = 0;
    };
    // Keeps (or replaces) the end of run `run_id`.
    void keep_unsaved_end(std::int64_t run_id, UnsavedRunEnd kept);
    // Writes the kept ends of the database in use to the file that outlives the process
    // (kept_run_ends), or removes it when none are left. At the stop, ends that no file can keep
    // are logged as errors one by one (run, outcome, snapshot); meanwhile a failure is a warning:
    // they are still kept in memory.
    void persist_unsaved_run_ends(bool at_stop);
    // The run as the history should show it, with the kept end of `kept` in place of the stored
    // `running` row and a note that the history could not be saved.
    static void show_unsaved_end(profile::BackupRun& run, const UnsavedRunEnd& kept);
    // Puts a kept end over a run read from the database (a no-op while nothing is kept).
    void overlay_unsaved_end(profile::BackupRun& run);
    // The same for a profile's newest run, which also moves its last success when it is one.
    void overlay_unsaved_latest(std::optional<profile::BackupRun>& latest,
                                std::optional<time::Timestamp>& success_finished);
    struct Shared {
        Shared(db::Database d, host_scheduler::Options h, mount_manager::MountManager::Options mount_options)
            : db(std::move(d)), mount_manager(mount_options), host_schedule(std::move(h)) {}
        FairGuarded<db::Database> db;
        FairGuarded<StartMarks> starting_profiles;
        FairGuarded<std::map<std::string, std::int64_t>> busy_groups;
        std::mutex progress_mutex;
        std::map<std::int64_t, std::string> progress_messages;
        // Created with the state: creating it prunes the persisted mount registry.
        mount_manager::MountManager mount_manager;
        std::atomic<bool> retiring{false};
        // Data resets: the count begun and whether one is under way are changed only while
        // `starting_profiles` is held, so a start is marked either wholly before a reset or after
        // it. The database generation changes only while `db` is held, with the swap it counts.
        std::atomic<std::uint64_t> reset_epoch{0};
        std::atomic<bool> resetting{false};
        std::atomic<std::uint64_t> db_generation{0};
        // One reset at a time; a second waits for the first and then resets again.
        std::mutex reset_mutex;
        // Run threads still alive; they are detached, this only lets tests wait for them.
        std::mutex runs_mutex;
        std::condition_variable runs_done;
        std::size_t live_runs = 0;
        const host_scheduler::Options host_schedule;
        // Run ends the database did not take, by run id (store_run_end). A leaf lock: nothing
        // else is taken while it is held; `unsaved_count` lets the reads skip it when empty.
        std::mutex unsaved_mutex;
        std::map<std::int64_t, UnsavedRunEnd> unsaved_runs;
        std::atomic<std::size_t> unsaved_count{0};
        // One writer of the kept ends' file at a time; taken before `unsaved_mutex`, never inside
        // another lock of the service.
        std::mutex persist_mutex;
        // The activity log's clean-up folds the database file's write-ahead log through a
        // connection of its own, outside `db` (activity_retention.cpp), each fold holding this
        // lock. Whoever closes or replaces the database takes it inside `db` and counts
        // `db_swaps` up before the swap, so no fold reaches a file whose connection was closed:
        // the last connection to a file to close removes the log by its name, a new file's too.
        std::mutex log_fold_mutex;
        std::uint64_t db_swaps = 0;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvanta::daemon
