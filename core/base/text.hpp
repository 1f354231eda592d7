// Helpers for text that arrives as raw bytes (child output, file names, logs of other programs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD. A truncated but
// otherwise valid prefix of a sequence becomes one U+FFFD; a byte that can never start or continue a
// sequence becomes one U+FFFD of its own. Valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// `s` in double quotes with quotes, backslashes and control characters escaped, as error texts and
// log events show a text value ("a\"b", "line\n", "\u{1}").
[[nodiscard]] std::string debug_quote(std::string_view s);

// `s` without the Unicode White_Space characters at both ends (input taken as UTF-8).
[[nodiscard]] std::string_view trim_whitespace(std::string_view s);

// The byte length of the Unicode White_Space character that `s` starts with, or 0.
[[nodiscard]] std::size_t white_space_len(std::string_view s);

// The words of `s`: the runs between Unicode White_Space; never an empty one.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view s);

// `s` with every character mapped to lower case by the Unicode case tables (U+0130 becomes
// "i" and a combining dot above, as in the full mapping). Bytes that are not UTF-8 stay as they are.
[[nodiscard]] std::string to_lower_unicode(std::string_view s);

}  // namespace corvanta::text
