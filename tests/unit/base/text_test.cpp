#include "core/base/text.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TextTest, Utf8LossyReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        const char* name;
        std::string input;
        std::string want;
        bool valid;
    };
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
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
    }
}

TEST(Text, SplitWhitespace) {
    EXPECT_EQ(split_whitespace("  a  b\tc\n"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(split_whitespace("x\xC2\xA0y\xE3\x80\x80z"), (std::vector<std::string_view>{"x", "y", "z"}));
    EXPECT_TRUE(split_whitespace(" \t ").empty());
    EXPECT_TRUE(split_whitespace("").empty());
    EXPECT_EQ(white_space_len("\xE2\x80\xA8x"), 3u);
    EXPECT_EQ(white_space_len("x "), 0u);
}

TEST(Text, LowerCaseByTheUnicodeTables) {
    struct Case {
        const char* input;
        const char* lower;
    };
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

}  // namespace
}  // namespace corvanta::text
