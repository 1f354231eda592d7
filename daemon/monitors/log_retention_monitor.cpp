#include "daemon/monitors/log_retention_monitor.hpp"

#include "core/base/log.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::daemon::log_retention_monitor {

namespace {
constexpr const char* kTarget = "corvanta::daemon::log_retention_monitor";
}

Result<Pruned> prune_old_activity_log(DaemonService& service) {
    // Read anew: a retention changed in the desktop program takes effect at the next prune.
    const auto settings = app_settings::load_app_settings_for_query();
    if (auto valid = app_settings::validate_log_retention(settings.log_retention); !valid) {
        log::warn(kTarget, "invalid log retention settings, skipping prune", {{"message", valid.error()}});
        return Pruned{};
    }
    const auto cutoff = app_settings::activity_log_cutoff(settings.log_retention);
    if (!cutoff) return Pruned{};
    auto pruned = [&] {
        auto db = service.db().lock();
        return db->prune_activity_before(*cutoff);
    }();
    if (!pruned) return tl::unexpected(std::move(pruned.error()));
    const auto deleted = *pruned;
    if (deleted.first + deleted.second > 0) {
        log::info(kTarget, "pruned old activity log entries",
                  {{"runs", deleted.first},
                   {"system_events", deleted.second},
                   {"retain_days", settings.log_retention.retain_days}});
    }
    return Pruned{deleted.first, deleted.second};
}

LogRetentionMonitor::LogRetentionMonitor(DaemonService service, Options options)
    : service_(std::move(service)),
      ticker_(Ticker::Options{options.period, std::chrono::milliseconds::zero(), std::move(options.now)},
              [this] { tick(); }) {}

void LogRetentionMonitor::tick() {
    const bool first = first_;
    first_ = false;
    if (auto r = prune_old_activity_log(service_); !r) {
        log::warn(kTarget, first ? "initial activity log prune failed" : "activity log prune failed",
                  {{"err", r.error().display()}});
    }
}

std::unique_ptr<LogRetentionMonitor> spawn(DaemonService service, Options options) {
    return std::make_unique<LogRetentionMonitor>(std::move(service), std::move(options));
}

}  // namespace corvanta::daemon::log_retention_monitor
