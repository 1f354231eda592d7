// Pre-backup hook support shared with the backup-client layer.
#pragma once

#include <optional>
#include <string>

#include "core/model/profile.hpp"

namespace corvanta::pre_backup {

// The profile's staging folder as text, when its pre-backup hooks are enabled, have at least one
// step with a non-blank command and ask for the staging folder to be backed up; none otherwise.
// Touches no file.
[[nodiscard]] std::optional<std::string> staging_path_for_backup(const profile::BackupProfile& profile);

}  // namespace corvanta::pre_backup
