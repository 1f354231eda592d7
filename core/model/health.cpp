#include "core/model/health.hpp"

namespace corvanta::health {

bool is_backup_cancelled(std::string_view error_text, std::int32_t exit_code) {
    return error_text.find("cancelled by user") != std::string_view::npos || exit_code == 130 || exit_code == 143;
}

}  // namespace corvanta::health
