// Restores: the selection turned into client patterns, the conflict check and its text, the
// metadata retry chain, and whole restores through the fake client.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "core/base/log.hpp"
#include "core/client/restore/restore.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::restore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::testing::ClientTest;
using corvanta::testing::Sandbox;

// Names the snapshot as type, host and UTC time, the form a request carries. SetUp registers the
// same snapshot by its seconds, so this text and kMay1 must move together: 1714557600 is
// 2024-05-01T10:00:00Z.
const std::string kSnap = "host/pc1/2024-05-01T10:00:00Z";
constexpr std::int64_t kMay1 = 1714557600;
// Both flags are expected side by side and in this order, since the tests compare whole argument
// lists. They are absent from a first attempt whose request does not overwrite.
const std::vector<std::string> kOverwriteFlags = {"--overwrite=true", "--overwrite-files=true"};
// Goes with every restore, overwriting or not.
const std::vector<std::string> kAllowDirs = {"--allow-existing-dirs=true"};
// Expected on the first attempt unless the request preserves metadata; then they come only with
// the retry after an ownership failure. One test indexes into this list, so its length and order
// matter there.
const std::vector<std::string> kIgnoreFlags = {"--ignore-ownership=true", "--ignore-permissions=true", "--ignore-acls=true"};

// Builds a catalog straight from its lines, without a client dump to parse. Each line gives the
// archive, the path within it and whether the path is a folder.
Catalog catalog_of(std::vector<CatalogLine> lines) { return Catalog(std::move(lines)); }

TEST(RestoreSelection, FolderSelections) {
    struct Case {
        const char* selected;
        std::optional<std::string> folder;
    };
    const std::vector<Case> cases = {
        {"docs/", "docs"},
        {"/docs/**", "docs"},
        {"docs/**/", "docs"},
        {"//docs//**//", "docs"},
        {"a/b/", "a/b"},
        {"docs", std::nullopt},
        {"**", std::nullopt},
        {"/**", std::nullopt},
        {"docs/*", std::nullopt},
        {"/", ""},
        // A catalog's names keep the blanks at their ends.
        {"  ", std::nullopt},
        {" docs/", " docs"},
        {"docs /**", "docs "},
        {" docs/** ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(folder_pattern_prefix(c.selected), c.folder) << c.selected;
}

// Outer slashes go first, then perhaps the archive's stem. "root/etc/hosts" of root.pxar becomes
// "etc/hosts", because the catalog has no "root/etc/hosts" but does have "etc/hosts". "root/x"
// stays whole, because the catalog holds it as given.
TEST(RestoreSelection, CatalogPathsAsTargetPaths) {
    // The stem of an archive is taken off only where the catalog lacks the path as given and holds
    // the rest: "docs/inner.txt" of docs.pxar is a path of its own.
    const Catalog cat = catalog_of({{"root.pxar", "etc", true},
                                    {"root.pxar", "etc/hosts", false},
                                    {"root.pxar", "root", true},
                                    {"root.pxar", "root/x", false},
                                    {"docs.pxar", "docs", true},
                                    {"docs.pxar", "docs/inner.txt", false},
                                    {"docs.pxar", "inner.txt", false}});
    struct Case {
        const char* path;
        const char* archive;
        const char* pattern;
    };
    // Two rows differ only in the archive name: without one there is no stem to take off, so
    // "root/etc/hosts" stays as it is. "rootfs/x" shows that the stem must be a whole path
    // component, and " //etc/hosts/ " keeps its slashes because blanks stand outside them.
    const std::vector<Case> cases = {
        {"root/etc/hosts", "root.pxar", "etc/hosts"},
        {"//etc/hosts/", "root.pxar", "etc/hosts"},
        // Blanks belong to the name: never trimmed.
        {" //etc/hosts/ ", "root.pxar", " //etc/hosts/ "},
        {" lead.txt", "root.pxar", " lead.txt"},
        {"/trail.txt ", "root.pxar", "trail.txt "},
        {"root", "root.pxar", "root"},
        {"root/x", "root.pxar", "root/x"},
        {"rootfs/x", "root.pxar", "rootfs/x"},
        {"docs/inner.txt", "docs.pxar", "docs/inner.txt"},
        {"docs/inner.txt", "", "docs/inner.txt"},
        {"root/etc/hosts", "", "root/etc/hosts"},
        {"/", "root.pxar", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalog_path_to_restore_pattern(cat, c.path, c.archive), c.pattern) << c.path << " " << c.archive;
    }
    // Escaping makes glob characters stand for themselves. Left as it is, "report[1].txt" would be
    // a pattern with a character class and would match report1.txt instead of the file of that
    // name.
    EXPECT_EQ(escape_restore_pattern(R"(report[1].txt)"), R"(report\[1\].txt)");
    // The backslash is itself the escape character, so one within a name has to be doubled like
    // the other special characters.
    EXPECT_EQ(escape_restore_pattern(R"(a*b?c\d)"), R"(a\*b\?c\\d)");
    // The leading slash ties the pattern to the top of the archive, so that "a" does not also
    // select an "a" deeper down.
    EXPECT_EQ(anchored_restore_pattern("a"), "/a");
    // The dump writes a byte outside UTF-8 as "\x" and two hex digits, in either case. The whole
    // path comes back, not just the last name, so that a message can show where the entry lies.
    EXPECT_EQ(unrestorable_name(R"(dir/caf\xE9.txt)"), std::optional<std::string>(R"(dir/caf\xE9.txt)"));
    EXPECT_EQ(unrestorable_name(R"(dir/caf\xe9)"), std::optional<std::string>(R"(dir/caf\xe9)"));
    // 0x41 is plain ASCII and so valid UTF-8, which makes this text no sign of an unrestorable
    // byte. In the next line "ZZ" is not hex, so that text is only part of a name.
    EXPECT_EQ(unrestorable_name(R"(dir/a\x41b)"), std::nullopt);
    EXPECT_EQ(unrestorable_name(R"(dir/a\xZZ)"), std::nullopt);
    EXPECT_EQ(unrestorable_name("plain"), std::nullopt);
}

// The patterns come back sorted and without duplicates, and empty selections are skipped. A "/"
// anywhere empties the list, since no pattern means the whole archive. Nothing is joined here:
// "etc/" with "etc/hosts" yields both patterns, and leaving out what lies below a selected folder
// is the work of restore_pattern_runs.
TEST(RestoreSelection, PatternsForASelection) {
    const Catalog cat = catalog_of({{"root.pxar", "etc", true},
                                    {"root.pxar", "etc/hosts", false},
                                    {"root.pxar", "etc/passwd", false},
                                    {"root.pxar", "etc-old", false},
                                    {"root.pxar", "empty", true},
                                    {"root.pxar", "a[1]", true},
                                    {"root.pxar", "report[1].txt", false},
                                    {"root.pxar", "a", false},
                                    {"other.pxar", "etc/x", false}});
    struct Case {
        std::vector<std::string> selection;
        std::vector<std::string> patterns;
    };
    // One anchored pattern per selected file or folder, its glob characters escaped.
    const std::vector<Case> cases = {
        {{"etc/"}, {"/etc"}},
        {{"/etc/**"}, {"/etc"}},
        {{"empty/**"}, {"/empty"}},
        {{"a[1]/"}, {R"(/a\[1\])"}},
        {{"root/etc/hosts"}, {"/etc/hosts"}},
        {{"report[1].txt"}, {R"(/report\[1\].txt)"}},
        {{"a"}, {"/a"}},
        {{"etc/hosts", "", "etc/", "etc/hosts"}, {"/etc", "/etc/hosts"}},
        // Names with blanks at their ends are patterns of exactly those names.
        {{" lead.txt", "trail.txt ", " "}, {"/ ", "/ lead.txt", "/trail.txt "}},
        {{"/"}, {}},
        {{"etc/hosts", "/"}, {}},
        {{"**"}, {R"(/\*\*)"}},
        {{}, {}},
    };
    // The catalog also holds "etc-old" and an "etc/x" in other.pxar, yet selecting "etc/" gives
    // just "/etc": the pattern comes from the selected folder, not from a list of entries that
    // share its first letters.
    for (const auto& c : cases) {
        EXPECT_EQ(expand_restore_patterns(cat, "root.pxar", c.selection), c.patterns) << ::testing::PrintToString(c.selection);
    }
    // The archive's top is recognised from the selection alone, so an empty catalog changes
    // nothing.
    EXPECT_EQ(expand_restore_patterns(Catalog(), "root.pxar", {"/"}), std::vector<std::string>{});
    EXPECT_EQ(expand_restore_patterns(cat, "", {"etc/"}), (std::vector<std::string>{"/etc"}));
}

// Each inner list holds the patterns of one client call. No run at all, {}, is the answer to an
// empty selection; one run without patterns, {{}}, restores the whole archive. Mixing up the two
// would turn nothing into everything.
TEST(RestoreSelection, RunsOfASelection) {
    const Catalog cat = catalog_of({{"root.pxar", "a", true},
                                    {"root.pxar", "a/x", false},
                                    {"root.pxar", "a/y", false},
                                    {"root.pxar", "a/sub", true},
                                    {"root.pxar", "a/sub/z", false},
                                    {"root.pxar", "b", true},
                                    {"root.pxar", "b/1", false},
                                    {"root.pxar", "b/2", false},
                                    {"root.pxar", "top.txt", false}});
    using Runs = std::vector<std::vector<std::string>>;
    struct Case {
        std::vector<std::string> selection;
        Runs runs;
    };
    // In the third row "a/sub/z" is all that a/sub holds, so a/sub is whole; with a/x and a/y that
    // makes a whole, and "/a" is sent. It goes no further up, because b and top.txt are not
    // selected.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"a/x"}, {{"/a/x"}}},
        // Every entry of a folder: the folder. Folders made whole count for the one above.
        {{"a/x", "a/y", "a/sub/z"}, {{"/a"}}},
        {{"b/1", "b/2", "a/x"}, {{"/a/x", "/b"}}},
        // Below a selected folder: left to it.
        {{"a/", "a/x", "a/sub/z"}, {{"/a"}}},
        // Everything: the whole archive, one run without patterns.
        {{"a/", "b/", "top.txt"}, {{}}},
        {{"/"}, {{}}},
        // An entry the catalog lacks is none of a folder's: it makes nothing whole.
        {{"a/", "b/", "nothere"}, {{"/a", "/b", "/nothere"}}},
    };
    // The size limit is left at its default here, so these rows show the joining into folders
    // alone; splitting is checked below.
    for (const auto& c : cases) {
        EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", c.selection), c.runs) << ::testing::PrintToString(c.selection);
    }
    // Split by the bytes of their arguments: "--pattern=/b/1", its zero and its pointer each.
    const std::size_t one = std::string("--pattern=/b/1").size() + 1 + sizeof(char*);
    // With pointers of 8 bytes one argument counts 14 + 1 + 8 = 23, so the limit is 47. "/a/x" and
    // "/b/1" take 46 together; "/top.txt" needs 18 + 1 + 8 = 27 more and opens a second run.
    EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", {"a/x", "b/1", "top.txt"}, 2 * one + 1),
              (Runs{{"/a/x", "/b/1"}, {"/top.txt"}}));
    // A limit below the size of one argument still gives each run one pattern. Nothing is dropped
    // and no run is empty, which matters because an empty run would restore the whole archive.
    EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", {"a/x", "b/1"}, 1), (Runs{{"/a/x"}, {"/b/1"}}));
}

