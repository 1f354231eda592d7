#include "daemon/methods/hooks.hpp"

#include <cstdint>

#include "core/base/json/codec.hpp"
#include "core/jobs/post_backup.hpp"
#include "core/jobs/pre_backup.hpp"

namespace corvanta::daemon::methods {
namespace {

template <class Run>
CallResult hook_test(DaemonService& service, std::int64_t profile_id, Run run) {
    // Loaded as a backup would load it, so a test fails where a backup would; the steps never see
    // the credentials.
    auto profile = service.profile_with_credentials(profile_id);
    if (!profile) return from_core_error(profile.error());
    return CallValue(json::to_json(run(*profile)));
}

}  // namespace

CallResult run_pre_backup(DaemonService& service, const CallArgs& args) {
    return hook_test(service, args.int64(0), [](const profile::BackupProfile& profile) {
        return pre_backup::run_pre_backup_hooks(profile, std::nullopt);
    });
}

CallResult run_post_backup(DaemonService& service, const CallArgs& args) {
    return hook_test(service, args.int64(0), [](const profile::BackupProfile& profile) {
        return post_backup::run_post_backup_hooks_test(profile);
    });
}

}  // namespace corvanta::daemon::methods
