// Snapshot, catalog, verification and prune methods: what lies on the backup server for one
// profile, one folder of a snapshot's file catalog, whether a snapshot reads back, whether the
// login may prune, and the prune by the profile's keep rules. None of them writes to the database;
// the service's members (daemon/service/snapshots.cpp) run the client with no lock held.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult list_snapshots(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult list_catalog(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult verify_snapshot(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult check_prune_permission(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult run_prune(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
