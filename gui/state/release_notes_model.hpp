// The release-notes dialog's texts, free of the toolkit: its title and the heading of each
// version with the release date in the user's date format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/release_notes.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::release_notes {

// A catalog date ("2026-06-03") as "03.06.2026" (German, French, Italian) or "June 03, 2026"
// (English; the month always in English). `System` asks only LANG: one beginning with "en" gives
// the English form, anything else (unset too) the dotted one. A text that is not a valid date is
// given back as it is.
[[nodiscard]] std::string format_release_date(std::string_view date, i18n::UiLanguage language);
// "What's new in version {version}" for one version, else "What's new in Corvanta" (translated).
[[nodiscard]] std::string dialog_title(const std::vector<VersionReleaseNotes>& notes);
// "Version {version} ({date})" (translated), the date formatted as above.
[[nodiscard]] std::string version_heading(const VersionReleaseNotes& notes, i18n::UiLanguage language);

}  // namespace corvanta::release_notes
