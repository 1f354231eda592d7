// Profile methods: list, read, create, edit, switch on or off, copy and delete backup profiles, and
// copy the global conditions and health thresholds into every profile.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult list_profiles(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult get_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult create_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult update_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult set_profile_enabled(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult clone_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult delete_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult apply_global_defaults_to_profiles(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