// What the catalog lacks comes back in the order selected, once each and without outer slashes, so
// that it can go straight into the message shown to the user.
TEST(RestoreSelection, EntriesTheSnapshotLacks) {
    const Catalog cat = catalog_of({{"root.pxar", "etc", true}, {"root.pxar", "etc/hosts", false}});
    // "/" is the archive's top and "" selects nothing, so neither can be lacking in a snapshot.
    EXPECT_EQ(selection_missing_from_catalog(cat, "root.pxar", {"etc/hosts", "etc/", "/", ""}),
              std::vector<std::string>{});
    // A name is never trimmed to find it: " etc/hosts" is not etc/hosts.
    EXPECT_EQ(selection_missing_from_catalog(cat, "root.pxar", {" etc/hosts", "etc/hosts ", " "}),
              (std::vector<std::string>{" etc/hosts", "etc/hosts ", " "}));
    // "etc/passwd" is selected twice and reported once, "new/" is reported as "new", and
    // "etc/hosts" is held by the catalog and left out.
    EXPECT_EQ(selection_missing_from_catalog(cat, "root.pxar", {"etc/passwd", "new/", "etc/passwd", "etc/hosts"}),
              (std::vector<std::string>{"etc/passwd", "new"}));
    // The same finding as a refusal: check_restore_selection returns an error whose text counts
    // the entries and lists them one per line.
    auto refused = check_restore_selection(cat, "root.pxar", {"etc/passwd"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "pbs command failed: The snapshot does not hold 1 of the selected entries; choose the snapshot they "
              "were selected in, or select them again:\netc/passwd");
    // Of seven names f0 to f6 only the first five are listed; the ellipsis after f4 stands for the
    // rest.
    std::vector<std::string> seven;
    for (int i = 0; i < 7; ++i) seven.push_back(fmt::format("f{}", i));
    EXPECT_TRUE(format_selection_missing(seven).ends_with("\nf4\n\u2026"));
}

// Each name against the rules of the client's patterns. A pattern is an argument of its own and
// must match the schema "^.+[^\\]$", where "." matches no line break and "$" is the very end: a
// line break passes as the pattern's last character only, and no pattern may end in a backslash,
// escaped or not; the pattern parser takes "\" as an escape and "[\\]" as the class of only a
// backslash. What can be written is sent as exactly that name; only what cannot is refused.
TEST(RestoreSelection, NamesAgainstTheClientsPatternRules) {
    // The pattern is the exact text expected after "--pattern=", with its leading slash. No value
    // means that the name must be refused before it gets that far.
    struct Case {
        std::string name;
        std::optional<std::string> pattern;  // none: refused
    };
    // Only the last backslash needs the class. A name ending in two of them has the first doubled
    // and the second written as "[\\]". In "back\\\n" the backslash is followed by a line break,
    // so it is not the last character and is just doubled.
    const Case cases[] = {
        {"plain.txt", "/plain.txt"},
        // Blanks at a name's ends belong to it.
        {" lead.txt", "/ lead.txt"},
        {"trail.txt ", "/trail.txt "},
        {" ", "/ "},
        {"tab\tname", "/tab\tname"},
        {"cr\rname", "/cr\rname"},
        // Glob characters and inner backslashes are escaped.
        {"a*b?.txt", R"(/a\*b\?.txt)"},
        {"r[1].txt", R"(/r\[1\].txt)"},
        {"a]b", R"(/a\]b)"},
        {"a\\b", R"(/a\\b)"},
        // A final backslash: the class of only a backslash, as "\\" would end the pattern in one.
        {"ends\\", R"(/ends[\\])"},
        {"two\\\\", R"(/two\\[\\])"},
        {"[x]\\", R"(/\[x\][\\])"},
        // A final line break is the pattern's last character, which the schema takes.
        {"end\n", "/end\n"},
        {"back\\\n", "/back\\\\\n"},
        {"sp \n", "/sp \n"},
        // A line break anywhere before the end: no pattern can carry it.
        {"a\nb.txt", std::nullopt},
        {"end\n\n", std::nullopt},
        {"\nlead", std::nullopt},
        {"a\n\\", std::nullopt},
    };
    // All the names share one catalog, so selecting a single one never covers the whole archive.
    // Otherwise the run would come back without patterns and there would be no pattern to compare.
    std::vector<CatalogLine> lines{{"root.pxar", "other", false}};
    for (const auto& c : cases) lines.push_back({"root.pxar", c.name, false});
    const Catalog cat = catalog_of(lines);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        // The check of a bare name and the check of a selection must agree for each row, or a name
        // could pass one and be stopped by the other.
        EXPECT_EQ(client_takes_pattern_for(c.name), c.pattern.has_value());
        auto checked = check_restore_selection(cat, "root.pxar", {c.name});
        if (c.pattern) {
            // The text after "<<" is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(checked.has_value()) << checked.error().display();
            EXPECT_EQ(anchored_restore_pattern(c.name), *c.pattern);
            EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", {c.name}),
                      (std::vector<std::vector<std::string>>{{*c.pattern}}));
            // No pattern the schema refuses: never a final backslash, a line break only last.
            EXPECT_FALSE(c.pattern->ends_with('\\'));
            // This finds the first line break. When that one is already the last character there
            // can be no other before it, so one search proves the whole rule.
            const auto line_break = c.pattern->find('\n');
            EXPECT_TRUE(line_break == std::string::npos || line_break + 1 == c.pattern->size());
        } else {
            // Stops the test here when the name was accepted, because the next expectation reads
            // the error.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().display(),
                      "pbs command failed: " + format_selection_the_client_refuses({c.name}));
        }
    }
}

