// The backup start and its refusal chain: paused, already running, the profile's mark, the host
// tool, the preflight checks, the busy backup group; then the running run is stored and handed to
// a run thread of its own. Every way out that hands no run over releases what the start took.
#include "daemon/service/service.hpp"

#include <system_error>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/time.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/jobs/backup_job.hpp"
#include "core/jobs/group_lock.hpp"
#include "core/jobs/notify.hpp"
#include "core/model/health.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kBackupStartLog = "corvanta::daemon::service";

std::string already_running_text() {
    return i18n::tr_fmt("A backup for this profile is already running. Use Stop to cancel it first.");
}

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

Result<profile::BackupStartResult> DaemonService::run_backup_with_options(std::int64_t profile_id,
                                                                          BackupStartOptions options) {
    // Read before the mark: a reset that ends between the two leaves this start with the older
    // generation, which drops it, rather than reading the new database for an old start.
    RunTicket ticket;
    ticket.profile_id = profile_id;
    ticket.db_generation = shared_->db_generation.load();
    ticket.options = options;
    // Ends of earlier runs that the database did not take are written first, so the history has
    // them before this run's row.
    save_unsaved_run_ends();
    // A refusal's text and notification in the language of the settings as they are now.
    speak_settings_language(app_settings::load_app_settings_for_query());
    if (auto answer = refuse_when_paused(ticket)) return std::move(*answer);
    // 2. Already running: nothing stored, nothing logged.
    if (auto running = backup_already_running_result(profile_id)) return *running;
    // From the mark on, every way out that hands no run to a thread releases it.
    if (auto answer = mark_start(ticket)) return std::move(*answer);
    profile::BackupProfile profile;
    if (auto answer = load_for_start(ticket, profile)) return std::move(*answer);
    if (auto answer = refuse_by_conditions(ticket, profile, options)) return std::move(*answer);
    if (auto answer = claim_backup_group(ticket, profile)) return std::move(*answer);
    if (auto answer = store_running_run(ticket)) return std::move(*answer);
    return hand_over_run(std::move(profile), ticket);
}

DaemonService::StartAnswer DaemonService::refuse_when_paused(const RunTicket& ticket) {
    if (!preflight::backups_globally_paused()) return std::nullopt;
    // An id that names no profile is an error, paused or not: there is no profile to refuse.
    auto stored = profile_with_credentials(ticket.profile_id);
    if (!stored && stored.error().is<CoreError::ProfileNotFound>()) return tl::unexpected(std::move(stored.error()));
    const std::string text = i18n::tr_fmt("All scheduled backups are paused in settings");
    CORVANTA_TRY(const auto run_id, record_refusal(ticket, text));
    // The user paused on purpose: a scheduled slot leaves its row, and no notification.
    if (!ticket.options.scheduled && stored) notify_refusal(ticket, stored->name, profile::RunStatus::Skipped, text);
    return refusal(run_id, text);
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
        auto db = lock_db();
        in_progress = backup_job::profile_backup_in_progress(*db, profile_id).value_or(false);
        // A `running` row whose end is kept unsaved belongs to a run that has ended: the profile
        // is free, whatever the database could not be told.
        if (in_progress && !registered && has_unsaved_run_ends()) {
            auto latest = db->latest_run_for_profile(profile_id);
            std::lock_guard lock(shared_->unsaved_mutex);
            if (latest && *latest && shared_->unsaved_runs.count((*latest)->id) != 0) in_progress = false;
        }
    }
    if (!marked && !registered && !in_progress) return std::nullopt;
    return refusal(unfinished_run_id(profile_id), already_running_text(), false, true);
}

std::int64_t DaemonService::unfinished_run_id(std::int64_t profile_id) {
    auto db = lock_db();
    auto latest = db->latest_run_for_profile(profile_id);
    if (latest && *latest && profile::is_pending_or_running((*latest)->status)) {
        return (*latest)->id;
    }
    return 0;
}

