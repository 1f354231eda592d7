#include "daemon/methods/mounts.hpp"

namespace corvanta::daemon::methods {

CallResult mount_snapshot(DaemonService& service, const CallArgs& args) {
    auto request = json_argument<pbs_mount::MountSnapshotRequest>(args, 0);
    if (!request) return request.error();
    return json_answer(service.mount_snapshot(std::move(*request)));
}

CallResult unmount_snapshot(DaemonService& service, const CallArgs& args) {
    return json_answer(service.unmount_snapshot(args.string(0)));
}

CallResult list_active_mounts(DaemonService& service, const CallArgs&) {
    return CallValue(json::to_json(service.list_active_mounts()));
}

}  // namespace corvanta::daemon::methods
