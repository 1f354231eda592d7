// How many descriptors the process may still open, counted in /proc/self/fd. The service asks
// before every call it takes, so the folder is read through one descriptor kept open for it: opening
// it anew each time (a path lookup and a listing buffer) cost more than reading it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/base/process.hpp"

namespace corvanta::process {

namespace {

struct KeptListing {
    std::mutex mutex;
    int fd = -1;
    pid_t pid = 0;  // whose folder it is: a forked child must read its own
};

KeptListing& kept_listing() {
    static KeptListing listing;
    return listing;
}

// Counts the entries of the /proc/self/fd listing open as `fd`, from its start; nullopt when it
// cannot be read.
std::optional<std::size_t> count_listing(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    alignas(dirent64) char buffer[4096];
    std::size_t open = 0;
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        if (got == 0) return open;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (entry->d_name[0] != '.') ++open;
            at += entry->d_reclen;
        }
    }
}

int open_listing() { return ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The open descriptors, the kept one among them; nullopt when the folder cannot be read.
std::optional<std::size_t> count_open(KeptListing& listing) {
    const pid_t pid = ::getpid();
    if (listing.fd >= 0 && listing.pid != pid) {
        ::close(listing.fd);
        listing.fd = -1;
    }
    if (listing.fd < 0) {
        listing.fd = open_listing();
        if (listing.fd < 0) return std::nullopt;
        listing.pid = pid;
    }
    if (auto open = count_listing(listing.fd)) return open;
    // The kept descriptor no longer reads as the listing (closed by someone else, its number
    // perhaps reused): forgotten, never closed, as it may be another's now. One count on a fresh
    // descriptor answers this time, and the next call keeps a new one.
    listing.fd = -1;
    const int fresh = open_listing();
    if (fresh < 0) return std::nullopt;
    auto open = count_listing(fresh);
    ::close(fresh);
    // The fresh descriptor was counted but is given back.
    if (open && *open > 0) --*open;
    return open;
}

}  // namespace

std::size_t free_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    auto& listing = kept_listing();
    std::lock_guard lock(listing.mutex);
    // Unreadable, as when not even the listing's own descriptor could be opened: none is left.
    const auto open = count_open(listing);
    if (!open) return 0;
    const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
    return *open >= allowed ? 0 : allowed - *open;
}

}  // namespace corvanta::process
