#include "daemon/monitors/health_monitor.hpp"

#include "core/base/log.hpp"
#include "core/jobs/notify.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/health_notify.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon::health_monitor {

namespace {
constexpr const char* kTarget = "corvanta::daemon::health_monitor";
}

NotificationText health_notification_text(std::string_view profile_name, profile::HealthState health,
                                          std::int64_t days) {
    const std::string days_text = std::to_string(days);
    const std::initializer_list<i18n::TrArg> args{{"name", profile_name}, {"days", days_text}};
    switch (health) {
        case profile::HealthState::Warning:
            return {i18n::tr_fmt("Backup warning: {name}", args), i18n::tr_fmt("No successful backup for {days} days.", args)};
        case profile::HealthState::Critical:
            return {i18n::tr_fmt("Backup overdue: {name}", args),
                    i18n::tr_fmt("No successful backup for {days} days (critical threshold reached).", args)};
        case profile::HealthState::Ok:
        case profile::HealthState::Unknown:
            break;
    }
    return {};
}

Result<void> check_and_notify(DaemonService& service) {
    // The settings were migrated at start-up; a monitor only looks at them.
    const auto settings = app_settings::load_app_settings_for_query();
    if (!settings.notifications.enabled || !settings.notifications.notify_on_health_warning) return {};
    CORVANTA_TRY(auto profiles, service.list_profiles());
    auto state = health_notify::load_health_notify_state();
    for (const auto& p : profiles) {
        // A disabled profile keeps whatever level was recorded for it.
        if (!p.enabled) continue;
        CORVANTA_TRY(auto status, service.status_for_profile(p));
        const std::string key = std::to_string(p.id);
        const std::string level(json::enum_name(status.health));
        if (status.health == profile::HealthState::Ok || status.health == profile::HealthState::Unknown) {
            state.by_profile[key] = level;
            continue;
        }
        auto recorded = state.by_profile.find(key);
        if (recorded != state.by_profile.end() && recorded->second == level) continue;
        const std::int64_t days = status.days_since_last_success.value_or(0);
        const auto text = health_notification_text(p.name, status.health, days);
        notify::send_desktop_notification(text.title, text.body);
        state.by_profile[key] = level;
        log::debug(kTarget, "health notification sent", {{"profile_id", p.id}, {"health", level}, {"days", days}});
    }
    return health_notify::save_health_notify_state(state);
}

HealthMonitor::HealthMonitor(DaemonService service, Options options)
    : service_(std::move(service)),
      ticker_(Ticker::Options{options.period, std::chrono::milliseconds::zero(), std::move(options.now)},
              [this] { tick(service_); }) {}

void HealthMonitor::tick(DaemonService& service) {
    // An instance that handed its name over leaves the warnings to the new one.
    if (service.is_retiring()) return;
    if (auto r = check_and_notify(service); !r) {
        log::warn(kTarget, "health monitor tick failed", {{"err", r.error().display()}});
    }
}

std::unique_ptr<HealthMonitor> spawn(DaemonService service, Options options) {
    return std::make_unique<HealthMonitor>(std::move(service), std::move(options));
}

}  // namespace corvanta::daemon::health_monitor
