#include "daemon/methods/updates.hpp"

#include "core/base/json/json.hpp"
#include "core/store/update_state.hpp"

namespace corvanta::daemon::methods {

updates::UpdateCheckOutcome check_for_updates_now(updates::UpdateChannel channel) {
    updates::UpdateCheckOutcome outcome = updates::check_for_updates(channel);
    updates::UpdateState state = updates::load_update_state();
    state.last_check_at = time::now();
    updates::apply_outcome(state, outcome);
    (void)updates::save_update_state(state);
    return outcome;
}

CallResult get_update_state(DaemonService&, const CallArgs&) {
    return CallValue(json::to_json(updates::load_update_state()));
}

CallResult check_for_updates(DaemonService&, const CallArgs& args) {
    const auto outcome = check_for_updates_now(updates::channel_from_argument(args.string(0)));
    return CallValue(json::to_json(outcome));
}

CallResult dismiss_available_update(DaemonService&, const CallArgs&) {
    updates::dismiss_available_update();
    return CallValue();
}

}  // namespace corvanta::daemon::methods
