// The restore method: checks a restore against existing files and starts it in the background;
// the outcome reaches the user later through the activity log and a notification.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult restore_archive(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
