// Mount methods: one archive of a snapshot served read-only through FUSE, its disconnection, and
// the list of live mounts, answered in JSON. The work (key choice, activity events) is the
// service's, in daemon/service/mounts.cpp.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult mount_snapshot(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult unmount_snapshot(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult list_active_mounts(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
