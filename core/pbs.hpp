// Running the backup client for backups, and the process-wide registry of running backups.
#pragma once

#include <cstdint>
#include <optional>

#include "core/process.hpp"

namespace corvanta::pbs {

// The registry of running backup clients, one per profile id. It is shared by every task of the
// process; each operation holds its lock for one map operation only.

// Registers a running backup client, replacing (without signalling) an entry already there.
void register_running_backup(std::int64_t profile_id, process::ProcessHandle handle);
// Removes and returns a profile's entry.
[[nodiscard]] std::optional<process::ProcessHandle> take_running_backup(std::int64_t profile_id);
// Whether an entry exists for the profile (the process may already have ended).
[[nodiscard]] bool backup_process_running(std::int64_t profile_id);
// Sends TERM to the client's process group, then KILL to the client; true when the kill reached
// it. The entry stays until the backup run takes it out.
[[nodiscard]] bool cancel_running_backup(std::int64_t profile_id);

}  // namespace corvanta::pbs
