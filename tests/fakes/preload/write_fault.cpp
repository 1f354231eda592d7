// A library the crash tests preload into the service: it kills the process (SIGKILL, as a power
// cut or the kernel's out-of-memory killer would) right before its K-th write to the files a test
// names, so a test can stop a call at every one of its writes in turn, deterministically. Or, for
// a disk that fails under a running process, it makes that write and every one after it fail
// with an error number, as a failing disk answers them.
//
// Counted are the calls that change a file's content or name: write, pwrite, pwrite64, writev,
// ftruncate, fsync, fdatasync, rename, renameat, renameat2, link, unlink and unlinkat, each on a
// file whose path begins with one of the prefixes named. The environment says:
//
//   CORVANTA_WRITE_FAULT_UNDER  path prefixes, separated by ':' (nothing is counted without one)
//   CORVANTA_WRITE_FAULT_ARM    a file: writes are counted only while it exists
//   CORVANTA_WRITE_FAULT_AT     K: the K-th counted write is not made; the process is killed
//   CORVANTA_WRITE_FAULT_LOG    a file (outside the prefixes) that gets a line per counted write
//   CORVANTA_WRITE_FAULT_ERRNO  an error number (5 for EIO): from the K-th counted write on (the
//                               first when AT is not set), each fails with it (returns -1 and sets
//                               errno) instead of being made, and nothing is killed
//
// Built without the sanitizers, as a plain library; the service then needs
// ASAN_OPTIONS=verify_asan_link_order=0, as this library comes before the sanitizer's.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> counted{0};

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool under_prefix(const char* path) {
    const char* prefixes = std::getenv("CORVANTA_WRITE_FAULT_UNDER");
    if (prefixes == nullptr || path == nullptr || *path == '\0') return false;
    const char* p = prefixes;
    while (*p != '\0') {
        const char* end = std::strchr(p, ':');
        const std::size_t len = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
        if (len > 0 && std::strncmp(path, p, len) == 0) return true;
        if (end == nullptr) break;
        p = end + 1;
    }
    return false;
}

// The path an open descriptor names; empty when it cannot be told.
void fd_path(int fd, char* out, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

// A path relative to a directory descriptor, made whole.
void at_path(int dirfd, const char* name, char* out, std::size_t size) {
    if (name == nullptr) {
        out[0] = '\0';
        return;
    }
    if (name[0] == '/' || dirfd == AT_FDCWD) {
        std::snprintf(out, size, "%s", name);
        return;
    }
    char dir[4096];
    fd_path(dirfd, dir, sizeof dir);
    std::snprintf(out, size, "%s/%s", dir, name);
}

// Counts a write to `path` (and `other`, for the two names of a rename) and kills the process
// when it is the K-th. Returns the error number the write is to fail with instead of being made
// (CORVANTA_WRITE_FAULT_ERRNO), or 0: the write is made.
int count(const char* op, const char* path, const char* other = nullptr) {
    if (!under_prefix(path) && !under_prefix(other)) return 0;
    const char* arm = std::getenv("CORVANTA_WRITE_FAULT_ARM");
    if (arm == nullptr || ::access(arm, F_OK) != 0) return 0;
    const int saved = errno;
    const long n = ++counted;
    const char* at = std::getenv("CORVANTA_WRITE_FAULT_AT");
    const char* fail_with = std::getenv("CORVANTA_WRITE_FAULT_ERRNO");
    const int fault = fail_with != nullptr && (at == nullptr || n >= std::atol(at)) ? std::atoi(fail_with) : 0;
    const bool kill_now = fail_with == nullptr && at != nullptr && std::atol(at) == n;
    if (const char* log = std::getenv("CORVANTA_WRITE_FAULT_LOG")) {
        using OpenFn = int (*)(const char*, int, ...);
        using WriteFn = ssize_t (*)(int, const void*, size_t);
        const int fd = real<OpenFn>("open")(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[8400];
            const int len = std::snprintf(line, sizeof line, "%ld %s %s%s%s%s\n", n, op, path != nullptr ? path : "",
                                          other != nullptr ? " " : "", other != nullptr ? other : "",
                                          kill_now     ? " (killed)"
                                          : fault != 0 ? " (failed)"
                                                       : "");
            if (len > 0)
                (void)real<WriteFn>("write")(fd, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
            ::close(fd);
        }
    }
    if (kill_now) ::kill(::getpid(), SIGKILL);
    errno = saved;
    return fault;
}

int count_fd(const char* op, int fd) {
    if (std::getenv("CORVANTA_WRITE_FAULT_UNDER") == nullptr) return 0;
    char path[4096];
    fd_path(fd, path, sizeof path);
    return count(op, path);
}

// The answer of a write that is not made: -1 with the error number.
int refused(int fault) {
    errno = fault;
    return -1;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
    if (const int fault = count_fd("write", fd)) return refused(fault);
    return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    if (const int fault = count_fd("pwrite", fd)) return refused(fault);
    return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
    if (const int fault = count_fd("pwrite64", fd)) return refused(fault);
    return real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64")(fd, buf, n, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    if (const int fault = count_fd("writev", fd)) return refused(fault);
    return real<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, iov, iovcnt);
}

int ftruncate(int fd, off_t length) {
    if (const int fault = count_fd("ftruncate", fd)) return refused(fault);
    return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int fsync(int fd) {
    if (const int fault = count_fd("fsync", fd)) return refused(fault);
    return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
    if (const int fault = count_fd("fdatasync", fd)) return refused(fault);
    return real<int (*)(int)>("fdatasync")(fd);
}

int rename(const char* from, const char* to) {
    if (const int fault = count("rename", from, to)) return refused(fault);
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    char a[8192];
    char b[8192];
    at_path(from_dir, from, a, sizeof a);
    at_path(to_dir, to, b, sizeof b);
    if (const int fault = count("renameat", a, b)) return refused(fault);
    return real<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    char a[8192];
    char b[8192];
    at_path(from_dir, from, a, sizeof a);
    at_path(to_dir, to, b, sizeof b);
    if (const int fault = count("renameat2", a, b)) return refused(fault);
    return real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(from_dir, from, to_dir, to,
                                                                                        flags);
}

int link(const char* from, const char* to) {
    if (const int fault = count("link", from, to)) return refused(fault);
    return real<int (*)(const char*, const char*)>("link")(from, to);
}

int unlink(const char* path) {
    if (const int fault = count("unlink", path)) return refused(fault);
    return real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dir, const char* name, int flags) {
    char path[8192];
    at_path(dir, name, path, sizeof path);
    if (const int fault = count("unlinkat", path)) return refused(fault);
    return real<int (*)(int, const char*, int)>("unlinkat")(dir, name, flags);
}

}  // extern "C"
