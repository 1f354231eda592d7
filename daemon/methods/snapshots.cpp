#include "daemon/methods/snapshots.hpp"

#include "core/client/pbs_lifecycle.hpp"
#include "core/client/restore/restore.hpp"

namespace corvanta::daemon::methods {

CallResult list_snapshots(DaemonService& service, const CallArgs& args) {
    auto profile = service.profile_with_credentials(args.int64(0));
    if (!profile) return from_core_error(profile.error());
    return json_answer(restore::PbsRestore::list_snapshots(*profile));
}

CallResult list_catalog(DaemonService& service, const CallArgs& args) {
    auto request = json_argument<restore::ListCatalogRequest>(args, 0);
    if (!request) return request.error();
    auto profile = service.profile_with_credentials(request->profile_id);
    if (!profile) return from_core_error(profile.error());
    return json_answer(restore::PbsRestore::list_catalog(*profile, *request));
}

CallResult verify_snapshot(DaemonService& service, const CallArgs& args) {
    auto profile = service.profile_with_credentials(args.int64(0));
    if (!profile) return from_core_error(profile.error());
    return json_answer(pbs_lifecycle::verify_snapshot(*profile, args.string(1)));
}

CallResult check_prune_permission(DaemonService& service, const CallArgs& args) {
    auto profile = service.profile_with_credentials(args.int64(0));
    if (!profile) return from_core_error(profile.error());
    // Probes with its own keep-last-1 policy, whatever the profile's retention says.
    return CallValue(json::to_json(pbs_lifecycle::check_prune_permission(*profile)));
}

CallResult run_prune(DaemonService& service, const CallArgs& args) {
    auto profile = service.profile_with_credentials(args.int64(0));
    if (!profile) return from_core_error(profile.error());
    return json_answer(pbs_lifecycle::run_prune(*profile, args.boolean(1)));
}

}  // namespace corvanta::daemon::methods
