// Status, activity and run-history methods: what clients poll every few seconds to show what the
// service is doing and has done. They change nothing, apart from the activity list first taking
// in a pending client-install result. No record they answer with carries a secret.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

// JSON array of every profile's status, in name order ("[]" without profiles).
[[nodiscard]] CallResult list_statuses(DaemonService& service, const CallArgs& args);
// (limit u): JSON array of at most `limit` activity entries, newest first.
[[nodiscard]] CallResult list_recent_activity(DaemonService& service, const CallArgs& args);
// (profile_id x, limit u): JSON array of at most `limit` runs of the profile, newest first; an
// unknown id answers "[]".
[[nodiscard]] CallResult list_runs_for_profile(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
