// Running a profile's hook steps: one after another, each under the same time limit, with the
// variables the pre- and post-backup modules hand over. The run never fails as a whole: a missing
// program, a failed start, a time-out or a non-zero exit all end up in the returned HookReport.
//
// Each step is started through the process runner as the leader of a new process group. A step
// that outlives its limit is ended together with everything it started (TERM to the group, KILL
// after the runner's grace period) and reaped, so a hook that forks a dump program cannot leave
// it running behind a backup.
//
// Runs on the calling thread and takes no lock: hook lists of different profiles, or a test run
// beside a backup of the same profile, may run at the same time. A HookStop lets another thread
// end a run early (a user stopping the backup).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/child_stop.hpp"
#include "core/base/process.hpp"
#include "core/model/backup_hooks.hpp"
#include "core/model/profile.hpp"

namespace corvanta::backup_hooks {

// A stop request for one hook run: stop() ends the step running now together with its process
// group and keeps every later step from starting; the run's report is then not ok and says the
// hooks were stopped.
using HookStop = process::ChildStop;

// The report text of a hook run that a HookStop ended.
inline constexpr const char* kHooksStoppedText = "hooks stopped: the backup was cancelled";

// Variables set for every step on top of the environment the service itself runs with.
using HookEnvironment = std::map<std::string, std::string>;

// Runs `steps` in order. `log_label` is the hook kind ("pre-backup" or "post-backup"); each step
// gets `timeout_secs` seconds (at least 1). With `fail_on_error` the first failing step stops the
// run and the report is not ok; without it every step runs, the report stays ok and its message
// names the first failure. A set `stop` that is stopped ends the run (not ok, kHooksStoppedText)
// whatever `fail_on_error` says.
[[nodiscard]] HookReport execute_hook_steps(std::string_view log_label, const std::vector<profile::HookStep>& steps,
                                            std::uint32_t timeout_secs, bool fail_on_error, const HookEnvironment& env,
                                            HookStop* stop = nullptr);

// The command for one trimmed step command: a plain absolute path (no ';', '&', '|' or newline)
// runs that very file with no arguments and no input, and fails with "hook command not found: …"
// when no regular file is there; anything else runs through /bin/bash -c (or /bin/sh -c).
[[nodiscard]] tl::expected<process::Command, std::string> build_command(std::string_view command);

// Builds, starts and waits for one step; the failure text on failure.
[[nodiscard]] tl::expected<void, std::string> run_single_step(const profile::HookStep& step, std::string_view command,
                                                              std::uint32_t timeout_secs, const HookEnvironment& env,
                                                              HookStop* stop = nullptr);

}  // namespace corvanta::backup_hooks
