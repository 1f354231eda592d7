// UTC instants, their RFC 3339 text forms, arithmetic on them, and the local wall-clock time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvanta::time {

// An instant in UTC: whole seconds since the Unix epoch and the nanoseconds within that second.
struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0 ..= 999'999'999

    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct CivilDateTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
};

// The current instant.
[[nodiscard]] Timestamp now();

// Parses an RFC 3339 date and time with any offset ("Z", "z" or "+hh:mm"/"-hh:mm"; "T", "t" or a
// blank between date and time; up to nine fraction digits are kept, further ones dropped) and
// converts it to UTC. The error is a short English description of what is wrong.
[[nodiscard]] tl::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// "2024-05-01T10:00:00Z": the form used inside JSON records.
[[nodiscard]] std::string format_rfc3339_z(Timestamp t);
// "2024-05-01T10:00:00+00:00": the form stored in the database.
[[nodiscard]] std::string format_rfc3339_offset(Timestamp t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
[[nodiscard]] CivilDateTime civil_from_timestamp(Timestamp t);
[[nodiscard]] Timestamp timestamp_from_civil(const CivilDateTime& c);

// ---- arithmetic ------------------------------------------------------------------------------------

// `t` moved by `d` (back in time when `d` is negative). The whole seconds and the rest are added
// apart, so no instant is ever counted in nanoseconds and any span of seconds an int64 holds is fine.
template <class Rep, class Period>
[[nodiscard]] Timestamp plus(Timestamp t, std::chrono::duration<Rep, Period> d) {
    constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count();  // 0 ..< 1 s
    Timestamp out{t.seconds + whole.count(), t.nanos + static_cast<std::uint32_t>(rest)};
    if (out.nanos >= kNanosPerSecond) {
        out.nanos -= kNanosPerSecond;
        ++out.seconds;
    }
    return out;
}
// How long after `from` the instant `to` lies, negative when it lies before; for instants less than
// about 292 years apart.
[[nodiscard]] std::chrono::nanoseconds duration_between(Timestamp from, Timestamp to);
// The whole seconds from `from` to `to`, truncated toward zero (1.5 s before `from` is -1), for any
// two instants: the seconds and nanoseconds are subtracted apart, so nothing can overflow.
[[nodiscard]] std::int64_t whole_seconds_between(Timestamp from, Timestamp to);

// ---- local time ------------------------------------------------------------------------------------

// A reading of the wall clock in the process's time zone (TZ).
struct LocalDateTime {
    int year = 1970;
    unsigned month = 1;    // 1 ..= 12
    unsigned day = 1;      // 1 ..= 31
    unsigned hour = 0;     // 0 ..= 23
    unsigned minute = 0;   // 0 ..= 59
    unsigned second = 0;   // 0 ..= 60 (60: a leap second)
    unsigned weekday = 4;  // 1 = Monday ..= 7 = Sunday
    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The local wall-clock time at `t`, to the second (its nanoseconds are dropped); nothing when the
// system cannot convert it. The defaults of LocalDateTime are the epoch's reading in UTC.
[[nodiscard]] std::optional<LocalDateTime> local_from_timestamp(Timestamp t);

}  // namespace corvanta::time
