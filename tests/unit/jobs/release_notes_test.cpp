/*
 * Checks the release-notes code from the built-in catalog to the stored marker of what the user
 * has seen. The catalog tests parse JSON and compare exact content and error texts; the version
 * and language tables then fix the rules that choose which notes are shown and in which language.
 * The range lookups combine both, so a changed comparison or fallback rule shows up there too. The
 * last group follows the marker in the application settings: a baseline fills it when absent,
 * marking as seen overwrites it, and the prompt compares it with the installed version.
 */
#include "core/jobs/release_notes.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/jobs/updates/release.hpp"
#include "core/store/app_settings.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::release_notes {
namespace {

using i18n::UiLanguage;

// Reduces notes to their version strings, so one comparison covers both which versions were
// returned and their order.
std::vector<std::string> versions_of(const std::vector<VersionReleaseNotes>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.version);
    return out;
}

// The compiled-in catalog loads, and holds this release's versions, languages and bullet counts.
TEST(ReleaseNotesCatalog, EmbeddedCatalogLoadsWithEveryVersionInEveryLanguage) {
    // Parses the text directly before catalog() is used, so a malformed catalog stops the test
    // here with the parser's own message.
    auto parsed = parse_catalog(detail::embedded_catalog_text());
    ASSERT_TRUE(parsed) << parsed.error().text();
    const ReleaseNotesCatalog& c = catalog();
    EXPECT_EQ(c.changelog_url, fmt::format("{}/releases", updates::kRepositoryPageUrl));
    EXPECT_EQ(changelog_url(), c.changelog_url);
    struct Expected {
        const char* version;
        const char* date;
        std::size_t bullets;
    };
    // Rows are matched to the catalog by index, so the order is newest first. A new release needs
    // its row at the top, and its bullet count must be the same in all four languages.
    const std::vector<Expected> expected{{"1.0.4", "2026-06-16", 4},
                                         {"1.0.3", "2026-06-12", 1},
                                         {"1.0.2", "2026-06-07", 2},
                                         {"1.0.1", "2026-06-06", 3},
                                         {"1.0.0", "2026-06-03", 3}};
    // Fatal on purpose: the loop below indexes c.versions with positions from this table, and a
    // shorter catalog would be read past its end.
    ASSERT_EQ(c.versions.size(), expected.size());
    const std::vector<std::pair<std::string, std::string>> titles{
        {"de", "Das Wichtigste"}, {"en", "Highlights"}, {"fr", "L'essentiel"}, {"it", "In sintesi"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const VersionEntry& entry = c.versions[i];
        EXPECT_EQ(entry.version, expected[i].version);
        EXPECT_EQ(entry.date, expected[i].date);
        EXPECT_EQ(entry.translations.size(), titles.size()) << entry.version;
        for (const auto& [code, title] : titles) {
            // localized_notes falls back to English when a language is absent, so a section alone
            // proves nothing. The title check is what shows that the German, French or Italian
            // text itself was found.
            const auto sections = localized_notes(entry, code);
            ASSERT_EQ(sections.size(), 1U) << entry.version << " " << code;
            EXPECT_EQ(sections[0].title, title);
            EXPECT_EQ(sections[0].bullets.size(), expected[i].bullets) << entry.version << " " << code;
        }
    }
    // The installed version has notes of its own.
    EXPECT_EQ(c.versions.front().version, kInstalledVersion);
}

TEST(ReleaseNotesCatalog, StrictReaderRefusesDuplicatesAndWrongShapes) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    // The columns are part of the expectation. A repeated field is reported at the closing quote
    // of its second key, column 36; a repeated language is reported one character after its key,
    // at the colon in column 114. A missing field is noticed at the closing brace, column 21, and
    // a wrong type just before the offending value, column 32.
    const std::vector<Case> cases{
        {"duplicated key", R"({"changelog_url":"a","changelog_url":"b","versions":[]})",
         "duplicate field `changelog_url` at line 1 column 36"},
        {"duplicated language",
         R"({"changelog_url":"a","versions":[{"version":"1.0.0","date":"2026-06-03","translations":)"
         R"({"en":{"sections":[]},"en":{"sections":[]}}}]})",
         "duplicate key `en` at line 1 column 114"},
        {"missing key", R"({"changelog_url":"a"})", "missing field `versions` at line 1 column 21"},
        {"wrong type", R"({"changelog_url":"a","versions":{}})",
         "invalid type: map, expected a sequence at line 1 column 32"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_catalog(c.text);
        // Must be fatal, because error() on the next line has a meaning only when parsing failed.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().text(), c.error) << c.name;
    }
    // Keys not listed are ignored.
    EXPECT_TRUE(parse_catalog(R"({"changelog_url":"a","versions":[],"extra":1})"));
}

TEST(ReleaseNotesVersions, VersionGtTable) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Numbers compare as numbers, so 1.10.0 beats 1.9.0 and rc.10 beats rc.9. A pre-release ranks
    // below its release, and a numeric identifier below a textual one. Unlike plain SemVer
    // precedence, build metadata counts: 1.0.4+b1 is newer than 1.0.4. With unparsable text both
    // directions can be true, as for "abc" and 1.0.4, so the function is no valid sort predicate.
    const std::vector<Case> cases{
        {"1.0.4", "1.0.3", true},
        {"1.0.3", "1.0.4", false},
        {"1.0.4", "1.0.4", false},
        {"2.0.0", "1.9.9", true},
        {"1.10.0", "1.9.0", true},
        {"1.0.4", "1.0.4-rc.1", true},
        {"1.0.4-rc.1", "1.0.4", false},
        {"1.0.4-rc.2", "1.0.4-rc.1", true},
        {"1.0.4-rc.10", "1.0.4-rc.9", true},
        {"1.0.4-beta", "1.0.4-alpha", true},
        {"1.0.4-1", "1.0.4-alpha", false},
        {"1.0.4+b1", "1.0.4", true},
        {"1.0.4", "1.0.4+b1", false},
        {"1.0.4+b2", "1.0.4+b1", true},
        // Unparsable on either side: newer exactly when the texts differ.
        {"1.0.4", "abc", true},
        {"abc", "1.0.4", true},
        {"abc", "abc", false},
        {"v1.0.4", "1.0.4", true},
        {"1.0", "1.0.0", true},
        {"01.0.4", "01.0.4", false},
        {"", "1.0.0", true},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(version_gt(c.a, c.b), c.newer) << c.a << " > " << c.b;
}

// Clears the locale variables before each test, because UiLanguage::System reads them and the
// language of the machine running the tests would otherwise decide the results.
class ReleaseNotesEnvTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        for (const char* name : {"LANGUAGE", "LC_MESSAGES", "LC_ALL", "LANG"}) sandbox().env().unset(name);
    }
    // Only adds or overwrites variables. Values from an earlier call stay in force, so a caller
    // that needs a known state must unset the four names first.
    void set_env(const std::vector<std::pair<const char*, const char*>>& vars) {
        for (const auto& [name, value] : vars) sandbox().env().set(name, value);
    }
};

