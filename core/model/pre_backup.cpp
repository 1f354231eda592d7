#include "core/model/pre_backup.hpp"

#include <algorithm>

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

std::vector<std::string> effective_backup_paths(const profile::BackupProfile& profile) {
    std::vector<std::string> paths = profile.paths;
    if (auto staging = staging_path_for_backup(profile);
        staging && std::find(paths.begin(), paths.end(), *staging) == paths.end()) {
        paths.push_back(std::move(*staging));
    }
    return paths;
}

tl::expected<void, std::string> validate_pre_backup(const profile::PreBackupConfig& config) {
    return backup_hooks::validate_hook_steps(config.enabled, "pre-backup", config.steps);
}

}  // namespace corvanta::pre_backup
