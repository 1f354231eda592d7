// Mount methods: one archive of a snapshot served read-only through FUSE, its disconnection, and
// the list of live mounts. The mount manager does the mounting and keeps the sessions; these
// methods choose the key, leave one activity event per mount and unmount, and answer in JSON.
// Caller texts (snapshot, archive, mount id) reach folders and tools only through the manager,
// which confines them to this program's mount folders.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult mount_snapshot(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult unmount_snapshot(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult list_active_mounts(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
