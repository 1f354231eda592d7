// The activity log's retention: runs and system events older than the settings'
// `log_retention.retain_days` are deleted (0 keeps everything).
#include "daemon/service/service.hpp"

#include "core/base/log.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kActivityRetentionLog = "corvanta::daemon::log_retention_monitor";
}

Result<PrunedActivity> DaemonService::prune_old_activity_log() {
    // Read anew: a retention changed in the desktop program takes effect at the next prune.
    const auto settings = app_settings::load_app_settings_for_query();
    if (auto valid = app_settings::validate_log_retention(settings.log_retention); !valid) {
        log::warn(kActivityRetentionLog, "invalid log retention settings, skipping prune",
                  {{"message", valid.error()}});
        return PrunedActivity{};
    }
    const auto cutoff = app_settings::activity_log_cutoff(settings.log_retention);
    if (!cutoff) return PrunedActivity{};
    auto pruned = [&] {
        auto db = lock_db();
        return db->prune_activity_before(*cutoff);
    }();
    if (!pruned) return tl::unexpected(std::move(pruned.error()));
    const auto deleted = *pruned;
    if (deleted.first + deleted.second > 0) {
        log::info(kActivityRetentionLog, "pruned old activity log entries",
                  {{"runs", deleted.first},
                   {"system_events", deleted.second},
                   {"retain_days", settings.log_retention.retain_days}});
    }
    return PrunedActivity{deleted.first, deleted.second};
}

}  // namespace corvanta::daemon