// The text counts the refused entries, then lists at most five, quoted and with their line breaks
// written as "\n". Without that escaping a single name would spread over two lines of the list.
TEST(RestoreSelection, TheRefusalNamesWhatCannotBeSent) {
    // Kept with its "{}" open, so that each expectation can fill in its own count. It is not a
    // compile-time format string, which is why it is passed through fmt::runtime.
    const std::string head =
        "The backup client cannot restore {} of the selected entries on their own: it takes no name with a line "
        "break before its end. Restore the folder that holds them, or the whole archive:";
    EXPECT_EQ(format_selection_the_client_refuses({"a\nb.txt", "d\ne"}),
              fmt::format(fmt::runtime(head), 2) + "\n\"a\\nb.txt\"\n\"d\\ne\"");
    // Seven names, each with a line break before its end. The count in the text must be the full 7
    // although only five of them are listed.
    std::vector<std::string> seven;
    for (int i = 0; i < 7; ++i) seven.push_back("f\n" + std::to_string(i));
    EXPECT_EQ(format_selection_the_client_refuses(seven),
              fmt::format(fmt::runtime(head), 7) + "\n\"f\\n0\"\n\"f\\n1\"\n\"f\\n2\"\n\"f\\n3\"\n\"f\\n4\"\n\u2026");

    // Refused by name before anything else, whatever else the selection holds.
    const Catalog cat = catalog_of({{"root.pxar", "d", true},
                                    {"root.pxar", "d/a\nb", false},
                                    {"root.pxar", "d/c", false},
                                    {"root.pxar", "d/e", false}});
    // "missing" is not in the catalog either, but the error speaks only of the name that cannot be
    // sent: that check comes before the one for entries the snapshot lacks.
    auto refused = check_restore_selection(cat, "root.pxar", {"d/c", "d/a\nb", "missing"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "pbs command failed: " + fmt::format(fmt::runtime(head), 1) + "\n\"d/a\\nb\"");
    // The same name is harmless once "d/" or "/" is selected as well, since it is then restored as
    // part of the folder or archive and never becomes a pattern.
    EXPECT_TRUE(check_restore_selection(cat, "root.pxar", {"d/c", "d/", "/"}).has_value());
}

// What is checked is what the client is given: a selection that covers a whole folder (or the
// whole archive) goes as that folder (or as no pattern at all), whatever names lie below it.
TEST(RestoreSelection, ASelectionJoinedIntoItsFoldersIsCheckedAsSent) {
    // Two entries of d have names that no pattern can carry: the file "a\nb" and the folder
    // "x\ny". They can be restored only by way of d or of the whole archive.
    const Catalog cat = catalog_of({{"root.pxar", "d", true},
                                    {"root.pxar", "d/a\nb", false},
                                    {"root.pxar", "d/c", false},
                                    {"root.pxar", "d/x\ny", true},
                                    {"root.pxar", "d/x\ny/z", false},
                                    {"root.pxar", "top.txt", false}});
    using Runs = std::vector<std::vector<std::string>>;
    // A row with runs must both pass the check and give exactly these runs; a row without must be
    // refused. That holds the check and the building of the runs to the same view of a selection.
    struct Case {
        std::vector<std::string> selection;
        std::optional<Runs> runs;  // none: refused
    };
    // In the first row "d/x\ny/z" completes the folder x\ny, which completes d; with top.txt the
    // archive is complete and no pattern is left. Without "d/x\ny/z" d stays partial, so "d/a\nb"
    // would have to go by its own name and the selection is refused.
    const std::vector<Case> cases = {
        // Every entry of the archive, ticked one by one: the whole archive.
        {{"d/a\nb", "d/c", "d/x\ny/z", "top.txt"}, Runs{{}}},
        {{"d/a\nb", "d/c", "d/x\ny/", "top.txt"}, Runs{{}}},
        // Every entry of d: the folder.
        {{"d/a\nb", "d/c", "d/x\ny/z"}, Runs{{"/d"}}},
        {{"d/a\nb", "d/c", "d/x\ny/**"}, Runs{{"/d"}}},
        // Only part of d: the names themselves, one of which no pattern can carry.
        {{"d/a\nb", "d/c"}, std::nullopt},
        {{"d/x\ny/z", "top.txt"}, std::nullopt},
        {{"d/x\ny/"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.selection));
        auto checked = check_restore_selection(cat, "root.pxar", c.selection);
        EXPECT_EQ(checked.has_value(), c.runs.has_value()) << (checked ? "" : checked.error().display());
        if (c.runs) {
            // Runs are compared only for accepted selections; a refused one is never turned into
            // client arguments.
            EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", c.selection), *c.runs);
        }
    }
}

// A snapshot's dump names every archive's own entry ("root.pxar.didx") before its files, and the
// reader files those with the archive asked for: they are none of that archive's entries, so every
// shown entry ticked is still the whole archive.
TEST(RestoreSelection, ArchivesOwnEntriesInADumpAreNoneOfItsEntries) {
    // The parser is asked for root.pxar, so the lines below home.pxar must not count as entries
    // that the selection lacks. The doubled backslash puts the two characters "\n" into the dump,
    // and the parser turns them into a real line break.
    const Catalog cat = catalog::parse_catalog_dump(
        "d \"./home.pxar.didx\"\n"
        "d \"./root.pxar.didx\"\n"
        "d \"./root.pxar.didx/notes\"\n"
        "f \"./root.pxar.didx/notes/a.txt\" 3 2024-05-02 10:00:00\n"
        "f \"./root.pxar.didx/top.txt\" 3 2024-05-02 10:00:00\n"
        "f \"./root.pxar.didx/two\\nlines\" 3 2024-05-02 10:00:00\n"
        "f \"./home.pxar.didx/h.txt\" 3 2024-05-02 10:00:00\n",
        "root.pxar");
    using Runs = std::vector<std::vector<std::string>>;
    // These three cover all of root.pxar: a.txt comes with its folder "notes/". If the archive's
    // own line counted as an entry, the selection would fall short of the whole and "two\nlines"
    // would be refused.
    const std::vector<std::string> every_entry = {"notes/", "top.txt", "two\nlines"};
    EXPECT_TRUE(check_restore_selection(cat, "root.pxar", every_entry).has_value());
    EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", every_entry), Runs{{}});
    // Short of one entry, the name no pattern carries is still refused, and the others go as they are.
    EXPECT_FALSE(check_restore_selection(cat, "root.pxar", {"notes/", "two\nlines"}).has_value());
    EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", {"notes/", "top.txt"}), (Runs{{"/notes", "/top.txt"}}));
}

// How a backslash is written depends on where the pattern ends, not where the name ends. As the
// last character of "/x\" it becomes the class "[\\]"; with "/a" behind it, it is simply doubled.
TEST(RestoreSelection, AFolderEndingInABackslashGoesAsTheFolder) {
    const Catalog cat = catalog_of({{"root.pxar", "x\\", true},
                                    {"root.pxar", "x\\/a", false},
                                    {"root.pxar", "x\\/b", false},
                                    {"root.pxar", "y", false}});
    // Both files of the folder are selected, so they are joined into it and its name becomes the
    // end of the pattern.
    EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", {"x\\/a", "x\\/b"}),
              (std::vector<std::vector<std::string>>{{R"(/x[\\])"}}));
    EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", {"x\\/a"}), (std::vector<std::vector<std::string>>{{"/x\\\\/a"}}));
    // With "y" the selection covers the archive, so no pattern is sent and the backslash plays no
    // part.
    EXPECT_EQ(restore_pattern_runs(cat, "root.pxar", {"x\\/a", "x\\/b", "y"}),
              (std::vector<std::vector<std::string>>{{}}));
}

