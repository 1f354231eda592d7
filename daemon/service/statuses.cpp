// What the dashboard and the activity log read: each profile's status with its health and progress
// text, the recent activity and a profile's runs; and the health check that warns about profiles
// without a recent successful backup.
#include "daemon/service/service.hpp"

#include "core/base/json/codec.hpp"
#include "core/base/log.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/jobs/notify.hpp"
#include "core/model/health.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/health_notify.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kHealthTarget = "corvanta::daemon::health_monitor";
}

profile::ProfileStatus DaemonService::status_with_progress(const profile::BackupProfile& profile,
                                                           std::optional<profile::BackupRun> latest,
                                                           std::optional<time::Timestamp> success_finished) {
    bool in_progress = false;
    {
        auto starting = shared_->starting_profiles.lock();
        in_progress = starting->count(profile.id) != 0;
    }
    // Asked only after the set's lock is released: the registry has a lock of its own.
    if (!in_progress) in_progress = pbs::backup_process_running(profile.id);
    auto status = health::build_profile_status(profile, std::move(latest), in_progress, success_finished);
    status.progress_message = progress_message(profile.id);
    return status;
}

Result<profile::ProfileStatus> DaemonService::status_for_profile(const profile::BackupProfile& profile) {
    auto db = lock_db();
    CORVANTA_TRY(auto latest, db->latest_run_for_profile(profile.id));
    CORVANTA_TRY(auto success, db->latest_successful_run(profile.id));
    std::optional<time::Timestamp> success_finished;
    if (success) success_finished = success->finished_at;
    overlay_unsaved_latest(latest, success_finished);
    return status_with_progress(profile, std::move(latest), success_finished);
}

Result<std::vector<profile::ProfileStatus>> DaemonService::list_statuses() {
    auto db = lock_db();
    CORVANTA_TRY(auto summaries, db->list_profile_run_summaries());
    std::vector<profile::ProfileStatus> statuses;
    statuses.reserve(summaries.size());
    for (auto& s : summaries) {
        // What a status reads of its profile; the rest of the record (and its secret) is not needed.
        profile::BackupProfile profile;
        profile.id = s.id;
        profile.name = std::move(s.name);
        profile.enabled = s.enabled;
        profile.health_check = s.health_check;
        std::optional<time::Timestamp> success_finished;
        if (s.latest_success) success_finished = s.latest_success->finished_at;
        overlay_unsaved_latest(s.latest_run, success_finished);
        statuses.push_back(status_with_progress(profile, std::move(s.latest_run), success_finished));
    }
    return statuses;
}

void DaemonService::overlay_unsaved_latest(std::optional<profile::BackupRun>& latest,
                                           std::optional<time::Timestamp>& success_finished) {
    if (latest) overlay_unsaved_end(*latest);
    // A success the history could not save still counts for the profile's health.
    if (latest && latest->status == profile::RunStatus::Success && latest->finished_at &&
        (!success_finished || *success_finished < *latest->finished_at)) {
        success_finished = latest->finished_at;
    }
}

Result<std::vector<profile::ActivityLogEntry>> DaemonService::list_recent_activity(std::uint32_t limit) {
    std::vector<profile::ActivityLogEntry> entries;
    {
        auto db = lock_db();
        CORVANTA_TRY(entries, db->list_recent_activity(limit));
    }
    for (auto& entry : entries) {
        if (!entry.is_system) overlay_unsaved_end(entry.run);
    }
    return entries;
}

Result<std::vector<profile::BackupRun>> DaemonService::list_runs_for_profile(std::int64_t profile_id,
                                                                             std::uint32_t limit) {
    std::vector<profile::BackupRun> runs;
    {
        auto db = lock_db();
        CORVANTA_TRY(runs, db->list_runs_for_profile(profile_id, limit));
    }
    for (auto& run : runs) overlay_unsaved_end(run);
    return runs;
}

Result<void> DaemonService::check_health_and_notify() {
    // The settings were migrated at start-up; the check only looks at them.
    const auto settings = app_settings::load_app_settings_for_query();
    if (!settings.notifications.enabled || !settings.notifications.notify_on_health_warning) return {};
    speak_settings_language(settings);
    CORVANTA_TRY(auto statuses, list_statuses());
    auto state = health_notify::load_health_notify_state();
    for (const auto& status : statuses) {
        // A disabled profile keeps whatever level was recorded for it.
        if (!status.enabled) continue;
        const std::string key = std::to_string(status.profile_id);
        const std::string level(json::enum_name(status.health));
        if (status.health == profile::HealthState::Ok || status.health == profile::HealthState::Unknown) {
            state.by_profile[key] = level;
            continue;
        }
        auto recorded = state.by_profile.find(key);
        if (recorded != state.by_profile.end() && recorded->second == level) continue;
        const std::int64_t days = status.days_since_last_success.value_or(0);
        const auto text = health_notification_text(status.profile_name, status.health, days);
        notify::send_desktop_notification(text.title, text.body);
        state.by_profile[key] = level;
        log::debug(kHealthTarget, "health notification sent",
                   {{"profile_id", status.profile_id}, {"health", level}, {"days", days}});
    }
    return health_notify::save_health_notify_state(state);
}

}  // namespace corvanta::daemon
