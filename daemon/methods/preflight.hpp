// Preflight and credential methods: test a stored profile before a backup (every preflight check
// now) and test a repository text's login before it is stored. Both report the outcome of the
// test inside their JSON result; a D-Bus error means only that the request could not be served.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult run_preflight(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult verify_profile_credentials(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
