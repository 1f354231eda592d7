// Running a profile's pre-backup hooks and keeping its staging folder, where hooks leave dumps and
// exports for the backup client to pick up. The rules on their own (when the hooks are active,
// which paths are backed up) are core/model/pre_backup.
//
// The staging folder, <data>/profiles/<id>/staging, and the profile folder around it are private
// (0700): what hooks write there is often a database export. It is created whenever pre-backup
// hooks run, kept between the hook run and the backup client's run, and emptied (never removed)
// when the run is finished. A test run and a backup of the same profile share it; nothing
// coordinates them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/jobs/backup_hooks.hpp"
#include "core/model/pre_backup.hpp"
#include "core/model/profile.hpp"

namespace corvanta::pre_backup {

// The archive the staging folder is backed up as ("staging.pxar": its folder is always named
// "staging", unless a backup path of the same name makes both take distinct names), when
// staging_path_for_backup() gives one; the restore page finds and labels it by it.
[[nodiscard]] std::optional<std::string> hook_staging_archive_name(const profile::BackupProfile& profile);

// CORVANTA_PROFILE_ID, CORVANTA_PROFILE_NAME, CORVANTA_RUN_ID (empty without a run: test runs),
// CORVANTA_PROFILE_DIR and CORVANTA_STAGING_DIR. The service's own environment lies beneath them,
// so variables of any encoding pass through to the hook unchanged.
[[nodiscard]] backup_hooks::HookEnvironment hook_environment(const profile::BackupProfile& profile,
                                                             std::optional<std::int64_t> run_id,
                                                             const std::filesystem::path& staging_dir);

// Runs the pre-backup steps of `profile` after creating its staging folder; `run_id` is none for a
// test run. A skipped report when the hooks are inactive; ok false with "could not create staging
// directory …" when the folder cannot be made (no step runs then). `stop` as in execute_hook_steps().
[[nodiscard]] backup_hooks::HookReport run_pre_backup_hooks(const profile::BackupProfile& profile,
                                                            std::optional<std::int64_t> run_id,
                                                            backup_hooks::HookStop* stop = nullptr);

// What a backup run stores about its pre-backup hooks, translated: "Pre-backup step «{step}»
// failed: {detail}" for the first failed step (its name, or its command when it has none);
// "Pre-backup hooks failed: {reason}" when the hooks failed before any step ran (the staging
// folder could not be made); none when nothing failed.
[[nodiscard]] std::optional<std::string> pre_backup_failure_text(const profile::PreBackupConfig& config,
                                                                 const backup_hooks::HookReport& report);

// Empties the profile's staging folder: removes it with its content and makes it again, empty.
// Nothing happens when it does not exist; failures are logged only.
void cleanup_profile_staging(std::int64_t profile_id);

}  // namespace corvanta::pre_backup
