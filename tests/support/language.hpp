// Translation into one of the system's languages for the span of a test, from the catalogues the
// build compiled (the ones the programs ship), under LANG=C.UTF-8, a locale every Debian system has
// and whose messages gettext translates.
//
//   LanguageScope german(sandbox(), i18n::UiLanguage::German);
//   EXPECT_EQ(i18n::tr_fmt("Backup cancelled"), "Sicherung abgebrochen");
#pragma once

#include <string>

#include "i18n/i18n.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing {

class LanguageScope {
public:
    // The environment changes go through the sandbox's guard, which undoes them with the sandbox.
    LanguageScope(Sandbox& sandbox, i18n::UiLanguage language);
    // Puts the process's locale, LANGUAGE and gettext binding back, and forgets the children's
    // language: the next test reads the language it started with.
    ~LanguageScope();
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    std::string saved_locale_, saved_domain_, saved_binding_;
    std::string saved_language_;  // empty: none (an empty LANGUAGE is ignored like an absent one)
};

// Back to the English the widget and tray suites run in (LANGUAGE "en"), whatever a test chose
// meanwhile (the language setting of a window, say), and gettext told the language changed.
void back_to_suite_english();

// Calls back_to_suite_english() when it goes, so that a failing test leaves English too. Made
// before the scope, it runs after the scope ends.
class BackToSuiteEnglish {
public:
    BackToSuiteEnglish() = default;
    ~BackToSuiteEnglish() { back_to_suite_english(); }
    BackToSuiteEnglish(const BackToSuiteEnglish&) = delete;
    BackToSuiteEnglish& operator=(const BackToSuiteEnglish&) = delete;
};

}  // namespace corvanta::testing
