// The service's shared state: every task and the bus object hold a copy of this handle, and all
// copies see the same parts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/db/db.hpp"
#include "core/base/error.hpp"
#include "core/client/restore/restore.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/jobs/host_scheduler.hpp"
#include "core/jobs/mount_manager.hpp"
#include "core/jobs/notify.hpp"
#include "core/jobs/preflight.hpp"
#include "core/model/profile.hpp"
#include "daemon/fair_mutex.hpp"

namespace corvanta::daemon {

// How a backup start was asked for.
struct BackupStartOptions {
    // Set by scheduled starts: an unreachable server is tried several times before the start is
    // refused. Passed to the preflight checks and nothing else.
    bool retry_unreachable = false;
};

// ---- finish notifications (also used for refused starts)
// Sends the one-off notification of a finished or refused run when the settings ask for one
// (never for `cancelled`).
void notify_backup_finished(std::string_view profile_name, profile::RunStatus status,
                            const std::optional<std::string>& detail);
// What a finish notification says about the run: for `failed` the short form of the message, or
// the busy-group sentence when only the client's output names the group lock; else the message.
[[nodiscard]] std::optional<std::string> notification_error_detail(profile::RunStatus status,
                                                                   const std::optional<std::string>& message,
                                                                   const std::optional<std::string>& error_output);
// (title, body) of a finish notification, translated.
[[nodiscard]] std::pair<std::string, std::string> backup_finished_notification_text(
    std::string_view profile_name, profile::RunStatus status, const std::optional<std::string>& detail);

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
};

class DaemonService {
public:
    explicit DaemonService(db::Database database, host_scheduler::Options host_schedule = {},
                           mount_manager::MountManager::Options mount_options = {});

    // ---- shared parts (locks are taken one at a time; see the lock order notes in service.cpp)
    FairGuarded<db::Database>& db() { return shared_->db; }
    FairGuarded<std::set<std::int64_t>>& starting_profiles() { return shared_->starting_profiles; }
    FairGuarded<std::map<std::string, std::int64_t>>& busy_groups() { return shared_->busy_groups; }
    // The live snapshot mounts; it guards itself.
    mount_manager::MountManager& mount_manager() { return shared_->mount_manager; }
    // Where the host tool's units of deleted profiles are removed from.
    [[nodiscard]] const host_scheduler::Options& host_schedule_options() const { return shared_->host_schedule; }
    // Progress texts by profile; never held across a wait.
    std::optional<std::string> progress_message(std::int64_t profile_id);
    void set_progress_message(std::int64_t profile_id, std::string text);
    void clear_progress_message(std::int64_t profile_id);

    // ---- settings (read afresh on every call; writes serialised within the process)
    [[nodiscard]] bool is_pause_all_backups() const;
    [[nodiscard]] bool is_onboarding_completed() const;
    [[nodiscard]] Result<bool> toggle_pause_all_backups();
    [[nodiscard]] Result<void> complete_onboarding();

    // ---- profiles
    [[nodiscard]] Result<std::vector<profile::BackupProfile>> list_profiles();
    [[nodiscard]] Result<profile::BackupProfile> get_profile(std::int64_t profile_id);
    [[nodiscard]] Result<profile::BackupProfile> profile_with_credentials(std::int64_t profile_id);
    [[nodiscard]] std::optional<std::string> profile_name(std::int64_t profile_id);
    void record_system_event(const std::string& kind, const std::string& display_name, profile::RunStatus status,
                             const std::optional<std::string>& message);

    // ---- preflight and credentials (no lock is held while they run)
    // Every preflight check of a stored profile, the server tried once; fails only when the
    // profile or its credentials cannot be loaded.
    [[nodiscard]] Result<preflight::PreflightReport> run_preflight(std::int64_t profile_id);
    // Whether a repository text (with its token secret) lets the client log in; nothing stored is
    // read or written.
    [[nodiscard]] static profile::CredentialVerifyResult verify_profile_credentials(
        const profile::CredentialVerifyInput& input);
    // ---- restore
    // Starts a restore: refused, as an answer, when it would overwrite existing files and the
    // request does not allow that; otherwise records "restore_started", hands the work to the
    // restore job on a thread of its own and answers at once. Fails when the profile, the request's
    // texts or (without overwrite) the catalog are unusable; nothing is recorded or started then.
    [[nodiscard]] Result<profile::RestoreStartResult> restore_archive(const restore::RestoreArchiveRequest& request);

    // ---- statuses and history (read-only; the database lock only for the queries)
    // One profile's status: latest run, in progress, progress text and health. Holds `db` for the
    // whole build and inside it takes `starting_profiles`, then the progress lock, each briefly.
    [[nodiscard]] Result<profile::ProfileStatus> status_for_profile(const profile::BackupProfile& profile);
    // Every profile's status in name order; `db` is released between profiles.
    [[nodiscard]] Result<std::vector<profile::ProfileStatus>> list_statuses();
    [[nodiscard]] Result<std::vector<profile::ActivityLogEntry>> list_recent_activity(std::uint32_t limit);
    [[nodiscard]] Result<std::vector<profile::BackupRun>> list_runs_for_profile(std::int64_t profile_id,
                                                                              std::uint32_t limit);

