// Pre-backup hook rules shared with the backup-client layer; running the hooks and preparing the
// staging folder is core/jobs/pre_backup.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/model/profile.hpp"

namespace corvanta::pre_backup {

// True when the hooks are enabled and at least one step has a non-blank command.
[[nodiscard]] bool pre_backup_active(const profile::PreBackupConfig& config);

// The profile's staging folder as text, when its pre-backup hooks are active and ask for the
// staging folder to be backed up; none otherwise.
// Touches no file.
[[nodiscard]] std::optional<std::string> staging_path_for_backup(const profile::BackupProfile& profile);

// The profile's paths in order, then the staging folder (staging_path_for_backup()) unless one of
// them is already exactly that text.
[[nodiscard]] std::vector<std::string> effective_backup_paths(const profile::BackupProfile& profile);

// The check of the pre-backup settings before a profile is saved.
[[nodiscard]] tl::expected<void, std::string> validate_pre_backup(const profile::PreBackupConfig& config);

}  // namespace corvanta::pre_backup
