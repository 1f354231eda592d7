/*
 * Words the dialog's title and version headings, and turns a catalog date into the form that suits
 * the language. A heading gets its date from format_release_date, which parses and checks the text
 * first and only then chooses the English or the dotted form. No state is kept, and LANG is asked
 * again for each date when the language is left to the system.
 */
#include "gui/state/release_notes_model.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace corvanta::release_notes {

namespace {

using i18n::tr_fmt;
using i18n::UiLanguage;

constexpr std::array<std::string_view, 12> kMonthNames{"January",   "February", "March",    "April",
                                                       "May",       "June",     "July",     "August",
                                                       "September", "October",  "November", "December"};

// Digits only, at least one; none when anything else is there.
std::optional<int> parse_number(std::string_view digits) {
    // Nine digits give at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow; ten digits could.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        // The cast is needed because isdigit() is undefined for a negative char, which a UTF-8
        // byte is where char is signed.
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "YYYY-MM-DD" as a valid calendar day (month and day may also have one digit).
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    const auto first = text.find('-');
    const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
    // Without a first dash `second` is npos as well, so this one test covers both. A third dash
    // stays in the day's part, where parse_number refuses it.
    if (second == std::string_view::npos) return std::nullopt;
    const auto year = parse_number(text.substr(0, first));
    const auto month = parse_number(text.substr(first + 1, second - first - 1));
    const auto day = parse_number(text.substr(second + 1));
    // The length limit refuses "006", which would otherwise pass as 6, and keeps month and day
    // within the small range chrono can store.
    if (!year || !month || !day || text.substr(first + 1, second - first - 1).size() > 2 ||
        text.substr(second + 1).size() > 2)
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                          std::chrono::day(static_cast<unsigned>(*day))};
    // Refuses numbers that form no real day, such as 2026-02-30 or month 13; the month name's
    // index relies on this.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

bool english_dates(UiLanguage language) {
    switch (language) {
        case UiLanguage::English: return true;
        case UiLanguage::German:
        case UiLanguage::French:
        case UiLanguage::Italian: return false;
        case UiLanguage::System: break;
    }
    const char* lang = std::getenv("LANG");
    if (lang == nullptr) return false;
    const std::string_view value(lang);
    return value.size() >= 2 && std::tolower(static_cast<unsigned char>(value[0])) == 'e' &&
           std::tolower(static_cast<unsigned char>(value[1])) == 'n';
}

}  // namespace

std::string format_release_date(std::string_view date, UiLanguage language) {
    const auto ymd = parse_date(date);
    if (!ymd) return std::string(date);
    const int year = static_cast<int>(ymd->year());
    const unsigned month = static_cast<unsigned>(ymd->month());
    const unsigned day = static_cast<unsigned>(ymd->day());
    // "2026-6-3" becomes "June 03, 2026" here (index 5) or "03.06.2026" below.
    if (english_dates(language)) return fmt::format("{} {:02}, {:04}", kMonthNames[month - 1], day, year);
    return fmt::format("{:02}.{:02}.{:04}", day, month, year);
}

std::string dialog_title(const std::vector<VersionReleaseNotes>& notes) {
    // An empty list takes the general title too, so front() is read only when there is an entry.
    if (notes.size() == 1) return tr_fmt("What's new in version {version}", {{"version", notes.front().version}});
    return tr_fmt("What's new in Corvanta");
}

std::string version_heading(const VersionReleaseNotes& notes, UiLanguage language) {
    return tr_fmt("Version {version} ({date})",
                  {{"version", notes.version}, {"date", format_release_date(notes.date, language)}});
}

}  // namespace corvanta::release_notes
