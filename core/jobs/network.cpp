#include "core/jobs/network.hpp"

#include <algorithm>

#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace corvanta::network {

ActiveConnections parse_active_connections(std::string_view output) {
    ActiveConnections result;
    text::for_each_line(output, [&](std::string_view raw) {
        const std::string_view line = text::trim_whitespace(raw);
        if (line.empty()) return;
        const auto colon = line.find(':');
        const std::string_view name = text::trim_whitespace(line.substr(0, colon));
        if (name.empty()) return;
        result.names.emplace_back(name);
        if (colon == std::string_view::npos) return;
        const std::string type = text::lower_ascii(line.substr(colon + 1));
        if (type == "tun" || type == "tap" || text::contains(type, "vpn")) result.vpn_active = true;
    });
    return result;
}

ActiveConnections active_connections() {
    process::Command cmd("nmcli", {"-t", "-f", "NAME,TYPE", "con", "show", "--active"});
    cmd.stdio(process::StdioPreset::Captured);
    auto out = process::run(cmd);
    if (!out || !out->success()) return {};
    return parse_active_connections(out->stdout_text);
}

bool network_condition_met(const std::vector<std::string>& required) {
    if (required.empty()) return true;
    const ActiveConnections active = active_connections();
    for (const auto& wanted : required) {
        const std::string_view name = text::trim_whitespace(wanted);
        if (name.empty()) continue;
        for (const auto& have : active.names) {
            if (text::iequals_ascii(name, have)) return true;
        }
    }
    return false;
}

std::vector<std::string> parse_saved_connections(std::string_view output) {
    std::vector<std::string> names;
    const std::string decoded = text::utf8_lossy(output);
    text::for_each_line(decoded, [&](std::string_view raw) {
        const std::string_view line = text::trim_whitespace(raw);
        if (!line.empty()) names.emplace_back(line);
    });
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> list_saved_connections() {
    process::Command cmd("nmcli", {"-t", "-f", "NAME", "connection", "show"});
    cmd.stdio(process::StdioPreset::Captured);
    auto out = process::run(cmd);
    if (!out || !out->success()) return {};
    return parse_saved_connections(out->stdout_text);
}

bool vpn_condition_met(bool required) {
    if (!required) return true;
    return active_connections().vpn_active;
}

}  // namespace corvanta::network