// Lists the files a restore would write, which the conflict check then looks for in the target.
// Folders are left out, as an existing folder is no conflict. The list is sorted and holds each
// path once.
TEST(RestoreSelection, FilesARestoreWouldWrite) {
    const Catalog cat = catalog_of({{"root.pxar", "etc", true},
                                    {"root.pxar", "etc/passwd", false},
                                    {"root.pxar", "etc/hosts", false},
                                    {"root.pxar", "zz", false},
                                    {"root.pxar", "root/x", false},
                                    {"root.pxar", "notes.txt", false},
                                    {"root.pxar", "sub/notes.txt", false},
                                    {"b.pxar", "b1", false}});
    // An empty selection means the whole archive, so each file of root.pxar is listed; b1 belongs
    // to b.pxar and is not.
    EXPECT_EQ(restore_target_relative_paths(cat, "root.pxar", {}),
              (std::vector<std::string>{"etc/hosts", "etc/passwd", "notes.txt", "root/x", "sub/notes.txt", "zz"}));
    // An empty archive name sets no limit to one archive, which brings in b1 too.
    EXPECT_EQ(
        restore_target_relative_paths(cat, "", {}),
        (std::vector<std::string>{"b1", "etc/hosts", "etc/passwd", "notes.txt", "root/x", "sub/notes.txt", "zz"}));
    // The duplicate "zz" appears once and "" adds nothing. Were "" read as the archive's top, all
    // the files would be listed.
    EXPECT_EQ(restore_target_relative_paths(cat, "root.pxar", {"zz", "etc/", "zz", ""}),
              (std::vector<std::string>{"etc/hosts", "etc/passwd", "zz"}));
    // The same rule as the patterns: a selected file is that file only, a path naming a folder
    // without "/" still brings what is below it.
    EXPECT_EQ(restore_target_relative_paths(cat, "root.pxar", {"notes.txt"}), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(restore_target_relative_paths(cat, "root.pxar", {"etc"}),
              (std::vector<std::string>{"etc/hosts", "etc/passwd"}));
    // "/" counts as the whole archive: eight catalog lines, less the folder etc and the one line
    // of b.pxar, leave six files.
    EXPECT_EQ(restore_target_relative_paths(cat, "root.pxar", {"/"}).size(), 6u);
    // A path the catalog does not know is handed back as selected. Refusing it is left to the
    // check of the selection.
    EXPECT_EQ(restore_target_relative_paths(cat, "root.pxar", {"missing/file"}), std::vector<std::string>{"missing/file"});
}

// Progress lines are known by their full form, a percentage with the amounts read, and not by the
// first word: "progress report follows" is kept. The line break at the end of the output is
// dropped as well.
TEST(RestoreSelection, FailureTextsLeaveOutProgressLines) {
    process::Output out;
    out.exit_code = 255;
    out.stderr_text =
        "progress 10% (read 1 MiB of 10 MiB)\nprogress 55% (read 5.5 MiB of 10 MiB)\n"
        "Error: error at entry \"a\": failed to create file \"a\": File exists (os error 17)\n"
        "progress report follows\n";
    EXPECT_EQ(
        restore_failure_text(out),
        "Error: error at entry \"a\": failed to create file \"a\": File exists (os error 17)\nprogress report follows");
    // Once the progress lines are gone nothing is left to show, so the text falls back to the exit
    // code, which is still the 255 set above.
    out.stderr_text = "progress 99% (read 9 MiB of 10 MiB)\n";
    EXPECT_EQ(restore_failure_text(out), "Restore failed (exit code 255)");
}

// A client ended by a signal may have written part of the files already, so the text must say that
// they stay. Whatever the client wrote itself follows on a new line, with its progress lines taken
// out as usual.
TEST(RestoreSelection, AClientEndedBySignalIsSaidSoAndWhatItWroteStays) {
    const std::string killed =
        "The backup client was ended by signal 9 (SIGKILL) before the restore was complete. The files it restored "
        "before that stay in the target folder.";
    struct Case {
        const char* name;
        const char* stderr_text;
        std::string expected;
    };
    const Case cases[] = {
        {"silent", "", killed},
        {"only progress", "progress 40% (read 4 MiB of 10 MiB)\n", killed},
        {"with its own words", "restoring \"a\"\n", killed + "\nrestoring \"a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process::Output out;
        // There is no real exit code when a signal ended the process. The text has to be built
        // from the signal, or it would speak of exit code -1.
        out.exit_code = -1;
        out.signal = SIGKILL;
        out.stderr_text = c.stderr_text;
        EXPECT_EQ(restore_failure_text(out), c.expected);
    }
    // Only the signal is set here. It shows that number and name follow the signal and are not
    // fixed to SIGKILL.
    process::Output term;
    term.signal = SIGTERM;
    EXPECT_NE(restore_failure_text(term).find("signal 15 (SIGTERM)"), std::string::npos);
}

// The count at the front is always the full one, while the list stops after five paths. Exactly
// five are shown without an ellipsis; the sixth is what brings it in.
TEST(RestoreSelection, ConflictText) {
    const std::string head = "file(s) already exist at the restore target. Enable overwrite or choose another folder.";
    EXPECT_EQ(format_restore_conflicts({}), "0 " + head);
    EXPECT_EQ(format_restore_conflicts({"/t/a"}), "1 " + head + "\n/t/a");
    EXPECT_EQ(format_restore_conflicts({"1", "2", "3", "4", "5"}), "5 " + head + "\n1\n2\n3\n4\n5");
    EXPECT_EQ(format_restore_conflicts({"1", "2", "3", "4", "5", "6", "7"}), "7 " + head + "\n1\n2\n3\n4\n5\n\u2026");
}

// These two readings of the client's words steer the retries: an ownership failure leads to a run
// with the ignore flags, refused flags to a run without them. No row is true for both, so one
// failure does not ask for two opposite retries.
TEST(RestoreSelection, ReadingClientFailures) {
    struct Case {
        const char* text;
        bool ownership;
        bool flags_unsupported;
    };
    // Each reading needs two signs together, whatever the letter case. "Operation not permitted"
    // counts only where ownership is named too, and a flag's name counts only beside words of
    // refusal, so "ignore-ownership=true" alone is nothing. The spelling with an underscore is
    // accepted as well.
    const std::vector<Case> cases = {
        {"Error: error at entry \"/\": failed to set ownership: Operation not permitted (os error 1)", true, false},
        {"could not SET OWNERSHIP", true, false},
        {"Operation not permitted while changing Ownership bits", true, false},
        {"Operation not permitted (os error 1)", false, false},
        {"Error: parameter verification failed - 'ignore-ownership': schema does not allow additional properties.",
         false, true},
        {"unknown option --ignore-acls", false, true},
        {"Unrecognized argument IGNORE-PERMISSIONS", false, true},
        {"ignore_ownership: no such parameter", false, true},
        {"ignore-ownership=true", false, false},
        {"invalid something", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restore_failed_ownership(c.text), c.ownership) << c.text;
        EXPECT_EQ(restore_metadata_flags_unsupported(c.text), c.flags_unsupported) << c.text;
    }
}

TEST(RestoreRecords, RequestJson) {
    auto req = json::from_json<RestoreArchiveRequest>(
        R"({"profile_id":9,"snapshot":"s","archive_name":"root.pxar","target_dir":"/t","overwrite":false})");
    ASSERT_TRUE(req.has_value());
    // The last three members were not in the JSON and take their defaults: no patterns, no key of
    // the request's own, and metadata not preserved.
    EXPECT_EQ(*req, (RestoreArchiveRequest{9, "s", "root.pxar", "/t", false, {}, std::nullopt, false}));
    req = json::from_json<RestoreArchiveRequest>(
        R"({"profile_id":9,"snapshot":"s","archive_name":"a","target_dir":"/t","overwrite":true,"patterns":["etc/"],)"
        R"("encryption_key_id":3,"preserve_metadata":true})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(*req, (RestoreArchiveRequest{9, "s", "a", "/t", true, {"etc/"}, 3, true}));
    // Takes out one required field at a time. Each must be reported by its own name, with no
    // default put in its place: an overwrite flag that quietly became true or false would change
    // what happens to the user's files.
    for (const char* key : {"profile_id", "snapshot", "archive_name", "target_dir", "overwrite"}) {
        // Parsed anew for each key, so that a round starts from the full object and lacks one
        // field only.
        json::Value v = *json::parse_value(R"({"profile_id":9,"snapshot":"s","archive_name":"a","target_dir":"/t","overwrite":true})");
        json::Value::Object kept;
        for (auto& [k, val] : *v.as_object()) {
            if (k != key) kept.emplace_back(k, val);
        }
        auto missing = json::from_json<RestoreArchiveRequest>(json::to_json(json::Value(kept)));
        ASSERT_FALSE(missing.has_value()) << key;
        EXPECT_TRUE(missing.error().message.starts_with(std::string("missing field `") + key + "`")) << missing.error().text();
    }
    // The result's members are written in this order, and the message as a plain string. The
    // comparison is of the exact text, so a renamed or reordered member shows here.
    EXPECT_EQ(json::to_json(RestoreArchiveResult{false, std::string("m"), {"/t/a"}}),
              R"({"ok":false,"message":"m","conflicts":["/t/a"]})");
}

// Drives whole restores against the fake client, with a target folder inside the sandbox. The
// usual test makes a request, runs it, then compares the recorded argument lists and the files in
// the target.
class RestoreTest : public ClientTest {
protected:
    // The base class goes first, because the sandbox and the fake client used below are set up by
    // it. The archive holds both "report[1].txt" and "report1.txt": the first name, read as a
    // pattern, would match the second. The folder "empty" has no files, so only a restore of
    // folders can bring it.
    void SetUp() override {
        ClientTest::SetUp();
        target_ = sandbox().tmp() / "target";
        add_snapshot(kMay1, R"(["root.pxar"])", R"({"entries":{"root.pxar":[
            {"path":"etc","type":"d"},{"path":"etc/hosts","type":"f"},{"path":"etc/passwd","type":"f"},
            {"path":"report[1].txt","type":"f"},{"path":"report1.txt","type":"f"},{"path":"empty","type":"d"}]}})");
    }
    // A request for the snapshot of SetUp, with no key of its own and metadata not preserved.
    // Tests that need another snapshot or key change the copy they get.
    RestoreArchiveRequest request(bool overwrite, std::vector<std::string> patterns = {}) const {
        return RestoreArchiveRequest{9, kSnap, "root.pxar", target_.string(), overwrite, std::move(patterns), std::nullopt, false};
    }
    // The argument lists of the restore calls, in order.
    std::vector<std::vector<std::string>> restore_calls() const {
        std::vector<std::vector<std::string>> out;
        // Other commands, such as the catalog dump, are left out, so indexes and counts in the
        // tests speak of restore attempts only.
        for (const auto& c : fake().calls_of("restore")) out.push_back(c.args);
        return out;
    }
    // Puts together the full argument list: command, snapshot, archive, target and repository in
    // fixed places, then the groups in the order given. The snapshot is always kSnap, so tests
    // with a later one overwrite element 1 afterwards.
    std::vector<std::string> expected_args(const std::vector<std::vector<std::string>>& groups) const {
        std::vector<std::string> out = {"restore", kSnap, "root.pxar", target_.string(), kRepositoryArg};
        for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
        // Without a key the client is told to take none (not the user's default key).
        if (std::none_of(out.begin(), out.end(), [](const std::string& a) { return a.starts_with("--keyfile="); })) {
            out.emplace_back("--crypt-mode=none");
        }
        return out;
    }
    fs::path target_;
};

