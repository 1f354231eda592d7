#include "core/jobs/backup_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/client_env.hpp"

namespace corvanta::backup_hooks {
namespace {

constexpr std::string_view kTarget = "corvanta::backup_hooks";

// A command that is a plain absolute path is a program to start as it is; any of these characters
// means the user wrote shell syntax.
bool runs_directly(std::string_view command) {
    return command.starts_with('/') && command.find_first_of(";&|\n") == std::string_view::npos;
}

// The failure text of a step that ran and did not exit with status 0.
std::string exit_detail(const process::Output& out) {
    std::string detail = out.signal
                             ? fmt::format("ended by signal {} ({})", *out.signal, process::signal_name(*out.signal))
                             : fmt::format("exit code {}", out.exit_code);
    const auto err = text::trim_whitespace(out.stderr_text);
    const auto std_out = text::trim_whitespace(out.stdout_text);
    if (!err.empty()) {
        detail += fmt::format("; stderr: {}", err);
    } else if (!std_out.empty()) {
        detail += fmt::format("; stdout: {}", std_out);
    }
    return detail;
}

}  // namespace

tl::expected<process::Command, std::string> build_command(std::string_view command) {
    process::Command cmd;
    if (runs_directly(command)) {
        // The whole text is the path: nothing is split off as arguments.
        if (!paths::is_file(std::string(command))) {
            return tl::unexpected(fmt::format("hook command not found: {}", command));
        }
        cmd.program = std::string(command);
        cmd.stdin_mode = process::Stdio::Null;
    } else {
        cmd.program = paths::is_file("/bin/bash") ? "/bin/bash" : "/bin/sh";
        cmd.args = {"-c", std::string(command)};
        cmd.stdin_mode = process::Stdio::Inherit;
    }
    cmd.stdout_mode = process::Stdio::Pipe;
    cmd.stderr_mode = process::Stdio::Pipe;
    cmd.keep_output = true;
    return cmd;
}

tl::expected<void, std::string> run_single_step(const profile::HookStep& step, std::string_view command,
                                                std::uint32_t timeout_secs, const HookEnvironment& env,
                                                HookStop* stop) {
    auto built = build_command(command);
    if (!built) return tl::unexpected(std::move(built.error()));
    process::Command cmd = std::move(*built);
    if (step.working_dir && !text::trim_whitespace(*step.working_dir).empty()) cmd.cwd = *step.working_dir;
    // Hooks get no secret from the service: a PBS_PASSWORD or key password the service was started
    // with would otherwise reach a user script whose output ends up in reports and logs.
    pbs::clear_inherited_client_env(cmd);
    for (const auto& [name, value] : env) cmd.set_env(name, value);
    // The step and whatever it starts share one group, so the time limit ends all of them.
    cmd.new_process_group = true;
    cmd.timeout = std::chrono::seconds(timeout_secs);
    // This thread waits for the step to its end; if the service dies (kill -9) the step dies with
    // it rather than running on unseen while a restarted service closes the run as interrupted.
    cmd.end_with_parent = true;

    auto child = process::Child::spawn(std::move(cmd));
    if (!child) {
        return tl::unexpected(
            fmt::format("failed to start hook: {}", child.error().cause().value_or(child.error().display())));
    }
    if (stop && !stop->attach(child->handle())) (void)child->signal_group(SIGTERM);
    auto out = child->wait();
    if (stop) stop->detach();
    if (stop && stop->stopped()) return tl::unexpected(std::string(kHooksStoppedText));
    if (!out) {
        return tl::unexpected(fmt::format("hook wait failed: {}", out.error().cause().value_or(out.error().display())));
    }
    if (out->timed_out) return tl::unexpected(fmt::format("hook timed out after {} seconds", timeout_secs));
    if (out->success()) return {};
    return tl::unexpected(exit_detail(*out));
}

HookReport execute_hook_steps(std::string_view log_label, const std::vector<profile::HookStep>& steps,
                              std::uint32_t timeout_secs, bool fail_on_error, const HookEnvironment& env,
                              HookStop* stop) {
    if (!steps_active(steps)) return HookReport::skipped(fmt::format("{} hooks not configured", log_label));
    const std::uint32_t limit = std::max<std::uint32_t>(timeout_secs, 1);

    HookReport report;
    std::optional<std::string> first_failure;
    for (std::size_t position = 0; position < steps.size(); ++position) {
        const auto& step = steps[position];
        const auto command = text::trim_whitespace(step.command);
        if (command.empty()) continue;
        if (stop && stop->stopped()) {
            first_failure = kHooksStoppedText;
            break;
        }
        std::string label = step_label(step, position);
        log::info(kTarget, "backup hook step started",
                  {{"step", label}, {"command", command}, {"log_label", log_label}});
        auto ran = run_single_step(step, command, limit, env, stop);
        if (ran) {
            report.steps.push_back({std::move(label), std::string(command), true, std::nullopt});
            continue;
        }
        log::warn(kTarget, "backup hook step failed", {{"step", label}, {"detail", ran.error()}, {"log_label", log_label}});
        if (!first_failure) first_failure = ran.error();
        report.steps.push_back({std::move(label), std::string(command), false, std::move(ran.error())});
        if (fail_on_error || (stop && stop->stopped())) break;
    }
    if (stop && stop->stopped()) {
        // A stopped run is never ok, and says so rather than naming an earlier failure.
        report.ok = false;
        report.message = kHooksStoppedText;
    } else if (first_failure) {
        report.ok = !fail_on_error;
        report.message = std::move(first_failure);
    }
    return report;
}

}  // namespace corvanta::backup_hooks
