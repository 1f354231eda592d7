#include "daemon/service.hpp"

#include <libintl.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/secrets/profile_redact.hpp"
#include "core/store/app_settings.hpp"
#include "core/base/log.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/model/health.hpp"
#include "daemon/restore_job.hpp"

// Lock order: `db`, `starting_profiles` and `busy_groups` are taken one at a time, with two
// nestings only: a start refused for a busy group holds `busy_groups` while it takes and
// releases `starting_profiles` and then takes `db`; a profile's status holds `db` and inside it
// takes and releases `starting_profiles`, then the progress lock. Nothing waits for
// `busy_groups` while holding `db` or `starting_profiles`, and nothing waits for `db` while
// holding `starting_profiles`. No lock is held across a child process.

namespace corvanta::daemon {

namespace {
constexpr const char* kTarget = "corvanta::daemon::service";
}

DaemonService::DaemonService(db::Database database, host_scheduler::Options host_schedule,
                             mount_manager::MountManager::Options mount_options)
    : shared_(std::make_shared<Shared>(std::move(database), std::move(host_schedule), mount_options)) {}

std::optional<std::string> DaemonService::progress_message(std::int64_t profile_id) {
    std::lock_guard lock(shared_->progress_mutex);
    auto it = shared_->progress_messages.find(profile_id);
    if (it == shared_->progress_messages.end()) return std::nullopt;
    return it->second;
}

void DaemonService::set_progress_message(std::int64_t profile_id, std::string text) {
    std::lock_guard lock(shared_->progress_mutex);
    shared_->progress_messages[profile_id] = std::move(text);
}

void DaemonService::clear_progress_message(std::int64_t profile_id) {
    std::lock_guard lock(shared_->progress_mutex);
    shared_->progress_messages.erase(profile_id);
}

bool DaemonService::is_pause_all_backups() const { return app_settings::load_app_settings_for_query().tray.pause_all_backups; }

bool DaemonService::is_onboarding_completed() const { return app_settings::load_app_settings_for_query().onboarding.completed; }

Result<bool> DaemonService::toggle_pause_all_backups() {
    CORVANTA_TRY(auto saved, app_settings::update_app_settings([](app_settings::AppSettings& s) {
        s.tray.pause_all_backups = !s.tray.pause_all_backups;
    }));
    return saved.tray.pause_all_backups;
}

Result<void> DaemonService::complete_onboarding() {
    CORVANTA_TRY_VOID(app_settings::update_app_settings([](app_settings::AppSettings& s) { s.onboarding.completed = true; }));
    return {};
}

Result<std::vector<profile::BackupProfile>> DaemonService::list_profiles() {
    Result<std::vector<profile::BackupProfile>> listed = [&] {
        auto db = shared_->db.lock();
        return db->list_profiles();
    }();
    if (!listed) return listed;
    for (auto& p : *listed) p = profile::redact_profile_for_client(std::move(p));
    return listed;
}

Result<profile::BackupProfile> DaemonService::get_profile(std::int64_t profile_id) {
    CORVANTA_TRY(auto p, profile_with_credentials(profile_id));
    return profile::redact_profile_for_client(std::move(p));
}

Result<profile::BackupProfile> DaemonService::profile_with_credentials(std::int64_t profile_id) {
    auto db = shared_->db.lock();
    return db->get_profile(profile_id);
}

Result<preflight::PreflightReport> DaemonService::run_preflight(std::int64_t profile_id) {
    // The database lock is released before the checks start: they may take minutes.
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return preflight::run_preflight(profile, false);
}

profile::CredentialVerifyResult DaemonService::verify_profile_credentials(const profile::CredentialVerifyInput& input) {
    return pbs::PbsClient::verify_credentials(input.repository, input.namespace_, input.server_fingerprint);
}

std::optional<std::string> DaemonService::profile_name(std::int64_t profile_id) {
    auto p = profile_with_credentials(profile_id);
    if (!p) return std::nullopt;
    return p->name;
}

void DaemonService::record_system_event(const std::string& kind, const std::string& display_name, profile::RunStatus status,
                                        const std::optional<std::string>& message) {
    auto db = shared_->db.lock();
    auto r = db->insert_system_event(kind, display_name, status, message);
    if (!r) {
        log::error(kTarget, "failed to record activity log system event",
                   {{"err", r.error().display()}, {"kind", kind}, {"display_name", display_name}});
    }
}

Result<profile::RestoreStartResult> DaemonService::restore_archive(const restore::RestoreArchiveRequest& request) {
    CORVANTA_TRY(auto profile, profile_with_credentials(request.profile_id));
    // The texts that reach the client and the file system are checked before anything is recorded:
    // an overwrite skips the conflict check, which would otherwise be the first to look.
    CORVANTA_TRY_VOID(restore::check_restore_request(request));
    std::string name = profile.name;
    std::string target = request.target_dir;
    const std::size_t items = std::max<std::size_t>(request.patterns.size(), 1);

    if (!request.overwrite) {
        // The catalog comes from the cache when the caller browsed it; the client runs without
        // any lock held.
        CORVANTA_TRY(auto conflicts, restore::PbsRestore::find_restore_conflicts(profile, request));
        if (!conflicts.empty()) {
            return profile::RestoreStartResult{false, false,
                                               std::string(gettext("Restore blocked to avoid overwriting existing files.")),
                                               std::move(conflicts)};
        }
    }

    record_system_event("restore_started", name, profile::RunStatus::Success,
                        fmt::format("Restore to {} started ({} item(s), snapshot {}, archive {})", target, items,
                                    request.snapshot, request.archive_name));
    if (auto started = restore_job::start(*this, std::move(profile), request, name, target); !started) {
        // Every start that does not end in success ends with its one failed event.
        record_system_event(restore_job::kFinishedEvent, name, profile::RunStatus::Failed, started.error().display());
        return fail(started.error());
    }
    return profile::RestoreStartResult{true, true, std::string(gettext("Restore started in the background.")), {}};
}

Result<profile::ProfileStatus> DaemonService::status_for_profile(const profile::BackupProfile& profile) {
    auto db = shared_->db.lock();
    CORVANTA_TRY(auto latest, db->latest_run_for_profile(profile.id));
    CORVANTA_TRY(auto success, db->latest_successful_run(profile.id));
    std::optional<time::Timestamp> success_finished;
    if (success) success_finished = success->finished_at;
    bool in_progress = false;
    {
        auto starting = shared_->starting_profiles.lock();
        in_progress = starting->count(profile.id) != 0;
    }
    // Asked only after the set's lock is released: the registry has a lock of its own.
    if (!in_progress) in_progress = pbs::backup_process_running(profile.id);
    auto status = health::build_profile_status(profile, std::move(latest), in_progress, success_finished);
    status.progress_message = progress_message(profile.id);
    return status;
}

Result<std::vector<profile::ProfileStatus>> DaemonService::list_statuses() {
    CORVANTA_TRY(auto profiles, list_profiles());
    std::vector<profile::ProfileStatus> statuses;
    statuses.reserve(profiles.size());
    for (const auto& p : profiles) {
        CORVANTA_TRY(auto status, status_for_profile(p));
        statuses.push_back(std::move(status));
    }
    return statuses;
}

Result<std::vector<profile::ActivityLogEntry>> DaemonService::list_recent_activity(std::uint32_t limit) {
    auto db = shared_->db.lock();
    return db->list_recent_activity(limit);
}

Result<std::vector<profile::BackupRun>> DaemonService::list_runs_for_profile(std::int64_t profile_id,
                                                                           std::uint32_t limit) {
    auto db = shared_->db.lock();
    return db->list_runs_for_profile(profile_id, limit);
}

void DaemonService::reconcile_interrupted_runs() {
    auto profiles = [&] {
        auto db = shared_->db.lock();
        return db->list_profiles();
    }();
    if (!profiles) {
        log::error(kTarget, "could not reconcile interrupted backup runs", {{"err", profiles.error().display()}});
        return;
    }
    for (const auto& p : *profiles) {
        {
            auto starting = shared_->starting_profiles.lock();
            if (starting->count(p.id) != 0) continue;
        }
        if (pbs::backup_process_running(p.id)) continue;
        auto db = shared_->db.lock();
        auto latest = db->latest_run_for_profile(p.id);
        if (!latest || !*latest) continue;
        const auto& run = **latest;
        if (run.status != profile::RunStatus::Pending && run.status != profile::RunStatus::Running) continue;
        auto finished = db->finish_run(run.id, profile::RunStatus::Failed,
                                       std::string(gettext("Interrupted (application restarted)")), 0, std::nullopt);
        if (!finished) {
            log::error(kTarget, "failed to reconcile run",
                       {{"profile_id", p.id}, {"run_id", run.id}, {"err", finished.error().display()}});
        } else {
            log::info(kTarget, "reconciled interrupted backup run", {{"profile_id", p.id}, {"run_id", run.id}});
        }
    }
}

bool DaemonService::has_active_backups() {
    auto starting = shared_->starting_profiles.lock();
    return !starting->empty();
}

}  // namespace corvanta::daemon
