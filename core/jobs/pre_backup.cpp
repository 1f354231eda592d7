/*
 * Creates a profile's staging folder, runs the pre-backup steps with an environment that points to
 * it, puts a failure into words and empties the folder again. The state these functions share is
 * that folder on disk, found through the profile id, so cleanup must wait until the backup has
 * read it. hook_environment() is also the base on which the post-backup hooks build theirs.
 */
#include "core/jobs/pre_backup.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/backup.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pre_backup {
namespace {

constexpr std::string_view kTarget = "corvanta::pre_backup";

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace

std::optional<std::string> hook_staging_archive_name(const profile::BackupProfile& profile) {
    const auto staging = staging_path_for_backup(profile);
    if (!staging) return std::nullopt;
    // Named among the paths it is backed up with (effective_backup_paths()), as the backup names it.
    const auto paths = effective_backup_paths(profile);
    // Names are made for the whole list at once because a clash between two paths changes them;
    // names[i] belongs to paths[i], so the index found below serves both.
    const auto names = pbs::backup_archive_names(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == *staging) return names[i];
    }
    return std::nullopt;
}

backup_hooks::HookEnvironment hook_environment(const profile::BackupProfile& profile,
                                               std::optional<std::int64_t> run_id,
                                               const std::filesystem::path& staging_dir) {
    // The caller passes the staging path: pre-backup gives the folder just created, post-backup
    // the expected path even if creating it failed.
    return {
        {"CORVANTA_PROFILE_ID", std::to_string(profile.id)},
        {"CORVANTA_PROFILE_NAME", profile.name},
        {"CORVANTA_RUN_ID", run_id ? std::to_string(*run_id) : std::string()},
        {"CORVANTA_PROFILE_DIR", path_text(paths::runtime_profile_config_dir(profile.id))},
        {"CORVANTA_STAGING_DIR", path_text(staging_dir)},
    };
}

backup_hooks::HookReport run_pre_backup_hooks(const profile::BackupProfile& profile, std::optional<std::int64_t> run_id,
                                              backup_hooks::HookStop* stop) {
    const auto& config = profile.pre_backup;
    if (!pre_backup_active(config)) {
        return backup_hooks::HookReport::skipped("pre-backup hooks disabled or not configured");
    }
    // Must come before the steps, which are told this path. Unlike post-backup, a failure here
    // ends the hooks.
    auto staging = paths::ensure_profile_staging_dir(profile.id);
    if (!staging) {
        backup_hooks::HookReport report;
        // Set whatever fail_on_error says, since that setting only reaches execute_hook_steps().
        report.ok = false;
        report.message = fmt::format("could not create staging directory {}: {}",
                                     path_text(paths::profile_staging_dir(profile.id)),
                                     staging.error().cause().value_or(staging.error().display()));
        return report;
    }
    return backup_hooks::execute_hook_steps("pre-backup", config.steps, config.timeout_secs, config.fail_on_error,
                                            hook_environment(profile, run_id, *staging), stop);
}

// Walks the configured steps and the report side by side, so `config` must be the one the report
// came from.
std::optional<std::string> pre_backup_failure_text(const profile::PreBackupConfig& config,
                                                   const backup_hooks::HookReport& report) {
    // The report has one entry per step with a command, in order, up to where the run stopped.
    std::size_t reported = 0;
    for (const auto& step : config.steps) {
        const auto command = text::trim_whitespace(step.command);
        // A blank command has no entry, so the report index must not advance. With commands "a", "
        // ", "b", step "b" reads entry 1, not 2.
        if (command.empty()) continue;
        if (reported >= report.steps.size()) break;
        const auto& result = report.steps[reported++];
        // Steps are examined before report.ok, so a failed step is told even when the report as a
        // whole counts as ok.
        if (result.ok) continue;
        const auto name = text::trim_whitespace(step.name);
        return i18n::tr_fmt(
            "Pre-backup step «{step}» failed: {detail}",
            {{"step", std::string(name.empty() ? command : name)}, {"detail", result.detail.value_or("")}});
    }
    if (report.ok) return std::nullopt;
    if (!report.message) return i18n::tr_fmt("Pre-backup hooks failed");
    return i18n::tr_fmt("Pre-backup hooks failed: {reason}", {{"reason", *report.message}});
}

void cleanup_profile_staging(std::int64_t profile_id) {
    const auto staging = paths::profile_staging_dir(profile_id);
    struct stat st {};
    // Without this return, a profile that has no staging folder would be given one below.
    if (::stat(staging.c_str(), &st) != 0) return;
    std::error_code ec;
    // The error_code form reports a failed removal instead of throwing; content may then be partly
    // gone, and the folder is not remade.
    std::filesystem::remove_all(staging, ec);
    if (ec) {
        log::warn(kTarget, "could not remove staging directory",
                  {{"profile_id", profile_id}, {"path", staging}, {"err", os_error_text(ec.value())}});
        return;
    }
    // A failure is only logged because the next hook run creates the folder itself.
    if (auto made = paths::ensure_profile_staging_dir(profile_id); !made) {
        log::warn(kTarget, "could not recreate empty staging directory",
                  {{"profile_id", profile_id}, {"path", staging}, {"err", made.error().cause().value_or(made.error().display())}});
    }
}

}  // namespace corvanta::pre_backup
