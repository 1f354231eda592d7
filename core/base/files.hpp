// File helpers shared by every module that keeps state in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"

namespace corvanta::files {

// Owns a file descriptor and closes it on every path out of a scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Closes now, where nothing can be done about a failed close.
    void reset();
    // Closes now and returns close()'s result (a failed close can mean lost data).
    int close();

private:
    int fd_ = -1;
};

// Writes every byte, retrying after interruptions.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);
// Flushes a folder so a rename or link inside it survives a crash (best effort).
void sync_dir(const std::filesystem::path& dir);

// How write_new_file() makes its file.
struct NewFile {
    // The permissions the file is created with, less the umask, from its first byte.
    mode_t mode = 0666;
    // Then sets `mode` exactly, whatever the umask (a failure to do so leaves the file narrower).
    bool exact_mode = false;
    // Flushes the bytes to disk before the file is closed.
    bool sync = true;
};

// A file only its owner may read or write, exactly 0600, flushed to disk.
inline constexpr NewFile kPrivateFile{.mode = 0600, .exact_mode = true};

// Creates `path`, which must not exist yet (nor be a symbolic link), as `how` says, writes
// `content` and closes it. Fails with the system's error (EEXIST when the name is taken); a failure
// after the file was created removes it again.
[[nodiscard]] Result<void> write_new_file(const std::filesystem::path& path, std::string_view content,
                                          const NewFile& how);

// write_new_file() under a new hidden name beside `target` (".{name}.tmp-{random}", in the same
// folder so it can be renamed or linked to `target`); returns that name.
[[nodiscard]] Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& target,
                                                              std::string_view content, const NewFile& how);

// A new empty file under write_temp_beside()'s naming, open for writing: for content that arrives
// in pieces (a download) and is renamed over its target only once it is complete.
struct TempFile {
    std::filesystem::path path;
    UniqueFd fd;
};
// Creates it beside `target` (O_EXCL, never through a symbolic link) with `mode` less the umask.
[[nodiscard]] Result<TempFile> open_temp_beside(const std::filesystem::path& target, mode_t mode);

// Replaces `path` with `content` so that a reader sees either the old file or the new one, never
// a half-written one: the text goes to a new file in the same folder (created with `mode`, less
// the umask, from its first byte, so a private file is never readable by others), is flushed to
// disk and renamed over `path`; then the folder is flushed so the rename survives a crash.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

// Reads a whole file that must hold UTF-8 text.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);

// Whether opening a state file may go through a symbolic link at its name.
enum class FollowLinks { No, Yes };

// The text of the failure for a name that is not a regular file (a FIFO, a device, a folder, or a
// symbolic link where FollowLinks::No).
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Opens `path` for reading without ever blocking: a FIFO or device put where a state file belongs
// would otherwise hang the opening thread (a FIFO without a writer) or feed it forever (/dev/zero).
// Anything but a regular file fails with kNotRegularFile; a missing file with ENOENT.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FollowLinks follow);
// Reads what is left of `fd`; more than `max_bytes` fails with EFBIG. The buffers are wiped before
// they are released, so a secret read with it leaves no copy behind on the heap or the stack.
[[nodiscard]] Result<std::string> read_capped(int fd, std::size_t max_bytes);
// open_regular_file() and read_capped(): the bytes of a regular file of at most `max_bytes`.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                    FollowLinks follow);
// Whether `error` is read_regular_file()'s refusal of something that is not a regular file.
[[nodiscard]] bool is_not_regular_file(const CoreError& error);
// Whether `error` says the file does not exist.
[[nodiscard]] bool is_missing_file(const CoreError& error);

// The name of the file whose write left the temporary `name` (".{name}.tmp-{16 hex digits}", as
// write_temp_beside() gives it); none for any other name.
[[nodiscard]] std::optional<std::string_view> temp_target(std::string_view name);
// Whether `name` is a temporary name write_temp_beside() gives (".{name}.tmp-{16 hex digits}"); when
// `target` is given, one for that target only.
[[nodiscard]] bool is_temp_name(std::string_view name, std::optional<std::string_view> target = std::nullopt);
// Removes the temporary files that interrupted writes of `target` left beside it, except `keep`.
// Only the caller's own lock makes this safe against a write of the same target in flight.
void remove_temps_of(const std::filesystem::path& target, const std::optional<std::filesystem::path>& keep = std::nullopt);
// Removes every temporary file of write_temp_beside()'s naming in `folder` whose last change is at
// least `min_age` ago (a younger one may belong to a write still in progress in another process).
// Returns how many were removed; never fails.
std::size_t remove_stale_temps(const std::filesystem::path& folder, std::chrono::seconds min_age);

}  // namespace corvanta::files
