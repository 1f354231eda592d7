/*
 * Gathers the service's answers for one overview refresh and turns them into the texts, icons and
 * row order that get drawn. A fetch connects, probes the service with its first call, starts the
 * service if it was unreachable, and passes the same connection to the collector, which fills one
 * DashboardData step by step. The functions after the fetch compute their results from their
 * arguments alone and keep no state between calls, so equal answers give equal rows as long as the
 * language and the installed release stay the same.
 */
#include "gui/overview/dashboard_model.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/jobs/updates/release_check.hpp"
#include "gui/desktop/icon_names.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::window {

using icons::Icon;

// The adapter holds only a reference to the proxy, so the proxy must outlive it;
// fetch_dashboard_data keeps both in the same scope for that reason.
dbus_client::Result<bool> ProxyDashboardCalls::pbs_client_available() { return proxy_.pbs_client_available(); }

dbus_client::Result<std::vector<profile::ProfileStatus>> ProxyDashboardCalls::list_statuses() {
    return dbus_client::list_statuses(proxy_);
}

dbus_client::Result<std::vector<profile::ActivityLogEntry>> ProxyDashboardCalls::list_recent_activity(
    std::uint32_t limit) {
    return dbus_client::list_recent_activity(proxy_, limit);
}

dbus_client::Result<bool> ProxyDashboardCalls::is_onboarding_completed() { return proxy_.is_onboarding_completed(); }

dbus_client::Result<bool> ProxyDashboardCalls::pause_all_backups() { return proxy_.pause_all_backups(); }

dbus_client::Result<std::vector<pbs_mount::ActiveMount>> ProxyDashboardCalls::list_active_mounts() {
    return dbus_client::list_active_mounts(proxy_);
}

dbus_client::Result<std::uint32_t> ProxyDashboardCalls::count_encryption_keys() {
    auto keys = dbus_client::list_encryption_keys(proxy_);
    // An error must stay an error here and not become a count of 0: the collector is the one that
    // decides a failed count may be ignored.
    if (!keys) return tl::unexpected(std::move(keys.error()));
    return static_cast<std::uint32_t>(keys->size());
}

bool needs_key_count(const DashboardData& data) { return data.statuses.empty() && !data.onboarding_completed; }

dbus_client::Result<DashboardData> collect_dashboard_data(DashboardCalls& calls,
                                                          std::optional<bool> pbs_client_available,
                                                          const RequiredAnswers& on_required) {
    DashboardData data;
    if (pbs_client_available) {
        data.pbs_client_available = *pbs_client_available;
    } else {
        auto pbs = calls.pbs_client_available();
        // The error is wrapped anew because a Result<bool> cannot be returned as a
        // Result<DashboardData>; the same holds for the four required calls below.
        if (!pbs) return tl::unexpected(std::move(pbs.error()));
        data.pbs_client_available = *pbs;
    }

    auto statuses = calls.list_statuses();
    if (!statuses) return tl::unexpected(std::move(statuses.error()));
    data.statuses = std::move(*statuses);

    auto activity = calls.list_recent_activity(kRecentActivityLimit);
    if (!activity) return tl::unexpected(std::move(activity.error()));
    data.recent_activity = std::move(*activity);

    auto onboarding = calls.is_onboarding_completed();
    if (!onboarding) return tl::unexpected(std::move(onboarding.error()));
    data.onboarding_completed = *onboarding;

    auto paused = calls.pause_all_backups();
    if (!paused) return tl::unexpected(std::move(paused.error()));
    data.pause_all_backups = *paused;

    // The callback gets a reference to the local that is still being filled, so a receiver that
    // hands the data to another thread has to copy it. It runs after the last required check, so a
    // fetch that fails earlier never calls it.
    if (on_required) on_required(data);

    // Mounts and keys only decorate the page: their failures must not cost the whole overview.
    if (auto mounts = calls.list_active_mounts()) data.active_mounts = std::move(*mounts);
    // The test reads statuses and onboarding_completed, so it has to come after both are filled
    // in; on a default DashboardData it would be true and the key call would always be made.
    if (needs_key_count(data)) {
        if (auto keys = calls.count_encryption_keys()) data.encryption_key_count = *keys;
    }
    return data;
}

