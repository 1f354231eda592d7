// The service's shared state: every task and the bus object hold a copy of this handle, and all
// copies see the same parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/db/db.hpp"
#include "core/base/error.hpp"
#include "core/client/restore/restore.hpp"
#include "core/jobs/host_scheduler.hpp"
#include "core/jobs/mount_manager.hpp"
#include "core/jobs/preflight.hpp"
#include "core/model/profile.hpp"
#include "daemon/fair_mutex.hpp"

namespace corvanta::daemon {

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

    // ---- life of the process
    // Set when a newer instance took over the bus name: nothing new is started from then on.
    [[nodiscard]] bool is_retiring() const { return shared_->retiring.load(); }
    void retire() { shared_->retiring.store(true); }
    // Whether any backup of this process is being started or running.
    [[nodiscard]] bool has_active_backups();

private:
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
        const host_scheduler::Options host_schedule;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvanta::daemon
