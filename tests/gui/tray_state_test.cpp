// The tray's model from status lists: the indicator, the tooltip lines, the menu lines, and when
// the icon assets and the blink phase are kept or rebuilt.
#include "gui/tray/tray_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gui/desktop/icon_roots_model.hpp"

namespace corvanta::tray_state {
namespace {

using profile::BackupRun;
using profile::HealthState;
using profile::ProfileStatus;
using profile::RunStatus;

ProfileStatus status(std::int64_t id, std::string name, HealthState health, bool running = false) {
    ProfileStatus s;
    s.profile_id = id;
    s.profile_name = std::move(name);
    s.health = health;
    s.backup_in_progress = running;
    return s;
}

ProfileStatus with_run(ProfileStatus s, RunStatus run_status, std::optional<std::string> error = std::nullopt) {
    BackupRun run;
    run.status = run_status;
    run.error_message = std::move(error);
    run.started_at = time::Timestamp{};
    s.last_run = run;
    return s;
}

TEST(TrayIndicator, FromStatuses) {
    using H = HealthState;
    struct Case {
        const char* what;
        std::vector<ProfileStatus> statuses;
        std::uint8_t indicator;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"all unknown", {status(1, "a", H::Unknown), status(2, "b", H::Unknown)}, 0},
        {"ok beside unknown", {status(1, "a", H::Ok), status(2, "b", H::Unknown)}, 0},
        {"all ok", {status(1, "a", H::Ok), status(2, "b", H::Ok)}, 1},
        {"ok, warning, unknown", {status(1, "a", H::Ok), status(2, "b", H::Warning), status(3, "c", H::Unknown)}, 2},
        {"critical wins over warning", {status(1, "a", H::Warning), status(2, "b", H::Critical)}, 3},
        {"running wins over critical", {status(1, "a", H::Critical), status(2, "b", H::Ok, true)}, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(indicator_for(c.statuses), c.indicator) << c.what;
    }
}

TEST(TrayTooltip, Lines) {
    using H = HealthState;
    struct Case {
        ProfileStatus status;
        const char* line;
    };
    ProfileStatus running = status(1, "Home", H::Ok, true);
    ProfileStatus running_detail = running;
    running_detail.progress_message = "uploading";
    const std::vector<Case> cases = {
        {status(1, "Home", H::Ok), "Home (OK): No backup run yet"},
        {with_run(status(1, "Home", H::Warning), RunStatus::Success), "Home (Warning): Last run: successful"},
        {with_run(status(1, "Home", H::Critical), RunStatus::Failed, "disk full"),
         "Home (Critical): Last run: failed — disk full"},
        {with_run(status(1, "Home", H::Unknown), RunStatus::Failed, ""), "Home (Unknown): Last run: failed"},
        {running, "Home: Backup in progress…"},
        {running_detail, "Home: Backup in progress: uploading"},
    };
    for (const auto& c : cases) EXPECT_EQ(profile_tooltip_line(c.status), c.line);
}

TEST(TrayState, EmptyListAndLinesInListOrder) {
    TrayState state = TrayState::initial();
    EXPECT_EQ(state.indicator, 0);
    EXPECT_EQ(state.tooltip, "");
    EXPECT_EQ(state.assets, icons::tray_assets_for_indicator(0, 0));

    state.update_from_statuses({});
    EXPECT_EQ(state.indicator, 0);
    EXPECT_EQ(state.tooltip, "No backup profiles configured yet.");
    EXPECT_TRUE(state.lines.empty());

    state.update_from_statuses({status(7, "Zeta", HealthState::Critical), status(3, "Alpha", HealthState::Ok, true)});
    EXPECT_EQ(state.indicator, 4);
    EXPECT_EQ(state.lines, (std::vector<TrayProfileLine>{{"Zeta", 7, false}, {"Alpha", 3, true}}));
    EXPECT_EQ(state.tooltip, "Zeta (Critical): No backup run yet\nAlpha: Backup in progress…");

    state.update_from_statuses({status(7, "Zeta", HealthState::Ok)});
    EXPECT_EQ(state.tooltip, "Zeta (OK): No backup run yet");
}

TEST(TrayState, BlinkKeptOnTheSameIndicatorAndResetOnAChange) {
    TrayState state = TrayState::initial();
    const std::vector<ProfileStatus> running = {status(1, "a", HealthState::Ok, true)};
    state.update_from_statuses(running);
    ASSERT_EQ(state.indicator, 4);
    EXPECT_EQ(state.blink, 0);
    EXPECT_EQ(state.assets.overlay_icon_name, "view-refresh-symbolic");
    // The same indicator: blink and the rest of the assets stay, the overlay follows the blink.
    state.blink = 3;
    state.assets.theme_path = "kept";
    state.update_from_statuses(running);
    EXPECT_EQ(state.blink, 3);
    EXPECT_EQ(state.assets.theme_path, "kept");
    EXPECT_EQ(state.assets.overlay_icon_name, "");
    // A change resets the blink and rebuilds everything, also back to a value seen before.
    state.update_from_statuses({status(1, "a", HealthState::Warning)});
    EXPECT_EQ(state.blink, 0);
    EXPECT_EQ(state.assets, icons::tray_assets_for_indicator(2, 0));
    state.blink = 5;
    state.update_from_statuses(running);
    EXPECT_EQ(state.blink, 0);
    EXPECT_EQ(state.assets, icons::tray_assets_for_indicator(4, 0));
}

}  // namespace
}  // namespace corvanta::tray_state
