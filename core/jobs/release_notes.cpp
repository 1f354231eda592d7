#include "core/jobs/release_notes.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/text.hpp"
#include "core/jobs/updates/semver.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::release_notes {

namespace {

// The text before the first "-", "." or "_", lower-cased: "de_CH.UTF-8" gives "de".
std::string language_part(std::string_view value) {
    std::string code(value.substr(0, value.find_first_of("-._")));
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}

bool is_content_code(std::string_view code) { return code == "de" || code == "en" || code == "fr" || code == "it"; }

VersionReleaseNotes notes_of(const VersionEntry& entry, std::string_view code) {
    return VersionReleaseNotes{entry.version, entry.date, localized_notes(entry, code)};
}

}  // namespace

tl::expected<ReleaseNotesCatalog, JsonFailure> parse_catalog(std::string_view text) {
    return json::from_json<ReleaseNotesCatalog>(text);
}

const ReleaseNotesCatalog& catalog() {
    static const ReleaseNotesCatalog parsed = [] {
        auto result = parse_catalog(detail::embedded_catalog_text());
        if (!result) {
            std::fprintf(stderr, "invalid embedded release-notes.json: %s\n", result.error().text().c_str());
            std::abort();
        }
        return std::move(*result);
    }();
    return parsed;
}

const std::string& changelog_url() { return catalog().changelog_url; }

bool version_gt(std::string_view a, std::string_view b) {
    const auto va = updates::parse_semver(a);
    const auto vb = updates::parse_semver(b);
    if (!va || !vb) return a != b;
    return updates::compare_semver(*va, *vb) == std::strong_ordering::greater;
}

std::string resolve_content_language(i18n::UiLanguage language) {
    if (auto code = i18n::language_code(language)) return std::string(*code);
    for (const char* name : {"LANGUAGE", "LC_MESSAGES", "LC_ALL", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || !text::is_valid_utf8(value)) continue;
        std::string code = language_part(value);
        if (is_content_code(code)) return code;
    }
    return "en";
}

std::vector<ReleaseSection> localized_notes(const VersionEntry& entry, std::string_view code) {
    auto found = entry.translations.find(std::string(code));
    if (found == entry.translations.end()) found = entry.translations.find("en");
    if (found == entry.translations.end()) return {};
    return found->second.sections;
}

std::optional<VersionReleaseNotes> notes_for_version(std::string_view version, i18n::UiLanguage language) {
    const std::string code = resolve_content_language(language);
    for (const auto& entry : catalog().versions) {
        if (entry.version == version) return notes_of(entry, code);
    }
    return std::nullopt;
}

std::vector<VersionReleaseNotes> notes_since_version(std::string_view since, std::string_view current,
                                                     i18n::UiLanguage language) {
    const std::string code = resolve_content_language(language);
    std::vector<VersionReleaseNotes> notes;
    for (const auto& entry : catalog().versions) {
        if (version_gt(entry.version, since) && !version_gt(entry.version, current))
            notes.push_back(notes_of(entry, code));
    }
    return notes;
}

bool should_prompt_release_notes() {
    const auto seen = app_settings::load_app_settings().release_notes.last_seen_version;
    return seen && version_gt(kInstalledVersion, *seen);
}

Result<void> mark_release_notes_seen() {
    auto saved = app_settings::update_app_settings(
        [](app_settings::AppSettings& s) { s.release_notes.last_seen_version = std::string(kInstalledVersion); });
    if (!saved) return tl::unexpected(saved.error());
    return {};
}

Result<void> bootstrap_release_notes_baseline_if_needed() {
    if (app_settings::load_app_settings().release_notes.last_seen_version) return {};
    auto saved = app_settings::update_app_settings([](app_settings::AppSettings& s) {
        // Another writer may have stored a value meanwhile; it stays.
        if (!s.release_notes.last_seen_version) s.release_notes.last_seen_version = std::string(kInstalledVersion);
    });
    if (!saved) return tl::unexpected(saved.error());
    return {};
}

}  // namespace corvanta::release_notes
