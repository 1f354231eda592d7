#include "daemon/monitors/update_monitor.hpp"

#include "daemon/service/service.hpp"

namespace corvanta::daemon::update_monitor {

void tick() { DaemonService::run_automatic_update_check(); }

UpdateMonitor::UpdateMonitor(Options options)
    : ticker_(Ticker::Options{options.period, options.first_delay, std::move(options.now)}, [] { tick(); }) {}

std::unique_ptr<UpdateMonitor> spawn(Options options) { return std::make_unique<UpdateMonitor>(std::move(options)); }

}  // namespace corvanta::daemon::update_monitor
