#include "i18n/formats.hpp"

#include <libintl.h>

#include <algorithm>

#include <fmt/format.h>

namespace corvanta::i18n {

namespace {

constexpr std::string_view kLanguageField = "Language: ";

// The two-letter code of a catalogue header's "Language" field; empty when it has none.
std::string header_language(std::string_view header) {
    std::size_t at = 0;
    while (at < header.size()) {
        const std::size_t end = std::min(header.find('\n', at), header.size());
        const std::string_view line = header.substr(at, end - at);
        if (line.starts_with(kLanguageField)) {
            const std::string_view value = line.substr(kLanguageField.size());
            return std::string(value.substr(0, std::min<std::size_t>(value.find_first_of("_.@"), 2)));
        }
        at = end + 1;
    }
    return {};
}

}  // namespace

std::string shown_language() {
    // The empty id answers with the header of the catalogue in use, or itself when there is none
    // (a variable, so that the extraction of message ids passes it over).
    static constexpr const char* kHeaderId = "";
    std::string language = header_language(::gettext(kHeaderId));
    return language.empty() ? std::string("en") : language;
}

std::string format_date_time(std::string_view language, const time::LocalDateTime& local) {
    const unsigned day = local.day;
    const unsigned month = local.month;
    const int year = local.year;
    const std::string hm = fmt::format("{:02}:{:02}", local.hour, local.minute);
    if (language == "de") return fmt::format("{:02}.{:02}.{:04}, {}", day, month, year, hm);
    if (language == "fr") return fmt::format("{:02}/{:02}/{:04} {}", day, month, year, hm);
    if (language == "it") return fmt::format("{:02}/{:02}/{:04}, {}", day, month, year, hm);
    return fmt::format("{:02}/{:02}/{:04}, {}", month, day, year, hm);
}

std::string format_decimal(std::string_view language, double value, int decimals) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    if (language == "de" || language == "fr" || language == "it") {
        if (const std::size_t point = text.find('.'); point != std::string::npos) text[point] = ',';
    }
    return text;
}

}  // namespace corvanta::i18n