DaemonService::StartAnswer DaemonService::mark_start(RunTicket& ticket) {
    bool marked = false;
    {
        auto starting = shared_->starting_profiles.lock();
        if (shared_->resetting.load()) {
            return refusal(0, i18n::tr_fmt("All local data is being reset. Start the backup again when that is done."));
        }
        marked = starting->emplace(ticket.profile_id, ticket.stop).second;
        ticket.reset_epoch = shared_->reset_epoch.load();
    }
    if (marked) return std::nullopt;
    // Another start of the profile marked it after our duplicate test.
    return refusal(unfinished_run_id(ticket.profile_id), already_running_text(), false, true);
}

DaemonService::StartAnswer DaemonService::load_for_start(const RunTicket& ticket, profile::BackupProfile& profile) {
    // With the token secret: the client needs it.
    Result<profile::BackupProfile> loaded = [&]() -> Result<profile::BackupProfile> {
        auto db = run_db(ticket);
        if (!db) return fail(CoreError::profile_not_found(ticket.profile_id));
        return (*db)->get_profile(ticket.profile_id);
    }();
    if (!same_epoch(ticket)) return abandon_start(ticket);
    if (!loaded) {
        release_start_mark(ticket);
        return tl::unexpected(loaded.error());
    }
    profile = std::move(*loaded);
    return std::nullopt;
}

DaemonService::StartAnswer DaemonService::refuse_by_conditions(const RunTicket& ticket,
                                                               const profile::BackupProfile& profile,
                                                               BackupStartOptions options) {
    const std::int64_t profile_id = ticket.profile_id;
    // 5. Run by the host tool: no notification, no log line.
    if (profile.conditions.execution_context == profile::ExecutionContext::HostCli) {
        release_start_mark(ticket);
        const std::string text = i18n::tr_fmt(
            "This profile runs on the host via corvanta-cli (systemd/cron). Start it with: corvanta-cli backup <name>");
        CORVANTA_TRY(const auto run_id, record_refusal(ticket, text));
        return refusal(run_id, text);
    }
    // 6. Preflight; no lock is held while its probes run.
    const auto report = preflight::run_preflight(profile, options.retry_unreachable);
    if (!same_epoch(ticket)) return abandon_start(ticket);
    if (ticket.stop->requested()) {
        // Stopped while the checks ran: nothing is started, and the history says the user stopped it.
        release_start_mark(ticket);
        const std::string text = i18n::tr_fmt("Backup cancelled");
        CORVANTA_TRY(const auto run_id, record_refusal(ticket, text, profile::RunStatus::Cancelled));
        log::info(kBackupStartLog, "backup cancelled before it started",
                  {{"profile_id", profile_id}, {"run_id", run_id}});
        return refusal(run_id, text);
    }
    if (report.ok) return std::nullopt;
    release_start_mark(ticket);
    const std::string text = report.message();
    const bool retryable = report.retryable();
    // A login the server refused is the user's to mend: the run fails with the server's reason.
    const auto status = report.login_refused() ? profile::RunStatus::Failed : profile::RunStatus::Skipped;
    CORVANTA_TRY(const auto run_id, record_refusal(ticket, text, status));
    log::info(kBackupStartLog, "backup skipped by preflight",
              {{"profile_id", profile_id}, {"run_id", run_id}, {"message", text}, {"retryable", retryable}});
    if (auto db = run_db(ticket)) {
        if (retryable) {
            (void)(*db)->upsert_pending_retry(profile_id, time::plus(time::now(), kRetryDelay), text);
        } else {
            (void)(*db)->clear_pending_retry(profile_id);
        }
    }
    notify_refusal(ticket, profile.name, status, text);
    return refusal(run_id, text, retryable);
}

