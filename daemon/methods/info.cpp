#include "daemon/methods/info.hpp"

namespace corvanta::daemon::methods {

CallResult version(DaemonService&, const CallArgs&) { return CallValue(std::string(CORVANTA_VERSION)); }

CallResult pbs_client_available(DaemonService&, const CallArgs&) {
    return CallValue(DaemonService::is_pbs_client_available());
}

CallResult host_cli_available(DaemonService&, const CallArgs&) {
    return CallValue(DaemonService::is_host_cli_available());
}

CallResult is_onboarding_completed(DaemonService& service, const CallArgs&) {
    return CallValue(service.is_onboarding_completed());
}

CallResult complete_onboarding(DaemonService& service, const CallArgs&) { return answer(service.complete_onboarding()); }

CallResult pause_all_backups(DaemonService& service, const CallArgs&) { return CallValue(service.is_pause_all_backups()); }

CallResult toggle_pause_all_backups(DaemonService& service, const CallArgs&) {
    return answer(service.toggle_pause_all_backups());
}

}  // namespace corvanta::daemon::methods