// With overwriting on and no selection there is neither a conflict to look for nor an entry to
// check, so the catalog is not needed. The test counts all calls of the client, not only restores,
// to show that a single one was made.
TEST_F(RestoreTest, WholeArchiveWithOverwriteLoadsNoCatalog) {
    store_key(4);
    auto p = make_profile();
    // An empty namespace must leave no "--ns" argument behind; the expected list below has none.
    p.namespace_ = "";
    p.encryption_key_id = 4;
    auto r = PbsRestore::restore_archive(p, request(true));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (RestoreArchiveResult{true, std::nullopt, {}}));
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, expected_args({kOverwriteFlags, kAllowDirs, kIgnoreFlags, {keyfile_arg(4)}}));
    EXPECT_TRUE(fs::exists(target_ / "etc" / "hosts"));
    EXPECT_TRUE(fs::exists(target_ / "report[1].txt"));
}

// The key is set on the request and not on the profile, and its key file must still reach the
// client. Namespace and key file stand behind the pattern, in that order.
TEST_F(RestoreTest, NamespaceAndKeyComeLast) {
    store_key(5);
    // The second file "g" is needed: if "f" were the only entry, selecting it would cover the
    // archive and no "--pattern=/f" would be sent.
    fake().add_snapshot("store1", R"({"ns":"team","backup-id":"pc1","backup-time":1714557600,"archives":["root.pxar"],
                                      "entries":{"root.pxar":[{"path":"f","type":"f"},{"path":"g","type":"f"}]}})");
    auto p = make_profile();
    p.namespace_ = "team";
    auto req = request(true, {"f"});
    req.encryption_key_id = 5;
    auto r = PbsRestore::restore_archive(p, req);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->ok) << r->message.value_or("");
    const auto calls = restore_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(
        calls[0],
        expected_args({kOverwriteFlags, kAllowDirs, kIgnoreFlags, {"--pattern=/f", "--ns=team", keyfile_arg(5)}}));
}

// Without overwriting, the catalog is read first to learn which files would be written. As none of
// them exists, the restore follows without the overwrite flags.
TEST_F(RestoreTest, NoOverwriteAndNothingInTheWay) {
    auto r = PbsRestore::restore_archive(make_profile(), request(false));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->ok);
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command(), "catalog dump");
    EXPECT_EQ(calls[1].args, expected_args({kAllowDirs, kIgnoreFlags}));
}

// A conflict is not an error: the result has a value, with ok false, a message and the paths in
// the way. The restore never starts, so the user's file keeps its content.
TEST_F(RestoreTest, OneExistingFileRefusesTheRestore) {
    const fs::path existing = Sandbox::write_file(target_ / "etc" / "hosts", "mine");
    auto r = PbsRestore::restore_archive(make_profile(), request(false));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, "1 file(s) already exist at the restore target. Enable overwrite or choose another folder.\n" +
                              existing.string());
    EXPECT_EQ(r->conflicts, std::vector<std::string>{existing.string()});
    EXPECT_TRUE(restore_calls().empty());
    EXPECT_EQ(corvanta::testing::read_file(existing), "mine");
}

TEST_F(RestoreTest, SevenExistingFilesListFiveAndAnEllipsis) {
    std::string lines;
    for (int i = 0; i < 7; ++i) {
        // Listed from f6 down to f0, so the ascending order expected below can come only from
        // sorting and not from the order in the snapshot.
        const std::string name = fmt::format("f{}", 6 - i);
        lines += std::string(lines.empty() ? "" : ",") + R"({"path":")" + name + R"(","type":"f"})";
        Sandbox::write_file(target_ / name, "x");
    }
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],"entries":{"root.pxar":[)" +
                                      lines + "]}}");
    auto req = request(false);
    // One day after kSnap, to match the 1714644000 seconds above (1714557600 + 86400). The two
    // must agree, or the request names a snapshot that the fake does not hold.
    req.snapshot = "host/pc1/2024-05-02T10:00:00Z";
    auto r = PbsRestore::restore_archive(make_profile(), req);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The result carries all seven paths although the message stops after five, so a caller does
    // not have to read them out of the text.
    ASSERT_EQ(r->conflicts.size(), 7u);
    std::string want = "7 file(s) already exist at the restore target. Enable overwrite or choose another folder.";
    for (int i = 0; i < 5; ++i) want += "\n" + (target_ / ("f" + std::to_string(i))).string();
    EXPECT_EQ(r->message, want + "\n\u2026");
}

// Both ways of selecting a folder end as one plain pattern each, and the empty selection is
// dropped. The patterns are sorted, so "/empty" comes before "/etc" whatever the order selected.
TEST_F(RestoreTest, ASelectedFolderIsOnePattern) {
    auto r = PbsRestore::restore_archive(make_profile(), request(false, {"etc/", "empty/**", ""}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->ok) << r->message.value_or("");
    const auto calls = restore_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], expected_args({kAllowDirs, kIgnoreFlags, {"--pattern=/empty", "--pattern=/etc"}}));
    EXPECT_TRUE(fs::exists(target_ / "etc" / "passwd"));
    // This folder holds no file, so a restore that went by the list of files would leave it out.
    // The pattern for the folder itself brings it.
    EXPECT_TRUE(fs::is_directory(target_ / "empty"));
    EXPECT_FALSE(fs::exists(target_ / "report1.txt"));
}

// A large folder must not become one argument per file: 40000 patterns would have to be split over
// several runs. The file top.txt keeps "big/" from being the whole archive, so the single pattern
// can be seen.
TEST_F(RestoreTest, AFolderOfFortyThousandFilesIsOnePattern) {
    std::string entries = R"({"path":"top.txt","type":"f"},{"path":"big","type":"d"})";
    for (int i = 0; i < 40000; ++i) entries += R"(,{"path":"big/f)" + std::to_string(i) + R"(","type":"f"})";
    fake().add_snapshot(
        "store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],"entries":{"root.pxar":[)" +
                      entries + "]}}");
    auto req = request(false, {"big/"});
    req.snapshot = "host/pc1/2024-05-02T10:00:00Z";
    auto r = PbsRestore::restore_archive(make_profile(), req);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->ok) << r->message.value_or("");
    ASSERT_EQ(restore_calls().size(), 1u);
    auto want = expected_args({kAllowDirs, kIgnoreFlags, {"--pattern=/big"}});
    // The helper filled in kSnap; the request of this test names the later snapshot.
    want[1] = req.snapshot;
    EXPECT_EQ(restore_calls()[0], want);
    EXPECT_TRUE(fs::exists(target_ / "big" / "f0"));
    EXPECT_TRUE(fs::exists(target_ / "big" / "f39999"));
}

TEST_F(RestoreTest, ANameThatIsNotUtf8IsRefusedClearlyButItsFolderRestores) {
    // The client dumps the byte 0xE9 of a Latin-1 name as "\xE9".
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
        "entries":{"root.pxar":[{"path":"old","type":"d"},{"path":"old/caf","type":"f"},{"path":"old/other","type":"f"},
          {"path":"top.txt","type":"f"}]},
        "catalog":["f \"./root.pxar.didx/top.txt\" 1 2024-05-02T12:00:00Z","d \"./root.pxar.didx\"","d \"./root.pxar.didx/old\"","f \"./root.pxar.didx/old/caf\\xE9\" 3 2024-05-02T12:00:00Z",
          "f \"./root.pxar.didx/old/other\" 1 2024-05-02T12:00:00Z"]})");
    const std::string text =
        "pbs command failed: The selected name old/caf\\xE9 is not valid UTF-8, so the backup client "
        "cannot restore it on its own. Select the folder that holds it, or restore the whole archive.";
    // The name is refused with overwriting on as well, so its check does not depend on the search
    // for conflicts, which only a restore without overwriting needs.
    for (bool overwrite : {false, true}) {
        auto req = request(overwrite, {R"(old/caf\xE9)"});
        req.snapshot = "host/pc1/2024-05-02T10:00:00Z";
        auto r = PbsRestore::restore_archive(make_profile(), req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), text);
        if (!overwrite) {
            // Asking for the conflicts alone must give the same refusal as the restore, so that a
            // user is not told that nothing is in the way of a selection that cannot run.
            auto conflicts = PbsRestore::find_restore_conflicts(make_profile(), req);
            ASSERT_FALSE(conflicts.has_value());
            EXPECT_EQ(conflicts.error().display(), text);
        }
    }
    EXPECT_TRUE(restore_calls().empty());
    // The folder, selected as such or by ticking every entry of it, goes as "/old".
    for (const std::vector<std::string>& selection :
         {std::vector<std::string>{"old/"}, std::vector<std::string>{R"(old/caf\xE9)", "old/other"}}) {
        SCOPED_TRACE(::testing::PrintToString(selection));
        // Each round restores the same files without overwriting, so what the round before wrote
        // would count as a conflict.
        fs::remove_all(target_);
        auto folder = request(false, selection);
        folder.snapshot = "host/pc1/2024-05-02T10:00:00Z";
        auto r = PbsRestore::restore_archive(make_profile(), folder);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(r->ok) << r->message.value_or("");
        // The fake writes the file under the name in its "entries", old/caf, while its "catalog"
        // lines show the name with the escaped byte. That the file exists proves that the folder's
        // pattern brought it along.
        EXPECT_TRUE(fs::exists(target_ / "old" / "caf"));
        // Stops the test before back() is called on an empty list.
        ASSERT_FALSE(restore_calls().empty());
        EXPECT_EQ(restore_calls().back().back(), "--crypt-mode=none");
        // The last argument is the crypt mode, as no key is used, so the pattern stands just
        // before it.
        EXPECT_EQ(restore_calls().back()[restore_calls().back().size() - 2], "--pattern=/old");
    }
}

