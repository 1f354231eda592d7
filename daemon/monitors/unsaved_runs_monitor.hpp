// The unsaved-runs monitor: once a period (a minute in production) it writes the run ends that the
// database refused earlier (a full disk, a read-only folder) and the closings of interrupted runs
// that the start could not write (DaemonService::save_unsaved_run_ends), so the history catches up
// soon after the disk takes writes again, with no backup start needed. A tick while nothing is
// kept costs one atomic read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/monitors/ticker.hpp"
#include "daemon/service/service.hpp"

namespace corvanta::daemon::unsaved_runs_monitor {

struct Options {
    std::chrono::milliseconds period{std::chrono::seconds(60)};
    std::function<Ticker::Clock::time_point()> now = [] { return Ticker::Clock::now(); };
};

// The running monitor; destroying it stops it (after the save in progress, if any).
class UnsavedRunsMonitor {
public:
    UnsavedRunsMonitor(DaemonService service, Options options);
    void stop() { ticker_.stop(); }

private:
    DaemonService service_;
    Ticker ticker_;
};

// Starts the monitor; its first tick comes one period after the start (the start itself has just
// tried), then one every period.
[[nodiscard]] std::unique_ptr<UnsavedRunsMonitor> spawn(DaemonService service, Options options = {});

}  // namespace corvanta::daemon::unsaved_runs_monitor
