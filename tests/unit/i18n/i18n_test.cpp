#include "i18n/i18n.hpp"

#include <libintl.h>
#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/child_language.hpp"
#include "core/base/process.hpp"
#include "i18n/formats.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::i18n {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;

const fs::path kFixtureCatalogues = CORVANTA_TEST_LOCALE_DIR;
const fs::path kBuildCatalogues = CORVANTA_TEST_BUILD_LOCALE_DIR;

std::string current_binding() {
    const char* dir = ::bindtextdomain("corvanta", nullptr);
    return dir != nullptr ? std::string(dir) : std::string();
}

std::string message_locale() {
    const char* name = std::setlocale(LC_MESSAGES, nullptr);
    return name != nullptr ? std::string(name) : std::string();
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// Puts the test catalogue of `code` into `folder` as the domain `domain`.
void install_fixture(const fs::path& folder, const std::string& code, const std::string& domain = "corvanta") {
    const fs::path target = folder / code / "LC_MESSAGES" / (domain + ".mo");
    fs::create_directories(target.parent_path());
    fs::copy_file(kFixtureCatalogues / "it" / "LC_MESSAGES" / "corvanta.mo", target,
                  fs::copy_options::overwrite_existing);
}

// Runs each test under LANG=C.UTF-8 (a locale every Debian system has, whose messages gettext
// translates) and puts the process's locale, LANGUAGE and gettext binding back afterwards.
class I18nTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        saved_locale_ = std::setlocale(LC_ALL, nullptr);
        const char* domain = ::textdomain(nullptr);
        saved_domain_ = domain != nullptr ? domain : "messages";
        saved_binding_ = current_binding();
        auto& e = sandbox().env();
        e.set("LANG", "C.UTF-8");
        e.unset("LC_ALL");
        e.unset("LC_MESSAGES");
        e.unset("LANGUAGE");
        e.unset("CORVANTA_LOCALE_DIR");
        e.unset("CORVANTA_DEV_I18N_DIR");
    }
    void TearDown() override {
        std::setlocale(LC_ALL, saved_locale_.c_str());
        ::bindtextdomain("corvanta", saved_binding_.c_str());
        ::textdomain(saved_domain_.c_str());
        SandboxTest::TearDown();
        process::detail::forget_child_language();
    }

    // A folder holding only the Italian test catalogue, named by CORVANTA_LOCALE_DIR.
    fs::path use_italian_catalogue() {
        const fs::path folder = sandbox().root() / "catalogues";
        install_fixture(folder, "it");
        sandbox().env().set("CORVANTA_LOCALE_DIR", folder.string());
        return folder;
    }

private:
    std::string saved_locale_, saved_domain_, saved_binding_;
};

