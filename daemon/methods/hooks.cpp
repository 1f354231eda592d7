#include "daemon/methods/hooks.hpp"

#include "core/base/json/codec.hpp"

namespace corvanta::daemon::methods {

CallResult run_pre_backup(DaemonService& service, const CallArgs& args) {
    return json_answer(service.run_pre_backup(args.int64(0)));
}

CallResult run_post_backup(DaemonService& service, const CallArgs& args) {
    return json_answer(service.run_post_backup(args.int64(0)));
}

}  // namespace corvanta::daemon::methods
