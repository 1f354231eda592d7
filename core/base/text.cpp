/*
 * Checks, repairs, trims, splits, lower-cases and parses text held as raw bytes. The Unicode part
 * rests on sequence_at(), which measures one UTF-8 sequence or one invalid run; validation, lossy
 * decoding, lower-casing and the format-character tests step through their input by its answer.
 * White space is matched on byte patterns instead. The trimming and splitting functions return
 * views into the caller's bytes, so those bytes must outlive the result. The one state kept
 * between calls is a locale handle, created on first use.
 */
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include <locale.h>
#include <string.h>
#include <wctype.h>

namespace corvanta::text {

namespace {

// U+FFFD as its three UTF-8 bytes, so replacing a single bad byte makes the text two bytes longer.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 when it is invalid. When invalid, `bad_len`
// receives the number of bytes that form the maximal invalid subsequence (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad_len) {
    // The caller must pass `i` below s.size(); this read is not checked.
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad_len = 1;
    if (b0 < 0x80) return 1;

    std::size_t need = 0;               // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2;
        lo = 0xA0;  // below is an overlong encoding
    } else if (b0 >= 0xE1 && b0 <= 0xEC) {
        need = 2;
    } else if (b0 == 0xED) {
        need = 2;
        hi = 0x9F;  // above would encode a UTF-16 surrogate
    } else if (b0 >= 0xEE && b0 <= 0xEF) {
        need = 2;
    } else if (b0 == 0xF0) {
        need = 3;
        lo = 0x90;  // below is an overlong encoding
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3;
        hi = 0x8F;  // above is beyond U+10FFFF
    } else {
        // `bad_len` is still 1 here, so the caller skips just this byte.
        return 0;  // 80..C1 and F5..FF never start a sequence
    }

    // Only the first continuation byte has a narrowed range; later ones take 80..BF. The byte that
    // fails is left out of `bad_len`, because it may start a sequence itself: for E2 82 41 the
    // check fails at k = 2, `bad_len` is 2, and the caller resumes at 41, the letter A.
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends inside a sequence: what is there counts as one invalid run, so a final E2
        // 82 gives `bad_len` 2.
        if (i + k >= s.size()) {
            bad_len = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that are not of the form 10xxxxxx, without validating: C3 A9 counts as 1,
    // and a stray continuation byte adds nothing.
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    std::size_t bad = 0;
    while (i < bytes.size()) {
        // ASCII runs are the common case; skip them without the table walk.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // The spare 8 bytes absorb the growth of four lone bad bytes, at two extra bytes each, before
    // the string has to reallocate.
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    std::size_t bad = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += kReplacement;
            // `bad` is at least 1 after a failure, so the loop always moves forward.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

// Length of the White_Space character at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
    if (s.empty()) return 0;
    auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (s.size() >= 2 && c0 == 0xC2) {
        auto c1 = static_cast<unsigned char>(s[1]);
        if (c1 == 0x85 || c1 == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        auto c1 = static_cast<unsigned char>(s[1]);
        auto c2 = static_cast<unsigned char>(s[2]);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                   // U+1680
        if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
            return 3;                                                           // U+2000..200A, 2028, 2029, 202F
        }
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                   // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                   // U+3000
    }
    return 0;
}

// Length of the White_Space character at the end of `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
    // Tries each possible length from the end and accepts a tail only when the space fills it
    // exactly. For E3 80 80, lengths 1 and 2 start on a continuation byte and fail, and length 3
    // matches. Without the equality, the tail " x" would pass as a space because it begins with
    // one.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (leading_space_len(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::size_t white_space_len(std::string_view s) { return leading_space_len(s); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // npos means no word is open. For " ab c", `start` becomes 1 at the "a", the space at 3 pushes
    // "ab" and closes the word, and "c" is pushed after the loop.
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        const std::size_t n = leading_space_len(s.substr(i));
        if (n > 0) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            // Stepping by single bytes is enough inside valid UTF-8: the spaces looked for start
            // with an ASCII byte, C2, E1, E2 or E3, none of which is a continuation byte.
            ++i;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

namespace {

// The C.UTF-8 locale carries the Unicode case tables whatever locale the process runs in.
locale_t unicode_ctype() {
    // Created once and kept for the life of the process. A failure is kept too: the handle stays
    // null, and the caller has to test for it.
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}


}  // namespace

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const locale_t loc = unicode_ctype();
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out += lower_ascii(s[i]);
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = sequence_at(s, i, bad);
        if (n == 0) {
            // An invalid run is copied whole, so bytes in another encoding survive lower-casing.
            out.append(s.substr(i, bad));
            i += bad;
            continue;
        }
        // The masks keep the payload bits of the lead byte, and each continuation byte adds six
        // more. C3 84 gives (3 << 6) | 4 = U+00C4, which lowers to U+00E4 and is written as C3 A4.
        char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        // Handled apart because towlower_l() returns a single character and this mapping needs
        // two. The result is three bytes where the input had two, so the output can be longer than
        // the input.
        if (cp == 0x130) {
            out += "i\xCC\x87";  // the full mapping of capital I with dot above
            continue;
        }
        // Without the locale, the character is written back unchanged; ASCII letters and U+0130
        // are still lowered, as they do not reach this point.
        const char32_t lower =
            loc != static_cast<locale_t>(nullptr) ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
        append_utf8(out, lower);
    }
    return out;
}

