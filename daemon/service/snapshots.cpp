// What lies on the backup server for a profile: its snapshots, a folder of a snapshot's catalog,
// the read-back check of a snapshot, and pruning with its permission probe. Each loads the
// profile with its credentials and runs the client with no lock held.
#include "daemon/service/service.hpp"

#include "core/client/pbs_lifecycle.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {

Result<std::vector<restore::PbsSnapshotInfo>> DaemonService::list_snapshots(std::int64_t profile_id) {
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return restore::PbsRestore::list_snapshots(profile);
}

Result<std::string> DaemonService::list_catalog(restore::ListCatalogRequest request) {
    CORVANTA_TRY(auto profile, profile_with_credentials(request.profile_id));
    CORVANTA_TRY(request.encryption_key_id,
                 snapshot_key_id(profile, request.encryption_key_id, request.snapshot_fingerprint));
    // The answer is written straight from the cached catalog: a folder of 10,000 files is about a
    // megabyte of text, and making 10,000 entries first would cost more than writing it.
    CORVANTA_TRY(auto listing, restore::PbsRestore::list_catalog_json(profile, request, kMaxListedFolderEntries));
    // An answer the bus would refuse would cost the service its connection; one far larger than a
    // person can browse costs both programs much memory. Neither is sent.
    if (listing.entries > kMaxListedFolderEntries || listing.json.size() > kMaxAnswerBytes) {
        return fail(CoreError::pbs_command(i18n::tr_fmt("this folder has too many entries to list at once ({count})",
                                                        {{"count", std::to_string(listing.entries)}})));
    }
    return std::move(listing.json);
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
