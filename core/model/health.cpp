#include "core/model/health.hpp"

#include "core/base/text.hpp"

namespace corvanta::health {

bool is_backup_cancelled(std::string_view error_text, std::int32_t exit_code) {
    return error_text.find("cancelled by user") != std::string_view::npos || exit_code == 130 || exit_code == 143;
}

bool is_pbs_backup_lock_error(std::string_view error_text) {
    return text::contains(text::lower_ascii(error_text), "acquire backup group lock");
}

bool should_show_backup_failure_detail(std::string_view error_text) {
    std::size_t code_points = 0;
    for (char c : error_text) {
        // Every byte that does not continue a sequence starts a code point.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
    }
    if (code_points > 160) return false;
    if (text::contains_any(error_text, {"Starting backup:", "Starting backup protocol:", "Client name:"})) return false;
    return !is_pbs_backup_lock_error(error_text);
}

}  // namespace corvanta::health
