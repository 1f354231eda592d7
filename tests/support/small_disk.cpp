/*
 * Mounts a size-limited tmpfs over a folder, fills it through one file until the kernel reports no
 * space, and can show the same tmpfs at a second path whose read-only state is switched on its
 * own. Filling and binding return false unless the constructor's mount succeeded. Fills append to
 * one filler file, which can then be shortened or removed to make room.
 */
#include "tests/support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace corvanta::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kFiller = "filler";

std::string failure(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }
}  // namespace

SmallDisk::SmallDisk(fs::path backing, std::size_t bytes) : backing_(std::move(backing)) {
    std::error_code ec;
    fs::create_directories(backing_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", backing_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_not_ = failure("mounting a tmpfs", errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH works even while files on the mount are open, where a plain unmount would fail
    // with EBUSY. The view goes before the disk it shows.
    if (view_) (void)::umount2(view_->c_str(), MNT_DETACH);
    if (mounted_) (void)::umount2(backing_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
    if (!mounted_) return false;
    const fs::path filler = backing_ / kFiller;
    // Appending lets a second fill go on after the existing filler; from offset 0 it would rewrite
    // pages that already have their space.
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(64 * 1024, 'f');
    bool full = false;
    // Large blocks first, then single bytes, so no page is left free.
    for (std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}}) {
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), size);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            // ENOSPC moves on to the next smaller size; another error ends both loops and the fill
            // counts as failed.
            full = n < 0 && errno == ENOSPC;
            break;
        }
        if (!full) break;
    }
    ::close(fd);
    return full;
}

bool SmallDisk::fill_leaving(std::size_t pages) {
    if (!fill()) return false;
    const fs::path filler = backing_ / kFiller;
    std::error_code ec;
    const auto size = fs::file_size(filler, ec);
    const auto give_back = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The size check keeps the unsigned subtraction below from wrapping.
    if (ec || size < give_back) return false;
    return ::truncate(filler.c_str(), static_cast<off_t>(size - give_back)) == 0;
}

void SmallDisk::free_up() {
    std::error_code ec;
    fs::remove(backing_ / kFiller, ec);
}

bool SmallDisk::bind_view(const fs::path& view, bool read_only) {
    if (!mounted_) return false;
    std::error_code ec;
    fs::create_directories(view, ec);
    if (::mount(backing_.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why_not_ = failure("binding the disk", errno);
        return false;
    }
    // Recorded before the remount, so the destructor detaches the bind even when that step fails.
    view_ = view;
    return set_view_read_only(read_only);
}

bool SmallDisk::set_view_read_only(bool read_only) {
    if (!view_) return false;
    // A first bind call ignores MS_RDONLY, so read-only needs this remount. MS_BIND limits it to
    // this one mount point, and the flags given replace the old ones, hence nosuid and nodev
    // again.
    const unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    if (::mount(nullptr, view_->c_str(), nullptr, flags, nullptr) != 0) {
        why_not_ = failure("remounting the bound disk", errno);
        return false;
    }
    return true;
}

}  // namespace corvanta::testing
