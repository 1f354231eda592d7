// The data reset: wipes every local file of both programs while the service keeps running.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult reset_all_data(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
