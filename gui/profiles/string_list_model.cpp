/*
 * Turns typed or chosen text into list entries, row titles and shell commands, using plain string
 * functions that keep no state.
 */
#include "gui/profiles/string_list_model.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace corvanta::profiles::string_list_editor {
namespace {

// Byte offsets where each character of valid UTF-8 starts (continuation bytes are skipped).
std::vector<std::size_t> char_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Continuation bytes have the bit pattern 10xxxxxx; for "é" (C3 A9) only the offset of C3
        // is kept.
        if ((static_cast<unsigned char>(s[i]) & 0xC0U) != 0x80U) starts.push_back(i);
    }
    return starts;
}

bool is_shell_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/' || c == '+' || c == '-';
}

}  // namespace

std::string trim_entry(std::string_view text) { return std::string(text::trim_whitespace(text)); }

bool add_unique_to(std::vector<std::string>& items, std::string_view text) {
    std::string entry = trim_entry(text);
    if (entry.empty()) return false;
    if (std::find(items.begin(), items.end(), entry) != items.end()) return false;
    items.push_back(std::move(entry));
    return true;
}

std::string shown_title(std::string_view entry) {
    const std::string valid = text::utf8_lossy(entry);
    const std::vector<std::size_t> starts = char_starts(valid);
    if (starts.size() <= kMaxShownChars) return valid;
    // Cuts at character starts, never inside a character. With 81 characters, 0 to 38 and 42 to 80
    // remain, 79 with the ellipsis.
    std::string shown = valid.substr(0, starts[kKeptChars]);
    shown += "…";
    shown += valid.substr(starts[starts.size() - kKeptChars]);
    return shown;
}

std::string script_command(std::string_view path) {
    // An empty path must be quoted: all_of accepts an empty range, but an unquoted empty word
    // vanishes in the shell.
    if (!path.empty() && std::all_of(path.begin(), path.end(), is_shell_safe)) return std::string(path);
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace corvanta::profiles::string_list_editor
