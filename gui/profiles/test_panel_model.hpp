// The texts of the profile editor's test result rows (hook steps, preflight checks), without the
// toolkit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/jobs/preflight.hpp"
#include "core/model/backup_hooks.hpp"

namespace corvanta::profiles::test_panel {

// What one result row shows: its title, its subtitle and whether it is drawn as passed.
struct ResultRow {
    std::string title;
    std::string subtitle;
    bool ok = false;
    friend bool operator==(const ResultRow&, const ResultRow&) = default;
};

// A hook step: "name — command" (the command alone without a name); the detail when there is one
// (also an empty one), else "OK" or "Failed".
[[nodiscard]] ResultRow hook_step_row(const backup_hooks::HookStepResult& step);

// A preflight check: the translated title its id selects (its own label for an unknown id) and
// its detail translated by the service's known forms (other details unchanged).
[[nodiscard]] ResultRow preflight_check_row(const preflight::PreflightCheck& check);
[[nodiscard]] std::string preflight_check_title(std::string_view id, std::string_view label);
[[nodiscard]] std::string preflight_detail_text(std::string_view detail);

// The line a result list shows when the test's call itself failed (service gone, error reply).
[[nodiscard]] std::string call_failure_text(std::string_view error_text);

}  // namespace corvanta::profiles::test_panel
