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
    // Puts the process's locale and gettext binding back, and forgets the children's language.
    ~LanguageScope();
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    std::string saved_locale_, saved_domain_, saved_binding_;
};

}  // namespace corvanta::testing
