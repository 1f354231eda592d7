// Dates and numbers in the forms of the language the texts are shown in, so that a German
// interface shows "31.12.2023, 08:00" and "1,5 KiB" and an English one "12/31/2023, 08:00" and
// "1.5 KiB". The forms are fixed per language rather than taken from the C library's locale: the
// language setting switches only the message locale, and a system may lack the other locales.
#pragma once

#include <string>
#include <string_view>

#include "core/base/time.hpp"

namespace corvanta::i18n {

// The language of the catalogue the texts come from now, as its two-letter code ("de", "en",
// "fr", "it"); "en" when no catalogue answers (the English ids are then shown). Follows
// set_language() at once and, for the "system" setting, the environment as gettext reads it.
[[nodiscard]] std::string shown_language();

// A local date and time, the time as "%H:%M" in every language:
//   de "31.12.2023, 08:00"   en "12/31/2023, 08:00"   fr "31/12/2023 08:00"   it "31/12/2023, 08:00"
// Any other code gets the English form.
[[nodiscard]] std::string format_date_time(std::string_view language, const time::LocalDateTime& local);

// `value` with `decimals` digits after the separator, rounded: "1.5" in English, "1,5" in German,
// French and Italian (any other code: English). No grouping of thousands.
[[nodiscard]] std::string format_decimal(std::string_view language, double value, int decimals);

}  // namespace corvanta::i18n
