// The string-list editor's rules: trimming, duplicates, shortened row titles and the quoting of a
// chosen script.
#include "gui/profiles/string_list_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::profiles::string_list_editor {
namespace {

// The string constructor that repeats a char cannot do this for "ä", which takes two bytes in
// UTF-8.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// add_unique_to changes the list in place and returns whether it added anything. Trimming comes
// before both checks: blanks alone count as empty, and "  /home/a " counts as a duplicate of
// "/home/a". The no-break space and the em space take several bytes each, so trimming byte by byte
// with isspace would miss them.
TEST(StringListAdd, TrimsRefusesEmptyAndExactDuplicates) {
    struct Case {
        const char* input;
        bool added;
        std::vector<std::string> after;
    };
    // Each case starts from the list {"/home/a"}.
    const Case cases[] = {
        {"  /srv/data  ", true, {"/home/a", "/srv/data"}},
        {"\t/srv/data\n", true, {"/home/a", "/srv/data"}},
        {"\u00a0/srv/data\u2003", true, {"/home/a", "/srv/data"}},  // Unicode spaces too
        {"", false, {"/home/a"}},
        {"   \t ", false, {"/home/a"}},
        {"/home/a", false, {"/home/a"}},
        {"  /home/a ", false, {"/home/a"}},
        {"/HOME/A", true, {"/home/a", "/HOME/A"}},  // case matters
        {"a b", true, {"/home/a", "a b"}},          // inner blanks stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Built anew for each case, because "/srv/data" is added by three of them and would be a
        // duplicate from the second on.
        std::vector<std::string> items{"/home/a"};
        EXPECT_EQ(add_unique_to(items, c.input), c.added);
        EXPECT_EQ(items, c.after);
    }
}

// Up to 80 characters a title is left alone. Beyond that, the first 39 and the last 39 stay with
// one ellipsis between them, 79 characters in all, however long the entry was. Counting goes by
// character: 80 times "ä" is 160 bytes and still fits.
TEST(StringListTitle, ShortensPast80Characters) {
    const std::string a39 = repeat("a", 39);
    const std::string z39 = repeat("z", 39);
    struct Case {
        std::string entry;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"/home/user", "/home/user"},
        {repeat("x", 80), repeat("x", 80)},
        {a39 + "mm" + "m" + z39, a39 + "…" + z39},                                             // 81 characters
        {a39 + repeat("m", 100) + z39, a39 + "…" + z39},                                       // far longer
        {repeat("ä", 80), repeat("ä", 80)},                                                    // characters, not bytes
        {repeat("ä", 39) + "ööö" + repeat("ü", 39), repeat("ä", 39) + "…" + repeat("ü", 39)},  // 81
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(shown_title(c.entry), c.shown);
    }
}

// Paths made of plain letters, digits and a few marks such as / . - _ + stay bare; the others go
// into single quotes, where the shell expands neither $(id) nor backticks nor *. An apostrophe
// cannot stand inside single quotes, so the quote is closed, an escaped apostrophe added and the
// quote reopened: it's.sh ends up as 'it'\''s.sh'. An empty path becomes '' so that it still
// counts as a word.
TEST(StringListScript, QuotesPathsTheShellWouldSplitOrInterpret) {
    struct Case {
        const char* path;
        const char* command;
    };
    const Case cases[] = {
        {"/usr/local/bin/dump-db.sh", "/usr/local/bin/dump-db.sh"},
        {"/opt/tools/v1.2+x/run_me", "/opt/tools/v1.2+x/run_me"},
        {"/home/ann/My Scripts/dump.sh", "'/home/ann/My Scripts/dump.sh'"},
        {"/home/ann/it's.sh", "'/home/ann/it'\\''s.sh'"},
        {"/tmp/a;rm -rf ~", "'/tmp/a;rm -rf ~'"},
        {"/tmp/$(id)`x`", "'/tmp/$(id)`x`'"},
        {"/tmp/a&&b>c", "'/tmp/a&&b>c'"},
        {"/tmp/grüße.sh", "'/tmp/grüße.sh'"},
        {"/tmp/*.sh", "'/tmp/*.sh'"},
        {"", "''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(script_command(c.path), c.command);
    }
}

}  // namespace
}  // namespace corvanta::profiles::string_list_editor