FetchLink default_fetch_link() {
    return FetchLink{[] { return dbus_client::connect(); }, [] { daemon_lifecycle::ensure_daemon_running(); }};
}

// The availability call doubles as the probe for a live service. Its answer is passed on, so a
// healthy fetch does not make that call twice.
dbus_client::Result<DashboardData> fetch_dashboard_data(const FetchLink& link, const RequiredAnswers& on_required) {
    if (auto proxy = link.connect()) {
        ProxyDashboardCalls calls(*proxy);
        auto first = calls.pbs_client_available();
        if (first) return collect_dashboard_data(calls, *first, on_required);
        // Only an unreachable service leads to a start attempt. Another error came from a service
        // that can be reached, so starting it would not help and the error is returned as it is.
        if (!dbus_client::is_service_unreachable(first.error())) return tl::unexpected(std::move(first.error()));
    }
    // The first error is dropped: what counts is whether the service answers after the start.
    link.ensure_daemon_running();
    auto proxy = link.connect();
    if (!proxy) return tl::unexpected(std::move(proxy.error()));
    ProxyDashboardCalls calls(*proxy);
    // With nullopt the availability is asked again on the new connection, as the first attempt
    // produced no answer to reuse.
    return collect_dashboard_data(calls, std::nullopt, on_required);
}

using i18n::tr_fmt;
using i18n::tr_n;
using profile::HealthState;
using profile::ProfileStatus;
using profile::RunStatus;

// Sorts indices instead of the statuses, so the caller's vector stays as it is. For "b" idle, "a"
// idle, "c" running the result is 2, 1, 0.
std::vector<std::size_t> job_row_order(const std::vector<ProfileStatus>& statuses) {
    std::vector<std::size_t> order(statuses.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // std::string compares bytes as unsigned chars: a prefix first, upper case before lower case.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& sa = statuses[a];
        const auto& sb = statuses[b];
        // When exactly one of the two is running, returning a's flag puts the running one first;
        // when both agree, the name decides.
        if (sa.backup_in_progress != sb.backup_in_progress) return sa.backup_in_progress;
        return sa.profile_name < sb.profile_name;
    });
    return order;
}

bool any_in_progress(const std::vector<ProfileStatus>& statuses) {
    return std::any_of(statuses.begin(), statuses.end(), [](const ProfileStatus& s) { return s.backup_in_progress; });
}

std::optional<HealthSummary> health_summary(const std::vector<ProfileStatus>& statuses, bool pause_all_backups) {
    if (pause_all_backups) {
        return HealthSummary{icons::name(Icon::Paused), std::nullopt, tr_fmt("Scheduled backups are paused"),
                             tr_fmt("Automatic backups will not start until you resume them in Settings.")};
    }
    std::size_t critical = 0;
    std::size_t warning = 0;
    for (const auto& s : statuses) {
        // A disabled profile is left out of both counts, so an overdue one raises no callout by
        // itself. Ok and Unknown health also count as neither.
        if (!s.enabled) continue;
        if (s.health == HealthState::Critical) ++critical;
        if (s.health == HealthState::Warning) ++warning;
    }
    if (critical + warning == 0) return std::nullopt;
    const std::string body = tr_fmt(
        "Based on the warning and critical thresholds in each profile. Check the jobs below, run a backup, or adjust "
        "thresholds in Settings.");
    const std::string c = std::to_string(critical);
    const std::string w = std::to_string(warning);
    // With 2 critical and 1 warning the title reads "2 critically overdue, 1 needs attention".
    // Each part picks its plural from its own count, which one shared sentence could not do.
    if (critical > 0 && warning > 0) {
        const std::string critical_part =
            tr_n("{count} critically overdue", "{count} critically overdue", critical, {{"count", c}});
        const std::string warning_part =
            tr_n("{count} needs attention", "{count} need attention", warning, {{"count", w}});
        return HealthSummary{icons::name(Icon::Error), "health-critical",
                             tr_fmt("{critical}, {warning}", {{"critical", critical_part}, {"warning", warning_part}}),
                             body};
    }
    if (critical > 0) {
        return HealthSummary{icons::name(Icon::Error), "health-critical",
                             tr_n("{count} backup job critically overdue", "{count} backup jobs critically overdue",
                                  critical, {{"count", c}}),
                             body};
    }
    // Here critical is 0 and the sum is not, so warning is at least 1.
    return HealthSummary{
        icons::name(Icon::Warning), "health-warning",
        tr_n("{count} backup job needs attention", "{count} backup jobs need attention", warning, {{"count", w}}),
        body};
}

