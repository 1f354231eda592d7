// The health monitor: once an hour (and right at start) it warns the user by desktop notification
// about enabled profiles whose last successful backup is too old, once per change of their health
// level. All its memory of earlier notifications is "health-notify-state.json": a profile is
// notified when it becomes warning, again when it becomes critical or falls back to warning, and
// again after it was recorded ok or unknown and turns bad once more. Checks never overlap; only
// the monitor reads and writes the state file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/model/profile.hpp"
#include "daemon/monitors/ticker.hpp"
#include "daemon/service.hpp"

namespace corvanta::daemon::health_monitor {

struct Options {
    std::chrono::milliseconds period{std::chrono::seconds(3600)};
    std::function<Ticker::Clock::time_point()> now = [] { return Ticker::Clock::now(); };
};

struct NotificationText {
    std::string title;
    std::string body;
    friend bool operator==(const NotificationText&, const NotificationText&) = default;
};

// The translated title and body for a profile at `health` after `days` without success; both
// empty for ok and unknown.
[[nodiscard]] NotificationText health_notification_text(std::string_view profile_name, profile::HealthState health,
                                                        std::int64_t days);

// One check: nothing at all unless notifications and health warnings are on in the settings;
// otherwise every enabled profile's status is compared with the state file, each change to warning
// or critical is notified, and the state file is written (also when nothing changed). A database
// failure ends the check without writing the state.
[[nodiscard]] Result<void> check_and_notify(DaemonService& service);

// The running monitor; destroying it stops it (after the check in progress, if any).
class HealthMonitor {
public:
    HealthMonitor(DaemonService service, Options options);
    void stop() { ticker_.stop(); }
    // For tests: see Ticker.
    void recheck() { ticker_.recheck(); }
    [[nodiscard]] std::uint64_t checks_done() { return ticker_.ticks_done(); }

private:
    static void tick(DaemonService& service);
    DaemonService service_;
    Ticker ticker_;
};

// Starts the monitor; its first check runs at once, then one every period.
[[nodiscard]] std::unique_ptr<HealthMonitor> spawn(DaemonService service, Options options = {});

}  // namespace corvanta::daemon::health_monitor
