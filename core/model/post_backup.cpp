#include "core/model/post_backup.hpp"

#include "core/model/backup_hooks.hpp"

namespace corvanta::post_backup {

bool post_backup_active(const profile::PostBackupConfig& config) {
    return config.enabled && backup_hooks::steps_active(config.steps);
}

}  // namespace corvanta::post_backup
