// The health monitor: once an hour (and right at start) it runs the service's health check
// (DaemonService::check_health_and_notify), which warns the user by desktop notification about
// enabled profiles whose last successful backup is too old, once per change of their health
// level. All its memory of earlier notifications is "health-notify-state.json": a profile is
// notified when it becomes warning, again when it becomes critical or falls back to warning, and
// again after it was recorded ok or unknown and turns bad once more. Checks never overlap; only
// this check reads and writes the state file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/monitors/ticker.hpp"
#include "daemon/service/service.hpp"

namespace corvanta::daemon::health_monitor {

struct Options {
    std::chrono::milliseconds period{std::chrono::seconds(3600)};
    std::function<Ticker::Clock::time_point()> now = [] { return Ticker::Clock::now(); };
};

// The running monitor; destroying it stops it (after the check in progress, if any).
class HealthMonitor {
public:
    HealthMonitor(DaemonService service, Options options);
    void stop() { ticker_.stop(); }
    // For tests: see Ticker.
    void recheck() { ticker_.recheck(); }
    [[nodiscard]] std::uint64_t checks_done() { return ticker_.ticks_done(); }

private:
    static void tick(DaemonService& service);
    DaemonService service_;
    Ticker ticker_;
};

// Starts the monitor; its first check runs at once, then one every period.
[[nodiscard]] std::unique_ptr<HealthMonitor> spawn(DaemonService service, Options options = {});

}  // namespace corvanta::daemon::health_monitor
