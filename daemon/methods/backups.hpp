// Backup control methods: start a profile's backup now, stop one, stop all. A start answers as
// soon as it is accepted or refused; the backup goes on in its own thread and clients follow it
// through the status listing.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

// (profile_id x): compact JSON of the start's answer; a refusal is an answer, not an error.
[[nodiscard]] CallResult run_backup(DaemonService& service, const CallArgs& args);
// (profile_id x): true when a running backup client of the profile was killed.
[[nodiscard]] CallResult cancel_backup(DaemonService& service, const CallArgs& args);
// How many running backup clients were killed.
[[nodiscard]] CallResult cancel_all_running_backups(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
