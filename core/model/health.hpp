// A profile's health and the texts around a backup's outcome: the status record that clients poll,
// the health level derived from the days since the last success, the key of the server-side
// backup group, and the rules that turn the backup client's error output into one line worth
// showing. Pure rules: no I/O, no clock unless the caller leaves the instant out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/model/profile.hpp"

namespace corvanta::health {

inline constexpr std::int64_t kSecondsPerDay = 86400;

// Whole days from `finished` to `now`: whole seconds, then days, each truncated toward zero, so
// 47 hours are 1 day and a finish up to a day in the future (a clock set back) is 0 days.
[[nodiscard]] std::int64_t days_between(time::Timestamp finished, time::Timestamp now);

// The level of `days` without success: critical from `critical_after_days` on, else warning from
// `warn_after_days` on, else ok. Critical is tested first, so thresholds set the wrong way round
// still give critical from `critical_after_days` on.
[[nodiscard]] profile::HealthState health_from_days(std::int64_t days, const profile::HealthCheck& thresholds);

// The status of a profile without its progress text (the caller fills that in). Without a finish
// time of a successful run the health is unknown and the days are absent. Neither `enabled` nor a
// run in progress changes the health.
[[nodiscard]] profile::ProfileStatus build_profile_status(const profile::BackupProfile& profile,
                                                          std::optional<profile::BackupRun> latest_run, bool in_progress,
                                                          std::optional<time::Timestamp> last_success_finished,
                                                          time::Timestamp now);
[[nodiscard]] profile::ProfileStatus build_profile_status(const profile::BackupProfile& profile,
                                                          std::optional<profile::BackupRun> latest_run, bool in_progress,
                                                          std::optional<time::Timestamp> last_success_finished);

// "{auth id}@{host}:{port}:{datastore}|{namespace}|{backup id}", each trimmed: two profiles with
// equal keys back up into the same group on the server. The repository part comes from the parsed
// repository and never holds the API-token secret (the token name only); "?" when the repository
// text does not parse.
[[nodiscard]] std::string backup_group_key(const profile::BackupProfile& profile);

// A failed backup run counts as cancelled when its error text says "cancelled by user" or the
// client ended with 130 (interrupt) or 143 (TERM).
[[nodiscard]] bool is_backup_cancelled(std::string_view error_text, std::int32_t exit_code);

// Whether the text (ASCII case ignored) holds "acquire backup group lock": another backup of the
// same group holds the server's lock.
[[nodiscard]] bool is_pbs_backup_lock_error(std::string_view text);

// The text after "Error:" of the last line (trimmed) that starts with it and has something after
// it; none without such a line.
[[nodiscard]] std::optional<std::string> extract_last_pbs_error_line(std::string_view text);

// The short failure text stored with a run, from the backup client's output: none for empty
// output, the group-lock error and the client's start-up chatter; else its last "Error:" line,
// else the whole text when short or one line, else its last non-blank line.
[[nodiscard]] std::optional<std::string> stored_backup_failure_message(std::string_view text);

// stored_backup_failure_message() of a text that may be absent or blank (none then).
[[nodiscard]] std::optional<std::string> display_backup_error_message(const std::optional<std::string>& text);

// The reason stored with a run or an event that failed with `error`: a client failure's own text,
// without the category prefix "pbs command failed: " that CoreError::display() puts before it;
// display() for every other kind.
[[nodiscard]] std::string stored_error_reason(const CoreError& error);

// `text` without every "pbs command failed: " in it (an error wrapped in another carries it in the
// middle): for texts that reach users, among them run messages stored before the service kept
// stored_error_reason() instead.
[[nodiscard]] std::string without_pbs_command_prefix(std::string_view text);

// Whether a failed run's error text is worth showing the user: at most 160 characters (code
// points), none of the client's start-up lines ("Starting backup:", "Starting backup protocol:",
// "Client name:") and no backup-group lock error. The desktop program hides it otherwise.
[[nodiscard]] bool should_show_backup_failure_detail(std::string_view error_text);

}  // namespace corvanta::health