namespace {

// Whether a code point is of the Unicode general category Cf (format), as of Unicode 15.
bool is_format_character(char32_t cp) {
    // Both ends of each pair are included.
    static constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto& [first, last] : kRanges) {
        if (cp >= first && cp <= last) return true;
    }
    return false;
}

// The code point of the valid UTF-8 sequence of `len` bytes at the start of `s`.
char32_t decode_text_sequence(std::string_view s, std::size_t len) {
    // `len` must be the non-zero result of sequence_at() for the same position; nothing is
    // validated here.
    const auto b0 = static_cast<unsigned char>(s[0]);
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return cp;
}

// Length of the format character at the start of `s`, or 0.
std::size_t leading_format_len(std::string_view s) {
    // No format character is ASCII, so plain text leaves before any decoding.
    if (s.empty() || static_cast<unsigned char>(s[0]) < 0x80) return 0;
    std::size_t bad = 0;
    const std::size_t n = sequence_at(s, 0, bad);
    return n != 0 && is_format_character(decode_text_sequence(s, n)) ? n : 0;
}

// Length of the format character at the end of `s`, or 0.
std::size_t trailing_format_len(std::string_view s) {
    // Starts at 2 because the lowest format character, U+00AD, already takes two bytes; those from
    // U+110BD up take four.
    for (std::size_t len = 2; len <= 4 && len <= s.size(); ++len) {
        if (leading_format_len(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_whitespace_and_format(std::string_view s) {
    for (;;) {
        // No character is in both sets, so at most one term is non-zero and the sum is the length
        // of one character. Testing both on each pass strips mixed runs: U+FEFF, a space and
        // U+200B before a word go in three passes of 3, 1 and 3 bytes.
        const std::size_t n = leading_space_len(s) + leading_format_len(s);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    for (;;) {
        const std::size_t n = trailing_space_len(s) + trailing_format_len(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

// Text made up of spaces is emptied by the first loop, and the second then finds nothing to do.
std::string_view trim_whitespace(std::string_view s) {
    while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
    return s;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char, a byte from 80 up would be negative, pass the
    // `c < 0x20` test and be escaped as a control character. As it is, UTF-8 bytes are copied
    // through.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

void wipe(std::string& s) noexcept {
    // explicit_bzero() is used because a compiler may drop a plain memset() on a buffer that is
    // not read again.
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// The value is not checked, so the caller must pass a scalar value. U+00E4 takes the second
// branch: C0 | 3 = C3, then 80 | 24 = A4.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// An empty list gives false, while an empty entry in the list gives true.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
        if (contains(text, p)) return true;
    }
    return false;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Lower-casing ASCII keeps the byte count, so different lengths can be refused at once.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_ascii_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_ascii_space(s[i])) ++i;
        // The run is empty only when trailing spaces led to the end of the text.
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Also refuses a sign with nothing after it.
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number so that the smallest value fits too.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests for overflow before it happens, as signed overflow is undefined. Division
        // truncates toward zero, which rounds this negative bound up to the smallest value that
        // still fits. With -922337203685477580 so far, digit 8 gives a bound of
        // -922337203685477580 and passes, reaching INT64_MIN; digit 9 gives -922337203685477579
        // and is refused.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus arrives here; its positive value does not fit, and
        // negating INT64_MIN would overflow.
        if (value == INT64_MIN) return std::nullopt;
        return -value;
    }
    return value;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so `value` is at most 4294967295 before the next
        // multiplication and the 64-bit sum cannot wrap, however many digits follow. Leading zeros
        // are accepted.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    // Text made up only of `c` ends up empty; a `c` between other characters stays.
    return s;
}

}  // namespace corvanta::text
