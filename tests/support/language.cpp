#include "tests/support/language.hpp"

#include <libintl.h>

#include <clocale>
#include <cstdlib>

#include "core/base/child_language.hpp"

namespace corvanta::testing {

LanguageScope::LanguageScope(Sandbox& sandbox, i18n::UiLanguage language) {
    const char* locale = std::setlocale(LC_ALL, nullptr);
    saved_locale_ = locale != nullptr ? locale : "C";
    const char* domain = ::textdomain(nullptr);
    saved_domain_ = domain != nullptr ? domain : "messages";
    const char* binding = ::bindtextdomain(std::string(i18n::kTextDomain).c_str(), nullptr);
    saved_binding_ = binding != nullptr ? binding : "";
    // set_language() writes LANGUAGE itself, past the sandbox's guard.
    const char* language_now = std::getenv("LANGUAGE");
    saved_language_ = language_now != nullptr ? language_now : "";
    auto& env = sandbox.env();
    env.set("LANG", "C.UTF-8");
    env.unset("LC_ALL");
    env.unset("LC_MESSAGES");
    env.unset("CORVANTA_DEV_I18N_DIR");
    env.set("CORVANTA_LOCALE_DIR", CORVANTA_TEST_BUILD_LOCALE_DIR);
    i18n::init();
    i18n::set_language(language);
}

LanguageScope::~LanguageScope() {
    // Emptied rather than removed, as set_language() leaves it: other threads may read the
    // environment meanwhile.
    process::change_child_language(std::nullopt, [&] { ::setenv("LANGUAGE", saved_language_.c_str(), 1); });
    std::setlocale(LC_ALL, saved_locale_.c_str());
    const std::string domain(i18n::kTextDomain);
    if (!saved_binding_.empty()) ::bindtextdomain(domain.c_str(), saved_binding_.c_str());
    // Also makes gettext forget the translations it has looked up.
    ::textdomain(saved_domain_.c_str());
    // The language children get is the process's own too: later tests start without a choice.
    process::detail::forget_child_language();
}

void back_to_suite_english() {
    process::change_child_language("en", [] { ::setenv("LANGUAGE", "en", 1); });
    i18n::rebind_textdomain();
}

}  // namespace corvanta::testing
