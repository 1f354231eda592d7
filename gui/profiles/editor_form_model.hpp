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
// The upload-speed combo for a stored limit: the presets, and a limit no preset equals as a choice
// of its own ("{limit} KiB/s") in its place by size, selected, so that Save sends it back as it
// was. A stored 0 is "No limit" and goes back as 0.
struct BandwidthChoices {
    std::vector<std::string> labels;
    std::vector<std::optional<std::uint32_t>> limits;  // the same order
    std::uint32_t selected = 0;
};
[[nodiscard]] BandwidthChoices bandwidth_choices(std::optional<std::uint32_t> stored);
// The limit at a combo position; none past the list.
[[nodiscard]] std::optional<std::uint32_t> bandwidth_at(const std::vector<std::optional<std::uint32_t>>& limits,
                                                        std::uint32_t index);

// The network combo: the choices after "Any network", each the networks it requires, and the
// selected position.
struct NetworkChoices {
    std::vector<std::vector<std::string>> choices;
    std::uint32_t selected = 0;

    friend bool operator==(const NetworkChoices&, const NetworkChoices&) = default;
};
// One choice per saved connection name, sorted by ASCII-lower-cased bytes. One required network
// selects the name equal to it ignoring ASCII case, spelled as required (added when none is);
// several required networks are one choice of their own, first, so that every one of them is
// shown and kept. Nothing required (or one empty name) selects 0, "Any network".
[[nodiscard]] NetworkChoices network_choices(std::vector<std::string> saved, const std::vector<std::string>& required);
// "Any network", then each choice's networks joined by ", ".
[[nodiscard]] std::vector<std::string> network_labels(const NetworkChoices& choices);
// The required networks of a combo position: empty for 0 or a position past the list.
[[nodiscard]] std::vector<std::string> network_at_index(const std::vector<std::vector<std::string>>& choices,
                                                        std::uint32_t index);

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
    std::optional<std::uint32_t> bandwidth_limit;
    bool host_cli_selected = false;  // the execution context in force is host_cli

    bool key_restore_callout = false;
    std::optional<std::int64_t> encryption_key_id;
};

// Hook time-outs are offered within 60..86400 s, health thresholds within 1..365 days.
inline constexpr std::uint32_t kTimeoutMin = 60;
inline constexpr std::uint32_t kTimeoutMax = 86400;
inline constexpr std::uint32_t kDaysMin = 1;
inline constexpr std::uint32_t kDaysMax = 365;

// A spin row's range: the offered one, widened to take in a stored value outside it, so that the
// row shows that value and an untouched row sends it back.
struct SpinRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;

    friend bool operator==(const SpinRange&, const SpinRange&) = default;
};
[[nodiscard]] SpinRange spin_range(std::uint32_t value, std::uint32_t low, std::uint32_t high);

// The form's starting values: a stored profile's own, unchanged (no row may alter what the user
// leaves alone), or a new profile's from `settings` (the conditions and health thresholds, the
// thresholds within their offered range) with `default_backup_id` as its backup id.
[[nodiscard]] FormValues form_values(const std::optional<profile::BackupProfile>& profile,
                                     const app_settings::AppSettings& settings, const std::string& default_backup_id);

}  // namespace corvanta::profiles::editor
