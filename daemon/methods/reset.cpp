#include "daemon/methods/reset.hpp"

namespace corvanta::daemon::methods {

CallResult reset_all_data(DaemonService& service, const CallArgs&) { return answer(service.reset_all_data()); }

}  // namespace corvanta::daemon::methods
