#include "daemon/methods/backups.hpp"

#include "core/base/json/codec.hpp"

namespace corvanta::daemon::methods {

CallResult run_backup(DaemonService& service, const CallArgs& args) {
    // A manual start: the server is probed once.
    return json_answer(service.run_backup_with_options(args.int64(0), BackupStartOptions{false}));
}

CallResult cancel_backup(DaemonService& service, const CallArgs& args) {
    return answer(service.cancel_backup(args.int64(0)));
}

CallResult cancel_all_running_backups(DaemonService& service, const CallArgs&) {
    return answer(service.cancel_all_running_backups());
}

}  // namespace corvanta::daemon::methods
