#include "daemon/monitors/health_monitor.hpp"

#include "core/base/log.hpp"

namespace corvanta::daemon::health_monitor {

namespace {
constexpr const char* kTarget = "corvanta::daemon::health_monitor";
}

HealthMonitor::HealthMonitor(DaemonService service, Options options)
    : service_(std::move(service)),
      ticker_(Ticker::Options{options.period, std::chrono::milliseconds::zero(), std::move(options.now)},
              [this] { tick(service_); }) {}

void HealthMonitor::tick(DaemonService& service) {
    // An instance that handed its name over leaves the warnings to the new one.
    if (service.is_retiring()) return;
    if (auto r = service.check_health_and_notify(); !r) {
        log::warn(kTarget, "health monitor tick failed", {{"err", r.error().display()}});
    }
}

std::unique_ptr<HealthMonitor> spawn(DaemonService service, Options options) {
    return std::make_unique<HealthMonitor>(std::move(service), std::move(options));
}

}  // namespace corvanta::daemon::health_monitor
