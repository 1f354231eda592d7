#include "gui/tray/tray_state.hpp"

#include <algorithm>

#include "core/model/health.hpp"
#include "gui/desktop/icon_roots_model.hpp"
#include "gui/overview/dashboard.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::tray_state {
namespace {

using profile::HealthState;

// Worse health ranks higher: ok < unknown < warning < critical.
int rank(HealthState health) {
    switch (health) {
        case HealthState::Ok: return 0;
        case HealthState::Unknown: return 1;
        case HealthState::Warning: return 2;
        case HealthState::Critical: return 3;
    }
    return 1;
}

std::string health_label(HealthState health) {
    switch (health) {
        case HealthState::Ok: return i18n::tr_fmt("OK");
        case HealthState::Warning: return i18n::tr_fmt("Warning");
        case HealthState::Critical: return i18n::tr_fmt("Critical");
        case HealthState::Unknown: break;
    }
    return i18n::tr_fmt("Unknown");
}

std::string run_text(const profile::ProfileStatus& status) {
    if (!status.last_run) return i18n::tr_fmt("No backup run yet");
    const std::string label = window::run_status_label(*status.last_run);
    // An empty message would leave a dangling dash.
    const auto& message = status.last_run->error_message;
    if (!message || message->empty()) return i18n::tr_fmt("Last run: {label}", {{"label", label}});
    // The tray reads the statuses itself: a message stored with the internal prefix loses it here.
    return i18n::tr_fmt("Last run: {label} — {msg}",
                        {{"label", label}, {"msg", health::without_pbs_command_prefix(*message)}});
}

}  // namespace

TrayState TrayState::initial() {
    TrayState state;
    state.assets = icons::tray_assets_for_indicator(kIndicatorUnknown, 0);
    return state;
}

std::uint8_t indicator_for(const std::vector<profile::ProfileStatus>& statuses) {
    if (statuses.empty()) return kIndicatorUnknown;
    if (std::any_of(statuses.begin(), statuses.end(), [](const auto& s) { return s.backup_in_progress; })) {
        return kIndicatorRunning;
    }
    HealthState worst = HealthState::Ok;
    for (const auto& status : statuses) {
        if (rank(status.health) > rank(worst)) worst = status.health;
    }
    switch (worst) {
        case HealthState::Ok: return kIndicatorOk;
        case HealthState::Warning: return kIndicatorWarning;
        case HealthState::Critical: return kIndicatorCritical;
        case HealthState::Unknown: break;
    }
    return kIndicatorUnknown;
}

std::string profile_tooltip_line(const profile::ProfileStatus& status) {
    if (status.backup_in_progress) {
        return i18n::tr_fmt("{name}: {detail}",
                            {{"name", status.profile_name}, {"detail", window::in_progress_status_text(status)}});
    }
    return i18n::tr_fmt(
        "{name} ({health}): {run}",
        {{"name", status.profile_name}, {"health", health_label(status.health)}, {"run", run_text(status)}});
}

void TrayState::update_from_statuses(const std::vector<profile::ProfileStatus>& statuses) {
    lines.clear();
    for (const auto& status : statuses) {
        lines.push_back({status.profile_name, status.profile_id, status.backup_in_progress});
    }
    const std::uint8_t next = indicator_for(statuses);
    if (statuses.empty()) {
        tooltip = i18n::tr_fmt("No backup profiles configured yet.");
    } else {
        tooltip.clear();
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            if (i > 0) tooltip += '\n';
            tooltip += profile_tooltip_line(statuses[i]);
        }
    }
    const std::uint8_t previous = indicator;
    indicator = next;
    if (next == previous) {
        assets.overlay_icon_name = icons::overlay_icon_for_indicator(indicator, blink);
        return;
    }
    blink = 0;
    assets = icons::tray_assets_for_indicator(indicator, blink);
}

}  // namespace corvanta::tray_state
