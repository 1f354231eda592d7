#include "core/base/time.hpp"

#include <gtest/gtest.h>

namespace corvanta::time {
namespace {

TEST(TimeTest, ParsesAnyOffsetIntoUtc) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
        {"2024-05-01 10:00:00+02:00", "2024-05-01T08:00:00Z"},
        {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
        {"2024-02-29T23:00:00-05:30", "2024-03-01T04:30:00Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
        {"2024-05-01T10:00:00.1Z", "2024-05-01T10:00:00.100Z"},
        {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
        {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
        {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
        {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
        // Leap seconds read as the next second.
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
        {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.250Z"},
        {"2017-01-01T00:59:60+01:00", "2017-01-01T00:00:00Z"},
    };
    for (const auto& [in, out] : cases) {
        auto t = parse_rfc3339(in);
        ASSERT_TRUE(t) << in << ": " << t.error();
        EXPECT_EQ(format_rfc3339_z(*t), out) << in;
    }
}

TEST(TimeTest, RejectsMalformedText) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"2024-05-01T10:00:00", "premature end of input"},
        {"2024-05-01X10:00:00Z", "input contains invalid characters"},
        {"2024-05-01T10:00:00Zx", "trailing input"},
        {"2024-02-30T10:00:00Z", "input is out of range"},
        {"2023-02-29T10:00:00Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T10:00:00+24:00", "input is out of range"},
        {"2024-05-01T10:00:61Z", "input is out of range"},
        {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
        {"24-05-01T10:00:00Z", "input contains invalid characters"},
    };
    for (const auto& [in, message] : cases) {
        auto t = parse_rfc3339(in);
        ASSERT_FALSE(t) << in;
        EXPECT_EQ(t.error(), message) << in;
    }
}

TEST(TimeTest, DatabaseFormUsesNumericOffset) {
    auto t = parse_rfc3339("2024-05-01T10:00:00.25Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(format_rfc3339_offset(*t), "2024-05-01T10:00:00.250+00:00");
    EXPECT_EQ(format_rfc3339_offset(Timestamp{0, 0}), "1970-01-01T00:00:00+00:00");
}

TEST(TimeTest, CivilRoundTripAcrossCenturies) {
    for (std::int64_t days : {-719468LL, -1LL, 0LL, 59LL, 11016LL, 2932896LL}) {
        Timestamp t{days * 86400 + 3723, 0};
        auto c = civil_from_timestamp(t);
        EXPECT_EQ(timestamp_from_civil(c), t);
    }
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

}  // namespace
}  // namespace corvanta::time