TEST_F(I18nTest, ItalianCatalogueTranslatesThroughTrFmt) {
    const fs::path folder = use_italian_catalogue();
    init();
    set_language(UiLanguage::Italian);
    EXPECT_EQ(current_binding(), folder.string());
    EXPECT_STREQ(::textdomain(nullptr), "corvanta");

    struct Case {
        std::string msgid;
        std::vector<TrArg> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Test backup of {name} finished", {{"name", "Documenti"}}, "Backup di prova di Documenti completato"},
        {"Test backup of {name} failed: {error}",
         {{"name", "Foto"}, {"error", "disco pieno"}},
         "Il backup di prova di Foto non è riuscito: disco pieno"},
        {"Test activity", {}, "Attività di prova"},
        {"Test {count} of {count} files checked", {{"count", "3"}}, "Test: 3 file su 3 controllati"},
        // No translation: the id itself, placeholders still filled.
        {"Untranslated {name}", {{"name", "x"}}, "Untranslated x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tr_fmt(c.msgid, c.args), c.expected) << c.msgid;
    }
    EXPECT_EQ(tr_fmt("Test activity"), "Attività di prova");
}

TEST_F(I18nTest, TranslationsStayUtf8UnderAPlainCharacterType) {
    // Messages in a UTF-8 locale, but the character type plain "C" (ASCII), as in a service started
    // without LANG: the translation must still come back as UTF-8, not recoded to ASCII.
    auto& e = sandbox().env();
    e.unset("LANG");
    e.set("LC_MESSAGES", "C.UTF-8");
    use_italian_catalogue();
    init();
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    set_language(UiLanguage::Italian);
    EXPECT_EQ(tr_fmt("Test backup of {name} failed: {error}", {{"name", "Foto"}, {"error", "città"}}),
              "Il backup di prova di Foto non è riuscito: città");
}

TEST_F(I18nTest, SwitchingLanguageChangesTheTranslationAtOnce) {
    use_italian_catalogue();
    init();

    struct Step {
        UiLanguage language;
        std::optional<std::string> language_env;
        std::string expected;
    };
    // The test catalogue folder has Italian only; every other language answers with the ids.
    const std::vector<Step> steps = {
        {UiLanguage::Italian, "it", "Attività di prova"}, {UiLanguage::German, "de", "Test activity"},
        {UiLanguage::Italian, "it", "Attività di prova"}, {UiLanguage::System, "", "Test activity"},
        {UiLanguage::Italian, "it", "Attività di prova"}, {UiLanguage::French, "fr", "Test activity"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        set_language(steps[i].language);
        EXPECT_EQ(env("LANGUAGE"), steps[i].language_env) << "step " << i;
        EXPECT_EQ(tr_fmt("Test activity"), steps[i].expected) << "step " << i;
    }
}

TEST_F(I18nTest, LanguageSetsLanguageVariableAndFirstInstalledMessageLocale) {
    init();
    struct Case {
        UiLanguage language;
        std::optional<std::string> language_env;
    };
    const std::vector<Case> cases = {
        {UiLanguage::German, "de"},  {UiLanguage::English, "en"}, {UiLanguage::French, "fr"},
        {UiLanguage::Italian, "it"}, {UiLanguage::System, ""},
    };
    for (const auto& c : cases) {
        set_language(UiLanguage::System);
        ASSERT_EQ(message_locale(), "C.UTF-8");
        // The first name this system has installed wins; none installed leaves the locale as it was.
        std::string expected = "C.UTF-8";
        for (std::string_view name : message_locale_names(c.language)) {
            locale_t probe = ::newlocale(LC_MESSAGES_MASK, std::string(name).c_str(), static_cast<locale_t>(nullptr));
            if (probe != static_cast<locale_t>(nullptr)) {
                ::freelocale(probe);
                expected = std::string(name);
                break;
            }
        }
        set_language(c.language);
        EXPECT_EQ(env("LANGUAGE"), c.language_env);
        EXPECT_EQ(message_locale(), expected) << static_cast<int>(c.language);
        EXPECT_STREQ(::textdomain(nullptr), "corvanta");
    }
}

TEST_F(I18nTest, LocaleNamesFollowTheLanguageTable) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(message_locale_names(UiLanguage::System), V{});
    EXPECT_EQ(message_locale_names(UiLanguage::German),
              (V{"de_DE.UTF-8", "de_DE.utf8", "de_DE", "de.UTF-8", "de.utf8", "de"}));
    EXPECT_EQ(message_locale_names(UiLanguage::English),
              (V{"en_US.UTF-8", "en_US.utf8", "en_US", "en.UTF-8", "en.utf8", "en", "C"}));
    EXPECT_EQ(message_locale_names(UiLanguage::French),
              (V{"fr_FR.UTF-8", "fr_FR.utf8", "fr_FR", "fr.UTF-8", "fr.utf8", "fr"}));
    EXPECT_EQ(message_locale_names(UiLanguage::Italian),
              (V{"it_IT.UTF-8", "it_IT.utf8", "it_IT", "it.UTF-8", "it.utf8", "it"}));
}

TEST_F(I18nTest, EnglishWithoutAnyEnglishLocaleUsesC) {
    for (std::string_view name : message_locale_names(UiLanguage::English)) {
        if (name == "C") continue;
        locale_t probe = ::newlocale(LC_MESSAGES_MASK, std::string(name).c_str(), static_cast<locale_t>(nullptr));
        if (probe != static_cast<locale_t>(nullptr)) {
            ::freelocale(probe);
            GTEST_SKIP() << "this system has the English locale " << name;
        }
    }
    init();
    set_language(UiLanguage::English);
    EXPECT_EQ(message_locale(), "C");
    EXPECT_EQ(env("LANGUAGE"), "en");
}

// English may leave the plain C locale behind, under which gettext ignores LANGUAGE: a language
// chosen afterwards must still translate when the system has no locale of its own for it.
TEST_F(I18nTest, ALanguageChosenAfterEnglishFellBackToCStillTranslates) {
    for (std::string_view name : message_locale_names(UiLanguage::Italian)) {
        locale_t probe = ::newlocale(LC_MESSAGES_MASK, std::string(name).c_str(), static_cast<locale_t>(nullptr));
        if (probe != static_cast<locale_t>(nullptr)) {
            ::freelocale(probe);
            GTEST_SKIP() << "this system has the Italian locale " << name;
        }
    }
    use_italian_catalogue();
    init();
    std::setlocale(LC_MESSAGES, "C");
    set_language(UiLanguage::English);
    EXPECT_EQ(tr_fmt("Test activity"), "Test activity");
    set_language(UiLanguage::Italian);
    EXPECT_EQ(tr_fmt("Test activity"), "Attività di prova");
}

TEST_F(I18nTest, PlaceholdersAreFilledPairAfterPair) {
    init();
    struct Case {
        std::string msgid;
        std::vector<TrArg> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Keep {name} as it is", {}, "Keep {name} as it is"},
        {"{a} and {a}", {{"a", "x"}}, "x and x"},
        {"{a}{a}{a}", {{"a", ""}}, ""},
        // A value holding a later pair's placeholder is replaced again by that pair...
        {"Hello {a}", {{"a", "{b}"}, {"b", "world"}}, "Hello world"},
        // ...but never by its own pair, and not by an earlier one.
        {"Hello {a}", {{"a", "{a}{a}"}}, "Hello {a}{a}"},
        {"Hello {b}", {{"a", "A"}, {"b", "{a}"}}, "Hello {a}"},
        // Keys match exactly and case-sensitively; blanks inside the braces make another key.
        {"{ name } {name} {Name}", {{"name", "N"}}, "{ name } N {Name}"},
        {"Missing {other}", {{"name", "N"}}, "Missing {other}"},
        {"Empty key {}", {{"", "E"}}, "Empty key E"},
        {"{{name}}", {{"name", "x"}}, "{x}"},
        {"no placeholders", {{"name", "x"}}, "no placeholders"},
        {"Unicode {x}", {{"x", "Grüße"}}, "Unicode Grüße"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tr_fmt(c.msgid, c.args), c.expected) << c.msgid;
    }
}

TEST_F(I18nTest, EmptyIdNeverAnswersWithTheCatalogueHeader) {
    use_italian_catalogue();
    init();
    set_language(UiLanguage::Italian);
    EXPECT_EQ(tr_fmt(""), "");
    EXPECT_EQ(tr_fmt("", {{"a", "b"}}), "");
}

TEST_F(I18nTest, LocaleDirUsableNeedsACatalogueOfTheDomainForAKnownCode) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> prepare;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"only the Italian catalogue", [](const fs::path& d) { install_fixture(d, "it"); }, true},
        {"only the German catalogue", [](const fs::path& d) { install_fixture(d, "de"); }, true},
        {"another domain only", [](const fs::path& d) { install_fixture(d, "it", "otherapp"); }, false},
        {"an unknown code only", [](const fs::path& d) { install_fixture(d, "es"); }, false},
        {"empty folder", [](const fs::path& d) { fs::create_directories(d); }, false},
        {"missing folder", [](const fs::path&) {}, false},
        {"catalogue name is a folder",
         [](const fs::path& d) { fs::create_directories(d / "fr" / "LC_MESSAGES" / "corvanta.mo"); }, false},
        {"catalogue is a symbolic link to a file",
         [](const fs::path& d) {
             install_fixture(d.parent_path() / (d.filename().string() + "-real"), "it");
             fs::create_directories(d / "en" / "LC_MESSAGES");
             fs::create_symlink(d.parent_path() / (d.filename().string() + "-real") / "it" / "LC_MESSAGES" / "corvanta.mo",
                                d / "en" / "LC_MESSAGES" / "corvanta.mo");
         },
         true},
        {"catalogue is a dangling symbolic link",
         [](const fs::path& d) {
             fs::create_directories(d / "de" / "LC_MESSAGES");
             fs::create_symlink(d / "nowhere.mo", d / "de" / "LC_MESSAGES" / "corvanta.mo");
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = sandbox().root() / ("case" + std::to_string(n++));
        c.prepare(folder);
        EXPECT_EQ(locale_dir_usable(folder), c.usable) << c.label;
    }
}

