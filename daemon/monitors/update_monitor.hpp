// The update monitor: once a day it runs the service's automatic release check
// (DaemonService::run_automatic_update_check), which checks when the settings ask for automatic
// checks and none ran during the last day, logs the outcome and, for a newer release the user has
// not dismissed, shows one desktop notification (when `updates.notify_when_available` is on). It
// keeps no memory of its own: settings and "update-state.json" are read anew at every tick, so an
// undismissed release is announced again at each check, at most once a day.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/monitors/ticker.hpp"

namespace corvanta::daemon::update_monitor {

inline constexpr std::chrono::seconds kFirstDelay{120};
inline constexpr std::chrono::seconds kPeriod{86400};

struct Options {
    std::chrono::milliseconds first_delay{kFirstDelay};
    std::chrono::milliseconds period{kPeriod};
    std::function<Ticker::Clock::time_point()> now = [] { return Ticker::Clock::now(); };
};

// One tick: the automatic check. Never fails.
void tick();

// The running monitor; destroying it stops it (after the check in progress, if any).
class UpdateMonitor {
public:
    explicit UpdateMonitor(Options options);
    void stop() { ticker_.stop(); }
    // For tests: see Ticker.
    void recheck() { ticker_.recheck(); }
    [[nodiscard]] std::uint64_t ticks_done() { return ticker_.ticks_done(); }

private:
    Ticker ticker_;
};

// Starts the monitor: the first tick after `first_delay`, then one every period.
[[nodiscard]] std::unique_ptr<UpdateMonitor> spawn(Options options = {});

}  // namespace corvanta::daemon::update_monitor
