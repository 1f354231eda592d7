// Schedule slots: which occasion ("slot") a profile's schedule is due for at a given local minute,
// and the key that names it. The scheduler starts each (profile, slot key) at most once, so the keys
// are the whole memory of "already done": two tests in the same occasion must give the same key.
//
// Every decision is made on a local wall-clock minute in the process's time zone (TZ), read once
// per tick. The minute carries no seconds on purpose: the scheduler's ticks drift off second 0
// (a slow tick, a suspend), and a cron expression must still match the minute the tick stands for.
// A six-field expression is therefore matched with its seconds taken as 0.
//
// Daylight-saving changes need no special case: a local time inside a skipped hour never shows on
// the wall clock, so it is never due that day, and the minutes of a repeated hour give the same
// keys twice, so they start once.
//
// Cron syntax (five fields "min hour dom month dow", or six with a leading seconds field): each
// field is "*", "?" (day fields only, same as "*"), or a comma list of items; an item is a value,
// a range "a-b", either of them or "*" followed by "/step" ("5/15" runs from 5 to the field's end).
// Months take JAN..DEC, weekdays SUN..SAT (any case); weekdays are 0-7 with 0 and 7 both Sunday.
// A restricted day of month and a restricted day of week must both match (AND, not classic OR).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/time.hpp"
#include "core/model/profile.hpp"

namespace corvanta::schedule {

struct HourMinute {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    friend bool operator==(const HourMinute&, const HourMinute&) = default;
};

// "7:05" and " 07:05 " give 7 and 5; "07:05:00", "24:00", "07.05" and "" give nothing.
[[nodiscard]] std::optional<HourMinute> parse_hhmm(std::string_view text);

// One minute of local wall-clock time: time::LocalDateTime without its seconds, which the schedule
// must never see (see the top of this file).
struct LocalMinute {
    int year = 1970;
    unsigned month = 1;    // 1 ..= 12
    unsigned day = 1;      // 1 ..= 31
    unsigned hour = 0;     // 0 ..= 23
    unsigned minute = 0;   // 0 ..= 59
    unsigned weekday = 4;  // 1 = Monday ..= 7 = Sunday
    friend bool operator==(const LocalMinute&, const LocalMinute&) = default;
};

// The local minute (in the process's time zone, TZ) that holds the instant `t`; its seconds are
// dropped.
[[nodiscard]] LocalMinute local_minute(std::time_t t);
[[nodiscard]] LocalMinute local_minute(time::Timestamp t);

// How long after `now` the next local wall-clock minute begins: more than 0 and at most 60 s. The
// scheduler waits this long before every tick, so a slow tick or a suspend never shifts its phase.
[[nodiscard]] std::chrono::nanoseconds until_next_local_minute(time::Timestamp now);

// "on-login-{id}": the slot of the at-login pass.
[[nodiscard]] std::string on_login_slot(std::int64_t profile_id);

// The slot key `profile` is due for in local minute `at`, or nothing. A disabled profile and every
// invalid schedule (unparsable time or cron expression, weekday outside 1-7) are never due.
[[nodiscard]] std::optional<std::string> due_schedule_slot(const profile::BackupProfile& profile,
                                                           const LocalMinute& at);
// The same for a schedule alone (the profile's `enabled` flag aside).
[[nodiscard]] std::optional<std::string> due_slot_for(const profile::Schedule& schedule, const LocalMinute& at);

// A parsed cron expression.
class CronExpr {
public:
    // Parses five or six whitespace-separated fields; the error says which field is wrong and why.
    [[nodiscard]] static tl::expected<CronExpr, std::string> parse(std::string_view text);

    // Whether the expression matches local minute `at` with its seconds taken as 0.
    [[nodiscard]] bool matches(const LocalMinute& at) const;

private:
    std::uint64_t seconds_ = 1;   // bit n: second n
    std::uint64_t minutes_ = 0;   // bit n: minute n
    std::uint32_t hours_ = 0;     // bit n: hour n
    std::uint32_t days_ = 0;      // bit n: day of month n (1 ..= 31)
    std::uint16_t months_ = 0;    // bit n: month n (1 ..= 12)
    std::uint8_t weekdays_ = 0;   // bit n: weekday n (0 = Sunday ..= 6 = Saturday)
};

}  // namespace corvanta::schedule
