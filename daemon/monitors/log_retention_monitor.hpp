// The log-retention monitor: prunes the activity log (DaemonService::prune_old_activity_log) once
// right at start and then once a day. The settings are read anew for every prune, so a changed
// retention counts from the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/monitors/ticker.hpp"
#include "daemon/service/service.hpp"

namespace corvanta::daemon::log_retention_monitor {

inline constexpr std::chrono::seconds kPeriod{86400};

struct Options {
    std::chrono::milliseconds period{kPeriod};
    std::function<Ticker::Clock::time_point()> now = [] { return Ticker::Clock::now(); };
    // How each prune shares the database (its `stop` is the monitor's own).
    PruneOptions prune;
};

// The running monitor; destroying it stops it (after the batch of the prune in progress, if any).
class LogRetentionMonitor {
public:
    LogRetentionMonitor(DaemonService service, Options options);
    // Ends the prune under way after its batch, then the monitor.
    void stop() {
        stopping_.store(true);
        ticker_.stop();
    }
    // For tests: see Ticker.
    void recheck() { ticker_.recheck(); }
    [[nodiscard]] std::uint64_t prunes_done() { return ticker_.ticks_done(); }

private:
    void tick();
    DaemonService service_;
    std::atomic<bool> stopping_{false};
    PruneOptions prune_;
    bool first_ = true;  // only the worker thread touches it
    Ticker ticker_;
};

// Starts the monitor: a prune at once, then one every period.
[[nodiscard]] std::unique_ptr<LogRetentionMonitor> spawn(DaemonService service, Options options = {});

}  // namespace corvanta::daemon::log_retention_monitor
