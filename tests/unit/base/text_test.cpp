/*
 * Pins down the byte-level behaviour of the helpers in corvanta::text, mostly through tables: a
 * test lists inputs with the results it wants, then loops over them, and a trace or streamed input
 * tells which row failed. Several helpers exist in a Unicode-aware and an ASCII-only form, and the
 * tables fix where the two part ways: a no-break space splits words in one and stays inside a word
 * in the other. Non-ASCII input is often spelled as raw bytes, so that malformed sequences can be
 * written too. The tests share only a constant and can run in any order.
 */
#include "core/base/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::text {
namespace {

// The rows below repeat this once for each replacement they expect, so the number of R's is part
// of what is checked.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TextTest, Utf8LossyReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        const char* name;
        std::string input;
        std::string want;
        bool valid;
    };
    // A cut sequence that was well-formed so far collapses into one replacement: E2 82 before "z"
    // gives a single R. Where the second byte can never follow the lead, each byte is replaced by
    // itself: in ED A0 80, A0 is out of range after ED, so the result is three R's. A byte that
    // breaks a sequence is looked at afresh, which is why C3 E2 82 AC keeps its valid last three
    // bytes.
    const Case cases[] = {
        {"empty", "", "", true},
        {"ascii", "hello, world", "hello, world", true},
        {"multibyte", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         true},
        {"nul byte is valid", std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"truncated two-byte at end", "ab\xC3", "ab" + R, false},
        {"truncated three-byte at end", "a\xE2\x82", "a" + R, false},
        {"truncated three-byte before ascii", "\xE2\x82z", R + "z", false},
        {"truncated four-byte before space", "Hello \xF0\x90\x80World", "Hello " + R + "World", false},
        {"lone continuation bytes", "\x80\xBF", R + R, false},
        {"overlong two-byte", "\xC0\x80", R + R, false},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R, false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", R + R + R + R, false},
        {"surrogate", "\xED\xA0\x80", R + R + R, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, false},
        {"byte FF", "\xFF", R, false},
        {"byte F5", "x\xF5y", "x" + R + "y", false},
        {"mixed", "ok\xFFok\xF0\x9F\x98\x80\xE2\x82\xC3\xA9", "ok" + R + "ok\xF0\x9F\x98\x80" + R + "\xC3\xA9", false},
        {"invalid lead then valid sequence", "\xC3\xE2\x82\xAC", R + "\xE2\x82\xAC", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_lossy(c.input), c.want);
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
        // Holds for the invalid rows too: whatever goes in, the result must be valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
    }
}

TEST(Text, SplitWhitespace) {
    EXPECT_EQ(split_whitespace("  a  b\tc\n"), (std::vector<std::string_view>{"a", "b", "c"}));
    // U+00A0 (two bytes) and U+3000 (three bytes) separate words here, and none of their bytes may
    // be left in the neighbouring words.
    EXPECT_EQ(split_whitespace("x\xC2\xA0y\xE3\x80\x80z"), (std::vector<std::string_view>{"x", "y", "z"}));
    EXPECT_TRUE(split_whitespace(" \t ").empty());
    EXPECT_TRUE(split_whitespace("").empty());
    // The result is the byte length of a white-space character at the very start, 3 for U+2028. In
    // the next check the blank comes second, so the answer is 0.
    EXPECT_EQ(white_space_len("\xE2\x80\xA8x"), 3u);
    EXPECT_EQ(white_space_len("x "), 0u);
}