TEST_F(I18nTest, CatalogueSearchTakesTheFirstUsableCandidate) {
    const fs::path root = sandbox().root();
    const fs::path usable_a = root / "a";
    const fs::path usable_b = root / "b";
    const fs::path empty = root / "empty";
    const fs::path other_domain = root / "other";
    install_fixture(usable_a, "it");
    install_fixture(usable_b, "it");
    fs::create_directories(empty);
    install_fixture(other_domain, "it", "otherapp");
    fs::create_directory_symlink(usable_b, root / "link-to-b");
    const fs::path non_utf8 = root / std::string("bad\xff");
    install_fixture(non_utf8, "it");

    using C = detail::LocaleDirCandidate;
    struct Case {
        std::string label;
        std::vector<C> candidates;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"first usable wins", {{usable_a, false}, {usable_b, false}}, usable_a},
        {"unusable ones are passed over", {{empty, false}, {other_domain, true}, {usable_b, false}}, usable_b},
        // A folder that cannot be resolved does not end the search.
        {"missing folder to resolve is passed over", {{root / "missing", true}, {usable_b, true}}, usable_b},
        {"resolved form is bound", {{root / "empty" / ".." / "link-to-b", true}}, usable_b},
        {"unresolved form is bound as given",
         {{root / "empty" / ".." / "a", false}},
         root / "empty" / ".." / "a"},
        {"nothing usable binds the default", {{empty, false}, {root / "missing", true}}, fs::path("/usr/share/locale")},
        {"no candidates binds the default", {}, fs::path("/usr/share/locale")},
        {"a path that is not UTF-8 is replaced by the default", {{non_utf8, false}, {usable_a, false}},
         fs::path("/usr/share/locale")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::choose_locale_dir(c.candidates), c.expected) << c.label;
    }
}

