// The text rules of the shared widget helpers: markup escaping and elapsed-time texts.
#include "gui/widgets/util_model.hpp"

#include <gtest/gtest.h>

namespace corvanta::util {
namespace {

// Quotes pass through unchanged, and an ampersand that already starts an entity is escaped again,
// so "&amp;" becomes "&amp;amp;": callers must pass raw text and escape it once.
TEST(EscapePangoMarkup, ReplacesOnlyTheThreeCharacters) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"<&>", "&lt;&amp;&gt;"},
        {"Docs & <b>Photos</b>", "Docs &amp; &lt;b&gt;Photos&lt;/b&gt;"},
        {"it's \"quoted\"", "it's \"quoted\""},
        {"&amp;", "&amp;amp;"},
        {"Grüße ✓ <", "Grüße ✓ &lt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escape_pango_markup(c.in), c.out);
    }
}

TEST(FormatDuration, Boundaries) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Smaller units are cut off, not rounded: 3599 s is 59 min with 59 s dropped. A zero minutes
    // part is left out, so 3659 s reads "1 h", and hours run on past a day.
    const Case cases[] = {
        {-5, "0s"},      {0, "0s"},       {59, "59s"},      {60, "1 min"},      {3599, "59 min"},
        {3600, "1 h"},   {3659, "1 h"},   {3660, "1 h 1 min"}, {7500, "2 h 5 min"}, {90000, "25 h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(format_duration_seconds(c.seconds), c.text);
    }
}

TEST(FormatDuration, BetweenInstantsRoundsTowardZero) {
    // The half second in the start forces a borrow: 1060.499999999 - 1000.5 is 59.999999999 s,
    // which shows as "59s", though the whole seconds differ by 60.
    time::Timestamp start{1000, 500'000'000};
    EXPECT_EQ(format_duration_between(start, {1060, 499'999'999}), "59s");
    EXPECT_EQ(format_duration_between(start, {1060, 500'000'000}), "1 min");
    EXPECT_EQ(format_duration_between(start, {999, 0}), "0s");  // a start in the future
    EXPECT_EQ(format_duration_between(start, start), "0s");
}

}  // namespace
}  // namespace corvanta::util
