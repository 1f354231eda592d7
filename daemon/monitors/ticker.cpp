#include "daemon/monitors/ticker.hpp"

#include <exception>

#include "core/base/log.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kTickerLog = "corvanta::daemon::ticker";
}

Ticker::Ticker(Options options, std::function<void()> work) : options_(std::move(options)), work_(std::move(work)) {
    if (options_.period <= std::chrono::milliseconds::zero()) options_.period = std::chrono::milliseconds(1);
    worker_ = std::thread([this] { run_worker(); });
    timer_ = std::thread([this] { run_timer(); });
}

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    timer_cv_.notify_all();
    worker_cv_.notify_all();
    recheck_cv_.notify_all();
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Ticker::recheck() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++rechecks_asked_;
    timer_cv_.notify_all();
    recheck_cv_.wait(lock, [&] { return stopping_ || rechecks_done_ >= ticket; });
}

std::uint64_t Ticker::ticks_handed() {
    std::lock_guard lock(mutex_);
    return ticks_handed_;
}

std::uint64_t Ticker::ticks_done() {
    std::lock_guard lock(mutex_);
    return ticks_done_;
}

Ticker::Clock::time_point Ticker::next_deadline(Clock::time_point fired, std::chrono::milliseconds period,
                                                Clock::time_point now) {
    const auto next = fired + period;
    if (now < next) return next;
    const auto missed = (now - fired) / period;  // whole periods passed, at least 1
    return fired + period * (missed + 1);
}

void Ticker::run_timer() {
    std::unique_lock lock(mutex_);
    auto deadline = options_.now() + options_.first_delay;
    while (!stopping_) {
        const std::uint64_t asked = rechecks_asked_;
        const auto now = options_.now();
        if (now < deadline) {
            rechecks_done_ = asked;
            recheck_cv_.notify_all();
            // Woken by stop(), recheck() or the time; each case reads the clock again.
            timer_cv_.wait_for(lock, deadline - now);
            continue;
        }
        // A tick that finds the worker still busy is skipped, not queued.
        if (!worker_busy_ && !tick_pending_) {
            tick_pending_ = true;
            ++ticks_handed_;
            worker_cv_.notify_one();
        }
        deadline = next_deadline(deadline, options_.period, now);
    }
}

void Ticker::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        worker_cv_.wait(lock, [&] { return stopping_ || tick_pending_; });
        if (stopping_) return;
        tick_pending_ = false;
        worker_busy_ = true;
        lock.unlock();
        try {
            work_();
        } catch (const std::exception& e) {
            log::error(kTickerLog, "monitor tick failed", {{"err", e.what()}});
        } catch (...) {
            log::error(kTickerLog, "monitor tick failed");
        }
        lock.lock();
        worker_busy_ = false;
        ++ticks_done_;
    }
}

}  // namespace corvanta::daemon
