#include "daemon/monitors/scheduler.hpp"

#include <exception>
#include <optional>

#include "core/base/log.hpp"
#include "core/jobs/schedule.hpp"

namespace corvanta::daemon::scheduler {

namespace {

constexpr const char* kTarget = "corvanta::daemon::scheduler";

}  // namespace

void tick(DaemonService& service, const BackupStarter& start, time::Timestamp now, const std::atomic<bool>* stop) {
    // An instance that handed its name over starts nothing new.
    if (service.is_retiring()) return;
    // The minute this tick stands for, taken before anything that may take long.
    const schedule::LocalMinute at = schedule::local_minute(now);
    service.process_due_retries(start, now, stop);
    service.start_due_scheduled_backups(start, at, stop);
}

time::Timestamp next_minute_start(time::Timestamp t) { return time::plus(t, schedule::until_next_local_minute(t)); }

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
    if (!service_.is_retiring()) service_.run_on_login_backups(start);
    login_pass_done_ = true;
    log::info(kTarget, "backup scheduler started", {{"interval_secs", kTickInterval.count()}});

    // The first tick comes at once in second 0 of a minute, else at the start of the next one.
    time::Timestamp next = options_.wall_now();
    if (schedule::until_next_local_minute(next) <= kTickInterval - std::chrono::seconds(1)) next = next_minute_start(next);
    for (;;) {
        const bool due = wait([&]() -> std::optional<std::chrono::nanoseconds> {
            const time::Timestamp now = options_.wall_now();
            if (now >= next) return std::nullopt;
            auto left = time::duration_between(now, next);
            // The clock was set back: align to the new time rather than wait for the old minute.
            if (left > std::chrono::nanoseconds(kTickInterval)) {
                next = next_minute_start(now);
                left = time::duration_between(now, next);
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
