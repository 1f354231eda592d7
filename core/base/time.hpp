// UTC instants and their RFC 3339 text forms.
#pragma once

#include <compare>
#include <cstdint>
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

}  // namespace corvanta::time
