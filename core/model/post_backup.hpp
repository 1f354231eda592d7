// Post-backup hook rules; running the hooks after a backup is core/jobs/post_backup.
#pragma once

#include "core/model/profile.hpp"

namespace corvanta::post_backup {

// True when the hooks are enabled and at least one step has a non-blank command.
[[nodiscard]] bool post_backup_active(const profile::PostBackupConfig& config);

}  // namespace corvanta::post_backup
