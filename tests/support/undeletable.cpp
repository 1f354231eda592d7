/*
 * Takes away the right to delete one file, first through a read-only folder and, if this process
 * can still write there, through the file's immutable attribute. The constructor records which way
 * took effect, and the destructor undoes just that one.
 */
#include "tests/support/undeletable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvanta::testing {

namespace {

bool change_immutable(const std::filesystem::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // The flags are read first because setting them replaces the whole set.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

UndeletableGuard::UndeletableGuard(std::filesystem::path file) : file_(std::move(file)) {
    const std::filesystem::path folder = file_.parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    folder_mode_ = st.st_mode & 07777;
    if (::chmod(folder.c_str(), 0555) == 0) {
        // Root passes this check whatever the mode says, so a successful chmod alone proves
        // nothing.
        if (::access(folder.c_str(), W_OK) != 0) {
            how_ = How::ReadOnlyFolder;
            return;
        }
        ::chmod(folder.c_str(), folder_mode_);
    }
    if (change_immutable(file_, true)) how_ = How::Immutable;
}

UndeletableGuard::~UndeletableGuard() {
    switch (how_) {
        case How::ReadOnlyFolder: ::chmod(file_.parent_path().c_str(), folder_mode_); break;
        case How::Immutable: change_immutable(file_, false); break;
        case How::None: break;
    }
}

}  // namespace corvanta::testing
