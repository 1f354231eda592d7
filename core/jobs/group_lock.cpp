#include "core/jobs/group_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"

namespace corvanta::group_lock {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvanta::group_lock";

struct Held {
    std::mutex mutex;
    std::map<std::string, files::UniqueFd, std::less<>> locks;
};

Held& held() {
    static Held h;
    return h;
}

// FNV-1a: the same file name in every version of the service, whatever the key holds.
std::uint64_t stable_hash(std::string_view text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

files::UniqueFd open_lock(const fs::path& path, bool create) {
    if (create) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
    }
    // Close-on-exec: a backup client or hook must not keep the group after the service is gone.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    return files::UniqueFd(::open(path.c_str(), flags, 0600));
}

bool try_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

fs::path lock_path(std::string_view group_key) {
    return paths::data_dir() / "backup-groups" / fmt::format("{:016x}.lock", stable_hash(group_key));
}

bool claim(std::string_view group_key) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    if (h.locks.count(group_key) != 0) return true;
    files::UniqueFd fd = open_lock(lock_path(group_key), true);
    if (!fd.valid()) {
        log::warn(kTarget, "backup group lock cannot be opened", {{"err", std::string(std::strerror(errno))}});
        return true;
    }
    if (!try_lock(fd.get())) return errno != EWOULDBLOCK;
    h.locks.emplace(std::string(group_key), std::move(fd));
    return true;
}

void release(std::string_view group_key) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    auto it = h.locks.find(group_key);
    if (it == h.locks.end()) return;
    // Unlocked before it is closed: a child being started on another thread at this moment shares
    // the descriptor until its program replaces it (close-on-exec acts only then), and closing
    // ours alone would leave the group held by that child, refusing the next start of the group.
    (void)::flock(it->second.get(), LOCK_UN);
    h.locks.erase(it);
}

bool held_elsewhere(std::string_view group_key) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    if (h.locks.count(group_key) != 0) return false;
    files::UniqueFd fd = open_lock(lock_path(group_key), false);
    if (!fd.valid()) return false;
    return !try_lock(fd.get()) && errno == EWOULDBLOCK;
}

}  // namespace corvanta::group_lock