// A name with a line break before its end would fail the client's whole run (exit 255, nothing
// restored): it is refused by name before any restore runs. A name ending in a backslash or in a
// line break restores exactly that file, and the folder of a refused name restores it.
TEST_F(RestoreTest, ANameNoPatternCarriesIsRefusedByNameBeforeAnyRestoreRuns) {
    // Beside "dir/back\" and "dir/nl" with its line break the archive holds "dir/back" and
    // "dir/nl". A pattern that lost the last character would restore the wrong one of the pair,
    // and the checks below would show it.
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
        "entries":{"root.pxar":[{"path":"dir","type":"d"},{"path":"dir/a\nb.txt","type":"f"},
          {"path":"dir/ok.txt","type":"f"},{"path":"dir/back\\","type":"f"},{"path":"dir/back","type":"f"},
          {"path":"dir/nl\n","type":"f"},{"path":"dir/nl","type":"f"},
          {"path":"top.txt","type":"f"}]}})");
    const std::string snapshot = "host/pc1/2024-05-02T10:00:00Z";
    const std::string text =
        "pbs command failed: The backup client cannot restore 1 of the selected entries on their own: it takes no "
        "name with a line break before its end. Restore the folder that holds them, or the whole archive:\n"
        "\"dir/a\\nb.txt\"";
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        // Two of the three names can be sent. The selection is still refused as a whole, so the
        // user does not end up with part of it and an error.
        auto req = request(overwrite, {"dir/ok.txt", "dir/a\nb.txt", "dir/back\\"});
        req.snapshot = snapshot;
        auto r = PbsRestore::restore_archive(make_profile(), req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), text);
        // The check alone, the search for conflicts and the restore must all refuse with the same
        // text, whichever of them a caller uses first.
        auto checked = PbsRestore::check_selection(make_profile(), req);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().display(), text);
        auto conflicts = PbsRestore::find_restore_conflicts(make_profile(), req);
        ASSERT_FALSE(conflicts.has_value());
        EXPECT_EQ(conflicts.error().display(), text);
    }
    EXPECT_TRUE(restore_calls().empty());
    EXPECT_FALSE(fs::exists(target_ / "dir" / "ok.txt"));

    // Both names end in the character that needs care, a backslash and a line break. They are
    // sent, as neither breaks the rules for a pattern's end.
    auto exact = request(false, {"dir/back\\", "dir/nl\n"});
    exact.snapshot = snapshot;
    auto r = PbsRestore::restore_archive(make_profile(), exact);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->ok) << r->message.value_or("");
    ASSERT_EQ(restore_calls().size(), 1u);
    auto want = expected_args({kAllowDirs, kIgnoreFlags, {R"(--pattern=/dir/back[\\])", "--pattern=/dir/nl\n"}});
    want[1] = snapshot;
    EXPECT_EQ(restore_calls()[0], want);
    EXPECT_TRUE(fs::exists(target_ / "dir" / "back\\"));
    EXPECT_TRUE(fs::exists(target_ / "dir" / "nl\n"));
    EXPECT_FALSE(fs::exists(target_ / "dir" / "back"));
    EXPECT_FALSE(fs::exists(target_ / "dir" / "nl"));
    EXPECT_FALSE(fs::exists(target_ / "dir" / "ok.txt"));

    // Takes away the two files just restored. Otherwise the restore of the folder, which does not
    // overwrite, would stop at them.
    fs::remove_all(target_);
    auto folder = request(false, {"dir/"});
    folder.snapshot = snapshot;
    r = PbsRestore::restore_archive(make_profile(), folder);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->ok) << r->message.value_or("");
    EXPECT_TRUE(fs::exists(target_ / "dir" / "a\nb.txt"));
    EXPECT_TRUE(fs::exists(target_ / "dir" / "back\\"));
    // Calls add up over the test, so the folder's restore is the second one, at index 1.
    ASSERT_EQ(restore_calls().size(), 2u);
    want = expected_args({kAllowDirs, kIgnoreFlags, {"--pattern=/dir"}});
    want[1] = snapshot;
    EXPECT_EQ(restore_calls()[1], want);
}

// The fake refuses what the real client refuses, before it restores anything: what its schema
// refuses, and what its pattern parser cannot read.
TEST_F(RestoreTest, TheClientRefusesWhatItsPatternRulesRefuse) {
    struct Case {
        const char* pattern;
        const char* refusal;  // empty: taken
    };
    // "/" fails because the schema needs two characters: ".+" takes the slash and nothing is left
    // for the last one. The raw "/etc\\" is a correct escape to the parser but still ends in a
    // backslash. "/etc/a[bc" passes the schema and fails only when it is parsed.
    const Case cases[] = {
        {"/etc/a\nb", "'pattern': value does not match the regex pattern"},
        {"/etc/a\n\n", "'pattern': value does not match the regex pattern"},
        {"/etc\\", "'pattern': value does not match the regex pattern"},
        {R"(/etc\\)", "'pattern': value does not match the regex pattern"},
        {"/", "'pattern': value does not match the regex pattern"},
        {"/etc/a[bc", "unclosed character class"},
        {"/etc/hosts", ""},
        // "$" is the very end and "[^\\]" takes a line break: one at the end passes the schema.
        {"/etc/hosts\n", ""},
        // The class of only a backslash.
        {R"(/etc[\\])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.pattern)));
        fs::remove_all(target_);
        // Starts a single attempt directly, without the checks of restore_archive. Those would
        // stop such patterns earlier, and the client's own refusal would never be seen.
        RestoreRun run;
        run.snapshot = kSnap;
        run.archive_name = "root.pxar";
        run.target_dir = target_.string();
        // The first pattern is good in each row. Whether etc/passwd arrives therefore tells if the
        // client refused the whole run or merely skipped the other pattern.
        run.patterns = {"/etc/passwd", c.pattern};
        auto r = PbsRestore::run_restore_attempt(make_profile(), run, true);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        const bool ok = std::string_view(c.refusal).empty();
        EXPECT_EQ(r->ok, ok) << r->message.value_or("");
        EXPECT_EQ(fs::exists(target_ / "etc" / "passwd"), ok);
        if (!ok) {
            EXPECT_NE(r->message.value_or("").find(c.refusal), std::string::npos) << r->message.value_or("");
        }
    }
}

// Covers both sides of the escaping: the conflict check must not take report1.txt for the selected
// file, and the client must not restore it. Its content "keep" would be lost otherwise.
TEST_F(RestoreTest, AFileNameWithPatternCharactersRestoresOnlyItself) {
    // The file the name would match as a pattern is in the way, but it is not what was asked for.
    Sandbox::write_file(target_ / "report1.txt", "keep");
    auto r = PbsRestore::restore_archive(make_profile(), request(false, {"report[1].txt"}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->ok) << r->message.value_or("");
    EXPECT_TRUE(fs::exists(target_ / "report[1].txt"));
    EXPECT_EQ(corvanta::testing::read_file(target_ / "report1.txt"), "keep");
    ASSERT_EQ(restore_calls().size(), 1u);
    EXPECT_EQ(restore_calls()[0], expected_args({kAllowDirs, kIgnoreFlags, {R"(--pattern=/report\[1\].txt)"}}));

    // Now the very file exists: that is a conflict.
    auto again = PbsRestore::restore_archive(make_profile(), request(false, {"report[1].txt"}));
    ASSERT_TRUE(again.has_value());
    // The file restored by the first call is now in the way. The path in the conflict is the plain
    // file name, without the backslashes that the pattern needs.
    EXPECT_EQ(again->conflicts, std::vector<std::string>{(target_ / "report[1].txt").string()});
}

// Two empty strings select nothing in particular and so count as no selection. The existing
// etc/passwd is reported although it was not named, which shows that the whole archive was looked
// at.
TEST_F(RestoreTest, OnlyEmptySelectionsMeanTheWholeArchive) {
    Sandbox::write_file(target_ / "etc" / "passwd", "mine");
    auto r = PbsRestore::restore_archive(make_profile(), request(false, {"", ""}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->conflicts, std::vector<std::string>{(target_ / "etc" / "passwd").string()});
    EXPECT_TRUE(restore_calls().empty());
    // A blank is a name of its own, which this snapshot lacks: never the whole archive.
    auto blank = PbsRestore::restore_archive(make_profile(), request(true, {" "}));
    ASSERT_FALSE(blank.has_value());
    EXPECT_NE(blank.error().display().find("does not hold 1 of the selected entries"), std::string::npos)
        << blank.error().display();
    EXPECT_TRUE(restore_calls().empty());
}

// Follows the retries to their end. The first attempt has the ignore flags and is refused for
// them; the second goes without and fails on ownership; the third has them again and is refused
// like the first. There is no fourth, so the two causes cannot send the restore round in a circle.
TEST_F(RestoreTest, IgnoreFlagsRejectedThenOwnershipFailsThenThirdAttempt) {
    // Makes the fake refuse this option. The "foreign_owner" of the snapshot below then makes the
    // attempt without it fail on ownership.
    fake().set_server_member("unsupported_options", R"(["ignore-ownership"])");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
                                      "foreign_owner":true,"entries":{"root.pxar":[{"path":"a","type":"f"}]}})");
    auto req = request(true);
    req.snapshot = "host/pc1/2024-05-02T10:00:00Z";
    // Must exist before the restore starts, as the log lines checked at the end are written during
    // it.
    log::CaptureSink sink;
    auto r = PbsRestore::restore_archive(make_profile(), req);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->ok);
    // The message belongs to the refused flags and not to the ownership failure of the second
    // attempt: the user sees the outcome of the last attempt.
    EXPECT_TRUE(r->message.value_or("").starts_with("Error: parameter verification failed - 'ignore-ownership'"))
        << r->message.value_or("");
    const auto calls = restore_calls();
    ASSERT_EQ(calls.size(), 3u);
    // Written out by hand instead of using expected_args, because this test needs the same list
    // cut off before the ignore flags.
    const std::vector<std::string> with_flags = {"restore", req.snapshot, "root.pxar", target_.string(), kRepositoryArg,
                                                 kOverwriteFlags[0], kOverwriteFlags[1], kAllowDirs[0],
                                                 kIgnoreFlags[0], kIgnoreFlags[1], kIgnoreFlags[2]};
    // The first 8 elements are the 5 fixed ones, the two overwrite flags and the one for existing
    // folders. The ignore flags begin right after them, so a flag added before them changes this
    // number.
    std::vector<std::string> without_flags(with_flags.begin(), with_flags.begin() + 8);
    without_flags.emplace_back("--crypt-mode=none");
    std::vector<std::string> with_all = with_flags;
    with_all.emplace_back("--crypt-mode=none");
    EXPECT_EQ(calls[0], with_all);
    EXPECT_EQ(calls[1], without_flags);
    EXPECT_EQ(calls[2], with_all);
    EXPECT_TRUE(sink.contains("proxmox-backup-client rejected --ignore-* restore flags, retrying without"));
    EXPECT_TRUE(sink.contains("restore failed on ownership, retrying with --ignore-* flags"));
}

