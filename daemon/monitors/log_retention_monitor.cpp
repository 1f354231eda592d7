#include "daemon/monitors/log_retention_monitor.hpp"

#include "core/base/log.hpp"

namespace corvanta::daemon::log_retention_monitor {

namespace {
constexpr const char* kTarget = "corvanta::daemon::log_retention_monitor";
}

LogRetentionMonitor::LogRetentionMonitor(DaemonService service, Options options)
    : service_(std::move(service)),
      prune_([&] {
          PruneOptions prune = options.prune;
          prune.stop = &stopping_;
          return prune;
      }()),
      ticker_(Ticker::Options{options.period, std::chrono::milliseconds::zero(), std::move(options.now)},
              [this] { tick(); }) {}

void LogRetentionMonitor::tick() {
    const bool first = first_;
    first_ = false;
    if (auto r = service_.prune_old_activity_log(prune_); !r) {
        log::warn(kTarget, first ? "initial activity log prune failed" : "activity log prune failed",
                  {{"err", r.error().display()}});
    }
}

std::unique_ptr<LogRetentionMonitor> spawn(DaemonService service, Options options) {
    return std::make_unique<LogRetentionMonitor>(std::move(service), std::move(options));
}

}  // namespace corvanta::daemon::log_retention_monitor
