#include "core/model/backup_hooks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvanta::backup_hooks {

HookReport HookReport::skipped(std::string message) {
    HookReport report;
    report.ok = true;
    report.message = std::move(message);
    return report;
}

bool steps_active(const std::vector<profile::HookStep>& steps) {
    return std::any_of(steps.begin(), steps.end(),
                       [](const profile::HookStep& s) { return !text::trim_whitespace(s.command).empty(); });
}

std::string step_label(const profile::HookStep& step, std::size_t position) {
    auto name = text::trim_whitespace(step.name);
    if (!name.empty()) return std::string(name);
    return fmt::format("step {}", position + 1);
}

tl::expected<void, std::string> validate_hook_steps(bool enabled, std::string_view label,
                                                    const std::vector<profile::HookStep>& steps) {
    if (!enabled) return {};
    if (!steps_active(steps)) return tl::unexpected(fmt::format("{} is enabled but no commands are configured", label));
    for (const auto& step : steps) {
        auto command = text::trim_whitespace(step.command);
        if (!command.empty() && command.find('\0') != std::string_view::npos) {
            return tl::unexpected(fmt::format("{} command contains invalid characters", label));
        }
    }
    return {};
}

}  // namespace corvanta::backup_hooks
