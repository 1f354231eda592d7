// The health monitor's memory of which health level it last notified per profile, kept in
// "health-notify-state.json" in the configuration folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"

namespace corvanta::health_notify {

struct HealthNotifyState {
    // Profile id in decimal -> health level last notified ("warning", "critical", ...).
    std::map<std::string, std::string> by_profile;
    friend bool operator==(const HealthNotifyState&, const HealthNotifyState&) = default;
};

[[nodiscard]] std::filesystem::path state_path();
// The stored state; empty when the file is missing or unreadable. Never fails.
[[nodiscard]] HealthNotifyState load_health_notify_state();
// Replaces the file atomically; every failure is an I/O error.
[[nodiscard]] Result<void> save_health_notify_state(const HealthNotifyState& state);

}  // namespace corvanta::health_notify

namespace corvanta::json {

template <>
struct Record<health_notify::HealthNotifyState> {
    using T = health_notify::HealthNotifyState;
    static constexpr std::string_view name = "HealthNotifyState";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("by_profile", &T::by_profile, Write::Always, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
