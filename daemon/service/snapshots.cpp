// What lies on the backup server for a profile: its snapshots, a folder of a snapshot's catalog,
// the read-back check of a snapshot, and pruning with its permission probe. Each loads the
// profile with its credentials and runs the client with no lock held.
#include "daemon/service/service.hpp"

#include "core/client/pbs_lifecycle.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {

namespace {

// The least the listing's entries take as JSON: their texts and each object's fixed part
// ({"name":"","path":"","is_dir":true,"archive":""} and a comma). Escapes only add to it.
std::size_t least_encoded_size(const std::vector<restore::CatalogEntry>& entries) {
    constexpr std::size_t kFixedPart = 49;
    std::size_t bytes = 0;
    for (const auto& e : entries) bytes += kFixedPart + e.name.size() + e.path.size() + e.archive.size();
    return bytes;
}

}  // namespace

Result<std::vector<restore::PbsSnapshotInfo>> DaemonService::list_snapshots(std::int64_t profile_id) {
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return restore::PbsRestore::list_snapshots(profile);
}

Result<restore::ListCatalogResponse> DaemonService::list_catalog(const restore::ListCatalogRequest& request) {
    CORVANTA_TRY(auto profile, profile_with_credentials(request.profile_id));
    CORVANTA_TRY(auto listing, restore::PbsRestore::list_catalog(profile, request));
    // An answer the bus would refuse would cost the service its connection; one far larger than a
    // person can browse costs both programs much memory. Neither is sent.
    if (listing.entries.size() > kMaxListedFolderEntries || least_encoded_size(listing.entries) > kMaxAnswerBytes) {
        return fail(CoreError::pbs_command(i18n::tr_fmt("this folder has too many entries to list at once ({count})",
                                                        {{"count", std::to_string(listing.entries.size())}})));
    }
    return listing;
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
