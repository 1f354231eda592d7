// Translation set-up for both programs: gettext with the text domain "corvanta", the choice of the
// user-interface language, tr_fmt, translation with named "{placeholder}" values, and tr_n, the same
// for a text with a count, through the catalogue's plural forms.
//
// Message ids are the English texts. init(), set_language() and rebind_textdomain() change
// process-wide state (the LANGUAGE variable, the C library's locale, gettext's domain binding)
// without locking: call them only while no other thread reads or changes the environment or the
// locale, in practice during start-up. tr_fmt() and tr_n() only read that state and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::i18n {

// The text domain of every catalogue of the system.
inline constexpr std::string_view kTextDomain = "corvanta";
// Bound when no other catalogue folder is usable.
inline constexpr std::string_view kDefaultLocaleDir = "/usr/share/locale";
// The catalogues that exist, in the order locale_dir_usable() looks for them.
inline constexpr std::string_view kCatalogueCodes[] = {"de", "en", "fr", "it"};

// The language setting of the user interface; "system" follows the environment.
enum class UiLanguage { System, German, English, French, Italian };

// The value LANGUAGE gets for a language ("de", "en", "fr", "it"); none for System, which removes it.
[[nodiscard]] std::optional<std::string_view> language_code(UiLanguage language);
// The locale names tried for the message category, first accepted wins; empty for System.
[[nodiscard]] std::vector<std::string_view> message_locale_names(UiLanguage language);

// Sets the whole locale from the environment, then rebind_textdomain(). Call once per process
// before anything is translated.
void init();

// Applies a language: LANGUAGE first (removed for System), then the locale (the message category
// for a language, every category from the environment for System), then rebind_textdomain(). A
// language none of whose locale names is installed still sets LANGUAGE and rebinds.
void set_language(UiLanguage language);

// set_language() for a process that follows a setting while it runs (the service): applies
// `language` only when it differs from the one this function or set_language() applied last, and
// one caller at a time. A change of language happens only when the user changed the setting; the
// texts being translated on other threads at that moment may come out in either language.
void follow_language(UiLanguage language);

// True when `folder`/<code>/LC_MESSAGES/corvanta.mo is a regular file (symbolic links followed) for
// at least one of the catalogue codes.
[[nodiscard]] bool locale_dir_usable(const std::filesystem::path& folder);

// Binds the text domain to the first usable catalogue folder (see locale_dir_candidates()), or to
// kDefaultLocaleDir when none is usable, and makes it the current domain. Never fails.
void rebind_textdomain();

// Marks a message id kept in a table or a variable for extraction and returns it untouched; the
// place that shows the text translates it (tr_fmt of the stored id).
[[nodiscard]] constexpr const char* N_(const char* msgid) { return msgid; }

// One key and its value for tr_fmt().
using TrArg = std::pair<std::string_view, std::string_view>;

// The translation of `msgid` in the current domain (the id itself when there is none), with every
// "{key}" of each pair replaced by its value, pair after pair in list order. No escaping, no
// nesting; a placeholder without a pair stays as it is. An empty id gives an empty text.
[[nodiscard]] std::string tr_fmt(std::string_view msgid, std::initializer_list<TrArg> args = {});
[[nodiscard]] std::string tr_fmt(std::string_view msgid, const std::vector<TrArg>& args);

// As tr_fmt(), for a text that shows a count `n`: the catalogue's plural form for `n` of the pair
// (`singular`, `plural`), both English ids; without a translation `singular` for n == 1 and `plural`
// otherwise. The count is not filled in by itself: pass it among `args` like any other value.
[[nodiscard]] std::string tr_n(std::string_view singular, std::string_view plural, std::uint64_t n,
                               std::initializer_list<TrArg> args = {});

namespace detail {

// One place the catalogue search looks at.
struct LocaleDirCandidate {
    std::filesystem::path folder;
    // Resolve to the absolute form without symbolic links, "." or ".." before looking into it; a
    // folder that cannot be resolved (missing, say) is passed over.
    bool canonicalize = false;
};

// The catalogue folders in search order:
//   1. CORVANTA_LOCALE_DIR, when set and valid UTF-8, as given;
//   2. $HOME/.local/share/locale, when HOME is set and valid UTF-8;
//   3. $CORVANTA_DEV_I18N_DIR/../../locale, when that development variable is set (a build tree
//      has <build>/dev/i18n for it, beside its compiled catalogues in <build>/locale);
//   4. the running program's folder/../locale, 5. its ../../locale;
//   6. /app/share/locale (Flatpak), 7. /usr/share/locale.
[[nodiscard]] std::vector<LocaleDirCandidate> locale_dir_candidates();

// The first usable candidate, or kDefaultLocaleDir when none is usable or the chosen folder's path
// is not valid UTF-8.
[[nodiscard]] std::filesystem::path choose_locale_dir(const std::vector<LocaleDirCandidate>& candidates);

// Replaces the placeholders of `args` in `text` as tr_fmt() does, without translating.
[[nodiscard]] std::string fill_placeholders(std::string text, const TrArg* args, std::size_t count);

}  // namespace detail

}  // namespace corvanta::i18n
