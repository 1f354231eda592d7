#include "i18n/i18n.hpp"

#include <libintl.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "core/base/child_language.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace corvanta::i18n {

namespace fs = std::filesystem;

namespace {

const std::string& text_domain() {
    static const std::string domain(kTextDomain);
    return domain;
}

// An environment value usable as a path: set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The folder of the running program file, when the system tells it.
std::optional<fs::path> program_dir() {
    fs::path exe = paths::running_program();
    if (exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::optional<std::string_view> language_code(UiLanguage language) {
    switch (language) {
        case UiLanguage::System: return std::nullopt;
        case UiLanguage::German: return "de";
        case UiLanguage::English: return "en";
        case UiLanguage::French: return "fr";
        case UiLanguage::Italian: return "it";
    }
    return std::nullopt;
}

std::vector<std::string_view> message_locale_names(UiLanguage language) {
    switch (language) {
        case UiLanguage::System: return {};
        case UiLanguage::German: return {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "de.UTF-8", "de.utf8", "de"};
        // Only English may fall back to the C locale: its texts are the message ids themselves.
        case UiLanguage::English: return {"en_US.UTF-8", "en_US.utf8", "en_US", "en.UTF-8", "en.utf8", "en", "C"};
        case UiLanguage::French: return {"fr_FR.UTF-8", "fr_FR.utf8", "fr_FR", "fr.UTF-8", "fr.utf8", "fr"};
        case UiLanguage::Italian: return {"it_IT.UTF-8", "it_IT.utf8", "it_IT", "it.UTF-8", "it.utf8", "it"};
    }
    return {};
}

void init() {
    std::setlocale(LC_ALL, "");
    rebind_textdomain();
}

namespace {

struct AppliedLanguage {
    std::mutex mutex;
    std::optional<UiLanguage> language;  // none before the first set_language()
};

AppliedLanguage& applied_language() {
    static AppliedLanguage applied;
    return applied;
}

void apply_language(UiLanguage language);

}  // namespace

void set_language(UiLanguage language) {
    AppliedLanguage& applied = applied_language();
    std::lock_guard lock(applied.mutex);
    apply_language(language);
    applied.language = language;
}

void follow_language(UiLanguage language) {
    AppliedLanguage& applied = applied_language();
    std::lock_guard lock(applied.mutex);
    if (applied.language == language) return;
    apply_language(language);
    applied.language = language;
}

namespace {

void apply_language(UiLanguage language) {
    // LANGUAGE changes only while no child's environment is being copied, and children started
    // afterwards get the language explicitly (core/base/child_language.hpp).
    //
    // The variable is emptied rather than removed: gettext and GLib read the environment from other
    // threads (every translated message does), and glibc frees the environment's array when a
    // variable is added, so removing LANGUAGE and adding it at the next switch could pull the array
    // away under a reader. Replacing the value of a variable that exists moves nothing, and an empty
    // LANGUAGE is ignored like an absent one.
    const auto code = language_code(language);
    process::change_child_language(code ? std::optional<std::string>(*code) : std::nullopt,
                                   [&] { ::setenv("LANGUAGE", code ? std::string(*code).c_str() : "", 1); });
    if (code) {
        bool installed = false;
        for (std::string_view name : message_locale_names(language)) {
            if (std::setlocale(LC_MESSAGES, std::string(name).c_str()) != nullptr) {
                installed = true;
                break;
            }
        }
        // Under the plain C locale gettext ignores LANGUAGE, so a language without an installed
        // locale of its own would show English after English fell back to C: C.UTF-8 is not C.
        const char* now = std::setlocale(LC_MESSAGES, nullptr);
        if (!installed && language != UiLanguage::English && now != nullptr &&
            (std::string_view(now) == "C" || std::string_view(now) == "POSIX")) {
            std::setlocale(LC_MESSAGES, "C.UTF-8");
        }
    } else {
        std::setlocale(LC_ALL, "");
    }
    rebind_textdomain();
}

}  // namespace

bool locale_dir_usable(const fs::path& folder) {
    const std::string file_name = text_domain() + ".mo";
    for (std::string_view code : kCatalogueCodes) {
        if (paths::is_file(folder / code / "LC_MESSAGES" / file_name)) return true;
    }
    return false;
}

namespace detail {

std::vector<LocaleDirCandidate> locale_dir_candidates() {
    std::vector<LocaleDirCandidate> out;
    if (auto dir = env_utf8("CORVANTA_LOCALE_DIR")) out.push_back({fs::path(*dir), false});
    if (auto home = env_utf8("HOME")) out.push_back({fs::path(*home) / ".local/share/locale", true});
    // Opt-in only: an installed or relocated program must find its own catalogues without a path
    // of the tree it was built in.
    if (auto dev = env_utf8("CORVANTA_DEV_I18N_DIR")) out.push_back({fs::path(*dev) / "../../locale", true});
    if (auto dir = program_dir()) {
        out.push_back({*dir / "../locale", true});
        out.push_back({*dir / "../../locale", true});
    }
    out.push_back({fs::path("/app/share/locale"), false});
    out.push_back({fs::path(kDefaultLocaleDir), false});
    return out;
}

fs::path choose_locale_dir(const std::vector<LocaleDirCandidate>& candidates) {
    for (const auto& candidate : candidates) {
        fs::path folder = candidate.folder;
        if (candidate.canonicalize) {
            // A folder that is missing or cannot be resolved is passed over rather than ending the
            // search: a relocated or Flatpak install has no ~/.local/share/locale and would
            // otherwise never reach its own catalogues.
            std::error_code ec;
            folder = fs::canonical(candidate.folder, ec);
            if (ec) continue;
        }
        if (!locale_dir_usable(folder)) continue;
        if (!text::is_valid_utf8(folder.native())) break;
        return folder;
    }
    return fs::path(kDefaultLocaleDir);
}

std::string fill_placeholders(std::string text, const TrArg* args, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [key, value] = args[i];
        std::string placeholder;
        placeholder.reserve(key.size() + 2);
        placeholder += '{';
        placeholder += key;
        placeholder += '}';

        std::string result;
        std::size_t from = 0;
        for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
            result.append(text, from, at - from);
            result += value;
            from = at + placeholder.size();
        }
        if (from == 0) continue;  // no occurrence: nothing changes
        result.append(text, from, std::string::npos);
        text = std::move(result);
    }
    return text;
}

}  // namespace detail

void rebind_textdomain() {
    const fs::path folder = detail::choose_locale_dir(detail::locale_dir_candidates());
    ::bindtextdomain(text_domain().c_str(), folder.c_str());
    // Every text of the system is UTF-8 (GTK and D-Bus need it), whatever character set the
    // program's own locale has; without this gettext would recode translations to the locale's
    // set and turn accented letters into '?' under a plain "C" character type.
    ::bind_textdomain_codeset(text_domain().c_str(), "UTF-8");
    // Besides choosing the domain, textdomain() makes gettext forget the translations it has looked
    // up so far. gettext does not notice a change of LANGUAGE by itself, so without this a switch
    // of language that leaves the message locale as it was would keep the old language's texts.
    ::textdomain(text_domain().c_str());
}

namespace {

std::string translate(std::string_view msgid) {
    // gettext("") answers with the catalogue's header, never a message.
    if (msgid.empty()) return {};
    const std::string id(msgid);
    return std::string(::gettext(id.c_str()));
}

}  // namespace

std::string tr_fmt(std::string_view msgid, const std::vector<TrArg>& args) {
    return detail::fill_placeholders(translate(msgid), args.data(), args.size());
}

std::string tr_fmt(std::string_view msgid, std::initializer_list<TrArg> args) {
    return detail::fill_placeholders(translate(msgid), args.begin(), args.size());
}

std::string tr_n(std::string_view singular, std::string_view plural, std::uint64_t n,
                 std::initializer_list<TrArg> args) {
    const std::string one(singular);
    const std::string many(plural);
    // ngettext takes an unsigned long; a larger count (never shown in practice) picks its form as
    // the largest one does, which is the plural form in every catalogue.
    const auto count = static_cast<unsigned long>(std::min<std::uint64_t>(n, ULONG_MAX));
    std::string text(::ngettext(one.c_str(), many.c_str(), count));
    return detail::fill_placeholders(std::move(text), args.begin(), args.size());
}

}  // namespace corvanta::i18n
