// The hook tests: a profile's pre-backup or post-backup steps run now, without a backup. They
// create no run, no activity event and no notification.
#include "daemon/service/service.hpp"

#include "core/jobs/post_backup.hpp"
#include "core/jobs/pre_backup.hpp"

namespace corvanta::daemon {

Result<backup_hooks::HookReport> DaemonService::run_pre_backup(std::int64_t profile_id) {
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return pre_backup::run_pre_backup_hooks(profile, std::nullopt);
}

Result<backup_hooks::HookReport> DaemonService::run_post_backup(std::int64_t profile_id) {
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return post_backup::run_post_backup_hooks_test(profile);
}

}  // namespace corvanta::daemon
