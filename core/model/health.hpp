// Health helpers shared with the backup-client layer.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanta::health {

// A failed backup run counts as cancelled when its error text says "cancelled by user" or the
// client ended with 130 (interrupt) or 143 (TERM).
[[nodiscard]] bool is_backup_cancelled(std::string_view error_text, std::int32_t exit_code);

// True when the text, ASCII letters lower-cased, contains "acquire backup group lock" (the
// client's "unable to acquire backup group lock": another run holds the group).
[[nodiscard]] bool is_pbs_backup_lock_error(std::string_view error_text);

// Whether a failed run's error text is worth showing the user: at most 160 characters (code
// points), none of the client's start-up lines ("Starting backup:", "Starting backup protocol:",
// "Client name:") and no backup-group lock error. The desktop program hides it otherwise.
[[nodiscard]] bool should_show_backup_failure_detail(std::string_view error_text);

}  // namespace corvanta::health