DaemonService::StartAnswer DaemonService::claim_backup_group(RunTicket& ticket, const profile::BackupProfile& profile) {
    const std::string group_key = health::backup_group_key(profile);
    auto groups = shared_->busy_groups.lock();
    // Another instance of the service (an older one finishing its backups) may back the group up.
    if (groups->count(group_key) == 0 && group_lock::claim(group_key)) {
        (*groups)[group_key] = ticket.profile_id;
        ticket.group_key = group_key;
        return std::nullopt;
    }
    release_start_mark(ticket);
    const std::string text =
        i18n::tr_fmt("A backup for this backup target is already running on the server or in Corvanta.");
    CORVANTA_TRY(const auto run_id, record_refusal(ticket, text));
    // The key names server, store, token id and group, never the token secret.
    log::info(kBackupStartLog, "backup skipped: backup group busy",
              {{"profile_id", ticket.profile_id}, {"run_id", run_id}, {"group_key", group_key}});
    // A scheduled start is tried again once the other backup had time to end: two profiles of one
    // target (a clone keeps the backup id) share their daily time, and the slot lasts one minute.
    if (ticket.options.scheduled) {
        if (auto db = run_db(ticket)) {
            (void)(*db)->upsert_pending_retry(ticket.profile_id, time::plus(time::now(), kBusyRetryDelay), text);
        }
    }
    notify_refusal(ticket, profile.name, profile::RunStatus::Skipped, text);
    return refusal(run_id, text, false, true);
}

DaemonService::StartAnswer DaemonService::store_running_run(RunTicket& ticket) {
    // An accepted start clears the pending retry and stores its running run, in its own database
    // only.
    const std::int64_t profile_id = ticket.profile_id;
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
        release_group(ticket.group_key);
        release_start_mark(ticket);
        return tl::unexpected(run.error());
    }
    ticket.run_id = run->id;
    ticket.started_at = run->started_at;
    return std::nullopt;
}

profile::BackupStartResult DaemonService::hand_over_run(profile::BackupProfile profile, const RunTicket& ticket) {
    // 10, 11. Progress text and the live notification.
    const std::string first_text = i18n::tr_fmt("Running pre-backup hooks…");
    set_run_progress(ticket, first_text);
    // Shown in the background: the answer never waits for a notification program or server.
    auto slot = notify::make_notifier_slot();
    slot->start_later(i18n::tr_fmt("Backup «{name}»", {{"name", profile.name}}), first_text);
    log::info(kBackupStartLog, "backup started",
              {{"profile_id", ticket.profile_id}, {"run_id", ticket.run_id}, {"backup_id", profile.backup_id}});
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
    accepted.run_id = ticket.run_id;
    accepted.started = true;
    return accepted;
}

Result<std::int64_t> DaemonService::record_refusal(const RunTicket& start, const std::string& text,
                                                   profile::RunStatus status) {
    if (start.options.retrying) {
        log::info(kBackupStartLog, "retry not started", {{"profile_id", start.profile_id}, {"message", text}});
        return std::int64_t{0};
    }
    auto db = run_db(start);
    if (!db) return std::int64_t{0};
    CORVANTA_TRY(auto run, (*db)->insert_run(start.profile_id, status));
    CORVANTA_TRY_VOID((*db)->finish_run(run.id, status, text, 0, std::nullopt));
    return run.id;
}

void DaemonService::notify_refusal(const RunTicket& start, std::string_view profile_name, profile::RunStatus status,
                                   const std::string& text) {
    if (start.options.retrying) return;
    // In the background, so that the refused caller has its answer at once.
    notify::in_background(
        [name = std::string(profile_name), status, text] { notify_backup_finished(name, status, text); });
}

void DaemonService::release_start_mark(const RunTicket& start) { release_mark(start); }

profile::BackupStartResult DaemonService::abandon_start(const RunTicket& start) {
    // No other start can hold this key while this one does, so the key is this start's.
    release_group(start.group_key);
    release_start_mark(start);
    log::info(kBackupStartLog, "backup start dropped: local data was reset", {{"profile_id", start.profile_id}});
    return refusal(0, i18n::tr_fmt("All local data was reset while the backup was starting."));
}

}  // namespace corvanta::daemon
