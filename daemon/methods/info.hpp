// Information, pause and onboarding methods: what the service and its host offer, the switch that
// pauses every scheduled backup, and whether the first-run guide is done.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult version(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult pbs_client_available(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult host_cli_available(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult is_onboarding_completed(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult complete_onboarding(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult pause_all_backups(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult toggle_pause_all_backups(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
