// The release check as the service runs it: on demand for the update methods, and automatically
// once a day for the update monitor, which also announces a newer release. No lock of the service
// is taken: settings and "update-state.json" are read anew each time, and the state file's last
// writer wins.
#include "daemon/service/service.hpp"

#include "core/base/log.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kUpdatesLog = "corvanta::daemon::update_monitor";
}

updates::UpdateCheckOutcome DaemonService::check_for_updates_now(updates::UpdateChannel channel) {
    // The day until the next automatic check counts from the check's start: a slow check stamped
    // at its end would miss the next daily tick and wait a second day.
    const time::Timestamp started = time::now();
    updates::UpdateCheckOutcome outcome = updates::check_for_updates(channel);
    updates::UpdateState state = updates::load_update_state();
    state.last_check_at = started;
    updates::apply_outcome(state, outcome);
    (void)updates::save_update_state(state);
    return outcome;
}

updates::UpdateState DaemonService::update_state() { return updates::load_update_state(); }

void DaemonService::dismiss_available_update() { updates::dismiss_available_update(); }

void DaemonService::run_automatic_update_check() {
    const auto settings = app_settings::load_app_settings_for_query();
    if (!settings.updates.check_automatically) return;
    if (!updates::should_run_automatic_check(updates::load_update_state())) return;
    // The same check as the bus method's, so a dismissal written during the check survives.
    auto outcome = check_for_updates_now(settings.updates.channel);
    handle_update_outcome(std::move(outcome), settings.updates.notify_when_available);
}

void DaemonService::handle_update_outcome(updates::UpdateCheckOutcome outcome, bool notify_when_available) {
    using Kind = updates::UpdateCheckOutcome::Kind;
    switch (outcome.kind) {
        case Kind::UpToDate:
            log::info(kUpdatesLog, "no application update available", {{"version", updates::kProgramVersion}});
            return;
        case Kind::Error: log::warn(kUpdatesLog, "update check returned error", {{"msg", outcome.message}}); return;
        case Kind::UpdateAvailable: break;
    }
    if (!outcome.availability) return;
    const updates::UpdateAvailability& available = *outcome.availability;
    log::info(kUpdatesLog, "application update available", {{"version", available.version}});
    if (!notify_when_available) return;
    // Read again: the check has just saved it, and the user may have dismissed the tag meanwhile.
    if (!updates::should_notify_user(updates::load_update_state(), available)) return;
    notify_update_available(available.version);
}

}  // namespace corvanta::daemon
