// The global settings file "app-settings.json" in the configuration folder, shared by both
// programs and read afresh on every load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/model/profile.hpp"
#include "core/base/time.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::app_settings {

struct NotificationSettings {
    bool enabled = true;
    bool notify_on_success = false;
    bool notify_on_failure = true;
    bool notify_on_skipped = true;
    bool notify_on_restore = true;
    bool notify_on_health_warning = true;
    bool notify_on_update = true;
    bool notify_on_backup_progress = true;
    friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

struct TraySettings {
    bool show_tray_icon = true;
    bool pause_all_backups = false;
    bool close_to_tray = true;
    friend bool operator==(const TraySettings&, const TraySettings&) = default;
};

using UiLanguage = i18n::UiLanguage;
enum class ColorScheme { System, Light, Dark };

struct AppearanceSettings {
    UiLanguage language = UiLanguage::System;
    ColorScheme color_scheme = ColorScheme::System;
    bool advanced_mode = false;
    friend bool operator==(const AppearanceSettings&, const AppearanceSettings&) = default;
};

enum class UpdateChannel { Stable, Beta };

struct UpdateSettings {
    bool check_automatically = true;
    UpdateChannel channel = UpdateChannel::Stable;
    bool notify_when_available = true;
    friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

struct OnboardingSettings {
    bool completed = false;
    friend bool operator==(const OnboardingSettings&, const OnboardingSettings&) = default;
};

struct ReleaseNotesSettings {
    std::optional<std::string> last_seen_version;
    friend bool operator==(const ReleaseNotesSettings&, const ReleaseNotesSettings&) = default;
};

struct LogRetentionSettings {
    std::uint32_t retain_days = 90;  // 0 keeps every entry
    friend bool operator==(const LogRetentionSettings&, const LogRetentionSettings&) = default;
};

struct AppSettings {
    bool start_at_login = false;
    profile::BackupConditions conditions;  // value-initialised: everything off
    profile::HealthCheck health_check;
    NotificationSettings notifications;
    TraySettings tray;
    AppearanceSettings appearance;
    UpdateSettings updates;
    OnboardingSettings onboarding;
    ReleaseNotesSettings release_notes;
    LogRetentionSettings log_retention;
    bool migrated_from_profiles_v1 = false;
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// A settings file larger than this is unreadable; real ones are a few hundred bytes.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{1} << 20;
// An unreadable settings file is kept beside it as "app-settings.json.broken-{UTC time}"
// (e.g. "...broken-20261213T230102Z") before anything is saved over it; the newest few are kept.
inline constexpr std::string_view kBrokenSuffixInfix = ".broken-";
inline constexpr std::size_t kBrokenFilesKept = 3;

// The settings file's path.
[[nodiscard]] std::filesystem::path settings_path();
// Reads the settings (defaults when the file is missing or unreadable: not a regular file, larger
// than kMaxSettingsFileBytes, not UTF-8, not valid settings). Settings not yet migrated, which
// includes the defaults, get the conditions and health thresholds of the oldest profile and are
// saved, an unreadable file being kept aside first. Never fails.
[[nodiscard]] AppSettings load_app_settings();
// The settings as stored, for callers that only look: never writes, never migrates, and gives the
// defaults for a missing or unreadable file, which stays as it is. Never fails.
[[nodiscard]] AppSettings load_app_settings_for_query();
// Writes the whole file (pretty JSON), replacing the old one atomically; an existing file that
// cannot be read is kept aside first, and when that fails nothing is written.
[[nodiscard]] Result<void> save_app_settings(const AppSettings& settings);
// Loads the settings, applies `change` and saves them, all under one process-wide lock so that
// concurrent changes within this process never undo each other. Returns the saved settings.
[[nodiscard]] Result<AppSettings> update_app_settings(const std::function<void(AppSettings&)>& change);
// Checks the log retention: 0 or 7 to 3650 days.
[[nodiscard]] tl::expected<void, std::string> validate_log_retention(const LogRetentionSettings& settings);
// The settings page's check of the health thresholds: critical at least warning (equal passes,
// zero days are allowed).
[[nodiscard]] tl::expected<void, std::string> validate_health_check(const profile::HealthCheck& check);
// The instant before which activity is pruned; none when everything is kept.
[[nodiscard]] std::optional<time::Timestamp> activity_log_cutoff(const LogRetentionSettings& settings);

}  // namespace corvanta::app_settings

namespace corvanta::json {

template <>
struct Enum<app_settings::UiLanguage> {
    static constexpr std::array<std::string_view, 5> names{"system", "german", "english", "french", "italian"};
};
template <>
struct Enum<app_settings::ColorScheme> {
    static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"};
};
template <>
struct Enum<app_settings::UpdateChannel> {
    static constexpr std::array<std::string_view, 2> names{"stable", "beta"};
};

template <>
struct Record<app_settings::NotificationSettings> {
    using T = app_settings::NotificationSettings;
    static constexpr std::string_view name = "NotificationSettings";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("enabled", &T::enabled, Write::Always, keep_default),
            field("notify_on_success", &T::notify_on_success, Write::Always, keep_default),
            field("notify_on_failure", &T::notify_on_failure, Write::Always, keep_default),
            field("notify_on_skipped", &T::notify_on_skipped, Write::Always, keep_default),
            field("notify_on_restore", &T::notify_on_restore, Write::Always, keep_default),
            field("notify_on_health_warning", &T::notify_on_health_warning, Write::Always, keep_default),
            field("notify_on_update", &T::notify_on_update, Write::Always, keep_default),
            field("notify_on_backup_progress", &T::notify_on_backup_progress, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<app_settings::TraySettings> {
    using T = app_settings::TraySettings;
    static constexpr std::string_view name = "TraySettings";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("show_tray_icon", &T::show_tray_icon, Write::Always, keep_default),
                                              field("pause_all_backups", &T::pause_all_backups, Write::Always, keep_default),
                                              field("close_to_tray", &T::close_to_tray, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<app_settings::AppearanceSettings> {
    using T = app_settings::AppearanceSettings;
    static constexpr std::string_view name = "AppearanceSettings";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("language", &T::language, Write::Always, keep_default),
            field("color_scheme", &T::color_scheme, Write::Always, keep_default),
            field("advanced_mode", &T::advanced_mode, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<app_settings::UpdateSettings> {
    using T = app_settings::UpdateSettings;
    static constexpr std::string_view name = "UpdateSettings";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("check_automatically", &T::check_automatically, Write::Always, keep_default),
            field("channel", &T::channel, Write::Always, keep_default),
            field("notify_when_available", &T::notify_when_available, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<app_settings::OnboardingSettings> {
    using T = app_settings::OnboardingSettings;
    static constexpr std::string_view name = "OnboardingSettings";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("completed", &T::completed, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<app_settings::ReleaseNotesSettings> {
    using T = app_settings::ReleaseNotesSettings;
    static constexpr std::string_view name = "ReleaseNotesSettings";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("last_seen_version", &T::last_seen_version, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<app_settings::LogRetentionSettings> {
    using T = app_settings::LogRetentionSettings;
    static constexpr std::string_view name = "LogRetentionSettings";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(field("retain_days", &T::retain_days, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<app_settings::AppSettings> {
    using T = app_settings::AppSettings;
    static constexpr std::string_view name = "AppSettings";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("start_at_login", &T::start_at_login, Write::Always, keep_default),
            field("conditions", &T::conditions, Write::Always, keep_default),
            field("health_check", &T::health_check, Write::Always, keep_default),
            field("notifications", &T::notifications, Write::Always, keep_default), field("tray", &T::tray, Write::Always, keep_default),
            field("appearance", &T::appearance, Write::Always, keep_default), field("updates", &T::updates, Write::Always, keep_default),
            field("onboarding", &T::onboarding, Write::Always, keep_default),
            field("release_notes", &T::release_notes, Write::Always, keep_default),
            field("log_retention", &T::log_retention, Write::Always, keep_default),
            field("migrated_from_profiles_v1", &T::migrated_from_profiles_v1, Write::Always, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
