// File helpers shared by every module that keeps state in files.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

// Replaces `path` with `content` so that a reader sees either the old file or the new one, never
// a half-written one: the text goes to a new file in the same folder (created with `mode`, less
// the umask, from its first byte, so a private file is never readable by others), is flushed to
// disk and renamed over `path`; then the folder is flushed so the rename survives a crash.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

// Reads a whole file that must hold UTF-8 text.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace corvanta::files
