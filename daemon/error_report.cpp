#include "daemon/error_report.hpp"

#include <fmt/format.h>

namespace corvanta::daemon {

std::string format_error_report(const std::string& context, const std::vector<std::string>& causes) {
    std::string out = "Error: " + context + "\n";
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (causes.size() == 1) {
            out += "    " + causes[i] + "\n";
        } else {
            out += fmt::format("    {}: {}\n", i, causes[i]);
        }
    }
    return out;
}

}  // namespace corvanta::daemon
