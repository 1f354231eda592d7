// The profile editor form's decisions, free of the toolkit: the values every row starts with (a new
// profile from the global defaults, a stored one from its own settings) and the fixed choice lists
// of the combo rows with their index tables, read back the same way by Save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/profile.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::profiles::editor {

// ---- choice lists (labels translated) --------------------------------------------------------

// "Every day", "Every hour", "Once a week", "Advanced", "When you sign in".
[[nodiscard]] std::string schedule_type_label(profile::ScheduleType type);
// The schedule combo's order: daily, hourly, weekly, on login, custom.
[[nodiscard]] const std::vector<profile::ScheduleType>& schedule_combo_order();
// The position of a schedule type in the combo (0 when not found).
[[nodiscard]] std::uint32_t schedule_index(profile::ScheduleType type);
// The schedule type at a combo position; any other position is daily.
[[nodiscard]] profile::ScheduleType schedule_at_index(std::uint32_t index);

// "Monday" .. "Sunday".
[[nodiscard]] std::vector<std::string> weekday_labels();
// 0 when none is stored, otherwise weekday minus 1 (a stored 0 counts as 1), at most 6.
[[nodiscard]] std::uint32_t weekday_index(std::optional<std::uint8_t> weekday);
// The weekday of a combo position: position plus one, at most 7.
[[nodiscard]] std::uint8_t weekday_at_index(std::uint32_t index);

// "After successful backup", "After failed backup", "After every backup".
[[nodiscard]] std::vector<std::string> post_when_labels();
[[nodiscard]] std::uint32_t post_when_index(profile::PostBackupWhen when);
// 0 success, 1 failure, 2 always, any other success.
[[nodiscard]] profile::PostBackupWhen post_when_at_index(std::uint32_t index);

// The five bandwidth presets: limit in KiB/s (none for "No limit") and label.
[[nodiscard]] std::vector<std::pair<std::optional<std::uint32_t>, std::string>> bandwidth_presets();
// The preset's limit at a combo position; none for 0 and for any position of 5 or more.
[[nodiscard]] std::optional<std::uint32_t> bandwidth_at_combo_index(std::uint32_t index);
// The combo position showing a stored limit: the equal preset, else the nearest from position 1
// (the first of equal distances); 0 for no limit or 0.
[[nodiscard]] std::uint32_t bandwidth_index(std::optional<std::uint32_t> limit_kib_s);

// The network combo: the names after "Any network" and the selected position.
struct NetworkChoices {
    std::vector<std::string> names;
    std::uint32_t selected = 0;

    friend bool operator==(const NetworkChoices&, const NetworkChoices&) = default;
};
// The saved connection names with the required network (first entry of `required`, when not
// empty) added when no name equals it ignoring ASCII case, the list then sorted by ASCII-lower-cased
// bytes; the selection is 1 + the position of the first matching name, or 0 when none is required.
[[nodiscard]] NetworkChoices network_choices(std::vector<std::string> saved, const std::vector<std::string>& required);
// The required networks of a combo position: empty for 0 or a position past the list.
[[nodiscard]] std::vector<std::string> network_at_index(const std::vector<std::string>& names, std::uint32_t index);

// "Desktop (background service)" and, while the host tool is available, "Host CLI (corvanta-cli)".
struct ExecutionChoices {
    std::vector<std::string> labels;
    std::uint32_t selected = 0;
    std::string subtitle;
};
[[nodiscard]] ExecutionChoices execution_choices(bool host_cli_available, bool host_cli_selected);

// ---- the values the rows start with ----------------------------------------------------------

struct FormValues {
    std::optional<std::int64_t> profile_id;
    std::optional<std::string> stored_token_id;
    std::string name;
    bool enabled = true;
    std::string host;
    std::string username;
    std::string datastore;
    std::string namespace_;
    std::string fingerprint;
    std::string backup_id;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;

    bool pre_enabled = false;
    bool pre_fail = true;
    bool pre_staging = true;
    std::uint32_t pre_timeout = 3600;
    std::vector<std::string> pre_commands;
    bool post_enabled = false;
    std::uint32_t post_when = 0;
    bool post_fail = false;
    std::uint32_t post_timeout = 3600;
    std::vector<std::string> post_commands;

    std::uint32_t schedule = 0;
    std::string time = "12:00";
    std::uint32_t weekday = 0;
    std::string cron = "0 12 * * *";

    bool ac_power = false;
    bool server_reachable = false;
    std::vector<std::string> require_network;
    bool vpn = false;
    std::uint32_t warn_days = 2;
    std::uint32_t critical_days = 5;
    std::uint32_t bandwidth = 0;
    bool host_cli_selected = false;  // the execution context in force is host_cli

    bool key_restore_callout = false;
    std::optional<std::int64_t> encryption_key_id;
};

// Hook time-outs are shown within 60..86400 s, health thresholds within 1..365 days.
inline constexpr std::uint32_t kTimeoutMin = 60;
inline constexpr std::uint32_t kTimeoutMax = 86400;
inline constexpr std::uint32_t kDaysMin = 1;
inline constexpr std::uint32_t kDaysMax = 365;

// The form's starting values: a stored profile's own, or a new profile's from `settings` (the
// conditions and health thresholds) with `default_backup_id` as its backup id.
[[nodiscard]] FormValues form_values(const std::optional<profile::BackupProfile>& profile,
                                     const app_settings::AppSettings& settings, const std::string& default_backup_id);

}  // namespace corvanta::profiles::editor
