// The activity log's retention: runs and system events older than the settings'
// `log_retention.retain_days` are deleted (0 keeps everything).
#include "daemon/service/service.hpp"

#include <algorithm>
#include <thread>

#include "core/base/log.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kActivityRetentionLog = "corvanta::daemon::log_retention_monitor";
}

Result<PrunedActivity> DaemonService::prune_old_activity_log(const PruneOptions& options) {
    // Read anew: a retention changed in the desktop program takes effect at the next prune.
    const auto settings = app_settings::load_app_settings_for_query();
    if (auto valid = app_settings::validate_log_retention(settings.log_retention); !valid) {
        log::warn(kActivityRetentionLog, "invalid log retention settings, skipping prune",
                  {{"message", valid.error()}});
        return PrunedActivity{};
    }
    const auto cutoff = app_settings::activity_log_cutoff(settings.log_retention);
    if (!cutoff) return PrunedActivity{};
    const std::uint32_t batch_rows = std::max<std::uint32_t>(options.batch_rows, 1);
    const auto stopping = [&] { return is_retiring() || (options.stop != nullptr && options.stop->load()); };
    PrunedActivity deleted;
    for (bool first = true;; first = false) {
        if (!first) {
            if (stopping()) break;
            std::this_thread::sleep_for(options.pause);
        }
        auto batch = [&] {
            auto db = lock_db();
            return db->prune_activity_batch(*cutoff, batch_rows);
        }();
        if (!batch) return tl::unexpected(std::move(batch.error()));
        deleted.runs += batch->first;
        deleted.system_events += batch->second;
        if (batch->first + batch->second < batch_rows) break;
    }
    if (deleted.runs + deleted.system_events > 0) {
        log::info(kActivityRetentionLog, "pruned old activity log entries",
                  {{"runs", deleted.runs},
                   {"system_events", deleted.system_events},
                   {"retain_days", settings.log_retention.retain_days}});
    }
    return deleted;
}

}  // namespace corvanta::daemon
