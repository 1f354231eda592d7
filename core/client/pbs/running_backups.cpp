#include "core/client/pbs/running_backups.hpp"

#include <csignal>
#include <map>
#include <mutex>
#include <utility>

namespace corvanta::pbs {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::int64_t, process::ProcessHandle> running;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void register_running_backup(std::int64_t profile_id, process::ProcessHandle handle) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.running[profile_id] = std::move(handle);
}

std::optional<process::ProcessHandle> take_running_backup(std::int64_t profile_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.running.find(profile_id);
    if (it == r.running.end()) return std::nullopt;
    process::ProcessHandle handle = std::move(it->second);
    r.running.erase(it);
    return handle;
}

bool backup_process_running(std::int64_t profile_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.running.count(profile_id) != 0;
}

bool cancel_running_backup(std::int64_t profile_id) {
    // Taken out first: the run then finds its entry gone and reports the backup as cancelled
    // rather than as a client killed by a signal, and a second cancel finds nothing to end.
    std::optional<process::ProcessHandle> taken = take_running_backup(profile_id);
    if (!taken) return false;
    const process::ProcessHandle handle = std::move(*taken);
    // The handle refuses to signal a child that has been reaped, so a reused pid is never hit.
    (void)handle.signal_group(SIGTERM);
    // The whole group, not only the client: a member that ignores TERM would otherwise keep the
    // output pipes open and the run would never finish reading them.
    (void)handle.signal_group(SIGKILL);
    return handle.signal(SIGKILL).has_value();
}

}  // namespace corvanta::pbs
