#include "daemon/methods/restore.hpp"

namespace corvanta::daemon::methods {

CallResult restore_archive(DaemonService& service, const CallArgs& args) {
    auto request = json_argument<restore::RestoreArchiveRequest>(args, 0);
    if (!request) return request.error();
    return json_answer(service.restore_archive(*request));
}

}  // namespace corvanta::daemon::methods
