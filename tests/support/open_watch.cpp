/*
 * Drains a non-blocking inotify descriptor into a set that lasts as long as the watch, so a later
 * touched() still returns names found earlier.
 */
#include "tests/support/open_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace corvanta::testing {

OpenWatch::OpenWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    if (fd_ < 0) return;
    const int watch = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
    EXPECT_GE(watch, 0) << folder << ": " << std::strerror(errno);
}

OpenWatch::~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
}

std::set<std::string> OpenWatch::touched() {
    // The kernel queues an event before the opening call returns, so everything done before this
    // call is already waiting here.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = fd_ < 0 ? -1 : ::read(fd_, buffer, sizeof buffer);
        // An empty queue makes read() return -1 rather than wait, which ends the loop.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && (event->mask & IN_ISDIR) == 0) seen_.insert(event->name);
            // Records vary in size: len counts the name with its padding, and is 0 for an event on
            // the folder itself.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return seen_;
}

}  // namespace corvanta::testing
