// Post-backup hook rules; running the hooks after a backup is core/jobs/post_backup.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "core/model/profile.hpp"

namespace corvanta::post_backup {

// True when the hooks are enabled and at least one step has a non-blank command.
[[nodiscard]] bool post_backup_active(const profile::PostBackupConfig& config);

// Whether the hooks run after a run that ended with `status`: they must be active and `when` must
// match (success: success; failure: failed or cancelled; always: any status).
[[nodiscard]] bool post_backup_should_run(const profile::PostBackupConfig& config, profile::RunStatus status);

// The check of the post-backup settings before a profile is saved.
[[nodiscard]] tl::expected<void, std::string> validate_post_backup(const profile::PostBackupConfig& config);

}  // namespace corvanta::post_backup
