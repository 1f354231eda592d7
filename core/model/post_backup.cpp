#include "core/model/post_backup.hpp"

#include "core/model/backup_hooks.hpp"

namespace corvanta::post_backup {

bool post_backup_active(const profile::PostBackupConfig& config) {
    return config.enabled && backup_hooks::steps_active(config.steps);
}

bool post_backup_should_run(const profile::PostBackupConfig& config, profile::RunStatus status) {
    if (!post_backup_active(config)) return false;
    switch (config.when) {
        case profile::PostBackupWhen::Success: return status == profile::RunStatus::Success;
        case profile::PostBackupWhen::Failure:
            return status == profile::RunStatus::Failed || status == profile::RunStatus::Cancelled;
        case profile::PostBackupWhen::Always: return true;
    }
    return false;
}

tl::expected<void, std::string> validate_post_backup(const profile::PostBackupConfig& config) {
    return backup_hooks::validate_hook_steps(config.enabled, "post-backup", config.steps);
}

}  // namespace corvanta::post_backup
