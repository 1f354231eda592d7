// A periodic tick for the service's monitors: a timer thread that keeps the tick grid and hands
// each tick to a worker thread, which runs the monitor's work. The timer never runs the work
// itself, so a slow check (a database wait, a notification program that hangs) never moves the
// grid; a tick that comes while the worker is still busy is skipped, so checks never overlap.
//
// Grid: the first tick comes `first_delay` after the start, then one every `period`. A late tick
// (the process was stopped, the worker was busy) fires once and the grid goes on from the next
// point after now: missed ticks are not repeated. Between ticks both threads sleep on their
// condition variables, so an idle monitor costs no wake-ups.
//
// stop() (also run by the destructor) ends both threads: the timer at once, the worker after the
// work it is running, if any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace corvanta::daemon {

class Ticker {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::chrono::milliseconds period{std::chrono::hours(1)};
        std::chrono::milliseconds first_delay{0};
        // The monotonic clock the grid is read from; a test moves it and calls recheck().
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    // Starts both threads; the first tick comes `first_delay` from now.
    Ticker(Options options, std::function<void()> work);
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    ~Ticker();

    void stop();
    // Makes the timer read the clock again (for a test that moved its clock) and returns once it
    // has: any tick now due has been handed to the worker or skipped.
    void recheck();
    // How many ticks the timer has handed to the worker, and how many the worker has finished.
    [[nodiscard]] std::uint64_t ticks_handed();
    [[nodiscard]] std::uint64_t ticks_done();

    // The grid point after the tick at `fired`, read at `now`: `fired + period` while that is
    // still ahead, otherwise the first grid point after `now`.
    [[nodiscard]] static Clock::time_point next_deadline(Clock::time_point fired, std::chrono::milliseconds period,
                                                         Clock::time_point now);

private:
    void run_timer();
    void run_worker();

    Options options_;
    std::function<void()> work_;

    // One lock for the flags both threads and stop() read: taking a tick, finishing one and
    // stopping are each atomic with respect to the others.
    std::mutex mutex_;
    std::condition_variable timer_cv_;
    std::condition_variable worker_cv_;
    std::condition_variable recheck_cv_;
    bool stopping_ = false;
    bool tick_pending_ = false;
    bool worker_busy_ = false;
    std::uint64_t ticks_handed_ = 0;
    std::uint64_t ticks_done_ = 0;
    std::uint64_t rechecks_asked_ = 0;
    std::uint64_t rechecks_done_ = 0;

    std::thread timer_;
    std::thread worker_;
};

}  // namespace corvanta::daemon
