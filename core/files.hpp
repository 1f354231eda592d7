// File helpers shared by every module that keeps state in files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvanta::files {

// Replaces `path` with `content` so that a reader sees either the old file or the new one, never
// a half-written one: the text goes to a new file in the same folder (created with `mode`, less
// the umask, from its first byte), is flushed to disk and renamed over `path`; then the folder
// is flushed so the rename survives a crash.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

// Reads a whole file that must hold UTF-8 text.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace corvanta::files
