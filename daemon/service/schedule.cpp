// Backups started without a user: the scheduled start, the handled slots, the at-login pass, the
// due retries and the slots due in a minute. The scheduler decides when these run; every start
// goes through the service's own refusal chain as a scheduled start. Each (profile, slot key)
// starts at most one backup: handled slots are rows of the database's `scheduler_slots`, so they
// survive restarts (at-login slots excepted: each service start runs them anew).
#include "daemon/service/service.hpp"

#include <algorithm>
#include <exception>

#include "core/base/json/codec.hpp"
#include "core/base/log.hpp"

namespace corvanta::daemon {

namespace {

constexpr const char* kScheduleLog = "corvanta::daemon::scheduler";

// Set on the thread of a retry pass while it starts a due retry: the start the pass was handed
// (production: run_scheduled_backup) runs on this thread and learns it is a retry.
thread_local bool t_starting_retry = false;

bool stopping(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// A starter that throws is a fault of its own; the passes must go on.
Result<profile::BackupStartResult> call_start(const BackupStarter& start, std::int64_t profile_id) {
    try {
        return start(profile_id, true);
    } catch (const std::exception& e) {
        return tl::unexpected(CoreError::pbs_command(std::string("backup start failed: ") + e.what()));
    }
}

}  // namespace

Result<profile::BackupStartResult> DaemonService::run_scheduled_backup(std::int64_t profile_id) {
    BackupStartOptions options;
    options.retry_unreachable = true;
    options.scheduled = true;
    options.retrying = t_starting_retry;
    return run_backup_with_options(profile_id, options);
}

bool DaemonService::is_stored_refusal(std::int64_t run_id) {
    if (run_id <= 0) return false;
    auto db = lock_db();
    auto run = db->get_run(run_id);
    return run && run->status != profile::RunStatus::Running && run->status != profile::RunStatus::Pending;
}

Result<bool> DaemonService::scheduler_slot_fired(std::int64_t profile_id, std::string_view slot_key) {
    auto db = lock_db();
    return db->scheduler_slot_fired(profile_id, slot_key);
}

Result<void> DaemonService::record_scheduler_slot(std::int64_t profile_id, std::string_view slot_key) {
    auto db = lock_db();
    return db->record_scheduler_slot(profile_id, slot_key);
}

Result<std::vector<db::ProfileSchedule>> DaemonService::list_for_schedule() {
    auto db = lock_db();
    return db->list_profile_schedules();
}

void DaemonService::trigger_scheduled_backup(const BackupStarter& start, std::int64_t profile_id,
                                             const std::string& slot_key, profile::ScheduleType schedule_type) {
    const std::string type(json::enum_name(schedule_type));
    log::debug(kScheduleLog, "scheduler: triggering backup",
               {{"profile_id", profile_id}, {"slot", slot_key}, {"schedule_type", type}});
    auto result = call_start(start, profile_id);
    bool record = false;
    if (!result) {
        // Recorded, so a start that cannot be made is not tried again in the same slot.
        log::warn(kScheduleLog, "scheduled backup could not start",
                  {{"profile_id", profile_id}, {"err", result.error().display()}});
        record = true;
    } else if (result->already_running && !is_stored_refusal(result->run_id)) {
        // The profile's own backup runs: nothing was stored, and the slot stays open for the next
        // tick in which it is still due.
        log::debug(kScheduleLog, "scheduled backup skipped: already running", {{"profile_id", profile_id}});
    } else {
        log::info(kScheduleLog, "scheduled backup handled",
                  {{"profile_id", profile_id},
                   {"run_id", result->run_id},
                   {"started", result->started},
                   {"skipped", result->skipped},
                   {"retryable", result->retryable},
                   {"schedule_type", type},
                   {"slot", slot_key}});
        // One refusal per slot: a later tick of an hourly or cron slot would store and notify it
        // again every minute. A retryable refusal or a busy target left a pending retry behind.
        record = true;
    }
    // A failed record leaves the slot open; the next tick in which it is due starts it again.
    if (record) (void)record_scheduler_slot(profile_id, slot_key);
}

void DaemonService::run_on_login_backups(const BackupStarter& start) {
    auto profiles = list_for_schedule();
    if (!profiles) {
        log::warn(kScheduleLog, "scheduler: could not list profiles for on-login backups",
                  {{"err", profiles.error().display()}});
        return;
    }
    for (const auto& p : *profiles) {
        if (!p.enabled || p.schedule.type != profile::ScheduleType::OnLogin) continue;
        if (p.execution_context == profile::ExecutionContext::HostCli) continue;
        // No fired test: every service start runs each at-login profile once.
        trigger_scheduled_backup(start, p.id, schedule::on_login_slot(p.id), p.schedule.type);
    }
}

void DaemonService::process_due_retries(const BackupStarter& start, time::Timestamp now,
                                        const std::atomic<bool>* stop) {
    std::vector<std::int64_t> due;
    {
        auto db = lock_db();
        // A read error counts as no retries.
        if (auto listed = db->list_due_pending_retries(now)) due = std::move(*listed);
    }
    for (const std::int64_t profile_id : due) {
        if (stopping(stop)) return;
        log::info(kScheduleLog, "retrying backup after scheduled preflight retry", {{"profile_id", profile_id}});
        t_starting_retry = true;
        auto result = call_start(start, profile_id);
        t_starting_retry = false;
        // The start clears the retry (accepted, or refused for good) or moves it (refused for a
        // retryable reason). The other refusals leave it as it was; moving it here keeps them from
        // coming back, each with a skipped run, every minute.
        auto db = lock_db();
        auto still = db->list_due_pending_retries(now);
        if (!still || std::find(still->begin(), still->end(), profile_id) == still->end()) continue;
        const std::string reason = result ? result->message.value_or("backup not started") : result.error().display();
        const time::Timestamp later = time::plus(now, kRetryDelay);
        if (db->upsert_pending_retry(profile_id, later, reason)) {
            log::info(kScheduleLog, "scheduled retry not started; tried again later",
                      {{"profile_id", profile_id}, {"reason", reason}, {"delay_secs", kRetryDelay.count()}});
        }
    }
}

void DaemonService::start_due_scheduled_backups(const BackupStarter& start, const schedule::LocalMinute& at,
                                                const std::atomic<bool>* stop) {
    auto profiles = list_for_schedule();
    if (!profiles) {
        log::warn(kScheduleLog, "scheduler: could not list profiles", {{"err", profiles.error().display()}});
        return;
    }
    for (const auto& p : *profiles) {
        if (stopping(stop) || is_retiring()) return;
        if (p.execution_context == profile::ExecutionContext::HostCli) continue;
        // A disabled profile is never due.
        if (!p.enabled) continue;
        auto slot = schedule::due_slot_for(p.schedule, at);
        if (!slot) continue;
        // A failed test counts as not handled: the start's own guards keep a duplicate out.
        if (auto fired = scheduler_slot_fired(p.id, *slot); fired && *fired) continue;
        trigger_scheduled_backup(start, p.id, *slot, p.schedule.type);
    }
}

}  // namespace corvanta::daemon