TEST_F(I18nTest, CandidatesComeInSearchOrder) {
    auto& e = sandbox().env();
    e.set("CORVANTA_LOCALE_DIR", "relative/locale");
    auto with_env = detail::locale_dir_candidates();
    ASSERT_GE(with_env.size(), 4U);
    EXPECT_EQ(with_env[0].folder, fs::path("relative/locale"));
    EXPECT_FALSE(with_env[0].canonicalize);
    EXPECT_EQ(with_env[1].folder, sandbox().home() / ".local/share/locale");
    EXPECT_TRUE(with_env[1].canonicalize);
    EXPECT_EQ(with_env[with_env.size() - 2].folder, fs::path("/app/share/locale"));
    EXPECT_EQ(with_env.back().folder, fs::path("/usr/share/locale"));

    // The running program's folder: ../locale before ../../locale.
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    std::vector<fs::path> folders;
    for (const auto& c : with_env) folders.push_back(c.folder);
    auto one_up = std::find(folders.begin(), folders.end(), exe_dir / "../locale");
    auto two_up = std::find(folders.begin(), folders.end(), exe_dir / "../../locale");
    ASSERT_NE(one_up, folders.end());
    ASSERT_NE(two_up, folders.end());
    EXPECT_EQ(two_up - one_up, 1);

    e.set("CORVANTA_LOCALE_DIR", std::string("bad\xff"));
    e.unset("HOME");
    auto without = detail::locale_dir_candidates();
    EXPECT_EQ(without.size(), with_env.size() - 2);
    EXPECT_TRUE(without.front().canonicalize);

    // The development folder is looked at only when its variable names it, right after the home
    // catalogues and before the program's own folders.
    e.set("CORVANTA_DEV_I18N_DIR", "/tree/dev/i18n");
    e.unset("CORVANTA_LOCALE_DIR");
    auto dev = detail::locale_dir_candidates();
    ASSERT_EQ(dev.size(), without.size() + 1);
    EXPECT_EQ(dev.front().folder, fs::path("/tree/dev/i18n/../../locale"));
    EXPECT_TRUE(dev.front().canonicalize);
    EXPECT_EQ(dev[1].folder, exe_dir / "../locale");
}

