#include "daemon/methods/snapshots.hpp"

namespace corvanta::daemon::methods {

CallResult list_snapshots(DaemonService& service, const CallArgs& args) {
    return json_answer(service.list_snapshots(args.int64(0)));
}

CallResult list_catalog(DaemonService& service, const CallArgs& args) {
    auto request = json_argument<restore::ListCatalogRequest>(args, 0);
    if (!request) return request.error();
    auto listing = service.list_catalog(*request);
    if (!listing) return from_core_error(listing.error());
    return CallValue(std::move(*listing));
}

CallResult verify_snapshot(DaemonService& service, const CallArgs& args) {
    return json_answer(service.verify_snapshot(args.int64(0), args.string(1)));
}

CallResult check_prune_permission(DaemonService& service, const CallArgs& args) {
    return json_answer(service.check_prune_permission(args.int64(0)));
}

CallResult run_prune(DaemonService& service, const CallArgs& args) {
    return json_answer(service.run_prune(args.int64(0), args.boolean(1)));
}

}  // namespace corvanta::daemon::methods
