#include "daemon/methods/profiles.hpp"

#include <utility>

#include "core/base/json/codec.hpp"

namespace corvanta::daemon::methods {

CallResult list_profiles(DaemonService& service, const CallArgs&) {
    // The Profiles and Restore pages ask at every visit, and between edits the list stays the
    // same: its text is written again only when a profile changed (it carries no secret).
    static KeptJsonAnswer<std::vector<profile::BackupProfile>> kept;
    return kept.answer(service.profiles_for_client());
}

CallResult get_profile(DaemonService& service, const CallArgs& args) {
    return json_answer(service.get_profile(args.int64(0)));
}

CallResult create_profile(DaemonService& service, const CallArgs& args) {
    auto input = json_argument<profile::NewProfile>(args, 0);
    if (!input) return input.error();
    return json_answer(service.create_profile(std::move(*input)));
}

CallResult update_profile(DaemonService& service, const CallArgs& args) {
    auto input = json_argument<profile::NewProfile>(args, 1);
    if (!input) return input.error();
    return json_answer(service.update_profile(args.int64(0), std::move(*input)));
}

CallResult set_profile_enabled(DaemonService& service, const CallArgs& args) {
    return json_answer(service.set_profile_enabled(args.int64(0), args.boolean(1)));
}

CallResult clone_profile(DaemonService& service, const CallArgs& args) {
    return json_answer(service.clone_profile(args.int64(0), args.string(1)));
}

CallResult delete_profile(DaemonService& service, const CallArgs& args) {
    return answer(service.delete_profile(args.int64(0)));
}

CallResult apply_global_defaults_to_profiles(DaemonService& service, const CallArgs&) {
    return answer(service.apply_global_defaults_to_profiles());
}

}  // namespace corvanta::daemon::methods
