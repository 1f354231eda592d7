// Outside texts made fit to show: cut by characters (never inside one), control characters out,
// bytes that are not UTF-8 repaired, and a huge text never copied whole.
#include <gtest/gtest.h>

#include <string>

#include "core/base/display_text.hpp"
#include "core/base/text.hpp"

namespace corvanta::display_text {
namespace {

TEST(DisplayText, CutsAndCleans) {
    const struct {
        const char* what;
        std::string in;
        std::size_t max;
        std::string out;
    } rows[] = {
        {"short stays", "disk full", 20, "disk full"},
        {"exactly the limit", "abcde", 5, "abcde"},
        {"one past", "abcdef", 5, "abcde\u2026"},
        {"by characters, not bytes", "\u00e4\u00f6\u00fc\u00df", 2, "\u00e4\u00f6\u2026"},
        {"line feed and tab stay", "a\n\tb", 10, "a\n\tb"},
        {"escape sequence", "\x1b[31mred\x1b[0m", 20, " [31mred [0m"},
        {"NUL, CR, DEL", std::string("a\0b\rc\x7f", 6), 10, "a b c "},
        {"C1 control", "a\u0085b", 10, "a b"},
        {"not UTF-8",
         "a\xff"
         "b",
         10,
         "a\ufffd"
         "b"},
        {"markup is text", "<b>x</b> &amp;", 20, "<b>x</b> &amp;"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(clean(row.in, row.max), row.out);
    }
}

TEST(DisplayText, AHugeTextComesBackAtTheLimit) {
    std::string huge;
    while (huge.size() < 1'000'000) huge += "client stderr \x1b[1m<b>line</b>\r\n";
    const std::string shown = clean(huge, 1000);
    EXPECT_EQ(text::code_points(shown), 1001u);
    EXPECT_TRUE(shown.ends_with("\u2026"));
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace corvanta::display_text