// A link that leads nowhere at a path the restore writes is no conflict, and the client without
// overwrite would stop at it. The retry after an ownership failure overwrites what the attempt
// before it wrote, so it would replace that link as well: it does not run then.
TEST_F(RestoreTest, NoOverwritingRetryReplacesALinkThatStoodInTheTarget) {
    // The same chain of failures as in the test before, this time without overwriting: flags
    // refused, then ownership, then perhaps a third attempt.
    fake().set_server_member("unsupported_options", R"(["ignore-ownership"])");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
                                      "foreign_owner":true,"entries":{"root.pxar":[{"path":"a","type":"f"},
                                      {"path":"b","type":"f"}]}})");
    struct Case {
        const char* what;
        bool link_at_b;
        std::size_t attempts;
    };
    // The link at b costs the third attempt, so the chain ends after two. With nothing at b the
    // third attempt runs and fails on the refused flag again.
    const Case cases[] = {{"a link at b", true, 2}, {"nothing at b", false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake().clear_calls();
        fs::remove_all(target_);
        fs::create_directories(target_);
        // The link's target is never created, so a check that follows links finds nothing at b,
        // although the name is taken.
        if (c.link_at_b) fs::create_symlink(sandbox().tmp() / "nowhere", target_ / "b");
        auto req = request(false);
        req.snapshot = "host/pc1/2024-05-02T10:00:00Z";
        auto r = PbsRestore::restore_archive(make_profile(), req);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_FALSE(r->ok);
        const auto calls = restore_calls();
        ASSERT_EQ(calls.size(), c.attempts);
        // The second attempt keeps to the request and does not overwrite. Only a retry that
        // follows an attempt which already wrote files would need to.
        for (const auto& arg : calls[1]) EXPECT_FALSE(arg.starts_with("--overwrite")) << arg;
        if (c.link_at_b) {
            // The ownership failure of the second attempt is the final word here, as no later
            // attempt replaces it.
            EXPECT_TRUE(r->message.value_or("").find("failed to set ownership") != std::string::npos)
                << r->message.value_or("");
            EXPECT_TRUE(fs::is_symlink(target_ / "b"));
            // That it still is a link is not enough: its target is compared too, which shows that
            // it was not replaced by another.
            EXPECT_EQ(fs::read_symlink(target_ / "b"), sandbox().tmp() / "nowhere");
        }
    }
}

// When metadata is to be kept, the first attempt goes without the ignore flags. Only an ownership
// failure adds them; any other failure is reported as it is, so the metadata is not given up for a
// reason that has nothing to do with it.
TEST_F(RestoreTest, PreservingMetadataRetriesOnlyForOwnership) {
    struct Case {
        const char* rule;
        std::size_t attempts;
        bool ok;
    };
    // The first row uses the raw string delimiter "x" because its text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    const std::vector<Case> cases = {
        {R"x({"command":"restore","times":1,"stderr":["Error: Operation not permitted (os error 1)"],"exit":255})x", 1, false},
        {R"({"command":"restore","times":1,"stderr":["Error: failed to set ownership: Operation not permitted"],"exit":255})",
         2, true},
        {R"({"command":"restore","times":0})", 1, true},
    };
    for (const auto& c : cases) {
        // Both are cleared for each row: a rule left from the row before would act on this one,
        // and old calls would spoil the count of attempts.
        fake().clear_rules();
        fake().clear_calls();
        fake().add_rule(c.rule);
        auto req = request(true);
        req.preserve_metadata = true;
        auto r = PbsRestore::restore_archive(make_profile(), req);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->ok, c.ok) << c.rule;
        const auto calls = restore_calls();
        ASSERT_EQ(calls.size(), c.attempts) << c.rule;
        EXPECT_EQ(calls[0], expected_args({kOverwriteFlags, kAllowDirs}));
        // The rule fails one call only, so the second attempt succeeds. It differs from the first
        // by the ignore flags alone.
        if (c.attempts == 2) {
            EXPECT_EQ(calls[1], expected_args({kOverwriteFlags, kAllowDirs, kIgnoreFlags}));
        }
    }
}

