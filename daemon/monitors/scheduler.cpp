#include "daemon/monitors/scheduler.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "core/base/json/codec.hpp"
#include "core/base/log.hpp"
#include "core/jobs/schedule.hpp"

namespace corvanta::daemon::scheduler {

namespace {

constexpr const char* kTarget = "corvanta::daemon::scheduler";

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t to_nanos(time::Timestamp t) { return t.seconds * kNanosPerSecond + t.nanos; }

time::Timestamp from_nanos(std::int64_t n) {
    std::int64_t seconds = n / kNanosPerSecond;
    std::int64_t rest = n % kNanosPerSecond;
    if (rest < 0) {
        rest += kNanosPerSecond;
        --seconds;
    }
    return {seconds, static_cast<std::uint32_t>(rest)};
}

time::Timestamp plus(time::Timestamp t, std::chrono::nanoseconds d) { return from_nanos(to_nanos(t) + d.count()); }

std::chrono::nanoseconds between(time::Timestamp from, time::Timestamp to) {
    return std::chrono::nanoseconds(to_nanos(to) - to_nanos(from));
}

bool stopping(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// A starter that throws is a fault of its own; the loop must go on.
Result<profile::BackupStartResult> call_start(const BackupStarter& start, std::int64_t profile_id) {
    try {
        return start(profile_id, true);
    } catch (const std::exception& e) {
        return tl::unexpected(CoreError::pbs_command(std::string("backup start failed: ") + e.what()));
    }
}

}  // namespace

Result<bool> scheduler_slot_fired(DaemonService& service, std::int64_t profile_id, std::string_view slot_key) {
    auto db = service.db().lock();
    return db->scheduler_slot_fired(profile_id, slot_key);
}

Result<void> record_scheduler_slot(DaemonService& service, std::int64_t profile_id, std::string_view slot_key) {
    auto db = service.db().lock();
    return db->record_scheduler_slot(profile_id, slot_key);
}

void trigger_scheduled_backup(DaemonService& service, const BackupStarter& start, std::int64_t profile_id,
                              const std::string& slot_key, profile::ScheduleType schedule_type) {
    const std::string type(json::enum_name(schedule_type));
    log::debug(kTarget, "scheduler: triggering backup",
               {{"profile_id", profile_id}, {"slot", slot_key}, {"schedule_type", type}});
    auto result = call_start(start, profile_id);
    bool record = false;
    if (!result) {
        // Recorded, so a start that cannot be made is not tried again in the same slot.
        log::warn(kTarget, "scheduled backup could not start",
                  {{"profile_id", profile_id}, {"err", result.error().display()}});
        record = true;
    } else if (result->already_running) {
        // The slot stays open: the next tick in which it is still due tries again.
        log::debug(kTarget, "scheduled backup skipped: already running", {{"profile_id", profile_id}});
    } else {
        log::info(kTarget, "scheduled backup handled",
                  {{"profile_id", profile_id},
                   {"run_id", result->run_id},
                   {"started", result->started},
                   {"skipped", result->skipped},
                   {"retryable", result->retryable},
                   {"schedule_type", type},
                   {"slot", slot_key}});
        // A retryable refusal leaves the slot to the pending retry (and to later ticks of the slot).
        record = result->started || !result->retryable;
    }
    // A failed record leaves the slot open; the next tick in which it is due starts it again.
    if (record) (void)record_scheduler_slot(service, profile_id, slot_key);
}

namespace {

// Read without the vault and without decoding whole profiles: this runs every minute.
Result<std::vector<db::ProfileSchedule>> list_for_schedule(DaemonService& service) {
    auto db = service.db().lock();
    return db->list_profile_schedules();
}

}  // namespace

void run_on_login_backups(DaemonService& service, const BackupStarter& start) {
    auto profiles = list_for_schedule(service);
    if (!profiles) {
        log::warn(kTarget, "scheduler: could not list profiles for on-login backups",
                  {{"err", profiles.error().display()}});
        return;
    }
    for (const auto& p : *profiles) {
        if (!p.enabled || p.schedule.type != profile::ScheduleType::OnLogin) continue;
        if (p.execution_context == profile::ExecutionContext::HostCli) continue;
        // No fired test: every service start runs each at-login profile once.
        trigger_scheduled_backup(service, start, p.id, schedule::on_login_slot(p.id), p.schedule.type);
    }
}

namespace {

void process_due_retries_until(DaemonService& service, const BackupStarter& start, time::Timestamp now,
                               const std::atomic<bool>* stop) {
    std::vector<std::int64_t> due;
    {
        auto db = service.db().lock();
        // A read error counts as no retries.
        if (auto listed = db->list_due_pending_retries(now)) due = std::move(*listed);
    }
    for (const std::int64_t profile_id : due) {
        if (stopping(stop)) return;
        log::info(kTarget, "retrying backup after scheduled preflight retry", {{"profile_id", profile_id}});
        auto result = call_start(start, profile_id);
        // The start clears the retry (accepted, or refused for good) or moves it (refused for a
        // retryable reason). The other refusals leave it as it was; moving it here keeps them from
        // coming back, each with a skipped run, every minute.
        auto db = service.db().lock();
        auto still = db->list_due_pending_retries(now);
        if (!still || std::find(still->begin(), still->end(), profile_id) == still->end()) continue;
        const std::string reason = result ? result->message.value_or("backup not started") : result.error().display();
        if (db->upsert_pending_retry(profile_id, plus(now, kRetryDelay), reason)) {
            log::info(kTarget, "scheduled retry not started; tried again later",
                      {{"profile_id", profile_id}, {"reason", reason}, {"delay_secs", kRetryDelay.count()}});
        }
    }
}

}  // namespace

void process_due_retries(DaemonService& service, const BackupStarter& start, time::Timestamp now) {
    process_due_retries_until(service, start, now, nullptr);
}

void tick(DaemonService& service, const BackupStarter& start, time::Timestamp now, const std::atomic<bool>* stop) {
    // An instance that handed its name over starts nothing new.
    if (service.is_retiring()) return;
    // The minute this tick stands for, taken before anything that may take long.
    const schedule::LocalMinute at = schedule::local_minute(now);
    process_due_retries_until(service, start, now, stop);
    auto profiles = list_for_schedule(service);
    if (!profiles) {
        log::warn(kTarget, "scheduler: could not list profiles", {{"err", profiles.error().display()}});
        return;
    }
    for (const auto& p : *profiles) {
        if (stopping(stop) || service.is_retiring()) return;
        if (p.execution_context == profile::ExecutionContext::HostCli) continue;
        // A disabled profile is never due.
        if (!p.enabled) continue;
        auto slot = schedule::due_slot_for(p.schedule, at);
        if (!slot) continue;
        // A failed test counts as not handled: the start's own guards keep a duplicate out.
        if (auto fired = scheduler_slot_fired(service, p.id, *slot); fired && *fired) continue;
        trigger_scheduled_backup(service, start, p.id, *slot, p.schedule.type);
    }
}

time::Timestamp next_minute_start(time::Timestamp t) { return plus(t, schedule::until_next_local_minute(t)); }

Scheduler::Scheduler(DaemonService service, Options options)
    : service_(std::move(service)), options_(std::move(options)) {
    // The first delay counts from here, not from whenever the thread gets going.
    login_at_ = options_.now() + options_.first_delay;
    thread_ = std::thread([this] { run(); });
}

Scheduler::~Scheduler() { stop(); }

void Scheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_cv_.notify_all();
    recheck_cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::recheck() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++rechecks_asked_;
    wake_cv_.notify_all();
    recheck_cv_.wait(lock, [&] { return stopping_.load() || rechecks_done_ >= ticket; });
}

bool Scheduler::wait(const std::function<std::optional<std::chrono::nanoseconds>()>& remaining) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return false;
        const std::uint64_t asked = rechecks_asked_;
        const auto left = remaining();
        if (!left) return true;
        rechecks_done_ = asked;
        recheck_cv_.notify_all();
        // Woken by the time, stop() or recheck(); each reads the clocks again.
        wake_cv_.wait_for(lock, *left);
    }
}

