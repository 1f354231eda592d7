/*
 * Table-driven checks of RFC 3339 parsing and printing, calendar conversion, and arithmetic on an
 * instant held as whole seconds plus nanoseconds. Parsing yields either a value or an error text,
 * and parsed values are judged by printing them again, so both directions are tested together.
 * Other tests write instants out directly or build them from calendar fields. Local time also
 * depends on process state, the time zone set for each case.
 */
#include "core/base/time.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/tz_guard.hpp"

namespace corvanta::time {
namespace {

TEST(TimeTest, ParsesAnyOffsetIntoUtc) {
    // A fraction is printed with three, six or nine digits, the fewest that lose nothing, and a
    // tenth digit is dropped, not rounded. The offset is subtracted to reach UTC, so 00:30 at
    // +01:00 on 1 January lands in the previous year.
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
    // A two-digit year fails as an invalid character, not as short text, because a dash stands
    // where the third digit is due. Second 61 is refused although 60 is accepted as a leap second.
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

TEST(TimeTest, FormatsEveryFieldAtItsWidthAndYearsBeyondFourDigitsWithASign) {
    const struct {
        CivilDateTime civil;
        const char* text;
    } cases[] = {
        {{0, 1, 1, 0, 0, 0, 0}, "0000-01-01T00:00:00Z"},
        {{9999, 12, 31, 23, 59, 59, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
        {{2024, 5, 1, 7, 8, 9, 1'000}, "2024-05-01T07:08:09.000001Z"},
        {{2024, 5, 1, 7, 8, 9, 20'000'000}, "2024-05-01T07:08:09.020Z"},
        {{10000, 1, 1, 0, 0, 0, 0}, "+10000-01-01T00:00:00Z"},
        {{-1, 12, 31, 23, 59, 59, 0}, "-0001-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_z(timestamp_from_civil(c.civil)), c.text);
    }
}

TEST(TimeTest, CivilRoundTripAcrossCenturies) {
    // The days run from 0000-03-01 to 9999-12-31, with 11016 being 2000-02-29, each at 01:02:03
    // (3723 s). Before 1970 the seconds are negative, so the split into day and time must round
    // down, or the time of day would come out negative.
    for (std::int64_t days : {-719468LL, -1LL, 0LL, 59LL, 11016LL, 2932896LL}) {
        Timestamp t{days * 86400 + 3723, 0};
        auto c = civil_from_timestamp(t);
        EXPECT_EQ(timestamp_from_civil(c), t);
    }
    // The round trip would also pass if both directions were off by the same amount, so one day
    // number is pinned on its own.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

TEST(TimeTest, WholeSecondsBetweenTruncateTowardZero) {
    struct Case {
        Timestamp start, finish;
        std::int64_t secs;
    };
    // From 100.5 to 101.4 counts as 0 though the seconds fields differ by one. Backwards, 102.4 to
    // 100.5 is -1.9 s and gives -1, where rounding down would give -2.
    const Case cases[] = {
        {{100, 0}, {100, 0}, 0},
        {{100, 0}, {100, 999'999'999}, 0},
        {{100, 500'000'000}, {101, 400'000'000}, 0},
        {{100, 500'000'000}, {102, 400'000'000}, 1},
        {{100, 0}, {160, 0}, 60},
        {{160, 0}, {100, 0}, -60},
        {{101, 400'000'000}, {100, 500'000'000}, 0},
        {{102, 400'000'000}, {100, 500'000'000}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.start.seconds << "." << c.start.nanos << " -> " << c.finish.seconds << "." << c.finish.nanos);
        EXPECT_EQ(whole_seconds_between(c.start, c.finish), c.secs);
    }
}

TEST(TimeTest, PlusAndDurationBetween) {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    struct Case {
        Timestamp from;
        nanoseconds d;
        Timestamp to;
    };
    // Nanos stay within 0 to 999'999'999 and count upwards even before 1970: {-5, 500'000'000} is
    // -4.5 s, and 1.5 s more makes {-3, 0}. Taking 0.2 s from 100.1 borrows a second.
    const Case cases[] = {
        {{100, 0}, seconds(60), {160, 0}},
        {{100, 900'000'000}, nanoseconds(200'000'000), {101, 100'000'000}},
        {{100, 100'000'000}, nanoseconds(-200'000'000), {99, 900'000'000}},
        {{100, 0}, -seconds(3650LL * 86400), {100 - 3650LL * 86400, 0}},
        {{-5, 500'000'000}, nanoseconds(1'500'000'000), {-3, 0}},
        {{100, 999'999'999}, nanoseconds(0), {100, 999'999'999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from.seconds << "." << c.from.nanos << " + " << c.d.count() << " ns");
        EXPECT_EQ(plus(c.from, c.d), c.to);
        EXPECT_EQ(duration_between(c.from, c.to), c.d);
        EXPECT_EQ(duration_between(c.to, c.from), -c.d);
    }
    // Spans too long to count in nanoseconds are fine.
    EXPECT_EQ(plus(Timestamp{100, 5}, -std::chrono::days(4'000'000'000LL)),
              (Timestamp{100 - 4'000'000'000LL * 86400, 5}));
    // Instants of the year 0 count no nanoseconds past the 64-bit range.
    const Timestamp early = timestamp_from_civil({0, 1, 1, 0, 0, 0, 0});
    // Year 0 starts about 6.2e19 ns before 1970, while a signed 64-bit count ends near 9.2e18, so
    // the sum cannot go through a single nanosecond count.
    EXPECT_EQ(plus(early, seconds(86400)), (Timestamp{early.seconds + 86400, 0}));
}

TEST(TimeTest, LocalTimeReadsTheProcessTimeZone) {
    struct Case {
        const char* tz;
        CivilDateTime utc;
        LocalDateTime local;
    };
    // The last local field is the weekday, 1 for Monday to 7 for Sunday. POSIX zone strings count
    // hours west of UTC, so CET-1 is one hour ahead. The EST5EDT case falls after the March
    // change, hence four hours behind, not five.
    const Case cases[] = {
        {"UTC0", {2025, 3, 14, 9, 42, 59, 0}, {2025, 3, 14, 9, 42, 59, 5}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2025, 7, 1, 22, 30, 0, 0}, {2025, 7, 2, 0, 30, 0, 3}},
        {"EST5EDT,M3.2.0,M11.1.0", {2025, 3, 17, 3, 0, 7, 0}, {2025, 3, 16, 23, 0, 7, 7}},
        {"<+0530>-5:30", {2025, 3, 14, 18, 45, 0, 999'999'999}, {2025, 3, 15, 0, 15, 0, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        testing::TzGuard tz(c.tz);
        EXPECT_EQ(local_from_timestamp(timestamp_from_civil(c.utc)), c.local);
    }
}

}  // namespace
}  // namespace corvanta::time