// The checks go from strongest to weakest: a running backup shows its progress even if the profile
// is disabled, and a disabled profile shows neither its last run nor its health.
std::string job_subtitle(const ProfileStatus& status, const std::optional<std::string>& duration,
                         const std::optional<std::string>& run_summary) {
    if (status.backup_in_progress) return in_progress_status_text(status, duration);
    if (!status.enabled) return tr_fmt("Disabled — scheduled backups are paused");
    // A last run without a summary gives an empty text; the check before the dash below then keeps
    // the subtitle from starting with a separator.
    std::string text = status.last_run ? run_summary.value_or(std::string()) : tr_fmt("No backup run yet");
    const bool unhealthy = status.health == HealthState::Warning || status.health == HealthState::Critical;
    if (unhealthy && status.days_since_last_success) {
        if (!text.empty()) text += " \u2014 ";
        const std::int64_t days = *status.days_since_last_success;
        text += tr_n("Last success {days} day ago (check health thresholds)",
                     "Last success {days} days ago (check health thresholds)",
                     static_cast<std::uint64_t>(std::max<std::int64_t>(days, 0)), {{"days", std::to_string(days)}});
    }
    return text;
}

// The last run's outcome comes before health: a failed run shows the error icon even when health
// is Ok. Only a successful last run lets health decide, so a success that is now overdue can still
// show a warning or an error.
StatusIcon job_prefix(const ProfileStatus& status) {
    if (status.backup_in_progress) return {icons::name(Icon::Running), "accent"};
    if (!status.last_run) return {icons::name(Icon::Pending), "dim-label"};
    switch (status.last_run->status) {
        case RunStatus::Pending:
        case RunStatus::Running: return {icons::name(Icon::Running), "accent"};
        case RunStatus::Failed: return {icons::name(Icon::Error), "error"};
        case RunStatus::Skipped:
        case RunStatus::Cancelled: return {icons::name(Icon::Warning), "warning"};
        case RunStatus::Success: break;
    }
    switch (status.health) {
        case HealthState::Ok: return {icons::name(Icon::Success), "success"};
        case HealthState::Warning: return {icons::name(Icon::Warning), "warning"};
        case HealthState::Critical: return {icons::name(Icon::Error), "error"};
        case HealthState::Unknown: break;
    }
    // Reached after a successful run whose health is Unknown.
    return {icons::name(Icon::HealthUnknown), "dim-label"};
}

std::optional<std::string> update_hint_version(const updates::UpdateState& state) {
    // The empty check must come first, since the comparison dereferences the release.
    if (!state.available || !updates::is_update_newer_than_installed(*state.available)) return std::nullopt;
    return state.available->version;
}

std::string error_row_text(const std::string& error_display) {
    return tr_fmt("Daemon not reachable: {err}", {{"err", error_display}});
}

// mounts=0 can mean no active mounts or a failed mounts call, as both leave the list empty.
std::string apply_detail(const DashboardData& data) {
    return fmt::format("jobs={} activity={} mounts={}", data.statuses.size(), data.recent_activity.size(),
                       data.active_mounts.size());
}

}  // namespace corvanta::window
