#include "daemon/methods/updates.hpp"

#include "core/base/json/json.hpp"

namespace corvanta::daemon::methods {

CallResult get_update_state(DaemonService&, const CallArgs&) {
    return CallValue(json::to_json(DaemonService::update_state()));
}

CallResult check_for_updates(DaemonService&, const CallArgs& args) {
    const auto outcome = DaemonService::check_for_updates_now(updates::channel_from_argument(args.string(0)));
    return CallValue(json::to_json(outcome));
}

CallResult dismiss_available_update(DaemonService&, const CallArgs&) {
    DaemonService::dismiss_available_update();
    return CallValue();
}

}  // namespace corvanta::daemon::methods