TEST_F(I18nTest, TheDevelopmentVariableFindsTheBuildCatalogues) {
    // A relocated copy of the program would not find this build's catalogues by its own folder;
    // the development variable points at them.
    sandbox().env().set("CORVANTA_DEV_I18N_DIR", CORVANTA_TEST_DEV_I18N_DIR);
    const auto candidates = detail::locale_dir_candidates();
    ASSERT_GE(candidates.size(), 2U);
    EXPECT_EQ(detail::choose_locale_dir({candidates[1]}), fs::canonical(kBuildCatalogues));
}

TEST_F(I18nTest, RebindPrefersTheVariableThenTheHomeCatalogues) {
    const fs::path home_catalogues = sandbox().home() / ".local/share/locale";
    install_fixture(home_catalogues, "it");

    rebind_textdomain();
    EXPECT_EQ(current_binding(), fs::canonical(home_catalogues).string());
    EXPECT_STREQ(::textdomain(nullptr), "corvanta");

    const fs::path folder = use_italian_catalogue();
    rebind_textdomain();
    EXPECT_EQ(current_binding(), folder.string());

    // A variable naming a folder without catalogues is passed over.
    sandbox().env().set("CORVANTA_LOCALE_DIR", (sandbox().root() / "missing").string());
    rebind_textdomain();
    EXPECT_EQ(current_binding(), fs::canonical(home_catalogues).string());
}

TEST_F(I18nTest, MissingHomeCataloguesDoNotHideTheProgramsOwn) {
    // No ~/.local/share/locale at all: the search goes on to the catalogues next to the program
    // (this build's), instead of binding the system folder.
    rebind_textdomain();
    EXPECT_EQ(current_binding(), fs::canonical(kBuildCatalogues).string());
}

TEST_F(I18nTest, BuildCompilesAllFourCatalogues) {
    for (std::string_view code : kCatalogueCodes) {
        const fs::path mo = kBuildCatalogues / code / "LC_MESSAGES" / "corvanta.mo";
        EXPECT_TRUE(fs::is_regular_file(mo)) << mo;
        EXPECT_GT(fs::file_size(mo), 0U) << mo;
    }
    EXPECT_TRUE(locale_dir_usable(kBuildCatalogues));
}

TEST_F(I18nTest, CountsTakeThePluralFormOfEachLanguage) {
    // The build's own catalogues: their Plural-Forms headers choose the form (French counts 0 as
    // singular, the others only 1); English, whose entries stay empty, falls back to the ids.
    sandbox().env().set("CORVANTA_LOCALE_DIR", kBuildCatalogues.string());
    init();
    struct Case {
        UiLanguage language;
        std::uint64_t count;
        std::string expected;
    };
    // English last: on a system with neither English nor German locales it leaves the message
    // locale at "C", under which gettext ignores LANGUAGE.
    const std::vector<Case> cases = {
        {UiLanguage::German, 0, "0 Sicherungen werden gestoppt…"},
        {UiLanguage::German, 1, "1 Sicherung wird gestoppt…"},
        {UiLanguage::German, 5, "5 Sicherungen werden gestoppt…"},
        {UiLanguage::French, 0, "Arrêt de 0 sauvegarde…"},
        {UiLanguage::French, 1, "Arrêt de 1 sauvegarde…"},
        {UiLanguage::French, 2, "Arrêt de 2 sauvegardes…"},
        {UiLanguage::Italian, 1, "Interruzione di 1 backup…"},
        {UiLanguage::Italian, 3, "Interruzione di 3 backup…"},
        {UiLanguage::English, 0, "Stopping 0 backups…"},
        {UiLanguage::English, 1, "Stopping 1 backup…"},
        {UiLanguage::English, 2, "Stopping 2 backups…"},
    };
    for (const auto& c : cases) {
        set_language(c.language);
        const std::string count = std::to_string(c.count);
        EXPECT_EQ(tr_n("Stopping {count} backup…", "Stopping {count} backups…", c.count, {{"count", count}}), c.expected)
            << *language_code(c.language) << " " << c.count;
    }
    // No translation at all: the English pair, placeholders filled.
    EXPECT_EQ(tr_n("Untranslated {n} item", "Untranslated {n} items", 1, {{"n", "1"}}), "Untranslated 1 item");
    EXPECT_EQ(tr_n("Untranslated {n} item", "Untranslated {n} items", 7, {{"n", "7"}}), "Untranslated 7 items");
}