// Invisible marks a paste carries at its ends go with the blanks; inside, and visible characters
// at the ends, stay.
TEST(Text, TrimWhitespaceAndFormat) {
    // Blanks and marks can alternate at an end, as in the second row, where a soft hyphen, a space
    // and a word joiner follow the name. Trimming all blanks first and then all marks would leave
    // some behind.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\uFEFFalice@pbs", "alice@pbs"},                // a byte-order mark
        {" \u200B\u200Ealice\u00AD \u2060", "alice"},    // zero-width space, direction mark, soft hyphen
        {"\U000E0041tag\U000E007F", "tag"},              // tag characters (4 bytes)
        {"al\uFEFFice", "al\uFEFFice"},                  // inside
        {"\u00A0\u00E9t\u00E9\u3000", "\u00E9t\u00E9"},  // white space, and letters that stay
        {"\uFEFF", ""},
        {"\xEF\xBB", "\xEF\xBB"},  // a cut sequence is no mark
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim_whitespace_and_format(in), want) << debug_quote(in);
}

TEST(Text, LowerCaseByTheUnicodeTables) {
    struct Case {
        const char* input;
        const char* lower;
    };
    // Lower-casing can change the byte length: U+0130 takes two bytes and becomes "i" plus U+0307,
    // three bytes, so the result can't be written over the input in place. The literals with FF
    // are split because a hex escape would otherwise take in the "B" or "b" after it.
    const std::vector<Case> cases = {
        {"Zeta Beta", "zeta beta"},
        {"\xC3\x84RGER", "\xC3\xA4rger"},             // Ä
        {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ
        {"\xD0\x9C\xD0\xB8\xD1\x80", "\xD0\xBC\xD0\xB8\xD1\x80"},  // Мир
        {"\xC4\xB0", "i\xCC\x87"},                     // İ
        {"a\xFF" "B", "a\xFF" "b"},                        // bytes that are not UTF-8 stay
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.input), c.lower) << c.input;
}

TEST(Text, ContainsAndContainsAny) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view part;
        bool want;
    };
    const Case cases[] = {
        {"inside", "permission denied", "denied", true},
        {"whole text", "abc", "abc", true},
        {"empty part", "abc", "", true},
        {"absent", "abc", "abd", false},
        {"longer than the text", "ab", "abc", false},
        {"case matters", "Denied", "denied", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contains(c.text, c.part), c.want);
        // The first candidate occurs in none of the texts, so the result hangs on the second one;
        // a search that stopped after the first would fail here.
        EXPECT_EQ(contains_any(c.text, {"\x01", c.part}), c.want);
    }
    EXPECT_TRUE(contains("a@b", '@'));
    EXPECT_FALSE(contains("ab", '@'));
    // No candidates means no match, unlike an empty candidate, which is found in every text.
    EXPECT_FALSE(contains_any("abc", {}));
}

TEST(Text, AsciiCase) {
    struct Case {
        std::string_view input;
        std::string_view lower;
    };
    const Case cases[] = {
        {"INFO", "info"},
        {"MiXeD 09-_", "mixed 09-_"},
        {"\xC3\x84Z", "\xC3\x84z"},  // Ä: its bytes are no ASCII letters
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(lower_ascii(c.input), c.lower);
        EXPECT_TRUE(iequals_ascii(c.input, c.lower));
    }
    EXPECT_EQ(lower_ascii('Q'), 'q');
    // '@' sits directly before 'A' in ASCII, so this catches a range check that starts one too
    // low.
    EXPECT_EQ(lower_ascii('@'), '@');
    EXPECT_TRUE(iequals_ascii("None", "nONE"));
    EXPECT_FALSE(iequals_ascii("none", "non"));
    EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ byte-wise
}

TEST(Text, SplitAsciiWhitespace) {
    struct Case {
        const char* name;
        std::string_view input;
        std::vector<std::string_view> want;
    };
    // The first row also has a blank at both ends and must still yield no empty words.
    const Case cases[] = {
        {"every ASCII blank", " a\tb\nc\rd\ve\ff ", {"a", "b", "c", "d", "e", "f"}},
        {"no-break space stays in its word", "x\xC2\xA0y z", {"x\xC2\xA0y", "z"}},
        {"only blanks", " \t\r\n", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_ascii_whitespace(c.input), c.want);
    }
    EXPECT_TRUE(is_ascii_space('\v'));
    EXPECT_FALSE(is_ascii_space('\0'));
    // A0 is the second byte of U+00A0 in UTF-8. Taking it for a blank would cut that character in
    // half. It is also negative where char is signed.
    EXPECT_FALSE(is_ascii_space('\xA0'));
}