void Scheduler::run() {
    // However the loop ends, a recheck() must not wait for it any longer.
    struct Ended {
        Scheduler& s;
        ~Ended() {
            {
                std::lock_guard lock(s.mutex_);
                s.stopping_ = true;
            }
            s.recheck_cv_.notify_all();
        }
    } ended{*this};
    const BackupStarter& start = options_.start_backup;
    if (!start) {
        log::error(kTarget, "backup scheduler has no backup start; not started");
        return;
    }
    const auto login_at = login_at_;
    const bool go_on = wait([&]() -> std::optional<std::chrono::nanoseconds> {
        const auto now = options_.now();
        if (now >= login_at) return std::nullopt;
        return login_at - now;
    });
    if (!go_on) return;
    if (!service_.is_retiring()) run_on_login_backups(service_, start);
    login_pass_done_ = true;
    log::info(kTarget, "backup scheduler started", {{"interval_secs", kTickInterval.count()}});

    // The first tick comes at once in second 0 of a minute, else at the start of the next one.
    time::Timestamp next = options_.wall_now();
    if (schedule::until_next_local_minute(next) <= kTickInterval - std::chrono::seconds(1)) next = next_minute_start(next);
    for (;;) {
        const bool due = wait([&]() -> std::optional<std::chrono::nanoseconds> {
            const time::Timestamp now = options_.wall_now();
            if (now >= next) return std::nullopt;
            auto left = between(now, next);
            // The clock was set back: align to the new time rather than wait for the old minute.
            if (left > std::chrono::nanoseconds(kTickInterval)) {
                next = next_minute_start(now);
                left = between(now, next);
            }
            return left;
        });
        if (!due) return;
        const time::Timestamp begun = options_.wall_now();
        try {
            tick(service_, start, begun, &stopping_);
        } catch (const std::exception& e) {
            log::error(kTarget, "scheduler tick failed", {{"err", e.what()}});
        }
        ++ticks_done_;
        // The minute after the one this tick stood for: at once when the tick outlasted it.
        next = next_minute_start(begun);
    }
}

std::unique_ptr<Scheduler> spawn(DaemonService service, Options options) {
    return std::make_unique<Scheduler>(std::move(service), std::move(options));
}

}  // namespace corvanta::daemon::scheduler
