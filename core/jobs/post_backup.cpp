/*
 * Runs a profile's post-backup hook steps and turns their result into the final status and message
 * of the run. After a real run, apply_post_backup_after_run() reduces the run to a context, sends
 * it through the gate in run_post_backup_hooks() and folds a failure back in. A test enters
 * through its own gate; both ways meet in run_steps(), which builds the environment and calls the
 * shared hook runner. Nothing is kept between calls, and storing the outcome is left to the
 * caller.
 */
#include "core/jobs/post_backup.hpp"

#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/jobs/pre_backup.hpp"

namespace corvanta::post_backup {
namespace {

// Has no gate of its own: each caller must first decide whether the hooks may run.
backup_hooks::HookReport run_steps(const profile::BackupProfile& profile, std::optional<std::int64_t> run_id,
                                   const PostBackupContext& context, backup_hooks::HookStop* stop) {
    // Steps that need the folder fail on their own when it cannot be made; the rest still run.
    (void)paths::ensure_profile_staging_dir(profile.id);
    const auto& config = profile.post_backup;
    return backup_hooks::execute_hook_steps(
        "post-backup", config.steps, config.timeout_secs, config.fail_on_error,
        hook_environment(profile, run_id, paths::profile_staging_dir(profile.id), context), stop);
}

}  // namespace

PostBackupContext finished_run_context(const FinishedRun& run) {
    PostBackupContext context{run.status, run.bytes_uploaded, run.snapshot_id, std::nullopt};
    // The test is for anything but Success, so a skipped or cancelled run's message reaches the
    // hooks as an error message too.
    if (run.status != profile::RunStatus::Success) context.error_message = run.message;
    return context;
}

std::string_view run_status_env_text(profile::RunStatus status) {
    switch (status) {
        case profile::RunStatus::Pending:
        case profile::RunStatus::Running: return "running";
        case profile::RunStatus::Success: return "success";
        case profile::RunStatus::Failed: return "failed";
        case profile::RunStatus::Skipped: return "skipped";
        case profile::RunStatus::Cancelled: return "cancelled";
    }
    // The switch has no default, so the compiler can warn about a new enumerator; this line
    // answers only for a value outside the listed ones.
    return "running";
}

backup_hooks::HookEnvironment hook_environment(const profile::BackupProfile& profile,
                                               std::optional<std::int64_t> run_id,
                                               const std::filesystem::path& staging_dir,
                                               const PostBackupContext& context) {
    auto env = pre_backup::hook_environment(profile, run_id, staging_dir);
    env["CORVANTA_RUN_STATUS"] = std::string(run_status_env_text(context.status));
    env["CORVANTA_BYTES_UPLOADED"] = std::to_string(context.bytes_uploaded);
    // Presence decides, not content: an empty text that is present still sets its variable.
    if (context.snapshot_id) env["CORVANTA_SNAPSHOT_ID"] = *context.snapshot_id;
    if (context.error_message) env["CORVANTA_ERROR_MESSAGE"] = *context.error_message;
    return env;
}

backup_hooks::HookReport run_post_backup_hooks(const profile::BackupProfile& profile, std::int64_t run_id,
                                               const PostBackupContext& context, backup_hooks::HookStop* stop) {
    if (!post_backup_should_run(profile.post_backup, context.status)) {
        return backup_hooks::HookReport::skipped("post-backup hooks disabled or not applicable for this run");
    }
    return run_steps(profile, run_id, context, stop);
}

PostBackupOutcome apply_post_backup_after_run(const profile::BackupProfile& profile, std::int64_t run_id,
                                              const FinishedRun& run, backup_hooks::HookStop* stop) {
    // The outcome starts with the run's own status and message, and the hooks run while it is
    // being built, so an early return below hands back the run unchanged plus the report.
    PostBackupOutcome outcome{run.status, run.message,
                              run_post_backup_hooks(profile, run_id, finished_run_context(run), stop)};
    // A stopped run is the caller's to close: the user cancelled, nothing failed.
    if (outcome.report.ok || !profile.post_backup.fail_on_error || (stop && stop->stopped())) return outcome;
    // Fixed English like the hooks' own texts: it joins a message the user sees, but names what
    // failed in the hook runner's words.
    const std::string hook_text = outcome.report.message.value_or("post-backup hooks failed");
    // An empty message counts as none, which avoids a leading "; ". For example, "2 notes" and
    // "step failed" give "2 notes; step failed".
    if (run.message && !run.message->empty()) {
        outcome.message = fmt::format("{}; {}", *run.message, hook_text);
    } else {
        outcome.message = hook_text;
    }
    outcome.status = profile::RunStatus::Failed;
    return outcome;
}

backup_hooks::HookReport run_post_backup_hooks_test(const profile::BackupProfile& profile) {
    if (!post_backup_active(profile.post_backup)) {
        return backup_hooks::HookReport::skipped("post-backup hooks disabled or not configured");
    }
    // The default context gives CORVANTA_RUN_STATUS=success and CORVANTA_BYTES_UPLOADED=0, and
    // leaves the snapshot and error variables out.
    return run_steps(profile, std::nullopt, PostBackupContext{}, nullptr);
}

}  // namespace corvanta::post_backup
