// The string-list editor's rules, without the toolkit: what an added entry becomes, when it is a
// duplicate, how a long entry is shortened for its row, and how a chosen script becomes a shell
// command.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::profiles::string_list_editor {

// The list a block edits, shared with the editor form's record (folders, excludes, commands).
using SharedList = std::shared_ptr<std::vector<std::string>>;

// Entries longer than this many characters (Unicode characters) are shortened in their row...
inline constexpr std::size_t kMaxShownChars = 80;
// ...to this many characters from the start, "…", and as many from the end.
inline constexpr std::size_t kKeptChars = 39;

// The text without Unicode white space at either end.
[[nodiscard]] std::string trim_entry(std::string_view text);

// Appends the trimmed text to `items` unless it is empty or already there (exact, case-sensitive);
// true when it was appended.
bool add_unique_to(std::vector<std::string>& items, std::string_view text);

// The row title of an entry: the entry itself up to kMaxShownChars characters, else its first
// kKeptChars characters, "…" and its last kKeptChars characters.
[[nodiscard]] std::string shown_title(std::string_view entry);

// A chosen script's path as a hook command the shell runs: unchanged when it holds only
// [A-Za-z0-9_./+-], otherwise in POSIX single quotes (a ' inside becomes '\'').
[[nodiscard]] std::string script_command(std::string_view path);

}  // namespace corvanta::profiles::string_list_editor
