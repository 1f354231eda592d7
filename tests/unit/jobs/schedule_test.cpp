/*
 * Checks how a backup profile's schedule and a wall-clock minute become a slot key, the string
 * that names one due run. Small builders make a schedule, wrap it in a profile and pair it with a
 * hand-written LocalMinute, so the tables work from fixed values. Tests that begin at an instant
 * go through local_minute, whose answer depends on the process time zone, so they keep a TzGuard
 * alive around those calls. The daylight saving test joins both halves by walking a night minute
 * by minute and looking at the keys.
 */
#include "core/jobs/schedule.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tz_guard.hpp"

namespace corvanta::schedule {
namespace {

using profile::Schedule;
using profile::ScheduleType;

using corvanta::testing::TzGuard;

// Central Europe: CET (+1) and CEST (+2), changing at 01:00 UTC on the last Sundays of March and October.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Works from civil days alone, so the zone set by a TzGuard does not change it. For 2025-03-14
// 09:42:59 it gives 20161 * 86400 + 32400 + 2520 + 59 = 1741945379.
std::time_t utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second = 0) {
    return static_cast<std::time_t>(time::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
}

// The weekday is given by hand, 1 for Monday to 7 for Sunday, and nothing here checks it against
// the date.
LocalMinute at(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned weekday) {
    return LocalMinute{year, month, day, hour, minute, weekday};
}

// Parts left out stay nullopt, so a case can ask for the defaults; the {} in the Custom cases
// means the same.
Schedule sched(ScheduleType type, std::optional<std::string> time = std::nullopt,
               std::optional<std::uint8_t> weekday = std::nullopt, std::optional<std::string> cron = std::nullopt) {
    return Schedule{type, std::move(time), weekday, std::move(cron)};
}

// The id 7 is in none of the clock-driven keys expected below; the 7 ending a weekly key is the
// weekday. Two profiles with the same schedule therefore get equal keys.
profile::BackupProfile profile_with(Schedule s, bool enabled = true) {
    profile::BackupProfile p;
    p.id = 7;
    p.enabled = enabled;
    p.schedule = std::move(s);
    return p;
}

// White space is trimmed around the whole text but not beside the colon, so `7 :05` fails. Each
// side may have one plus sign and extra leading zeros. 4294967296 is 2^32: cut to 32 bits it would
// be 0 and pass as midnight, so overflow has to be refused, not wrapped.
TEST(ScheduleTest, ParsesHourAndMinute) {
    const std::pair<const char*, std::optional<HourMinute>> cases[] = {
        {"7:05", HourMinute{7, 5}},
        {"  07:05 ", HourMinute{7, 5}},
        {"\t23:59\n", HourMinute{23, 59}},
        {"00:00", HourMinute{0, 0}},
        {"+7:+5", HourMinute{7, 5}},
        {"007:0005", HourMinute{7, 5}},
        {"07:05:00", std::nullopt},
        {"07:05:", std::nullopt},
        {"24:00", std::nullopt},
        {"23:60", std::nullopt},
        {"07.05", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
        {"7:", std::nullopt},
        {":5", std::nullopt},
        {"7 :05", std::nullopt},
        {"-1:05", std::nullopt},
        {"7:0x5", std::nullopt},
        {"4294967296:00", std::nullopt},
        {"++7:05", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_hhmm(text), expected);
    }
}

// Hourly is due in every minute, and its key stops at the hour, so later ticks repeat it. Daily
// and weekly are due in the exact minute only. A missing time means 12:00, but an unreadable one
// gives no slot: `noon` at 12:00 does not fall back to the default.
TEST(ScheduleTest, DueSlotsByScheduleType) {
    // 2025-03-14 is a Friday (5); 2025-03-16 a Sunday (7).
    struct Case {
        const char* what;
        Schedule schedule;
        LocalMinute when;
        std::optional<std::string> slot;
    };
    // Some rows sit where a loose rule would match by mistake: 25:00 is tried at 01:00, the hour
    // it would wrap to, and weekday 0 on a Sunday, which cron accepts but a weekly schedule does
    // not. Year 987 shows the padding to four digits.
    const Case cases[] = {
        {"hourly, any minute", sched(ScheduleType::Hourly), at(2025, 3, 14, 9, 42, 5), "hourly-2025-03-14-09"},
        {"hourly ignores the time", sched(ScheduleType::Hourly, "23:00"), at(2025, 3, 14, 0, 0, 5), "hourly-2025-03-14-00"},
        {"daily at its minute", sched(ScheduleType::Daily, "08:30"), at(2025, 3, 14, 8, 30, 5), "daily-2025-03-14"},
        {"daily a minute late", sched(ScheduleType::Daily, "08:30"), at(2025, 3, 14, 8, 31, 5), std::nullopt},
        {"daily a minute early", sched(ScheduleType::Daily, "08:30"), at(2025, 3, 14, 8, 29, 5), std::nullopt},
        {"daily default noon", sched(ScheduleType::Daily), at(2025, 3, 14, 12, 0, 5), "daily-2025-03-14"},
        {"daily unparsable time", sched(ScheduleType::Daily, "noon"), at(2025, 3, 14, 12, 0, 5), std::nullopt},
        {"weekly Sunday 23:59", sched(ScheduleType::Weekly, "23:59", 7), at(2025, 3, 16, 23, 59, 7), "weekly-2025-03-16-7"},
        {"weekly other weekday", sched(ScheduleType::Weekly, "23:59", 7), at(2025, 3, 14, 23, 59, 5), std::nullopt},
        {"weekly default Monday noon", sched(ScheduleType::Weekly), at(2025, 3, 17, 12, 0, 1), "weekly-2025-03-17-1"},
        {"weekly weekday 0", sched(ScheduleType::Weekly, "12:00", 0), at(2025, 3, 16, 12, 0, 7), std::nullopt},
        {"weekly weekday 8", sched(ScheduleType::Weekly, "12:00", 8), at(2025, 3, 16, 12, 0, 7), std::nullopt},
        {"weekly bad time", sched(ScheduleType::Weekly, "25:00", 5), at(2025, 3, 14, 1, 0, 5), std::nullopt},
        {"custom every 15 min", sched(ScheduleType::Custom, {}, {}, "*/15 * * * *"), at(2025, 3, 14, 10, 15, 5),
         "custom-2025-03-14-10-15"},
        {"custom not its minute", sched(ScheduleType::Custom, {}, {}, "*/15 * * * *"), at(2025, 3, 14, 10, 16, 5),
         std::nullopt},
        {"custom trimmed", sched(ScheduleType::Custom, {}, {}, "  0 9 * * FRI \n"), at(2025, 3, 14, 9, 0, 5),
         "custom-2025-03-14-09-00"},
        {"custom blank", sched(ScheduleType::Custom, {}, {}, "   "), at(2025, 3, 14, 10, 15, 5), std::nullopt},
        {"custom missing", sched(ScheduleType::Custom), at(2025, 3, 14, 10, 15, 5), std::nullopt},
        {"custom unparsable", sched(ScheduleType::Custom, {}, {}, "every day"), at(2025, 3, 14, 10, 15, 5), std::nullopt},
        {"on login never by clock", sched(ScheduleType::OnLogin, "10:15"), at(2025, 3, 14, 10, 15, 5), std::nullopt},
        {"four-digit years", sched(ScheduleType::Hourly), at(987, 1, 2, 3, 4, 5), "hourly-0987-01-02-03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(due_schedule_slot(profile_with(c.schedule), c.when), c.slot);
        // A disabled profile is never due, whatever its schedule.
        EXPECT_EQ(due_schedule_slot(profile_with(c.schedule, false), c.when), std::nullopt);
    }
}

// A login has no minute to be keyed by, so the key holds the profile id and no date. A negative id
// brings its own hyphen.
TEST(ScheduleTest, OnLoginSlotNamesTheProfile) {
    EXPECT_EQ(on_login_slot(7), "on-login-7");
    EXPECT_EQ(on_login_slot(-3), "on-login--3");
}

// A start with a step but no end runs to the top of the field: 5/20 gives 5, 25 and 45, so minute
// 20 does not match, while 10-20/5 stops at 20. Sunday is 0 or 7 in an expression but 7 in
// LocalMinute, so both spellings, and ranges such as SAT-SUN, have to reach day 7.
TEST(ScheduleTest, CronMatchesFieldForms) {
    struct Case {
        const char* expr;
        LocalMinute when;
        bool matches;
    };
    // 2025-03-14 Fri (5), 2025-03-15 Sat (6), 2025-03-16 Sun (7), 2025-09-01 Mon (1), 2025-12-01 Mon (1).
    const Case cases[] = {
        {"* * * * *", at(2025, 3, 14, 10, 16, 5), true},
        {"*/15 * * * *", at(2025, 3, 14, 10, 0, 5), true},
        {"*/15 * * * *", at(2025, 3, 14, 10, 45, 5), true},
        {"*/15 * * * *", at(2025, 3, 14, 10, 50, 5), false},
        {"5/20 * * * *", at(2025, 3, 14, 10, 45, 5), true},
        {"5/20 * * * *", at(2025, 3, 14, 10, 5, 5), true},
        {"5/20 * * * *", at(2025, 3, 14, 10, 20, 5), false},
        {"10-20/5 * * * *", at(2025, 3, 14, 10, 15, 5), true},
        {"10-20/5 * * * *", at(2025, 3, 14, 10, 25, 5), false},
        {"0,30 8-17 * * *", at(2025, 3, 14, 17, 30, 5), true},
        {"0,30 8-17 * * *", at(2025, 3, 14, 18, 0, 5), false},
        {"0,30 8-17 * * *", at(2025, 3, 14, 8, 15, 5), false},
        {"1,2,3-5,40 * * * *", at(2025, 3, 14, 1, 4, 5), true},
        {"0 12 * * MON-FRI", at(2025, 3, 14, 12, 0, 5), true},
        {"0 12 * * MON-FRI", at(2025, 3, 15, 12, 0, 6), false},
        {"0 12 * * mon,wed,fri", at(2025, 3, 14, 12, 0, 5), true},
        {"0 12 * * SAT-SUN", at(2025, 3, 16, 12, 0, 7), true},
        {"0 12 * * SAT-SUN", at(2025, 3, 14, 12, 0, 5), false},
        {"0 12 * * 0", at(2025, 3, 16, 12, 0, 7), true},
        {"0 12 * * 7", at(2025, 3, 16, 12, 0, 7), true},
        {"0 12 * * 5-7", at(2025, 3, 16, 12, 0, 7), true},
        {"0 12 * MAR *", at(2025, 3, 14, 12, 0, 5), true},
        {"0 12 * jan-feb,dec *", at(2025, 3, 14, 12, 0, 5), false},
        {"0 12 * jan-feb,dec *", at(2025, 12, 1, 12, 0, 1), true},
        {"0 0 31 * *", at(2025, 3, 31, 0, 0, 1), true},
        // Day of month AND day of week: a first of the month that is a Monday.
        {"0 9 1 * MON", at(2025, 9, 1, 9, 0, 1), true},
        {"0 9 1 * MON", at(2025, 10, 1, 9, 0, 3), false},
        {"0 9 1 * MON", at(2025, 9, 8, 9, 0, 1), false},
        {"0 9 1 * ?", at(2025, 10, 1, 9, 0, 3), true},
        // Six fields: a leading seconds field, matched at second 0 of the minute.
        {"0 */5 * * * *", at(2025, 3, 14, 10, 5, 5), true},
        {"0,30 */5 * * * *", at(2025, 3, 14, 10, 5, 5), true},
        {"30 */5 * * * *", at(2025, 3, 14, 10, 5, 5), false},
        {"* 0 9 * * *", at(2025, 3, 14, 9, 0, 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        const auto cron = CronExpr::parse(c.expr);
        // Ends the test at the first expression that does not parse, because the next line
        // dereferences the result.
        ASSERT_TRUE(cron) << cron.error();
        // LocalMinute holds no second, so a leading seconds field is only asked whether it
        // contains 0: `0,30` does, `30` does not and misses every minute.
        EXPECT_EQ(cron->matches(c.when), c.matches);
    }
}

// A message names the field, quotes its full text and ends with the reason. The name depends on
// the field count: a leading 60 is a minutes error among five fields and a seconds error among
// six. `?` is refused in minutes although the day of week takes it.
TEST(ScheduleTest, CronRejectsMalformedExpressions) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "a cron expression has 5 or 6 fields, not 0"},
        {"* * * *", "a cron expression has 5 or 6 fields, not 4"},
        {"* * * * * * *", "a cron expression has 5 or 6 fields, not 7"},
        {"60 * * * *", "invalid minutes field `60`: 60 is outside 0-59"},
        {"* 24 * * *", "invalid hours field `24`: 24 is outside 0-23"},
        {"* * 0 * *", "invalid day of month field `0`: 0 is outside 1-31"},
        {"* * * 13 *", "invalid month field `13`: 13 is outside 1-12"},
        {"* * * * 8", "invalid day of week field `8`: 8 is outside 0-7"},
        {"60 * * * * *", "invalid seconds field `60`: 60 is outside 0-59"},
        {"*/0 * * * *", "invalid minutes field `*/0`: the step must be a whole number above 0"},
        {"*/x * * * *", "invalid minutes field `*/x`: the step must be a whole number above 0"},
        {"20-10 * * * *", "invalid minutes field `20-10`: the range runs backwards"},
        {"1,,2 * * * *", "invalid minutes field `1,,2`: empty list item"},
        {"1, * * * *", "invalid minutes field `1,`: empty list item"},
        {"* * * FOO *", "invalid month field `FOO`: `FOO` is not a value"},
        {"* * * * MONDAY", "invalid day of week field `MONDAY`: `MONDAY` is not a value"},
        {"MON * * * *", "invalid minutes field `MON`: `MON` is not a value"},
        {"? * * * *", "invalid minutes field `?`: `?` is not a value"},
        {"+5 * * * *", "invalid minutes field `+5`: `+5` is not a value"},
        {"@daily", "a cron expression has 5 or 6 fields, not 1"},
    };
    for (const auto& [expr, message] : cases) {
        SCOPED_TRACE(expr);
        const auto cron = CronExpr::parse(expr);
        ASSERT_FALSE(cron);
        EXPECT_EQ(cron.error(), message);
    }
}

// The second is dropped, the offset follows the season, and date and weekday move with the hour.
// 22:30 UTC on July 1 is 00:30 CEST on Wednesday, July 2; 03:00 UTC on Monday, March 17 is still
// Sunday in the EST5EDT zone, given as 7 and not as the 0 of tm_wday.
TEST(ScheduleTest, LocalMinuteReadsTheProcessTimeZone) {
    struct Case {
        // A POSIX zone string, whose sign counts westward: EST5EDT is five hours behind UTC in
        // winter, <+0530>-5:30 is five and a half ahead.
        const char* tz;
        std::time_t instant;
        LocalMinute local;
    };
    const Case cases[] = {
        {"UTC0", utc(2025, 3, 14, 9, 42, 59), at(2025, 3, 14, 9, 42, 5)},
        {kBerlin, utc(2025, 3, 14, 9, 42, 1), at(2025, 3, 14, 10, 42, 5)},
        {kBerlin, utc(2025, 7, 1, 22, 30), at(2025, 7, 2, 0, 30, 3)},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 17, 3, 0), at(2025, 3, 16, 23, 0, 7)},
        {"<+0530>-5:30", utc(2025, 3, 14, 18, 45), at(2025, 3, 15, 0, 15, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        TzGuard tz(c.tz);
        EXPECT_EQ(local_minute(c.instant), c.local);
    }
}

// The wait is above zero and at most sixty seconds. Exactly on a minute it is the full sixty, so a
// caller that sleeps and asks again does not spin.
TEST(ScheduleTest, NextLocalMinuteComesWithinSixtySeconds) {
    TzGuard tz("UTC0");
    const std::int64_t base = utc(2025, 3, 14, 14, 37, 0);
    EXPECT_EQ(until_next_local_minute({base + 20, 0}), std::chrono::seconds(40));
    EXPECT_EQ(until_next_local_minute({base + 20, 500'000'000}), std::chrono::milliseconds(39'500));
    EXPECT_EQ(until_next_local_minute({base + 59, 999'999'999}), std::chrono::nanoseconds(1));
    EXPECT_EQ(until_next_local_minute({base, 0}), std::chrono::seconds(60));
    // A zone 30 seconds off UTC starts its minutes 30 seconds off the UTC minute.
    TzGuard odd("<+0000030>-0:00:30");
    // The zone is 30 seconds ahead, so at 14:37:20 UTC its clock shows 14:37:50 and ten seconds
    // are left.
    EXPECT_EQ(until_next_local_minute({base + 20, 0}), std::chrono::seconds(10));
}

// Every minute between two instants, as the scheduler's ticks would see them.
std::vector<std::string> due_keys_between(const Schedule& s, std::time_t from, std::time_t to) {
    std::vector<std::string> keys;
    for (std::time_t t = from; t < to; t += 60) {
        if (auto key = due_schedule_slot(profile_with(s), local_minute(t))) keys.push_back(*key);
    }
    // Tick order and duplicates are kept, since the autumn checks count repeated keys.
    return keys;
}

TEST(ScheduleTest, DaylightSavingChangesSkipOrRepeatSlotsButStartEachKeyOnce) {
    TzGuard tz(kBerlin);
    // Spring: 2025-03-30, 02:00 CET jumps to 03:00 CEST (01:00 UTC).
    const std::time_t spring_from = utc(2025, 3, 29, 23, 0);
    // Locally the window runs from 00:00 CET to 05:00 CEST, four real hours in which the clock
    // shows 00, 01, 03 and 04.
    const std::time_t spring_to = utc(2025, 3, 30, 3, 0);
    EXPECT_TRUE(due_keys_between(sched(ScheduleType::Daily, "02:30"), spring_from, spring_to).empty())
        << "a time inside the skipped hour is not due that day";
    EXPECT_EQ(due_keys_between(sched(ScheduleType::Daily, "03:30"), spring_from, spring_to),
              std::vector<std::string>{"daily-2025-03-30"});
    EXPECT_TRUE(due_keys_between(sched(ScheduleType::Custom, {}, {}, "30 2 * * *"), spring_from, spring_to).empty());
    // Each hour yields its key sixty times, so the set below reduces them to the distinct hours.
    const auto spring_hours = due_keys_between(sched(ScheduleType::Hourly), spring_from, spring_to);
    EXPECT_EQ(std::set<std::string>(spring_hours.begin(), spring_hours.end()),
              (std::set<std::string>{"hourly-2025-03-30-00", "hourly-2025-03-30-01", "hourly-2025-03-30-03",
                                     "hourly-2025-03-30-04"}));

    // Autumn: 2025-10-26, 03:00 CEST falls back to 02:00 CET (01:00 UTC); 02:xx comes twice.
    const std::time_t autumn_from = utc(2025, 10, 25, 23, 0);
    // Locally this is 01:00 CEST to 04:00 CET: hours 01, 02, 02 again and 03.
    const std::time_t autumn_to = utc(2025, 10, 26, 3, 0);
    const auto daily = due_keys_between(sched(ScheduleType::Daily, "02:30"), autumn_from, autumn_to);
    EXPECT_EQ(daily, (std::vector<std::string>{"daily-2025-10-26", "daily-2025-10-26"}))
        << "the repeated hour gives the same key twice, so the slot starts once";
    // The custom key goes down to the minute but has no offset, so the passes at 00:30 and 01:30
    // UTC, both 02:30 locally, share one key.
    const auto custom = due_keys_between(sched(ScheduleType::Custom, {}, {}, "30 2 * * *"), autumn_from, autumn_to);
    EXPECT_EQ(custom, (std::vector<std::string>{"custom-2025-10-26-02-30", "custom-2025-10-26-02-30"}));
    const auto autumn_hours = due_keys_between(sched(ScheduleType::Hourly), autumn_from, autumn_to);
    std::map<std::string, int> per_key;
    // The counts add up to the window's 240 ticks, with both passes through hour 02 under one key.
    for (const auto& k : autumn_hours) ++per_key[k];
    EXPECT_EQ(per_key, (std::map<std::string, int>{{"hourly-2025-10-26-01", 60},
                                                   {"hourly-2025-10-26-02", 120},
                                                   {"hourly-2025-10-26-03", 60}}));
    // The weekly slot of that Sunday at 02:30 likewise.
    EXPECT_EQ(due_keys_between(sched(ScheduleType::Weekly, "02:30", 7), autumn_from, autumn_to),
              (std::vector<std::string>{"weekly-2025-10-26-7", "weekly-2025-10-26-7"}));
}

TEST(ScheduleTest, CustomSlotsStillMatchWhenTheTickIsLateInTheMinute) {
    // The tick's minute is what is tested, whatever second the tick ran at: a tick that comes
    // 30 s into 10:15 after a slow due retry still starts the "every 15 minutes" slot.
    TzGuard tz("UTC0");
    const auto s = sched(ScheduleType::Custom, {}, {}, "*/15 * * * *");
    EXPECT_EQ(due_schedule_slot(profile_with(s), local_minute(utc(2025, 3, 14, 10, 15, 3))), "custom-2025-03-14-10-15");
    EXPECT_EQ(due_schedule_slot(profile_with(s), local_minute(utc(2025, 3, 14, 10, 15, 30))), "custom-2025-03-14-10-15");
    // There is no looking back: a tick that slips into 10:16 misses the 10:15 slot, as 16 is not a
    // multiple of 15.
    EXPECT_EQ(due_schedule_slot(profile_with(s), local_minute(utc(2025, 3, 14, 10, 16, 0))), std::nullopt);
}

}  // namespace
}  // namespace corvanta::schedule
