#include "daemon/methods/preflight.hpp"

#include "core/base/json/json.hpp"

namespace corvanta::daemon::methods {

CallResult run_preflight(DaemonService& service, const CallArgs& args) {
    auto report = service.run_preflight(args.int64(0));
    if (!report) return from_core_error(report.error());
    return CallValue(json::to_json(*report));
}

CallResult verify_profile_credentials(DaemonService&, const CallArgs& args) {
    auto input = json::from_json<profile::CredentialVerifyInput>(args.string(0));
    if (!input) return from_json_failure(input.error());
    // The repository text is passed on exactly as received; its secret never appears in the
    // answer, whose message comes from the client's failure texts.
    return CallValue(json::to_json(DaemonService::verify_profile_credentials(*input)));
}

}  // namespace corvanta::daemon::methods