TEST(Text, HexDigitValue) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // Most of these are the direct neighbours of the three digit ranges: '/' and ':' around 0-9,
    // '@' before 'A', '`' before 'a', and 'G' and 'g' after the last letters used. The result is
    // -1 because 0 is a real digit value.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xC3'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(Text, ParseDecimalI64) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The lowest value has a magnitude one above INT64_MAX, so reading the digits as a positive
    // int64 and negating afterwards would fail on it. One step past either limit gives no value
    // rather than a clamped one. One sign is allowed but needs a digit after it, and the whole
    // text must be used up.
    const Case cases[] = {
        {"7", 7},
        {"+8", 8},
        {"+5", 5},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"5a", std::nullopt},
        {"abc", std::nullopt},
        {" 5", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal_i64(c.text), c.value);
    }
}

TEST(Text, ParseDecimalU32) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // A minus sign is refused even for "-0", whose value would fit. Leading zeros don't switch to
    // octal. The twenty-digit row exceeds 64 bits as well, so a wider accumulator with a single
    // range check at the end could wrap and miss it.
    const Case cases[] = {
        {"0", 0u},          {"+42", 42u},          {"007", 7u},           {"4294967295", UINT32_MAX},
        {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt}, {"-0", std::nullopt},
        {"-1", std::nullopt}, {"", std::nullopt},   {"+", std::nullopt},   {"++1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"42%", std::nullopt}, {"(42", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal_u32(c.text), c.value);
    }
}

TEST(Text, StripSlashes) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    // Only the ends are stripped, however many slashes stand there; a double slash inside stays.
    // In " /a/ " the outer blanks shield the slashes.
    const Case cases[] = {
        {"a/b", "a/b"}, {"//a/b/", "a/b"}, {"/", ""}, {"///", ""}, {"", ""}, {" /a/ ", " /a/ "}, {"a//b", "a//b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(strip_slashes(c.input), c.want);
    }
    // Stripping stops at the first other character from each end: the closing double quote keeps
    // the apostrophe before it.
    EXPECT_EQ(strip_char("''x'\"", '\''), "x'\"");
}

TEST(Text, ForEachLine) {
    struct Case {
        const char* name;
        std::string_view input;
        std::vector<std::string_view> want;
    };
    // A line feed ends a line rather than separating two, so "a\nb\n" has two lines, not three. At
    // most one carriage return is dropped per line: "b\r\r\n" gives "b\r".
    const Case cases[] = {
        {"empty", "", {}},
        {"one line without a line feed", "a", {"a"}},
        {"a final line feed adds no line", "a\nb\n", {"a", "b"}},
        {"blank lines stay", "\n\nx", {"", "", "x"}},
        {"one carriage return before the line feed goes", "a\r\nb\r\r\n", {"a", "b\r"}},
        {"and at the very end", "a\r", {"a"}},
        {"a carriage return inside stays", "a\rb\n", {"a\rb"}},
        {"blanks are kept", "  a \n", {"  a "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string_view> got;
        // This callback returns nothing, so the walk runs to the end of the input.
        for_each_line(c.input, [&](std::string_view line) { got.push_back(line); });
        EXPECT_EQ(got, c.want);
    }
    std::vector<std::string_view> until_stop;
    // A callback may also return bool, where true ends the walk. The line is handed over before
    // the answer is known, so "stop" is still collected while "b" is never seen.
    for_each_line("a\nstop\nb\n", [&](std::string_view line) {
        until_stop.push_back(line);
        return line == "stop";
    });
    EXPECT_EQ(until_stop, (std::vector<std::string_view>{"a", "stop"}));
}

}  // namespace
}  // namespace corvanta::text
