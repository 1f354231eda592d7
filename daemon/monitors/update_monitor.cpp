#include "daemon/monitors/update_monitor.hpp"

#include "core/base/log.hpp"
#include "core/jobs/notify.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/update_state.hpp"
#include "daemon/methods/updates.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon::update_monitor {

namespace {
constexpr const char* kTarget = "corvanta::daemon::update_monitor";
}

void tick() {
    const auto settings = app_settings::load_app_settings_for_query();
    if (!settings.updates.check_automatically) return;
    if (!updates::should_run_automatic_check(updates::load_update_state())) return;
    // The same check as the bus method's, so a dismissal written during the check survives.
    auto outcome = methods::check_for_updates_now(settings.updates.channel);
    handle_outcome(std::move(outcome), settings.updates.notify_when_available);
}

void handle_outcome(updates::UpdateCheckOutcome outcome, bool notify_when_available) {
    using Kind = updates::UpdateCheckOutcome::Kind;
    switch (outcome.kind) {
        case Kind::UpToDate:
            log::info(kTarget, "no application update available", {{"version", updates::kProgramVersion}});
            return;
        case Kind::Error:
            log::warn(kTarget, "update check returned error", {{"msg", outcome.message}});
            return;
        case Kind::UpdateAvailable:
            break;
    }
    if (!outcome.availability) return;
    const updates::UpdateAvailability& available = *outcome.availability;
    log::info(kTarget, "application update available", {{"version", available.version}});
    if (!notify_when_available) return;
    // Read again: the check has just saved it, and the user may have dismissed the tag meanwhile.
    if (!updates::should_notify_user(updates::load_update_state(), available)) return;
    notify::send_desktop_notification(i18n::tr_fmt("Update available"),
                                      i18n::tr_fmt("Version {version} is available.", {{"version", available.version}}));
}

UpdateMonitor::UpdateMonitor(Options options)
    : ticker_(Ticker::Options{options.period, options.first_delay, std::move(options.now)}, [] { tick(); }) {}

std::unique_ptr<UpdateMonitor> spawn(Options options) { return std::make_unique<UpdateMonitor>(std::move(options)); }

}  // namespace corvanta::daemon::update_monitor
