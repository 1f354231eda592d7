/*
 * Maps each settings row to one field of the record through a single integer form, so reading,
 * writing and checking need no widgets. flag() finds the booleans for both field_value() and
 * set_field(), which handle days and enumerations in their own switches. save_field() builds on
 * these: it tries the change on a loaded copy, checks the whole record, then sets the same field
 * inside the store's update. SingleFlight stands apart and keeps only two flags; its caller makes
 * the actual calls.
 */
#include "gui/settings/settings_model.hpp"

#include <algorithm>
#include <limits>

#include "i18n/i18n.hpp"

namespace corvanta::settings {

namespace {

using app_settings::AppSettings;

// The clamp must come before the cast: -1 would otherwise wrap to 4294967295 days, while here it
// becomes 0.
std::uint32_t days(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The boolean a switch row edits; null for the other rows.
bool* flag(AppSettings& s, Field field) {
    switch (field) {
        case Field::AcPower: return &s.conditions.require_ac_power;
        case Field::ServerReachable: return &s.conditions.require_server_reachable;
        case Field::Notifications: return &s.notifications.enabled;
        case Field::Progress: return &s.notifications.notify_on_backup_progress;
        case Field::Success: return &s.notifications.notify_on_success;
        case Field::Failure: return &s.notifications.notify_on_failure;
        case Field::Skipped: return &s.notifications.notify_on_skipped;
        case Field::Restore: return &s.notifications.notify_on_restore;
        case Field::Overdue: return &s.notifications.notify_on_health_warning;
        case Field::UpdateNotify: return &s.notifications.notify_on_update;
        case Field::TrayIcon: return &s.tray.show_tray_icon;
        case Field::Pause: return &s.tray.pause_all_backups;
        case Field::CloseToTray: return &s.tray.close_to_tray;
        case Field::AutoCheck: return &s.updates.check_automatically;
        case Field::NotifyAvailable: return &s.updates.notify_when_available;
        case Field::AdvancedMode: return &s.appearance.advanced_mode;
        // Null sends the callers on to their own switches. A boolean field without a case above
        // would read as 0 and its writes would be dropped.
        default: return nullptr;
    }
}

}  // namespace

bool is_days_field(Field field) {
    return field == Field::WarnDays || field == Field::CriticalDays || field == Field::RetainDays;
}

std::int64_t field_value(const AppSettings& settings, Field field) {
    // flag() needs a mutable record, so the lookup runs on a copy and the caller's record stays
    // untouched.
    AppSettings copy = settings;
    if (bool* b = flag(copy, field)) return *b ? 1 : 0;
    switch (field) {
        case Field::WarnDays: return settings.health_check.warn_after_days;
        case Field::CriticalDays: return settings.health_check.critical_after_days;
        case Field::RetainDays: return settings.log_retention.retain_days;
        case Field::Language: return static_cast<std::int64_t>(settings.appearance.language);
        case Field::ColorScheme: return static_cast<std::int64_t>(settings.appearance.color_scheme);
        case Field::Channel: return static_cast<std::int64_t>(settings.updates.channel);
        default: return 0;
    }
}

void set_field(AppSettings& settings, Field field, std::int64_t value) {
    if (bool* b = flag(settings, field)) {
        *b = value != 0;
        return;
    }
    switch (field) {
        case Field::WarnDays: settings.health_check.warn_after_days = days(value); break;
        case Field::CriticalDays: settings.health_check.critical_after_days = days(value); break;
        case Field::RetainDays: settings.log_retention.retain_days = days(value); break;
        case Field::Language:
            // The range is checked before the cast, so -1 and 5 both give System. The upper bound
            // has to grow with the enumeration, or a new last language would be stored as System.
            settings.appearance.language = value >= 0 && value <= 4 ? static_cast<app_settings::UiLanguage>(value)
                                                                    : app_settings::UiLanguage::System;
            break;
        case Field::ColorScheme:
            settings.appearance.color_scheme = value >= 0 && value <= 2 ? static_cast<app_settings::ColorScheme>(value)
                                                                        : app_settings::ColorScheme::System;
            break;
        case Field::Channel:
            settings.updates.channel =
                value == 1 ? app_settings::UpdateChannel::Beta : app_settings::UpdateChannel::Stable;
            break;
        default: break;
    }
}

// The thresholds are checked first, so a record that breaks both rules reports only them.
std::optional<std::string> validation_error(const AppSettings& settings) {
    if (!app_settings::validate_health_check(settings.health_check)) {
        return i18n::tr_fmt("Critical threshold must be greater than or equal to the warning threshold.");
    }
    if (!app_settings::validate_log_retention(settings.log_retention)) {
        return i18n::tr_fmt("Log retention must be 0 (keep all) or between 7 and 3650 days.");
    }
    return std::nullopt;
}

tl::expected<SavedChange, std::string> save_field(Field field, std::int64_t value) {
    SavedChange change;
    change.previous = app_settings::load_app_settings();
    // This copy exists for the check alone and is never written; a change that fails returns
    // before the store is touched.
    AppSettings proposed = change.previous;
    set_field(proposed, field, value);
    if (auto error = validation_error(proposed)) return tl::unexpected(std::move(*error));
    // Set again under the store's lock on the file as it is now: only this field changes.
    auto saved = app_settings::update_app_settings([&](AppSettings& s) { set_field(s, field, value); });
    if (!saved) return tl::unexpected(saved.error().display());
    change.saved = std::move(*saved);
    return change;
}

// For three requests in a row, the first returns true and the other two only set again_. The first
// finished() then returns true with in_flight_ still set, and the second returns false and clears
// it. Each started call must end in finished(), even when it fails, or no later request could
// start one.
bool SingleFlight::request() {
    if (in_flight_) {
        again_ = true;
        return false;
    }
    in_flight_ = true;
    return true;
}

bool SingleFlight::finished() {
    if (again_) {
        again_ = false;
        return true;
    }
    in_flight_ = false;
    return false;
}

}  // namespace corvanta::settings
