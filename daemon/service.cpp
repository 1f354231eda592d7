#include "daemon/service.hpp"

#include <libintl.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/secrets/profile_redact.hpp"
#include "core/store/app_settings.hpp"
#include "core/base/log.hpp"
#include "core/base/time.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/jobs/backup_job.hpp"
#include "core/jobs/post_backup.hpp"
#include "core/jobs/pre_backup.hpp"
#include "core/jobs/reset.hpp"
#include "core/model/health.hpp"
#include "daemon/restore_job.hpp"
#include "core/model/post_backup.hpp"
#include "core/model/pre_backup.hpp"
#include "i18n/i18n.hpp"

// Lock order: `db`, `starting_profiles` and `busy_groups` are taken one at a time, with two
// nestings only: a start refused for a busy group holds `busy_groups` while it takes and
// releases `starting_profiles` and then takes `db`; a profile's status holds `db` and inside it
// takes and releases `starting_profiles`, then the progress lock. Nothing waits for
// `busy_groups` while holding `db` or `starting_profiles`, and nothing waits for `db` while
// holding `starting_profiles`. No lock is held across a child process.

namespace corvanta::daemon {

namespace {
constexpr const char* kTarget = "corvanta::daemon::service";
// A retryable refusal is tried again this long after it.
constexpr std::int64_t kRetryAfterSeconds = 1800;

std::string tr(const char* msgid) { return std::string(gettext(msgid)); }

std::string already_running_text() { return tr("A backup for this profile is already running. Use Stop to cancel it first."); }

profile::BackupStartResult refusal(std::int64_t run_id, std::string text, bool retryable = false,
                                   bool already_running = false) {
    profile::BackupStartResult r;
    r.run_id = run_id;
    r.skipped = true;
    r.retryable = retryable;
    r.message = std::move(text);
    r.already_running = already_running;
    return r;
}
}  // namespace

// ---- finish notifications ---------------------------------------------------------------------

std::optional<std::string> notification_error_detail(profile::RunStatus status, const std::optional<std::string>& message,
                                                     const std::optional<std::string>& error_output) {
    if (status == profile::RunStatus::Failed) {
        if (auto shown = health::display_backup_error_message(message)) return shown;
        if (error_output && health::is_pbs_backup_lock_error(*error_output)) {
            return tr("Another backup is already running for this backup target.");
        }
        // Falls through to the message itself, as any other status does.
    }
    return message;
}

std::pair<std::string, std::string> backup_finished_notification_text(std::string_view profile_name,
                                                                      profile::RunStatus status,
                                                                      const std::optional<std::string>& detail) {
    using profile::RunStatus;
    const i18n::TrArg name{"name", profile_name};
    switch (status) {
        case RunStatus::Success:
            return {i18n::tr_fmt("Backup completed: {name}", {name}), tr("The backup finished successfully.")};
        case RunStatus::Failed:
            return {i18n::tr_fmt("Backup «{name}» failed", {name}),
                    health::display_backup_error_message(detail).value_or(tr("unknown error"))};
        case RunStatus::Skipped:
            return {i18n::tr_fmt("Backup skipped: {name}", {name}), detail.value_or(tr("Skipped by preflight"))};
        case RunStatus::Cancelled:
            return {i18n::tr_fmt("Backup cancelled: {name}", {name}), tr("The backup was stopped.")};
        case RunStatus::Pending:
        case RunStatus::Running:
            break;
    }
    return {i18n::tr_fmt("Backup «{name}»", {name}), detail.value_or("")};
}

void notify_backup_finished(std::string_view profile_name, profile::RunStatus status,
                            const std::optional<std::string>& detail) {
    using profile::RunStatus;
    if (status == RunStatus::Cancelled) return;
    const auto settings = app_settings::load_app_settings_for_query();
    const auto& n = settings.notifications;
    if (!n.enabled) return;
    const bool wanted = (status == RunStatus::Success && n.notify_on_success) ||
                        (status == RunStatus::Failed && n.notify_on_failure) ||
                        (status == RunStatus::Skipped && n.notify_on_skipped);
    if (!wanted) return;
    const auto [title, body] = backup_finished_notification_text(profile_name, status, detail);
    notify::send_desktop_notification(title, body);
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

// ---- backups ------------------------------------------------------------------------------------

void DaemonService::release_mark(const RunTicket& run) {
    auto starting = shared_->starting_profiles.lock();
    if (same_epoch(run)) starting->erase(run.profile_id);
}

void DaemonService::set_run_progress(const RunTicket& run, std::string text) {
    // Tested under the progress lock: the reset empties the texts after it counts itself, so a
    // text set here either is emptied by it or sees the new count.
    std::lock_guard lock(shared_->progress_mutex);
    if (same_epoch(run)) shared_->progress_messages[run.profile_id] = std::move(text);
}

void DaemonService::clear_run_progress(const RunTicket& run) {
    std::lock_guard lock(shared_->progress_mutex);
    if (same_epoch(run)) shared_->progress_messages.erase(run.profile_id);
}

std::optional<FairGuarded<db::Database>::Locked> DaemonService::run_db(const RunTicket& run) {
    auto db = shared_->db.lock();
    if (shared_->db_generation.load() != run.db_generation) return std::nullopt;
    return std::optional<FairGuarded<db::Database>::Locked>(std::move(db));
}

std::optional<profile::BackupProfile> DaemonService::run_profile(const RunTicket& run) {
    auto db = run_db(run);
    if (!db) return std::nullopt;
    auto p = (*db)->get_profile(run.profile_id);
    if (!p) return std::nullopt;
    return std::move(*p);
}

Result<std::int64_t> DaemonService::record_refusal(const RunTicket& start, const std::string& text) {
    auto db = run_db(start);
    if (!db) return std::int64_t{0};
    CORVANTA_TRY(auto run, (*db)->insert_run(start.profile_id, profile::RunStatus::Skipped));
    CORVANTA_TRY_VOID((*db)->finish_run(run.id, profile::RunStatus::Skipped, text, 0, std::nullopt));
    return run.id;
}

profile::BackupStartResult DaemonService::abandon_start(const RunTicket& start) {
    if (!start.group_key.empty()) {
        auto groups = shared_->busy_groups.lock();
        // No other start can hold this key while this one does, so the key is this start's.
        groups->erase(start.group_key);
    }
    release_mark(start);
    log::info(kTarget, "backup start dropped: local data was reset", {{"profile_id", start.profile_id}});
    return refusal(0, tr("All local data was reset while the backup was starting."));
}

std::optional<profile::BackupStartResult> DaemonService::backup_already_running_result(std::int64_t profile_id) {
    bool marked = false;
    {
        auto starting = shared_->starting_profiles.lock();
        marked = starting->count(profile_id) != 0;
    }
    const bool registered = pbs::backup_process_running(profile_id);
    bool in_progress = false;
    {
        auto db = shared_->db.lock();
        in_progress = backup_job::profile_backup_in_progress(*db, profile_id).value_or(false);
    }
    if (!marked && !registered && !in_progress) return std::nullopt;
    std::int64_t run_id = 0;
    {
        auto db = shared_->db.lock();
        auto latest = db->latest_run_for_profile(profile_id);
        if (latest && *latest &&
            ((*latest)->status == profile::RunStatus::Pending || (*latest)->status == profile::RunStatus::Running)) {
            run_id = (*latest)->id;
        }
    }
    return refusal(run_id, already_running_text(), false, true);
}

Result<profile::BackupStartResult> DaemonService::run_backup_with_options(std::int64_t profile_id,
                                                                          BackupStartOptions options) {
    // Read before the mark: a reset that ends between the two leaves this start with the older
    // generation, which drops it, rather than reading the new database for an old start.
    RunTicket ticket;
    ticket.profile_id = profile_id;
    ticket.db_generation = shared_->db_generation.load();
    // 1. Paused: recorded even while the profile's backup runs.
    if (preflight::backups_globally_paused()) {
        const std::string text = tr("All scheduled backups are paused in settings");
        CORVANTA_TRY(const auto run_id, record_refusal(ticket, text));
        if (auto p = get_profile(profile_id)) notify_backup_finished(p->name, profile::RunStatus::Skipped, text);
        return refusal(run_id, text);
    }
    // 2. Already running: nothing stored, nothing logged.
    if (auto running = backup_already_running_result(profile_id)) return *running;
    // 3. The mark; from here on every way out that hands no run to a thread releases it.
    bool marked = false;
    {
        auto starting = shared_->starting_profiles.lock();
        if (shared_->resetting.load()) {
            return refusal(0, tr("All local data is being reset. Start the backup again when that is done."));
        }
        marked = starting->insert(profile_id).second;
        ticket.reset_epoch = shared_->reset_epoch.load();
    }
    if (!marked) {
        // Another start of the profile marked it after our duplicate test.
        std::int64_t run_id = 0;
        auto db = shared_->db.lock();
        auto latest = db->latest_run_for_profile(profile_id);
        if (latest && *latest &&
            ((*latest)->status == profile::RunStatus::Pending || (*latest)->status == profile::RunStatus::Running)) {
            run_id = (*latest)->id;
        }
        return refusal(run_id, already_running_text(), false, true);
    }
    // 4. Load (with the token secret: the client needs it) from the start's own database.
    Result<profile::BackupProfile> loaded = [&]() -> Result<profile::BackupProfile> {
        auto db = run_db(ticket);
        if (!db) return fail(CoreError::profile_not_found(profile_id));
        return (*db)->get_profile(profile_id);
    }();
    if (!same_epoch(ticket)) return abandon_start(ticket);
    if (!loaded) {
        release_mark(ticket);
        return tl::unexpected(loaded.error());
    }
    profile::BackupProfile profile = std::move(*loaded);
    // 5. Run by the host tool: no notification, no log line.
    if (profile.conditions.execution_context == profile::ExecutionContext::HostCli) {
        release_mark(ticket);
        const std::string text = tr(
            "This profile runs on the host via corvanta-cli (systemd/cron). Start it with: corvanta-cli backup <name>");
        CORVANTA_TRY(const auto run_id, record_refusal(ticket, text));
        return refusal(run_id, text);
    }
    // 6. Preflight; no lock is held while its probes run.
    const auto report = preflight::run_preflight(profile, options.retry_unreachable);
    if (!same_epoch(ticket)) return abandon_start(ticket);
    if (!report.ok) {
        release_mark(ticket);
        const std::string text = report.message();
        const bool retryable = report.retryable();
        CORVANTA_TRY(const auto run_id, record_refusal(ticket, text));
        log::info(kTarget, "backup skipped by preflight",
                  {{"profile_id", profile_id}, {"run_id", run_id}, {"message", text}, {"retryable", retryable}});
        if (auto db = run_db(ticket)) {
            if (retryable) {
                auto now = time::now();
                now.seconds += kRetryAfterSeconds;
                (void)(*db)->upsert_pending_retry(profile_id, now, text);
            } else {
                (void)(*db)->clear_pending_retry(profile_id);
            }
        }
        notify_backup_finished(profile.name, profile::RunStatus::Skipped, text);
        return refusal(run_id, text, retryable);
    }
    // 7. The backup group: test and claim under one hold.
    const std::string group_key = health::backup_group_key(profile);
    {
        auto groups = shared_->busy_groups.lock();
        if (groups->count(group_key) != 0) {
            release_mark(ticket);
            const std::string text = tr("A backup for this backup target is already running on the server or in Corvanta.");
            CORVANTA_TRY(const auto run_id, record_refusal(ticket, text));
            // The key names server, store, token id and group, never the token secret.
            log::info(kTarget, "backup skipped: backup group busy",
                      {{"profile_id", profile_id}, {"run_id", run_id}, {"group_key", group_key}});
            notify_backup_finished(profile.name, profile::RunStatus::Skipped, text);
            return refusal(run_id, text, false, true);
        }
        (*groups)[group_key] = profile_id;
        ticket.group_key = group_key;
    }
    // 8, 9. An accepted start clears the pending retry and stores its running run, in its own
    // database only.
    bool overtaken = false;
    Result<profile::BackupRun> run = [&]() -> Result<profile::BackupRun> {
        auto db = run_db(ticket);
        if (!db || !same_epoch(ticket)) {
            overtaken = true;
            return fail(CoreError::profile_not_found(profile_id));
        }
        (void)(*db)->clear_pending_retry(profile_id);
        return (*db)->insert_run(profile_id, profile::RunStatus::Running);
    }();
    if (overtaken) return abandon_start(ticket);
    if (!run) {
        {
            auto groups = shared_->busy_groups.lock();
            groups->erase(group_key);
        }
        release_mark(ticket);
        return tl::unexpected(run.error());
    }
    ticket.run_id = run->id;
    const std::int64_t run_id = run->id;
    // 10, 11. Progress text and the live notification.
    const std::string first_text = tr("Running pre-backup hooks…");
    set_run_progress(ticket, first_text);
    auto slot = notify::make_notifier_slot();
    slot->put(notify::BackupProgressNotifier::start(i18n::tr_fmt("Backup «{name}»", {{"name", profile.name}}),
                                                    first_text));
    log::info(kTarget, "backup started",
              {{"profile_id", profile_id}, {"run_id", run_id}, {"backup_id", profile.backup_id}});
    // 13. The run thread: detached, nothing waits for it.
    {
        std::lock_guard lock(shared_->runs_mutex);
        ++shared_->live_runs;
    }
    try {
        std::thread([service = *this, profile = std::move(profile), slot, ticket]() mutable {
            service.run_backup_task(std::move(profile), std::move(slot), std::move(ticket));
        }).detach();
    } catch (const std::system_error& e) {
        // No thread: the run is finished at once as failed, which releases the mark and group.
        {
            std::lock_guard lock(shared_->runs_mutex);
            --shared_->live_runs;
        }
        finish_backup_run(slot, ticket, tl::unexpected(CoreError::io_other(e.what())));
    }
    profile::BackupStartResult accepted;
    accepted.run_id = run_id;
    accepted.started = true;
    return accepted;
}

void DaemonService::run_backup_task(profile::BackupProfile profile, notify::NotifierSlot slot, RunTicket run) {
    Result<pbs::BackupResult> outcome = [&]() -> Result<pbs::BackupResult> {
        const auto hooks = pre_backup::run_pre_backup_hooks(profile, run.run_id);
        if (!hooks.ok) return fail(CoreError::pbs_command(hooks.message.value_or(tr("Pre-backup hooks failed"))));
        // A reset while the hooks ran asked this backup to stop; the client is not started for
        // data the user has just wiped.
        if (!same_epoch(run)) return fail(CoreError::pbs_command(tr("Backup cancelled")));
        // The client backs up a copy with the staging folder added; the stored profile stays.
        profile::BackupProfile copy = profile;
        copy.paths = pre_backup::effective_backup_paths(profile);
        const std::string preparing = tr("Preparing backup…");
        set_run_progress(run, preparing);
        slot->update(preparing);
        return pbs::PbsClient::run_backup_inner(copy, [&](const std::string& text) {
            set_run_progress(run, text);
            slot->update(text);
        });
    }();
    finish_backup_run(slot, run, outcome);
    // Last: after this the thread touches nothing shared.
    std::lock_guard lock(shared_->runs_mutex);
    --shared_->live_runs;
    shared_->runs_done.notify_all();
}

void DaemonService::finish_backup_run(const notify::NotifierSlot& slot, const RunTicket& run,
                                      const Result<pbs::BackupResult>& outcome) {
    using profile::RunStatus;
    const std::int64_t profile_id = run.profile_id;
    const std::int64_t run_id = run.run_id;
    // 1, 2. Name and backup id (none when the profile was deleted meanwhile, or when the
    // database was replaced by a reset: the same id there is another profile).
    const auto stored = run_profile(run);
    std::optional<std::string> name;
    std::string backup_id;
    if (stored) {
        name = stored->name;
        backup_id = stored->backup_id;
    }

    // 3. Classify.
    RunStatus status = RunStatus::Failed;
    std::optional<std::string> message;
    std::uint64_t bytes = 0;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> error_output;
    const bool outlived_reset = !same_epoch(run);
    if (!outcome) {
        message = outcome.error().display();
        log::error(kTarget, "backup failed", {{"profile_id", profile_id}, {"run_id", run_id}, {"error", *message}});
    } else {
        const auto& r = *outcome;
        if (!r.stderr_text.empty()) error_output = r.stderr_text;
        bytes = r.bytes_uploaded;
        if (r.exit_code == 0 && !health::is_backup_cancelled(r.stderr_text, 0)) {
            status = RunStatus::Success;
            snapshot_id = pbs::parse_snapshot_id_from_stderr(r.stderr_text, backup_id);
            log::info(kTarget, "backup completed successfully",
                      {{"profile_id", profile_id}, {"run_id", run_id}, {"bytes", bytes},
                       {"snapshot_id", snapshot_id.value_or("")}});
        } else if (health::is_backup_cancelled(r.stderr_text, r.exit_code)) {
            status = RunStatus::Cancelled;
            message = tr("Backup cancelled");
            log::info(kTarget, "backup cancelled", {{"profile_id", profile_id}, {"run_id", run_id}});
        } else {
            const std::string failure =
                r.stderr_text.empty() ? fmt::format("exit code {}", r.exit_code) : r.stderr_text;
            message = health::stored_backup_failure_message(failure);
            if (health::is_pbs_backup_lock_error(failure)) {
                log::error(kTarget, "backup failed: backup group lock held",
                           {{"profile_id", profile_id}, {"run_id", run_id}});
            } else {
                log::error(kTarget, "backup failed",
                           {{"profile_id", profile_id}, {"run_id", run_id}, {"message", message.value_or("")}});
            }
        }
    }
    if (outlived_reset && status != RunStatus::Success) {
        // The reset asked the run to stop; whatever it ended with is that stop.
        status = RunStatus::Cancelled;
        message = tr("Backup cancelled");
    }

    // 4. Store, into the run's own database only.
    if (auto db = run_db(run)) {
        (void)(*db)->finish_run(run_id, status, message, bytes, snapshot_id);
        if (status == RunStatus::Success) (void)(*db)->clear_pending_retry(profile_id);
    } else {
        log::warn(kTarget, "backup run outlived a data reset; its result is not recorded",
                  {{"profile_id", profile_id}, {"run_id", run_id}});
    }

    // 5. Post-backup hooks, folded into the run when they fail with fail_on_error.
    if (auto p = run_profile(run)) {
        if (post_backup::post_backup_should_run(p->post_backup, status)) {
            const std::string running = tr("Running post-backup hooks…");
            set_run_progress(run, running);
            slot->update(running);
        }
        auto after = post_backup::apply_post_backup_after_run(
            *p, run_id, post_backup::PostBackupContext{status, bytes, snapshot_id, message});
        if (after.status != status) {
            status = after.status;
            message = after.message;
            if (auto db = run_db(run)) (void)(*db)->finish_run(run_id, status, message, bytes, snapshot_id);
        }
    }

    // 6. Notification: the live one is always replaced by the final one.
    if (name) {
        const auto detail = notification_error_detail(status, message, error_output);
        if (auto notifier = slot->take()) {
            const auto [title, body] = backup_finished_notification_text(*name, status, detail);
            notifier->finish(title, body);
        } else {
            notify_backup_finished(*name, status, detail);
        }
    }

    // 7. The staging folder is emptied while the profile is still marked: a start accepted after
    // the release below stages its own hook data there, which must not be wiped by this run.
    // After a reset the folder is gone or belongs to a newer start of a profile with this id.
    if (!outlived_reset) pre_backup::cleanup_profile_staging(profile_id);

    // 8-10. Release the run's hold: mark, group claim, progress text.
    release_mark(run);
    if (!run.group_key.empty()) {
        auto groups = shared_->busy_groups.lock();
        // While this run holds the key no other start can claim it, so the entry is this run's.
        groups->erase(run.group_key);
    }
    clear_run_progress(run);
}


Result<bool> DaemonService::cancel_backup(std::int64_t profile_id) {
    bool marked = false;
    {
        auto starting = shared_->starting_profiles.lock();
        marked = starting->count(profile_id) != 0;
    }
    if (!marked && !pbs::backup_process_running(profile_id)) return false;
    set_progress_message(profile_id, tr("Cancelling backup…"));
    return pbs::cancel_running_backup(profile_id);
}

Result<std::uint32_t> DaemonService::cancel_all_running_backups() {
    std::vector<std::int64_t> ids;
    {
        auto starting = shared_->starting_profiles.lock();
        ids.assign(starting->begin(), starting->end());
    }
    std::uint32_t count = 0;
    for (const auto id : ids) {
        CORVANTA_TRY(const bool killed, cancel_backup(id));
        if (killed) ++count;
    }
    return count;
}

bool DaemonService::wait_for_backup_runs(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->runs_mutex);
    return shared_->runs_done.wait_for(lock, limit, [&] { return shared_->live_runs == 0; });
}

bool DaemonService::has_active_backups() {
    auto starting = shared_->starting_profiles.lock();
    return !starting->empty();
}

// ---- data reset ---------------------------------------------------------------------------------

Result<void> DaemonService::reset_all_data() {
    std::lock_guard serial(shared_->reset_mutex);
    // 0. Count the reset and hold off new starts. Every start marked before this belongs to the
    // old data from now on: it may still finish, but it neither releases what the reset clears
    // nor writes into the database that replaces the old one.
    std::vector<std::int64_t> ids;
    {
        auto starting = shared_->starting_profiles.lock();
        shared_->resetting.store(true);
        shared_->reset_epoch.fetch_add(1);
        ids.assign(starting->begin(), starting->end());
    }
    struct StartsAgain {
        DaemonService& service;
        ~StartsAgain() {
            auto starting = service.shared_->starting_profiles.lock();
            service.shared_->resetting.store(false);
        }
    } starts_again{*this};

    // 1. Ask the running clients to stop; a profile without a live client is passed over (a run
    // still in its hooks stops before it would start the client).
    for (const auto id : ids) (void)pbs::cancel_running_backup(id);
    // 2, 3. Marks and progress texts.
    shared_->starting_profiles.lock()->clear();
    {
        std::lock_guard lock(shared_->progress_mutex);
        shared_->progress_messages.clear();
    }
    // 4. Every mount comes off, or nothing is deleted.
    CORVANTA_TRY_VOID(shared_->mount_manager.unmount_all());
    // 5. An empty database in place of the file, so the file can go.
    {
        auto db = shared_->db.lock();
        CORVANTA_TRY(auto memory, db::Database::open_in_memory());
        *db = std::move(memory);
        shared_->db_generation.fetch_add(1);
    }
    // 6. The files, with no lock held.
    CORVANTA_TRY_VOID(reset::wipe_all_local_data());
    // 7. A new database file in the re-created data folder.
    {
        auto db = shared_->db.lock();
        CORVANTA_TRY(auto fresh, db::Database::open());
        *db = std::move(fresh);
    }
    log::info(kTarget, "all local Corvanta data was reset");
    return {};
}

}  // namespace corvanta::daemon
