// The registry of running backups: one entry per profile id, shared by every thread of the
// process, so a backup can be cancelled from another thread and a profile with a running backup
// is known to be busy. Each operation holds the registry's lock for one map operation only.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/process.hpp"

namespace corvanta::pbs {

// Registers a running backup client, replacing (without signalling) an entry already there.
void register_running_backup(std::int64_t profile_id, process::ProcessHandle handle);
// Removes and returns a profile's entry.
[[nodiscard]] std::optional<process::ProcessHandle> take_running_backup(std::int64_t profile_id);
// Whether an entry exists for the profile (the process may already have ended).
[[nodiscard]] bool backup_process_running(std::int64_t profile_id);
// Takes the profile's entry out, then sends TERM and KILL to the client's process group and KILL
// to the client; true when the KILL reached the client, false when nothing was registered. The
// run whose entry was taken reports the backup as cancelled.
[[nodiscard]] bool cancel_running_backup(std::int64_t profile_id);

}  // namespace corvanta::pbs