// Snapshot and archive name are passed as bare arguments, so one that begins with "-" would be
// read by the client as an option. A relative target would depend on the working directory of the
// process, and an empty one is treated the same way.
TEST_F(RestoreTest, RequestTextsThatCouldMisleadTheClientAreRefused) {
    struct Case {
        RestoreArchiveRequest req;
        std::string error;
    };
    auto req = request(true);
    std::vector<Case> cases;
    // Each row starts as a copy of the valid request and has a single member changed, so the error
    // can come only from that member.
    cases.push_back({req, ""});
    cases.back().req.snapshot = "--repository=elsewhere";
    cases.back().error = "pbs command failed: snapshot must not start with '-'";
    cases.push_back({req, "pbs command failed: archive name must not start with '-'"});
    cases.back().req.archive_name = "-x";
    cases.push_back({req, "pbs command failed: restore target must be an absolute path"});
    cases.back().req.target_dir = "relative/dir";
    cases.push_back({req, "pbs command failed: restore target must be an absolute path"});
    cases.back().req.target_dir = "";
    for (const auto& c : cases) {
        auto r = PbsRestore::restore_archive(make_profile(), c.req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
    }
    // No call at all, not even a catalog dump: these texts are refused before the client is
    // started.
    EXPECT_TRUE(fake().calls().empty());
}

TEST_F(RestoreTest, SelectedPathsOutsideTheTargetAreNotLookedAt) {
    // The file lies beside the target folder, so "../outside.txt" taken from there would lead to
    // it. A check that simply joined the paths would report it as a conflict.
    Sandbox::write_file(sandbox().tmp() / "outside.txt", "x");
    // Such a path is no entry of the snapshot: it is refused by name before anything is looked at.
    auto r = PbsRestore::find_restore_conflicts(make_profile(), request(false, {"../outside.txt", "etc/hosts"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().ends_with(":\n../outside.txt")) << r.error().display();
}

// Both failures come back as errors and not as a result with ok false: in neither case did a
// restore take place that could have an outcome.
TEST_F(RestoreTest, CatalogAndRunnerFailuresAreErrors) {
    fake().add_rule(R"({"command":"catalog dump","stderr":["Error: no catalog"],"exit":255})");
    auto r = PbsRestore::restore_archive(make_profile(), request(false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: Error: no catalog");
    EXPECT_TRUE(restore_calls().empty());

    auto p = make_profile();
    p.encryption_key_id = 77;  // no password stored
    // Overwriting is on, so no catalog is read and the rule above, which still fails each dump,
    // does not come into play. The error can come only from the key.
    auto keyless = PbsRestore::restore_archive(p, request(true));
    ASSERT_FALSE(keyless.has_value());
    EXPECT_EQ(keyless.error().display(), "pbs command failed: encryption password not stored for this key");
}

// The fake would sleep for 30 seconds but the limit ends the attempt after 300 ms. The text counts
// whole minutes, so this limit shows as 0; the limit kRestoreLimit shows as 1440, a full day.
TEST_F(RestoreTest, TimeLimitOfAnAttempt) {
    fake().add_rule(R"({"command":"restore","sleep":30,"exit":0})");
    RestoreRun run;
    run.snapshot = kSnap;
    run.archive_name = "root.pxar";
    run.target_dir = target_.string();
    run.limit = 300ms;
    auto r = PbsRestore::run_restore_attempt(make_profile(), run, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: pbs command timed out after 0 minutes");
    EXPECT_EQ(timeout_text(kRestoreLimit), "pbs command timed out after 1440 minutes");
}

// A user's own names that end like an index file: a top folder "x.didx", a top file "disk.fidx"
// and "sub/notes.didx". The snapshot's dump also names the archive's own entry "docs.pxar.didx".
// Only that is left out; every other entry is listed, restores alone, and a restore of every
// shown entry names every file it would write before it writes one.
class RestoreIndexNamesTest : public RestoreTest {
protected:
    // Keeps what the base fixture sets up and adds a second snapshot, one day later, with an
    // archive of its own.
    void SetUp() override {
        RestoreTest::SetUp();
        fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["docs.pxar"],
            "entries":{"docs.pxar":[{"path":"a.txt","type":"f"},{"path":"disk.fidx","type":"f"},
            {"path":"sub","type":"d"},{"path":"sub/b.txt","type":"f"},{"path":"sub/notes.didx","type":"f"},
            {"path":"x.didx","type":"d"},{"path":"x.didx/s.txt","type":"f"}]}})");
    }
    // Points the base request at docs.pxar in the later snapshot. Both have to change, since the
    // snapshot of kSnap holds only root.pxar.
    RestoreArchiveRequest docs_request(bool overwrite, std::vector<std::string> patterns) const {
        auto req = request(overwrite, std::move(patterns));
        req.snapshot = kDocsSnap;
        req.archive_name = "docs.pxar";
        return req;
    }
    // Every file of the archive already at the target, newer than the snapshot's (empty) ones.
    void fill_target() const {
        for (const char* rel : kDocsFiles) Sandbox::write_file(target_ / rel, "newer");
    }
    // Keeps the pattern arguments alone, so that these tests do not depend on the flags around
    // them, which other tests compare in full.
    static std::vector<std::string> patterns_of(const std::vector<std::string>& args) {
        std::vector<std::string> out;
        for (const auto& a : args) {
            if (a.starts_with("--pattern=")) out.push_back(a);
        }
        return out;
    }
    // Marks folders with a "/" at the end, so that a single list of texts shows both the names and
    // the kind of each entry.
    static std::vector<std::string> names(const std::vector<CatalogEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.path + (e.is_dir ? "/" : ""));
        return out;
    }
    // The text form of the 1714644000 seconds given in SetUp; the two must name the same moment.
    const std::string kDocsSnap = "host/pc1/2024-05-02T10:00:00Z";
    // Kept in sorted order, because it is compared directly with the list of conflicts, which
    // comes back sorted.
    static constexpr const char* kDocsFiles[] = {"a.txt", "disk.fidx", "sub/b.txt", "sub/notes.didx", "x.didx/s.txt"};
};

TEST_F(RestoreIndexNamesTest, EveryEntryButTheArchivesOwnIsListedAndRestoresAlone) {
    // The folder to list is the fourth member, and "" is the top. Folders come before files, each
    // group sorted. "docs.pxar.didx" must not show up, while "x.didx" and "disk.fidx" must.
    const auto top = PbsRestore::list_catalog(make_profile(), {9, kDocsSnap, "docs.pxar", "", std::nullopt, false});
    ASSERT_TRUE(top.has_value()) << top.error().display();
    EXPECT_EQ(names(top->entries), (std::vector<std::string>{"sub/", "x.didx/", "a.txt", "disk.fidx"}));
    const auto sub = PbsRestore::list_catalog(make_profile(), {9, kDocsSnap, "docs.pxar", "sub", std::nullopt, false});
    ASSERT_TRUE(sub.has_value()) << sub.error().display();
    // A listing goes one level deep and gives paths from the archive's top, so an entry can be
    // sent back as a selection without putting the folder in front.
    EXPECT_EQ(names(sub->entries), (std::vector<std::string>{"sub/b.txt", "sub/notes.didx"}));
    const auto inside =
        PbsRestore::list_catalog(make_profile(), {9, kDocsSnap, "docs.pxar", "x.didx", std::nullopt, false});
    ASSERT_TRUE(inside.has_value()) << inside.error().display();
    EXPECT_EQ(names(inside->entries), (std::vector<std::string>{"x.didx/s.txt"}));

    struct Case {
        std::string selected;  // as the page sends it
        std::string pattern;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"x.didx/**", "--pattern=/x.didx", {"x.didx/s.txt"}},
        {"disk.fidx", "--pattern=/disk.fidx", {"disk.fidx"}},
        {"sub/notes.didx", "--pattern=/sub/notes.didx", {"sub/notes.didx"}},
        {"a.txt", "--pattern=/a.txt", {"a.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        fs::remove_all(target_);
        // All files are put back as "newer" for each row, as the row before has overwritten one of
        // them.
        fill_target();
        // Without overwrite, the one file it would write is named and nothing is written.
        auto refused = PbsRestore::restore_archive(make_profile(), docs_request(false, {c.selected}));
        ASSERT_TRUE(refused.has_value()) << refused.error().display();
        EXPECT_FALSE(refused->ok);
        std::vector<std::string> expected;
        for (const auto& rel : c.written) expected.push_back((target_ / rel).string());
        EXPECT_EQ(refused->conflicts, expected);
        // With it, that file alone is written.
        const auto before = restore_calls().size();
        auto r = PbsRestore::restore_archive(make_profile(), docs_request(true, {c.selected}));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(r->ok) << r->message.value_or("");
        const auto calls = restore_calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(patterns_of(calls.back()), std::vector<std::string>{c.pattern});
        for (const char* rel : kDocsFiles) {
            const bool chosen = std::find(c.written.begin(), c.written.end(), rel) != c.written.end();
            // The files in the snapshot are empty, so empty content means restored and "newer"
            // means untouched. Checking all five shows a pattern that matches too much as well as
            // one that matches too little.
            EXPECT_EQ(corvanta::testing::read_file(target_ / rel), chosen ? "" : "newer") << rel;
        }
    }
}

TEST_F(RestoreIndexNamesTest, ARestoreOfEveryShownEntryNamesEveryFileItWrites) {
    fill_target();
    const std::vector<std::string> every_shown = {"sub/**", "x.didx/**", "a.txt", "disk.fidx"};
    auto r = PbsRestore::restore_archive(make_profile(), docs_request(false, every_shown));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->ok);
    std::vector<std::string> all;
    for (const char* rel : kDocsFiles) all.push_back((target_ / rel).string());
    EXPECT_EQ(r->conflicts, all);
    EXPECT_TRUE(restore_calls().empty());

    // Three of the four ticked: only what they hold is named, and only that is written; the
    // folder x.didx, not ticked, keeps the newer file.
    const std::vector<std::string> three = {"sub/**", "a.txt", "disk.fidx"};
    // x.didx is left out, so the selection is no longer the whole archive and x.didx/s.txt must
    // not be among the conflicts, although it exists in the target.
    auto part = PbsRestore::restore_archive(make_profile(), docs_request(false, three));
    ASSERT_TRUE(part.has_value()) << part.error().display();
    EXPECT_EQ(part->conflicts,
              (std::vector<std::string>{(target_ / "a.txt").string(), (target_ / "disk.fidx").string(),
                                        (target_ / "sub/b.txt").string(), (target_ / "sub/notes.didx").string()}));
    auto overwritten = PbsRestore::restore_archive(make_profile(), docs_request(true, three));
    ASSERT_TRUE(overwritten.has_value()) << overwritten.error().display();
    EXPECT_TRUE(overwritten->ok) << overwritten->message.value_or("");
    EXPECT_EQ(corvanta::testing::read_file(target_ / "x.didx/s.txt"), "newer");
    EXPECT_EQ(corvanta::testing::read_file(target_ / "disk.fidx"), "");
    EXPECT_EQ(corvanta::testing::read_file(target_ / "sub/notes.didx"), "");
    const auto calls = restore_calls();
    // The two requests without overwriting stopped at their conflicts, so the only restore
    // recorded is the last one. Its patterns come sorted, with the folder sub as one pattern.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(patterns_of(calls[0]),
              (std::vector<std::string>{"--pattern=/a.txt", "--pattern=/disk.fidx", "--pattern=/sub"}));
}

}  // namespace
}  // namespace corvanta::restore
