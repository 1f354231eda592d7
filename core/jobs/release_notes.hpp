// The release notes the desktop program carries: the catalog "release-notes.json" compiled in as
// text (parsed once, on first use), the order of version numbers, the notes of one version or of a
// range of versions in the user's content language, and the last seen version in the settings
// file that decides whether the notes of an upgrade are due. GTK thread only, apart from catalog().
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::release_notes {

// The version built into the program; the notes are keyed by it.
inline constexpr std::string_view kInstalledVersion = CORVANTA_VERSION;

struct ReleaseSection {
    std::string title;
    std::vector<std::string> bullets;  // in display order
    friend bool operator==(const ReleaseSection&, const ReleaseSection&) = default;
};

struct LocalizedNotes {
    std::vector<ReleaseSection> sections;
};

struct VersionEntry {
    std::string version;                                 // MAJOR.MINOR.PATCH
    std::string date;                                    // YYYY-MM-DD
    std::map<std::string, LocalizedNotes> translations;  // by language code ("de", "en", "fr", "it")
};

struct ReleaseNotesCatalog {
    std::string changelog_url;
    std::vector<VersionEntry> versions;  // newest first
};

// The notes of one version in one language, copied out of the catalog.
struct VersionReleaseNotes {
    std::string version;
    std::string date;  // as stored in the catalog
    std::vector<ReleaseSection> sections;
    friend bool operator==(const VersionReleaseNotes&, const VersionReleaseNotes&) = default;
};

// Reads a catalog text strictly: every listed key required, a key given twice refused.
[[nodiscard]] tl::expected<ReleaseNotesCatalog, JsonFailure> parse_catalog(std::string_view text);
// The compiled-in catalog, parsed on the first call (safe from any thread). A text that does not
// parse is a build defect: the program aborts with "invalid embedded release-notes.json: " and the
// reader's error.
[[nodiscard]] const ReleaseNotesCatalog& catalog();
[[nodiscard]] const std::string& changelog_url();

// True when version a is newer than b. Both strict semantic versions: SemVer order, with build
// metadata deciding last (1.0.4+b1 is newer than 1.0.4). Otherwise: true when the texts differ at
// all, so an unparsable text is older than every other text and never newer than itself.
[[nodiscard]] bool version_gt(std::string_view a, std::string_view b);

// The notes' language code ("de", "en", "fr" or "it"). `System` looks at LANGUAGE, LC_MESSAGES,
// LC_ALL and LANG in this order, each cut at the first "-", "." or "_" and lower-cased; the first
// known code wins, else "en". A colon list in LANGUAGE is not taken apart.
[[nodiscard]] std::string resolve_content_language(i18n::UiLanguage language);
// The entry's sections in `code`, else in English, else none.
[[nodiscard]] std::vector<ReleaseSection> localized_notes(const VersionEntry& entry, std::string_view code);
// The notes of exactly this version text (compared byte for byte, not as versions).
[[nodiscard]] std::optional<VersionReleaseNotes> notes_for_version(std::string_view version, i18n::UiLanguage language);
// The notes of every catalog version newer than `since` and not newer than `current`, newest first.
[[nodiscard]] std::vector<VersionReleaseNotes> notes_since_version(std::string_view since, std::string_view current,
                                                                   i18n::UiLanguage language);

// True when a seen version is stored and the installed version is newer than it.
[[nodiscard]] bool should_prompt_release_notes();
// Stores the installed version as the last seen one.
[[nodiscard]] Result<void> mark_release_notes_seen();
// Stores the installed version as seen when nothing is stored yet, so that a fresh install never
// shows the notes of the version it starts with; a stored value (whatever it is) stays.
[[nodiscard]] Result<void> bootstrap_release_notes_baseline_if_needed();

namespace detail {
// The catalog text as compiled in (generated from release-notes.json at build time).
[[nodiscard]] std::string_view embedded_catalog_text();
}  // namespace detail

}  // namespace corvanta::release_notes

namespace corvanta::json {

template <>
struct Record<release_notes::ReleaseSection> {
    using T = release_notes::ReleaseSection;
    static constexpr std::string_view name = "ReleaseSection";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("title", &T::title, Write::Always, required),
                                              field("bullets", &T::bullets, Write::Always, required));
        return t;
    }
};

template <>
struct Record<release_notes::LocalizedNotes> {
    using T = release_notes::LocalizedNotes;
    static constexpr std::string_view name = "LocalizedNotes";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("sections", &T::sections, Write::Always, required));
        return t;
    }
};

template <>
struct Record<release_notes::VersionEntry> {
    using T = release_notes::VersionEntry;
    static constexpr std::string_view name = "VersionEntry";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("version", &T::version, Write::Always, required),
                                              field("date", &T::date, Write::Always, required),
                                              field("translations", &T::translations, Write::Always, required));
        return t;
    }
};

template <>
struct Record<release_notes::ReleaseNotesCatalog> {
    using T = release_notes::ReleaseNotesCatalog;
    static constexpr std::string_view name = "ReleaseNotesCatalog";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("changelog_url", &T::changelog_url, Write::Always, required),
                                              field("versions", &T::versions, Write::Always, required));
        return t;
    }
};

}  // namespace corvanta::json