TEST_F(ReleaseNotesEnvTest, ContentLanguageTable) {
    EXPECT_EQ(resolve_content_language(UiLanguage::German), "de");
    EXPECT_EQ(resolve_content_language(UiLanguage::English), "en");
    EXPECT_EQ(resolve_content_language(UiLanguage::French), "fr");
    EXPECT_EQ(resolve_content_language(UiLanguage::Italian), "it");
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* code;
    };
    // LANGUAGE wins over LANG, and LC_MESSAGES wins over LC_ALL, the reverse of the usual POSIX
    // order. A list such as "de:en" is not split but passed over, which is why LANG gives French
    // in that row; the undecodable byte is passed over likewise. Case and region are dropped, so
    // "DE" gives de and "fr-CH" gives fr. An unsupported language such as Spanish ends at English.
    const std::vector<Case> cases{
        {{}, "en"},
        {{{"LANG", "C"}}, "en"},
        {{{"LANG", "POSIX"}, {"LC_ALL", "C"}}, "en"},
        {{{"LANGUAGE", "de:en"}, {"LANG", "fr_FR.UTF-8"}}, "fr"},
        {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "it_IT.UTF-8"}}, "it"},
        {{{"LANGUAGE", "DE"}}, "de"},
        {{{"LANGUAGE", "fr-CH"}, {"LANG", "de_CH.UTF-8"}}, "fr"},
        {{{"LANG", "es_ES.UTF-8"}}, "en"},
        {{{"LANG", "it"}}, "it"},
        {{{"LANGUAGE", "\xff"}, {"LANG", "de_DE.UTF-8"}}, "de"},
    };
    for (const auto& c : cases) {
        // Without this reset, a row would inherit variables from the row before it, since set_env
        // removes nothing.
        for (const char* name : {"LANGUAGE", "LC_MESSAGES", "LC_ALL", "LANG"}) sandbox().env().unset(name);
        set_env(c.env);
        // The row without variables has no first element, so the label tests for emptiness before
        // reading env[0].
        EXPECT_EQ(resolve_content_language(UiLanguage::System), c.code)
            << (c.env.empty() ? "nothing set" : c.env[0].second);
    }
}

