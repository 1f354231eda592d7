// The log-retention monitor: deletes activity-log entries (runs and system events) older than the
// settings' `log_retention.retain_days` (0 keeps everything), once right at start and then once a
// day. The settings are read anew for every prune, so a changed retention counts from the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/base/error.hpp"
#include "daemon/monitors/ticker.hpp"
#include "daemon/service.hpp"

namespace corvanta::daemon::log_retention_monitor {

inline constexpr std::chrono::seconds kPeriod{86400};

struct Options {
    std::chrono::milliseconds period{kPeriod};
    std::function<Ticker::Clock::time_point()> now = [] { return Ticker::Clock::now(); };
};

struct Pruned {
    std::uint64_t runs = 0;
    std::uint64_t system_events = 0;
    friend bool operator==(const Pruned&, const Pruned&) = default;
};

// One prune: nothing when the retention is invalid (logged at warn) or keeps everything; else the
// runs started and the events that occurred before now minus `retain_days` days are deleted under
// the database lock. Fails only with the database's error.
[[nodiscard]] Result<Pruned> prune_old_activity_log(DaemonService& service);

// The running monitor; destroying it stops it (after the prune in progress, if any).
class LogRetentionMonitor {
public:
    LogRetentionMonitor(DaemonService service, Options options);
    void stop() { ticker_.stop(); }
    // For tests: see Ticker.
    void recheck() { ticker_.recheck(); }
    [[nodiscard]] std::uint64_t prunes_done() { return ticker_.ticks_done(); }

private:
    void tick();
    DaemonService service_;
    bool first_ = true;  // only the worker thread touches it
    Ticker ticker_;
};

// Starts the monitor: a prune at once, then one every period.
[[nodiscard]] std::unique_ptr<LogRetentionMonitor> spawn(DaemonService service, Options options = {});

}  // namespace corvanta::daemon::log_retention_monitor
