// Hook steps as records and rules: the report of one hook run, whether a step list has anything
// to run, the label of a step and the check a hook configuration passes before a profile is saved.
// Running the steps is the jobs chapter's work (core/jobs/backup_hooks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/codec.hpp"
#include "core/model/profile.hpp"

namespace corvanta::backup_hooks {

// The outcome of one executed step.
struct HookStepResult {
    std::string name;
    std::string command;  // trimmed, as run
    bool ok = false;
    std::optional<std::string> detail;

    friend bool operator==(const HookStepResult&, const HookStepResult&) = default;
};

// The outcome of one run of a hook list; steps with a blank command and steps after a stop have
// no entry.
struct HookReport {
    bool ok = true;
    std::vector<HookStepResult> steps;
    std::optional<std::string> message;

    // Hooks that did not run at all: ok, no steps, `message` says why.
    [[nodiscard]] static HookReport skipped(std::string message);

    friend bool operator==(const HookReport&, const HookReport&) = default;
};

// True when at least one step has a command that is not blank.
[[nodiscard]] bool steps_active(const std::vector<profile::HookStep>& steps);

// The step's trimmed name, or "step N" (position counted from 1, blank steps included).
[[nodiscard]] std::string step_label(const profile::HookStep& step, std::size_t position);

// The check run before a profile is created or updated; `label` is "pre-backup" or "post-backup".
[[nodiscard]] tl::expected<void, std::string> validate_hook_steps(bool enabled, std::string_view label,
                                                                 const std::vector<profile::HookStep>& steps);

}  // namespace corvanta::backup_hooks

namespace corvanta::json {

template <>
struct Record<backup_hooks::HookStepResult> {
    using T = backup_hooks::HookStepResult;
    static constexpr std::string_view name = "HookStepResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("name", &T::name, Write::Always, required),
                                              field("command", &T::command, Write::Always, required),
                                              field("ok", &T::ok, Write::Always, required),
                                              field("detail", &T::detail, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<backup_hooks::HookReport> {
    using T = backup_hooks::HookReport;
    static constexpr std::string_view name = "HookReport";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ok", &T::ok, Write::Always, required),
                                              field("steps", &T::steps, Write::Always, required),
                                              field("message", &T::message, Write::WhenSet, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
