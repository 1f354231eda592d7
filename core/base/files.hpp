// File helpers shared by every module that keeps state in files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace corvanta::files {

// Owns a file descriptor and closes it on every path out of a scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ~UniqueFd();
    [[nodiscard]] int get() const { return fd_; }
    // Closes now and returns close()'s result (a failed close can mean lost data).
    int close();

private:
    int fd_;
};

// Writes every byte, retrying after interruptions.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);
// Flushes a folder so a rename or link inside it survives a crash (best effort).
void sync_dir(const std::filesystem::path& dir);

// Replaces `path` with `content` so that a reader sees either the old file or the new one, never
// a half-written one: the text goes to a new file in the same folder (created with `mode`, less
// the umask, from its first byte, so a private file is never readable by others), is flushed to
// disk and renamed over `path`; then the folder is flushed so the rename survives a crash.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

// Reads a whole file that must hold UTF-8 text.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace corvanta::files
