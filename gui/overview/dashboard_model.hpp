// The overview's decisions, without the toolkit: what one dashboard fetch collects and how it is
// decoded, the order of the job rows, the health summary, the job rows' subtitles and icons, and
// the update hint. The widgets (gui/pages/dashboard) only lay out what these functions decide, so
// every rule here is tested without a display.
//
// The dashboard is the window module's half that shows the overview, so its decisions live in the
// window's namespace like the page itself (`window::DashboardData` is what the shell and the other
// pages speak of).
// All texts are translated here (tr_fmt); none of them is escaped for markup: the widget code
// escapes every outside text (profile names, service errors) where it meets a markup-parsed place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/client/pbs_mount.hpp"
#include "core/model/profile.hpp"
#include "core/store/update_state.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/state/activity_log_model.hpp"

namespace corvanta::window {

// The result of one successful dashboard fetch; owned by the GTK thread once delivered.
struct DashboardData {
    std::vector<profile::ProfileStatus> statuses;          // in the service's order
    std::vector<profile::ActivityLogEntry> recent_activity;  // newest first, at most six
    std::vector<pbs_mount::ActiveMount> active_mounts;     // empty when that call failed
    std::uint32_t encryption_key_count = 0;                // 0 when that call failed
    bool pbs_client_available = false;
    bool onboarding_completed = false;
    bool pause_all_backups = false;

    friend bool operator==(const DashboardData&, const DashboardData&) = default;
};

// The number of activity entries the overview asks for.
inline constexpr std::uint32_t kRecentActivityLimit = 6;

// The seven calls of one fetch, on one connection. The fetch makes them in this order.
class DashboardCalls {
public:
    virtual ~DashboardCalls() = default;
    virtual dbus_client::Result<bool> pbs_client_available() = 0;
    virtual dbus_client::Result<std::vector<profile::ProfileStatus>> list_statuses() = 0;
    virtual dbus_client::Result<std::vector<profile::ActivityLogEntry>> list_recent_activity(std::uint32_t limit) = 0;
    virtual dbus_client::Result<bool> is_onboarding_completed() = 0;
    virtual dbus_client::Result<bool> pause_all_backups() = 0;
    virtual dbus_client::Result<std::vector<pbs_mount::ActiveMount>> list_active_mounts() = 0;
    // The number of keys the service lists (the records themselves are not kept).
    virtual dbus_client::Result<std::uint32_t> count_encryption_keys() = 0;
};

// The calls of DashboardCalls on one proxy (decoded by the desktop readers).
class ProxyDashboardCalls final : public DashboardCalls {
public:
    explicit ProxyDashboardCalls(dbus_client::CorvantaDaemonProxy& proxy) : proxy_(proxy) {}
    dbus_client::Result<bool> pbs_client_available() override;
    dbus_client::Result<std::vector<profile::ProfileStatus>> list_statuses() override;
    dbus_client::Result<std::vector<profile::ActivityLogEntry>> list_recent_activity(std::uint32_t limit) override;
    dbus_client::Result<bool> is_onboarding_completed() override;
    dbus_client::Result<bool> pause_all_backups() override;
    dbus_client::Result<std::vector<pbs_mount::ActiveMount>> list_active_mounts() override;
    dbus_client::Result<std::uint32_t> count_encryption_keys() override;

private:
    dbus_client::CorvantaDaemonProxy& proxy_;
};

// Whether the first-run card can show for these answers (no profile yet, the guide not completed):
// only then is the key count asked for. Listing the keys makes the service list every profile's
// snapshots on the backup server, which an idle overview must never cause.
[[nodiscard]] bool needs_key_count(const DashboardData& data);

// Called on the fetch's worker with the answers of the five required calls as soon as they are in
// (mounts empty, key count 0), so the page can show them before the slower calls answer.
using RequiredAnswers = std::function<void(const DashboardData&)>;

// Makes the calls in order. A failure of the first five ends the collection at once with that
// error (the later calls are not made); the mounts and the key count degrade to an empty list and
// 0; the key count is asked for only when needs_key_count(). With `pbs_client_available` given,
// the first call has been made already.
[[nodiscard]] dbus_client::Result<DashboardData> collect_dashboard_data(
    DashboardCalls& calls, std::optional<bool> pbs_client_available = std::nullopt,
    const RequiredAnswers& on_required = nullptr);

// How the fetch reaches the service; the defaults are the real ones.
struct FetchLink {
    std::function<dbus_client::Result<dbus_client::CorvantaDaemonProxy>()> connect;
    std::function<void()> ensure_daemon_running;
};
[[nodiscard]] FetchLink default_fetch_link();

// The body of one dashboard fetch, run on a worker: connect and collect_dashboard_data on that one
// connection. When the service cannot be reached (the connect fails, or the first call finds no
// owner of the service's name: opening a connection succeeds whenever the session bus is up), make
// sure the service runs (this blocks the worker), connect once more and collect from the start;
// an error then is the fetch's (the first one is dropped).
[[nodiscard]] dbus_client::Result<DashboardData> fetch_dashboard_data(const FetchLink& link = default_fetch_link(),
                                                                      const RequiredAnswers& on_required = nullptr);

// An icon and the one CSS class it is drawn with.
struct StatusIcon {
    std::string icon;
    std::string css_class;
    friend bool operator==(const StatusIcon&, const StatusIcon&) = default;
};

// The statuses' indices in row order: running backups first, then by profile name compared byte
// by byte; equal keys keep the service's order.
[[nodiscard]] std::vector<std::size_t> job_row_order(const std::vector<profile::ProfileStatus>& statuses);
// Whether any status has a backup in progress (the cancel-all row is shown then).
[[nodiscard]] bool any_in_progress(const std::vector<profile::ProfileStatus>& statuses);

// The health summary's callout; none hides the summary.
struct HealthSummary {
    std::string icon;
    std::optional<std::string> extra_class;  // health-critical or health-warning
    std::string title;
    std::string body;
    friend bool operator==(const HealthSummary&, const HealthSummary&) = default;
};
// Pausing wins over every count; otherwise critical and warning counts of enabled profiles.
[[nodiscard]] std::optional<HealthSummary> health_summary(const std::vector<profile::ProfileStatus>& statuses,
                                                          bool pause_all_backups);

// The subtitle of a running job (shared with the Profiles page and the tray).
using activity_log::in_progress_status_text;
// The subtitle of a job row. `duration` as above; `run_summary` is the one-line summary of the
// last run (used only when there is one and no backup is in progress).
[[nodiscard]] std::string job_subtitle(const profile::ProfileStatus& status, const std::optional<std::string>& duration,
                                       const std::optional<std::string>& run_summary);
// The job row's prefix icon.
[[nodiscard]] StatusIcon job_prefix(const profile::ProfileStatus& status);

// The version text of the update hint, or none when it is hidden: an available release newer than
// the installed program (a dismissed one included).
[[nodiscard]] std::optional<std::string> update_hint_version(const updates::UpdateState& state);

// "Daemon not reachable: {err}".
[[nodiscard]] std::string error_row_text(const std::string& error_display);
// The debug detail of an applied fetch: "jobs=N activity=N mounts=N".
[[nodiscard]] std::string apply_detail(const DashboardData& data);

}  // namespace corvanta::window
