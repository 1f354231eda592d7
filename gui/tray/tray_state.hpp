// The tray's model: one small summary of every profile's status, derived from the service's status
// list after each successful poll. It holds the menu's profile lines, the overall state (the
// indicator), the tooltip text and the icon assets that go with the indicator; the tray item's
// properties and its menu only read it.
//
// Indicator: 0 unknown or nothing, 1 all well, 2 warning, 3 critical, 4 a backup runs.
//
// The state lives behind the tray's one mutex; update_from_statuses() runs with it held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/profile.hpp"
#include "gui/desktop/tray_pixmaps.hpp"

namespace corvanta::tray_state {

inline constexpr std::uint8_t kIndicatorUnknown = 0;
inline constexpr std::uint8_t kIndicatorOk = 1;
inline constexpr std::uint8_t kIndicatorWarning = 2;
inline constexpr std::uint8_t kIndicatorCritical = 3;
inline constexpr std::uint8_t kIndicatorRunning = 4;

struct TrayProfileLine {
    std::string name;
    std::int64_t profile_id = 0;
    bool running = false;
    friend bool operator==(const TrayProfileLine&, const TrayProfileLine&) = default;
};

struct TrayState {
    std::string tooltip;
    std::vector<TrayProfileLine> lines;
    icons::TrayIconAssets assets;
    std::uint8_t indicator = kIndicatorUnknown;
    std::uint8_t blink = 0;  // the running animation's phase; wraps

    // The state before the first poll: nothing known, the assets of indicator 0.
    [[nodiscard]] static TrayState initial();

    // Lines, indicator and tooltip from the list. The assets are rebuilt (and the blink reset) only
    // when the indicator changes; otherwise only the overlay name is recomputed.
    void update_from_statuses(const std::vector<profile::ProfileStatus>& statuses);
};

// The indicator a status list gives.
[[nodiscard]] std::uint8_t indicator_for(const std::vector<profile::ProfileStatus>& statuses);
// One profile's tooltip line, translated: "{name}: {detail}" while it runs, else
// "{name} ({health}): {run}".
[[nodiscard]] std::string profile_tooltip_line(const profile::ProfileStatus& status);

}  // namespace corvanta::tray_state
