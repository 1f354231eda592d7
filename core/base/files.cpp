/*
 * Reads and writes whole files through raw descriptors, reporting failures as IoFailure values.
 * Writers create a randomly named temporary file beside the target, fill it and rename it into
 * place, so a reader sees either the old content or the new. Guarded reads open first, check the
 * type on the open descriptor and then read up to a limit. Temporary files left behind are
 * recognised purely by their name, so the code that makes names and the code that parses them must
 * change together.
 */
#include "core/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvanta::files {

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
// Must equal the width that random_suffix() prints; temp_target() cuts exactly this many
// characters off the end.
constexpr std::size_t kTempSuffixDigits = 16;

// Each thread has its own generator, so no lock is needed. Zero padding keeps small numbers at
// full width. Uniqueness is not guaranteed here: the callers' O_EXCL detects a clash.
std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

// A fresh name for a temporary file beside `target`: ".{name}.tmp-{16 hex digits}".
std::filesystem::path temp_path_beside(const std::filesystem::path& target) {
    // A bare "a.txt" has an empty parent path, which cannot be opened as a folder; "." stands in
    // for it.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Formatted in one piece: the same name joined from temporaries reads to GCC 12 at -O3 as a
    // copy of any length (-Wstringop-overflow).
    return folder / fmt::format(".{}{}{}", target.filename().string(), kTempInfix, random_suffix());
}

// Calls `each` with the name of every temporary file of write_temp_beside()'s naming in `folder`
// and the open folder's descriptor; a folder that cannot be listed has none.
template <class F>
void for_each_temp(const std::filesystem::path& folder, std::optional<std::string_view> target, F&& each) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Passing the folder's descriptor lets callbacks act on the very folder being listed, even
        // if its path is renamed meanwhile.
        if (is_temp_name(name, target)) each(::dirfd(dir), entry->d_name);
    }
    ::closedir(dir);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held so far, which would otherwise leak; the self-assignment test
        // above keeps this from closing the one being moved.
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Unlike reset(), hands back the result of ::close(), for writers that must notice a late error.
// The member is cleared first, so the number is not closed a second time even when closing fails.
int UniqueFd::close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
}

Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoFailure::from_errno(errno));
        }
        // write() may accept only part: if 4 of 10 bytes went out, the next round sends the
        // remaining 6.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Flushes the folder's entries, so that a rename in it survives a crash. This is best effort:
// failures are ignored.
void sync_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view content, const NewFile& how) {
    // O_EXCL fails with EEXIST if the name exists in any form, even as a dangling link. The
    // `remove` lambda below therefore only unlinks a file that this call created.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, how.mode));
    if (!fd.valid()) return fail(IoFailure::from_errno(errno));
    auto remove = [&path](int err) {
        ::unlink(path.c_str());
        return fail(IoFailure::from_errno(err));
    };
    // open() filters the mode through the umask, so 0666 under umask 022 becomes 0644; fchmod()
    // sets the bits as given.
    if (how.exact_mode) (void)::fchmod(fd.get(), how.mode);
    if (auto w = write_all(fd.get(), content); !w) {
        fd.reset();
        // write_all() fails only with an Io error, so the pointer from get() is not null; another
        // kind of failure there would break this line.
        return remove(w.error().get<CoreError::Io>()->failure.os_error.value_or(EIO));
    }
    if (how.sync && ::fsync(fd.get()) != 0) {
        // Saved first because closing the descriptor may overwrite errno.
        const int err = errno;
        fd.reset();
        return remove(err);
    }
    // Some file systems report a failed write only on close.
    if (fd.close() != 0) return remove(errno);
    return {};
}

Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& target, std::string_view content,
                                                const NewFile& how) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path tmp = temp_path_beside(target);
        auto written = write_new_file(tmp, content, how);
        if (written) return tmp;
        const auto* io = written.error().get<CoreError::Io>();
        // Only a name clash is worth another random name; a full disk or a missing folder would
        // fail again. An Io error without an errno also compares unequal and returns here.
        if (io == nullptr || io->failure.os_error != EEXIST) return fail(written.error());
    }
    return fail(IoFailure::from_errno(EEXIST));
}

// Same naming and retries as write_temp_beside(), but the file comes back open and empty: writing,
// syncing and renaming are left to the caller. The umask applies to `mode`.
Result<TempFile> open_temp_beside(const std::filesystem::path& target, mode_t mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path tmp = temp_path_beside(target);
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.valid()) return TempFile{std::move(tmp), std::move(fd)};
        if (errno != EEXIST) return fail(IoFailure::from_errno(errno));
    }
    return fail(IoFailure::from_errno(EEXIST));
}

// The temporary file lies in the target's folder because rename() is atomic only within one file
// system. The target is replaced rather than rewritten, so it takes on the new file's mode, and a
// symbolic link at `path` is itself replaced.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    CORVANTA_TRY(auto tmp, write_temp_beside(path, content, NewFile{.mode = mode}));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(IoFailure::from_errno(err));
    }
    // Taken from tmp because its parent is "." where that of a bare file name would be empty.
    sync_dir(tmp.parent_path());
    return {};
}

