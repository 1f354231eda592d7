#include "daemon/monitors/unsaved_runs_monitor.hpp"

namespace corvanta::daemon::unsaved_runs_monitor {

UnsavedRunsMonitor::UnsavedRunsMonitor(DaemonService service, Options options)
    : service_(std::move(service)),
      ticker_(Ticker::Options{options.period, options.period, std::move(options.now)},
              [this] { service_.save_unsaved_run_ends(); }) {}

std::unique_ptr<UnsavedRunsMonitor> spawn(DaemonService service, Options options) {
    return std::make_unique<UnsavedRunsMonitor>(std::move(service), std::move(options));
}

}  // namespace corvanta::daemon::unsaved_runs_monitor
