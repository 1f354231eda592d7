// Update methods: the stored result of the release check, a check run now, and dismissing the
// offered update. They take no lock of the service: the state file's last writer wins.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult get_update_state(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult check_for_updates(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult dismiss_available_update(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
