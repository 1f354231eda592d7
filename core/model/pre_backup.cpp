#include "core/model/pre_backup.hpp"

#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/model/backup_hooks.hpp"

namespace corvanta::pre_backup {

bool pre_backup_active(const profile::PreBackupConfig& config) {
    return config.enabled && backup_hooks::steps_active(config.steps);
}

std::optional<std::string> staging_path_for_backup(const profile::BackupProfile& profile) {
    if (!pre_backup_active(profile.pre_backup) || !profile.pre_backup.include_staging_in_backup) return std::nullopt;
    return text::utf8_lossy(paths::profile_staging_dir(profile.id).native());
}

}  // namespace corvanta::pre_backup
