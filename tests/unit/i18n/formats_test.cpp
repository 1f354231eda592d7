/*
 * Runs the same dates and numbers through format_date_time and format_decimal for several language
 * codes, pinning field order, separators and decimal mark.
 */
#include "i18n/formats.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::i18n {
namespace {

TEST(I18nFormats, DatesAndDecimalsInTheFormsOfEachLanguage) {
    // Hour 8 and minute 5 show the zero padding: "08:05".
    const time::LocalDateTime new_year_eve{2023, 12, 31, 8, 5, 0, 7};
    // Day and month both need padding here, and 17:40 pins the 24-hour clock.
    const time::LocalDateTime early{1999, 7, 4, 17, 40, 0, 7};
    struct Case {
        std::string language;
        std::string date_time;
        std::string early_date_time;
        std::string one_and_a_half;
        std::string two_decimals;
    };
    const std::vector<Case> cases = {
        {"en", "12/31/2023, 08:05", "07/04/1999, 17:40", "1.5", "1024.00"},
        {"de", "31.12.2023, 08:05", "04.07.1999, 17:40", "1,5", "1024,00"},
        {"fr", "31/12/2023 08:05", "04/07/1999 17:40", "1,5", "1024,00"},
        {"it", "31/12/2023, 08:05", "04/07/1999, 17:40", "1,5", "1024,00"},
        // A language without forms of its own gets the English ones.
        {"pt", "12/31/2023, 08:05", "07/04/1999, 17:40", "1.5", "1024.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(format_date_time(c.language, new_year_eve), c.date_time);
        EXPECT_EQ(format_date_time(c.language, early), c.early_date_time);
        EXPECT_EQ(format_decimal(c.language, 1.5, 1), c.one_and_a_half);
        // Rounding carries into the whole part, 1023.999 to 1024.00, and no thousands separator
        // appears.
        EXPECT_EQ(format_decimal(c.language, 1023.999, 2), c.two_decimals);
    }
    // With zero decimals the decimal mark goes too.
    EXPECT_EQ(format_decimal("de", 5.25, 0), "5");
}

}  // namespace
}  // namespace corvanta::i18n
