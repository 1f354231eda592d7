// The Settings page's decisions, free of the toolkit: which settings field each row edits, the
// combo rows' index mapping, the checks, the one-field save, and the rule that keeps service calls
// from piling up.
//
// A row change loads the file, sets that row's field only and saves: a value written elsewhere
// meanwhile (a pause from the tray, say) survives a change of an unrelated row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/store/app_settings.hpp"

namespace corvanta::settings {

// Every field a row of the page edits (the start-at-login row has its own path).
enum class Field : std::uint8_t {
    AcPower,
    ServerReachable,
    WarnDays,
    CriticalDays,
    RetainDays,
    Notifications,
    Progress,
    Success,
    Failure,
    Skipped,
    Restore,
    Overdue,
    UpdateNotify,
    TrayIcon,
    Pause,
    CloseToTray,
    Language,
    ColorScheme,
    AutoCheck,
    Channel,
    NotifyAvailable,
    AdvancedMode,
};
inline constexpr int kFieldCount = static_cast<int>(Field::AdvancedMode) + 1;

// The field's value as its row shows it: 0/1 for a switch, days for a spin row, the entry's index
// for a combo row (the enumeration's ordinal).
[[nodiscard]] std::int64_t field_value(const app_settings::AppSettings& settings, Field field);
// Sets the field from a row value. Days are truncated to 0..UINT32_MAX; a combo index out of range
// gives the first entry (System, Stable).
void set_field(app_settings::AppSettings& settings, Field field, std::int64_t value);
// Whether the row is a spin row (its changes are coalesced).
[[nodiscard]] bool is_days_field(Field field);

// The translated check failures of a record: critical below warn, then retention 1..6 or above 3650.
[[nodiscard]] std::optional<std::string> validation_error(const app_settings::AppSettings& settings);

struct SavedChange {
    app_settings::AppSettings previous;  // the file as it was before
    app_settings::AppSettings saved;     // the file as written
};

// Loads the file, sets `field` only, checks the result and saves it. The check's text or the save
// error's display text on failure; the file is unchanged then.
[[nodiscard]] tl::expected<SavedChange, std::string> save_field(Field field, std::int64_t value);

// At most one call in flight, and after it at most one more for everything asked meanwhile (the
// end state is the same: each call reads the file as it is when it runs).
class SingleFlight {
public:
    // True: start a call now. False: one is running; it is followed by one more.
    [[nodiscard]] bool request();
    // The running call ended. True: start the one more now (still counted as in flight).
    [[nodiscard]] bool finished();
    [[nodiscard]] bool in_flight() const { return in_flight_; }

private:
    bool in_flight_ = false;
    bool again_ = false;
};

}  // namespace corvanta::settings
