// The backup scheduler: decides when backups start without a user. Once, shortly after the
// service started, the at-login pass; then once a minute a tick: the due preflight retries and the
// profiles whose schedule slot is due in that minute. What each pass starts and records is the
// service's (see the scheduled starts in daemon/service/schedule.cpp); every start goes through
// the service's own refusal chain as a scheduled start.
//
// Ticks stand for wall-clock minutes. Every wait is aligned anew to the start of the next local
// minute, and a tick tests the slots against the minute it began in (read once at its start, the
// seconds dropped), so neither a slow tick nor a suspend can shift later ticks off the minute and
// make cron expressions miss. A tick that comes late (its predecessor took over a minute, the
// machine slept) runs once at once for the current minute; the minutes in between are not
// repeated. If the wall clock is set back, the wait is aligned to the new time.
//
// The backup start is handed in (`Options::start_backup`), so the scheduler can be driven with a
// stand-in; so are both clocks, so tests never wait real minutes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/model/profile.hpp"
#include "daemon/monitors/ticker.hpp"
#include "daemon/service/service.hpp"

namespace corvanta::daemon::scheduler {

// The backup start the passes use (production: DaemonService::run_scheduled_backup).
using daemon::BackupStarter;

inline constexpr std::chrono::seconds kFirstDelay{15};
inline constexpr std::chrono::seconds kTickInterval{60};

struct Options {
    // Required: the backup start.
    BackupStarter start_backup;
    // Before the at-login pass.
    std::chrono::milliseconds first_delay{kFirstDelay};
    // The wall clock: slot minutes, retry times and the alignment of the ticks.
    std::function<time::Timestamp()> wall_now = [] { return time::now(); };
    // The monotonic clock of the first delay. A test that moves either clock calls recheck().
    std::function<Ticker::Clock::time_point()> now = [] { return Ticker::Clock::now(); };
};

// ---- one tick, callable on its own (tests, benchmark) --------------------------------------------

// One tick, begun at `now`: the due retries, then the slots of local minute `now` for every
// profile in name order. `stop`, when given and set, ends the tick before its next start.
void tick(DaemonService& service, const BackupStarter& start, time::Timestamp now,
          const std::atomic<bool>* stop = nullptr);

// The start of the local minute after the one holding `t`.
[[nodiscard]] time::Timestamp next_minute_start(time::Timestamp t);

// ---- the running scheduler ----------------------------------------------------------------------

class Scheduler {
public:
    explicit Scheduler(DaemonService service, Options options);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler();

    // Ends the loop: at once while it waits, else after the start in progress answers.
    void stop();
    // Makes the loop read its clocks again (for a test that moved them) and returns once it has,
    // with every pass or tick that was due by then run to its end.
    void recheck();
    [[nodiscard]] std::uint64_t ticks_done() const { return ticks_done_.load(); }
    [[nodiscard]] bool login_pass_done() const { return login_pass_done_.load(); }

private:
    void run();
    // Sleeps while `remaining()` gives a wait; false when stopping.
    bool wait(const std::function<std::optional<std::chrono::nanoseconds>()>& remaining);

    DaemonService service_;
    Options options_;
    Ticker::Clock::time_point login_at_;
    std::mutex mutex_;
    std::condition_variable wake_cv_;
    std::condition_variable recheck_cv_;
    std::atomic<bool> stopping_{false};
    std::uint64_t rechecks_asked_ = 0;
    std::uint64_t rechecks_done_ = 0;
    std::atomic<std::uint64_t> ticks_done_{0};
    std::atomic<bool> login_pass_done_{false};
    std::thread thread_;
};

// Starts the scheduler: the at-login pass after `first_delay`, then a tick at every wall-clock
// minute.
[[nodiscard]] std::unique_ptr<Scheduler> spawn(DaemonService service, Options options);

}  // namespace corvanta::daemon::scheduler
