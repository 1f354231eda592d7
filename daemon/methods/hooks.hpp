// Hook test methods: a client runs a profile's pre- or post-backup steps now, without a backup,
// and gets the steps' report. No run, activity entry or notification is made, the staging folder
// is not emptied, and no guard of the backup start is taken: a test may run beside a backup.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

// RunPreBackup(profile_id x) -> s: the HookReport of the profile's pre-backup steps, run without a
// run id, as JSON.
[[nodiscard]] CallResult run_pre_backup(DaemonService& service, const CallArgs& args);
// RunPostBackup(profile_id x) -> s: the HookReport of the profile's post-backup steps, run as after
// a successful run whatever `when` says, as JSON.
[[nodiscard]] CallResult run_post_backup(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
