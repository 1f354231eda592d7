#include "daemon/methods/status.hpp"

namespace corvanta::daemon::methods {

CallResult list_statuses(DaemonService& service, const CallArgs&) { return json_answer(service.list_statuses()); }

CallResult list_recent_activity(DaemonService& service, const CallArgs& args) {
    return json_answer(service.list_recent_activity(args.uint32(0)));
}

CallResult list_runs_for_profile(DaemonService& service, const CallArgs& args) {
    return json_answer(service.list_runs_for_profile(args.int64(0), args.uint32(1)));
}

}  // namespace corvanta::daemon::methods
