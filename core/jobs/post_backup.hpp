// Running a profile's post-backup hooks: after a finished run, when its outcome matches the
// profile's `when` setting, and on request as a test run that pretends a run succeeded. The hooks
// learn how the run ended through CORVANTA_RUN_STATUS and its companions; the rules on their own
// are core/model/post_backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/jobs/backup_hooks.hpp"
#include "core/model/post_backup.hpp"
#include "core/model/profile.hpp"

namespace corvanta::post_backup {

// What the hooks learn about the finished run (its id travels beside it).
struct PostBackupContext {
    profile::RunStatus status = profile::RunStatus::Success;
    std::uint64_t bytes_uploaded = 0;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> error_message;
};

// A finished run as its finish hands it to the post-backup step: its status and message as stored,
// with what the client reported.
struct FinishedRun {
    profile::RunStatus status = profile::RunStatus::Success;
    std::uint64_t bytes_uploaded = 0;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> message;
};

// What the hooks learn of a finished run. A successful run has no error message: what its message
// tells (what ran after the upload, a step that failed without stopping the backup) is a note the
// run's history shows, and a hook that alerts when CORVANTA_ERROR_MESSAGE is set must stay quiet.
[[nodiscard]] PostBackupContext finished_run_context(const FinishedRun& run);

// The text of CORVANTA_RUN_STATUS: "running" for a pending or running run, else the status's name.
[[nodiscard]] std::string_view run_status_env_text(profile::RunStatus status);

// The pre-backup variables, then CORVANTA_RUN_STATUS, CORVANTA_BYTES_UPLOADED and, only when the
// context has them, CORVANTA_SNAPSHOT_ID and CORVANTA_ERROR_MESSAGE.
[[nodiscard]] backup_hooks::HookEnvironment hook_environment(const profile::BackupProfile& profile,
                                                             std::optional<std::int64_t> run_id,
                                                             const std::filesystem::path& staging_dir,
                                                             const PostBackupContext& context);

// After a finished run: a skipped report unless post_backup_should_run(); otherwise the steps run
// (the staging folder is made first; failing to make it does not stop them).
// `stop` as in execute_hook_steps().
[[nodiscard]] backup_hooks::HookReport run_post_backup_hooks(const profile::BackupProfile& profile, std::int64_t run_id,
                                                             const PostBackupContext& context,
                                                             backup_hooks::HookStop* stop = nullptr);

// A finished run's status and message once its post-backup hooks have run.
struct PostBackupOutcome {
    profile::RunStatus status = profile::RunStatus::Success;
    std::optional<std::string> message;
    backup_hooks::HookReport report;
};

// Runs the hooks after a finished run (run_post_backup_hooks() with finished_run_context()) and
// folds a failure into the run: with `fail_on_error` set, a report that is not ok makes the run
// `failed` with the message "{run's message}; {hook text}" (the hook text alone when the run had no
// message; a successful run's notes stay in front of it), the hook text being the report's message
// or "post-backup hooks failed". Otherwise, and when `stop` ended the hooks (the caller closes such
// a run as cancelled), status and message stay.
[[nodiscard]] PostBackupOutcome apply_post_backup_after_run(const profile::BackupProfile& profile, std::int64_t run_id,
                                                            const FinishedRun& run,
                                                            backup_hooks::HookStop* stop = nullptr);

// A test run: the steps run whatever `when` says, as after a successful run that uploaded nothing,
// with no run id.
[[nodiscard]] backup_hooks::HookReport run_post_backup_hooks_test(const profile::BackupProfile& profile);

}  // namespace corvanta::post_backup
