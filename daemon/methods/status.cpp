#include "daemon/methods/status.hpp"

namespace corvanta::daemon::methods {

// The tray asks for the statuses every few seconds and the overview for the recent activity every
// few more; between backups their answers stay the same. A kept text is given out only for a value
// equal to its own, whichever service asks, so one per method serves the whole process.
CallResult list_statuses(DaemonService& service, const CallArgs&) {
    static KeptJsonAnswer<std::vector<profile::ProfileStatus>> kept;
    return kept.answer(service.list_statuses());
}

CallResult list_recent_activity(DaemonService& service, const CallArgs& args) {
    static KeptJsonAnswer<std::vector<profile::ActivityLogEntry>> kept;
    return kept.answer(service.list_recent_activity(args.uint32(0)));
}

CallResult list_runs_for_profile(DaemonService& service, const CallArgs& args) {
    return json_answer(service.list_runs_for_profile(args.int64(0), args.uint32(1)));
}

}  // namespace corvanta::daemon::methods
