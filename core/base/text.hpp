// Helpers for text that arrives as raw bytes (child output, file names, logs of other programs).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvanta::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The characters of a UTF-8 text: its bytes that do not continue a sequence.
[[nodiscard]] std::size_t code_points(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD. A truncated but
// otherwise valid prefix of a sequence becomes one U+FFFD; a byte that can never start or continue a
// sequence becomes one U+FFFD of its own. Valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Overwrites the bytes of a text that held a secret (a token secret, a key password, an environment
// entry carrying one), so the buffer keeps nothing of it once freed. The text stays as long, all
// zero bytes; call it just before the text is released.
void wipe(std::string& s) noexcept;

// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// `s` in double quotes with quotes, backslashes and control characters escaped, as error texts and
// log events show a text value ("a\"b", "line\n", "\u{1}").
[[nodiscard]] std::string debug_quote(std::string_view s);

// `s` without the Unicode White_Space characters at both ends (input taken as UTF-8).
[[nodiscard]] std::string_view trim_whitespace(std::string_view s);

// `s` without the Unicode White_Space and format (Cf) characters at both ends: a byte-order mark,
// a zero-width space or joiner, a direction mark, a soft hyphen. Such characters are invisible, and
// mail, chat and web pages carry them along with a pasted word.
[[nodiscard]] std::string_view trim_whitespace_and_format(std::string_view s);

// The byte length of the Unicode White_Space character that `s` starts with, or 0.
[[nodiscard]] std::size_t white_space_len(std::string_view s);

// The words of `s`: the runs between Unicode White_Space; never an empty one.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view s);

// `s` with every character mapped to lower case by the Unicode case tables (U+0130 becomes
// "i" and a combining dot above, as in the full mapping). Bytes that are not UTF-8 stay as they are.
[[nodiscard]] std::string to_lower_unicode(std::string_view s);

// ---- byte-wise helpers ---------------------------------------------------------------------------
// For texts whose words are ASCII (client messages, option and level names, hex digits): they look
// at single bytes, so a byte of a multi-byte character is never a letter, a space or a digit here.

// Whether `part` occurs in `text`; an empty part always does.
[[nodiscard]] bool contains(std::string_view text, std::string_view part);
[[nodiscard]] bool contains(std::string_view text, char c);
// Whether any of `parts` occurs in `text`.
[[nodiscard]] bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts);

// `c` with A to Z read as a to z; every other byte as it is.
[[nodiscard]] constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// `s` with A to Z read as a to z; every other byte as it is.
[[nodiscard]] std::string lower_ascii(std::string_view s);
// Whether `a` and `b` are equal once A to Z are read as a to z.
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

// Whether `c` is a space, tab, line feed, vertical tab, form feed or carriage return.
[[nodiscard]] constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// The words of `s`: the runs between is_ascii_space() bytes; never an empty one. Unlike
// split_whitespace(), a Unicode space such as U+00A0 stays inside its word.
[[nodiscard]] std::vector<std::string_view> split_ascii_whitespace(std::string_view s);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A signed 64-bit decimal number: an optional "+" or "-", then ASCII digits only; none otherwise
// or when it does not fit.
[[nodiscard]] std::optional<std::int64_t> parse_decimal_i64(std::string_view text);
// An unsigned 32-bit decimal number: an optional "+", then ASCII digits only; none otherwise or
// when it does not fit (so "-0" is refused).
[[nodiscard]] std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

// `s` without the `c` characters at both ends.
[[nodiscard]] std::string_view strip_char(std::string_view s, char c);
// `s` without the "/" characters at both ends ("//a/b/" gives "a/b", "/" gives "").
[[nodiscard]] inline std::string_view strip_slashes(std::string_view s) { return strip_char(s, '/'); }

// Calls `on_line(line)` with each line of `text` in order: split at "\n", one "\r" at the line's end
// dropped. An empty text has no line, and a text ending in "\n" has no empty last line. When
// `on_line` returns bool, true stops the walk.
template <class F>
void for_each_line(std::string_view text, F&& on_line) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
            if (on_line(line)) return;
        } else {
            on_line(line);
        }
    }
}

}  // namespace corvanta::text