TEST_F(I18nTest, DatesAndNumbersFollowTheShownLanguage) {
    sandbox().env().set("CORVANTA_LOCALE_DIR", kBuildCatalogues.string());
    init();
    const time::LocalDateTime at{2024, 3, 2, 18, 30, 0, 6};
    struct Case {
        UiLanguage language;
        std::string code;
        std::string date_time;
        std::string decimal;
    };
    // English last, as above.
    const std::vector<Case> cases = {
        {UiLanguage::German, "de", "02.03.2024, 18:30", "2,50"},
        {UiLanguage::French, "fr", "02/03/2024 18:30", "2,50"},
        {UiLanguage::Italian, "it", "02/03/2024, 18:30", "2,50"},
        {UiLanguage::English, "en", "03/02/2024, 18:30", "2.50"},
    };
    for (const auto& c : cases) {
        set_language(c.language);
        EXPECT_EQ(shown_language(), c.code);
        EXPECT_EQ(format_date_time(shown_language(), at), c.date_time) << c.code;
        EXPECT_EQ(format_decimal(shown_language(), 2.5, 2), c.decimal) << c.code;
    }
    // No catalogue answers: the English ids are shown, and English forms with them.
    ::bindtextdomain("corvanta", (sandbox().root() / "none").c_str());
    ::textdomain("corvanta");
    EXPECT_EQ(shown_language(), "en");
}

TEST(I18nLanguageCode, CodesOfTheLanguages) {
    EXPECT_EQ(language_code(UiLanguage::System), std::nullopt);
    EXPECT_EQ(language_code(UiLanguage::German), "de");
    EXPECT_EQ(language_code(UiLanguage::English), "en");
    EXPECT_EQ(language_code(UiLanguage::French), "fr");
    EXPECT_EQ(language_code(UiLanguage::Italian), "it");
}

// Other threads read the environment without a lock (gettext does for every translated message),
// so once the language is set, switching it, to System too, must never move the environment's
// array: glibc frees the old one when a variable is added.
TEST_F(I18nTest, SwitchingLanguageNeverMovesTheEnvironment) {
    init();
    set_language(UiLanguage::French);
    char** const array = environ;
    for (UiLanguage language : {UiLanguage::System, UiLanguage::German, UiLanguage::System, UiLanguage::Italian,
                                UiLanguage::System, UiLanguage::English}) {
        set_language(language);
        EXPECT_EQ(environ, array) << static_cast<int>(language);
    }
}

// A child gets the chosen language explicitly, whatever the environment says when it is copied,
// and none for System.
TEST_F(I18nTest, ChildrenGetTheChosenLanguageExplicitly) {
    auto child_language = [] {
        process::Command cmd("/bin/sh", {"-c", "printf '%s' \"${LANGUAGE-unset}\""});
        auto out = process::run(cmd);
        return out ? out->stdout_text : std::string("spawn failed");
    };
    init();
    set_language(UiLanguage::French);
    EXPECT_EQ(child_language(), "fr");
    ::setenv("LANGUAGE", "xx", 1);  // changed behind the language setting's back
    EXPECT_EQ(child_language(), "fr");
    set_language(UiLanguage::System);
    ::setenv("LANGUAGE", "xx", 1);
    EXPECT_EQ(child_language(), "unset");
}

}  // namespace
}  // namespace corvanta::i18n
