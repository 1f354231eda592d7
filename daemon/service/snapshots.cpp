// What lies on the backup server for a profile: its snapshots, a folder of a snapshot's catalog,
// the read-back check of a snapshot, and pruning with its permission probe. Each loads the
// profile with its credentials and runs the client with no lock held.
#include "daemon/service/service.hpp"

#include "core/client/pbs_lifecycle.hpp"

namespace corvanta::daemon {

Result<std::vector<restore::PbsSnapshotInfo>> DaemonService::list_snapshots(std::int64_t profile_id) {
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return restore::PbsRestore::list_snapshots(profile);
}

Result<restore::ListCatalogResponse> DaemonService::list_catalog(const restore::ListCatalogRequest& request) {
    CORVANTA_TRY(auto profile, profile_with_credentials(request.profile_id));
    return restore::PbsRestore::list_catalog(profile, request);
}

Result<profile::VerifySnapshotResult> DaemonService::verify_snapshot(std::int64_t profile_id,
                                                                     std::string_view snapshot) {
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return pbs_lifecycle::verify_snapshot(profile, snapshot);
}

Result<profile::PrunePermissionResult> DaemonService::check_prune_permission(std::int64_t profile_id) {
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return pbs_lifecycle::check_prune_permission(profile);
}

Result<profile::PruneResult> DaemonService::run_prune(std::int64_t profile_id, bool dry_run) {
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return pbs_lifecycle::run_prune(profile, dry_run);
}

}  // namespace corvanta::daemon