    // Closes the newest run of each profile that an earlier process left pending or running.
    void reconcile_interrupted_runs();

    // ---- backups
    // Decides whether the profile's backup may start now. A refusal is an answer (stored as a
    // `skipped` run, except for a backup of the profile already running); an accepted start
    // stores a `running` run and hands it to a run thread of its own, and answers at once. Fails
    // only when the profile cannot be loaded or the run cannot be stored.
    [[nodiscard]] Result<profile::BackupStartResult> run_backup_with_options(std::int64_t profile_id,
                                                                           BackupStartOptions options);
    // The already-running answer when the profile is marked, has a registered client or a run in
    // progress in the database; none otherwise.
    [[nodiscard]] std::optional<profile::BackupStartResult> backup_already_running_result(std::int64_t profile_id);
    // Closes an accepted run with the client's outcome: final status and row, post-backup hooks,
    // notification, emptied staging folder, then the release of the profile's mark, group claim
    // and progress text. A run that a data reset overtook is closed as cancelled, writes only
    // into the database it started in and releases only its group claim. Never fails.
    void finish_backup_run(const notify::NotifierSlot& slot, const RunTicket& run,
                           const Result<pbs::BackupResult>& outcome);
    // Ends the profile's running backup client; true when a kill was sent. Sets the cancelling
    // progress text whenever the profile has a backup under way. Never fails.
    [[nodiscard]] Result<bool> cancel_backup(std::int64_t profile_id);
    // cancel_backup() for every marked profile, one after the other: how many kills were sent.
    [[nodiscard]] Result<std::uint32_t> cancel_all_running_backups();
    // Waits until no backup run thread of this process is left (for tests and benchmarks: the
    // service itself never waits for its runs). False when the limit passed first.
    [[nodiscard]] bool wait_for_backup_runs(std::chrono::milliseconds limit);

    // ---- data reset
    // Stops the running backups, detaches every snapshot mount, swaps in an empty in-memory
    // database, deletes the user's local data and opens a new database file. Backup starts are
    // refused while it runs. Fails at the first step that fails; the steps before stay done.
    [[nodiscard]] Result<void> reset_all_data();
    // Data resets begun so far (a start taken before a reset belongs to the old data).
    [[nodiscard]] std::uint64_t reset_epoch() const { return shared_->reset_epoch.load(); }

    // ---- life of the process
    // Set when a newer instance took over the bus name: nothing new is started from then on.
    [[nodiscard]] bool is_retiring() const { return shared_->retiring.load(); }
    void retire() { shared_->retiring.store(true); }
    // Whether any backup of this process is being started or running.
    [[nodiscard]] bool has_active_backups();

private:
    // The body of a run thread: pre-backup hooks, the client run with its progress, the finish.
    void run_backup_task(profile::BackupProfile profile, notify::NotifierSlot slot, RunTicket run);
    // Stores a refused start as a closed `skipped` run with the refusal text; its id. Stores
    // nothing (id 0) when the database was replaced since the start.
    [[nodiscard]] Result<std::int64_t> record_refusal(const RunTicket& start, const std::string& text);
    // Whether no data reset has begun since the start was marked.
    [[nodiscard]] bool same_epoch(const RunTicket& run) const { return run.reset_epoch == shared_->reset_epoch.load(); }
    // The `db` hold while the database is still the one `run` started in; none once a reset
    // replaced it (the generation is tested under the same hold that then reads or writes).
    [[nodiscard]] std::optional<FairGuarded<db::Database>::Locked> run_db(const RunTicket& run);
    // The profile as the run's own database holds it; none when it is gone or the database was
    // replaced (a profile id of the new database is another profile).
    [[nodiscard]] std::optional<profile::BackupProfile> run_profile(const RunTicket& run);
    // The start's mark and progress text, released only while no reset has begun since the start:
    // a reset clears them, and the profile id may be marked again by a newer start.
    void release_mark(const RunTicket& run);
    void set_run_progress(const RunTicket& run, std::string text);
    void clear_run_progress(const RunTicket& run);
    // A start that a data reset overtook before its run was handed over: releases its group claim
    // (when it made one) and answers a refusal that is not stored.
    profile::BackupStartResult abandon_start(const RunTicket& start);

    struct Shared {
        Shared(db::Database d, host_scheduler::Options h, mount_manager::MountManager::Options mount_options)
            : db(std::move(d)), mount_manager(mount_options), host_schedule(std::move(h)) {}
        FairGuarded<db::Database> db;
        FairGuarded<std::set<std::int64_t>> starting_profiles;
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
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvanta::daemon
