// Health helpers shared with the backup-client layer.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanta::health {

// A failed backup run counts as cancelled when its error text says "cancelled by user" or the
// client ended with 130 (interrupt) or 143 (TERM).
[[nodiscard]] bool is_backup_cancelled(std::string_view error_text, std::int32_t exit_code);

}  // namespace corvanta::health