Result<std::string> read_text(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(IoFailure::from_errno(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoFailure::from_errno(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Checked once at the end, since a multi-byte character may straddle two reads.
    if (!text::is_valid_utf8(out)) return fail(IoFailure::other("stream did not contain valid UTF-8"));
    return out;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FollowLinks follow) {
    // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer that may never come. It
    // changes nothing for a regular file, the only kind that is read afterwards.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
    int raw = -1;
    do {
        raw = ::open(path.c_str(), flags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        // With O_NOFOLLOW a symbolic link as the last component fails with ELOOP; it is reported
        // like other non-regular files so that is_not_regular_file() recognises it.
        if (errno == ELOOP && follow == FollowLinks::No) return fail(IoFailure::other(std::string(kNotRegularFile)));
        return fail(IoFailure::from_errno(errno));
    }
    UniqueFd fd(raw);
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the file read later.
    if (::fstat(fd.get(), &st) != 0) return fail(IoFailure::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(IoFailure::other(std::string(kNotRegularFile)));
    return fd;
}

Result<std::string> read_capped(int fd, std::size_t max_bytes) {
    std::size_t expected = 4096;
    struct stat st {};
    // The size is only a first guess for the buffer; the file may grow, and some files report 0.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
    // One byte beyond the limit is room enough to tell a file of exactly `max_bytes` from a longer
    // one. The buffer grows by hand rather than by append() so that no copy is freed unwiped.
    std::string out(std::min(expected, max_bytes) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // With max_bytes 10, the buffer is at most 11 bytes. A 10-byte file never fills it and
            // ends normally; a 12-byte file fills all 11, and 11 > 10 gives EFBIG. A full buffer
            // within the limit is still smaller than max_bytes + 1, so the growth below always
            // gains room.
            if (used > max_bytes) {
                text::wipe(out);
                return fail(IoFailure::from_errno(EFBIG));
            }
            std::string bigger(std::min(out.size() * 2, max_bytes + 1), '\0');
            std::memcpy(bigger.data(), out.data(), used);
            text::wipe(out);
            out.swap(bigger);
        }
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            text::wipe(out);
            return fail(IoFailure::from_errno(err));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);  // shrinking keeps the buffer: nothing is copied
    return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, FollowLinks follow) {
    CORVANTA_TRY(UniqueFd fd, open_regular_file(path, follow));
    return read_capped(fd.get(), max_bytes);
}

bool is_not_regular_file(const CoreError& error) {
    const auto* io = error.get<CoreError::Io>();
    return io != nullptr && !io->failure.os_error && io->failure.message == kNotRegularFile;
}

bool is_missing_file(const CoreError& error) {
    const auto* io = error.get<CoreError::Io>();
    return io != nullptr && io->failure.os_error == ENOENT;
}

// Undoes temp_path_beside()'s naming: ".a.tmp-0123456789abcdef" gives "a". That is also the
// shortest name accepted, 2 + 5 + 16 = 23 characters. Uppercase digits are refused because
// random_suffix() prints lowercase. The result points into `name` and must not outlive it.
std::optional<std::string_view> temp_target(std::string_view name) {
    if (name.size() < 2 + kTempInfix.size() + kTempSuffixDigits || name.front() != '.') return std::nullopt;
    const std::string_view digits = name.substr(name.size() - kTempSuffixDigits);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(1, name.size() - 1 - kTempSuffixDigits);
    if (!rest.ends_with(kTempInfix)) return std::nullopt;
    rest.remove_suffix(kTempInfix.size());
    if (rest.empty()) return std::nullopt;
    return rest;
}

bool is_temp_name(std::string_view name, std::optional<std::string_view> target) {
    const auto of = temp_target(name);
    return of && (!target || *of == *target);
}

void remove_temps_of(const std::filesystem::path& target, const std::optional<std::filesystem::path>& keep) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string name = target.filename().string();
    // Empty when nothing is to be kept, which matches no folder entry. Only the file name of
    // `keep` counts, not its folder.
    const std::string kept = keep ? keep->filename().string() : std::string();
    for_each_temp(folder, name, [&](int dir_fd, const char* temp) {
        if (temp != kept) (void)::unlinkat(dir_fd, temp, 0);
    });
}

std::size_t remove_stale_temps(const std::filesystem::path& folder, std::chrono::seconds min_age) {
    // The age limit spares files that a writer may still be filling. At time 1000 with min_age 60
    // the cutoff is 940: a file modified at 940 goes, one modified at 941 stays.
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
    std::size_t removed = 0;
    for_each_temp(folder, std::nullopt, [&](int dir_fd, const char* temp) {
        struct stat st {};
        // Links are examined themselves, not their targets, so a link or folder that merely has a
        // matching name is left alone.
        if (::fstatat(dir_fd, temp, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        if (st.st_mtim.tv_sec > cutoff) return;
        if (::unlinkat(dir_fd, temp, 0) == 0) ++removed;
    });
    return removed;
}

}  // namespace corvanta::files
