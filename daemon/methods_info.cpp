// Information, pause and onboarding methods.
#include "core/base/paths.hpp"
#include "core/client/pbs/pbs.hpp"
#include "daemon/dbus_iface.hpp"

namespace corvanta::daemon {

namespace {

CallResult from_error(const CoreError& e) { return DbusError{kErrorFailed, e.display()}; }

}  // namespace

void add_info_methods(std::map<std::string, Handler>& handlers) {
    handlers["Version"] = [](DaemonService&, const CallArgs&) -> CallResult {
        return CallValue(std::string(CORVANTA_VERSION));
    };
    handlers["PbsClientAvailable"] = [](DaemonService&, const CallArgs&) -> CallResult {
        return CallValue(pbs::PbsClient::is_available());
    };
    handlers["HostCliAvailable"] = [](DaemonService&, const CallArgs&) -> CallResult {
        return CallValue(paths::cli_available());
    };
    handlers["IsOnboardingCompleted"] = [](DaemonService& s, const CallArgs&) -> CallResult {
        return CallValue(s.is_onboarding_completed());
    };
    handlers["CompleteOnboarding"] = [](DaemonService& s, const CallArgs&) -> CallResult {
        auto r = s.complete_onboarding();
        if (!r) return from_error(r.error());
        return CallValue();
    };
    handlers["PauseAllBackups"] = [](DaemonService& s, const CallArgs&) -> CallResult {
        return CallValue(s.is_pause_all_backups());
    };
    handlers["TogglePauseAllBackups"] = [](DaemonService& s, const CallArgs&) -> CallResult {
        auto r = s.toggle_pause_all_backups();
        if (!r) return from_error(r.error());
        return CallValue(*r);
    };
}

}  // namespace corvanta::daemon