TEST_F(ReleaseNotesEnvTest, RangesAndSingleVersions) {
    struct Case {
        const char* since;
        const char* current;
        std::vector<std::string> versions;
    };
    // The range leaves out the since version and includes the current one, newest first: 1.0.2 to
    // 1.0.4 gives 1.0.4 and 1.0.3. An unparsable since differs from every catalog version, so all
    // of them count as newer, up to current. A since equal to or above current gives an empty
    // list.
    const std::vector<Case> cases{
        {"1.0.2", "1.0.4", {"1.0.4", "1.0.3"}},
        {"1.0.3", "1.0.4", {"1.0.4"}},
        {"abc", "1.0.4", {"1.0.4", "1.0.3", "1.0.2", "1.0.1", "1.0.0"}},
        {"1.0.4", "1.0.4", {}},
        {"2.0.0", "1.0.4", {}},
        {"1.0.0", "1.0.2", {"1.0.2", "1.0.1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(versions_of(notes_since_version(c.since, c.current, UiLanguage::English)), c.versions) << c.since;

    auto german = notes_for_version("1.0.4", UiLanguage::German);
    ASSERT_TRUE(german);
    EXPECT_EQ(german->date, "2026-06-16");
    ASSERT_EQ(german->sections.size(), 1U);
    EXPECT_EQ(german->sections[0].title, "Das Wichtigste");
    // Set only now, after the German lookup, to show that System picks up the environment at the
    // time of the call.
    set_env({{"LANG", "it_IT.UTF-8"}});
    EXPECT_EQ(notes_for_version("1.0.3", UiLanguage::System)->sections[0].title, "In sintesi");
    // LANG is still Italian here, so the French title shows that an explicit choice overrides the
    // environment.
    EXPECT_EQ(notes_since_version("1.0.3", "1.0.4", UiLanguage::French)[0].sections[0].title, "L'essentiel");
    // Lookup needs the exact version text. An unknown version gives no value instead of the
    // nearest one, and the prefix in "v1.0.4" is not stripped.
    EXPECT_FALSE(notes_for_version("1.0.5", UiLanguage::English));
    EXPECT_FALSE(notes_for_version("v1.0.4", UiLanguage::English));
}

TEST(ReleaseNotesLanguages, FallBackToEnglishThenToNothing) {
    const ReleaseSection en{"Highlights", {"one"}};
    const ReleaseSection de{"Das Wichtigste", {"eins"}};
    // Built by hand with just two languages, because the built-in catalog has all four and could
    // not exercise the fallback.
    VersionEntry entry{"1.0.0", "2026-06-03", {{"en", {{en}}}, {"de", {{de}}}}};
    EXPECT_EQ(localized_notes(entry, "de"), std::vector<ReleaseSection>{de});
    EXPECT_EQ(localized_notes(entry, "fr"), std::vector<ReleaseSection>{en});
    EXPECT_EQ(localized_notes(entry, "DE"), std::vector<ReleaseSection>{en});  // codes are exact
    // With English gone only German remains. Italian then gets an empty list, so no other language
    // stands in for a missing English text.
    entry.translations.erase("en");
    EXPECT_TRUE(localized_notes(entry, "it").empty());
}

class ReleaseNotesSeenTest : public testing::SandboxTest {
protected:
    // Reads the marker back through the settings, so the tests see what was saved and not just
    // what a call returned. No value means that no version was ever recorded.
    static std::optional<std::string> stored() {
        return app_settings::load_app_settings_for_query().release_notes.last_seen_version;
    }
    // Returns void because ASSERT_TRUE can only be used in a function without a return value.
    static void store(std::optional<std::string> seen) {
        ASSERT_TRUE(app_settings::update_app_settings(
            [&](app_settings::AppSettings& s) { s.release_notes.last_seen_version = seen; }));
    }
};

TEST_F(ReleaseNotesSeenTest, FreshInstallGetsTheBaselineAndIsNotPrompted) {
    // A missing marker means no prompt, even before the baseline is written; a new user has no
    // earlier version to compare with.
    EXPECT_FALSE(should_prompt_release_notes());
    ASSERT_TRUE(bootstrap_release_notes_baseline_if_needed());
    EXPECT_EQ(stored(), std::string(kInstalledVersion));
    EXPECT_FALSE(should_prompt_release_notes());
}

TEST_F(ReleaseNotesSeenTest, StoredValuesDecideAndStay) {
    struct Case {
        const char* seen;
        bool due;
    };
    // A prompt is due when the installed version, 1.0.4, is newer than the stored one by the
    // version_gt rules. So 2.0.0, left by a later version, stays quiet, while "abc" prompts
    // because unparsable text merely has to differ. The rows are literals: raising the installed
    // version turns the 1.0.4 row into a due one.
    for (const Case c :
         {Case{"1.0.2", true}, Case{"1.0.3", true}, Case{"1.0.4", false}, Case{"2.0.0", false}, Case{"abc", true}}) {
        store(std::string(c.seen));
        EXPECT_EQ(should_prompt_release_notes(), c.due) << c.seen;
        // The baseline never replaces a stored value, whatever it is.
        ASSERT_TRUE(bootstrap_release_notes_baseline_if_needed());
        EXPECT_EQ(stored(), std::string(c.seen));
    }
    // The marker still holds "abc" from the last row. Marking as seen overwrites it, where the
    // baseline call left it alone.
    ASSERT_TRUE(mark_release_notes_seen());
    EXPECT_EQ(stored(), std::string(kInstalledVersion));
    EXPECT_FALSE(should_prompt_release_notes());
}

TEST_F(ReleaseNotesSeenTest, FailedSaveIsReportedAndChangesNothing) {
    // The configuration folder cannot be created: a file stands in its place.
    const auto folder = app_settings::settings_path().parent_path();
    // The folder has to go first, since a regular file cannot be written where a directory stands.
    std::filesystem::remove_all(folder);
    testing::Sandbox::write_file(folder, "not a folder");
    EXPECT_FALSE(bootstrap_release_notes_baseline_if_needed());
    EXPECT_FALSE(mark_release_notes_seen());
    // Reading still works with the folder blocked and yields no marker, so neither failed call
    // left a value behind.
    EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace corvanta::release_notes
