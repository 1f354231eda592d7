// Backup groups claimed across processes. A backup of a group (server, store, token name and
// backup id) holds an flock on the group's file in the data folder for as long as it runs, so a
// second instance of the service (one that took the bus name over while the older one finishes its
// backups) neither starts a second backup of that group nor closes the older instance's run as
// interrupted. The lock goes with the process: a killed instance leaves nothing held.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvanta::group_lock {

// data_dir()/backup-groups/{stable hash of the key}.lock.
[[nodiscard]] std::filesystem::path lock_path(std::string_view group_key);
// Takes the group's lock for this process. False when another process holds it; a lock that
// cannot be set up at all (no data folder) is not a reason to refuse a backup and counts as taken.
[[nodiscard]] bool claim(std::string_view group_key);
// Gives up this process's lock of the group; nothing when it holds none.
void release(std::string_view group_key);
// True when another process holds the group's lock.
[[nodiscard]] bool held_elsewhere(std::string_view group_key);

}  // namespace corvanta::group_lock
