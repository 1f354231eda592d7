/*
 * Converts between UTC instants, calendar dates and RFC 3339 text. Day numbers are the common
 * ground: days_from_civil turns a date into one, civil_from_timestamp turns one back into a date,
 * and both count years from March so that a leap day comes last. Parsing walks the text once with
 * a Scanner, checks the ranges and then goes through timestamp_from_civil; formatting goes through
 * civil_from_timestamp and adds a zone suffix. Divisions that may meet instants before 1970 use
 * floor_div, which keeps the remainder from going negative.
 */
#include "core/base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace corvanta::time {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// 2000 is a leap year and 1900 is not. Negative years work too, because the remainders are only
// compared with zero.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; parse_rfc3339 tests the month before it calls
// this.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Floor division for negative day counts.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A forward-only cursor over text it does not own. A failed read leaves the cursor at the
// offending character and does not go back to where the read began.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ >= s_.size(); }
    // Valid only while at_end() is false; callers test that first.
    char peek() const { return s_[i_]; }
    void advance() { ++i_; }
    // Reads exactly n digits.
    tl::expected<unsigned, std::string> digits(std::size_t n) {
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (at_end()) return tl::unexpected(std::string("premature end of input"));
            char c = s_[i_];
            if (c < '0' || c > '9') return tl::unexpected(std::string("input contains invalid characters"));
            v = v * 10 + static_cast<unsigned>(c - '0');
            ++i_;
        }
        return v;
    }
    tl::expected<void, std::string> expect(char c) {
        if (at_end()) return tl::unexpected(std::string("premature end of input"));
        if (s_[i_] != c) return tl::unexpected(std::string("input contains invalid characters"));
        ++i_;
        return {};
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Writes `value` as exactly `width` digits ending just before `end`; returns where they start.
char* put_digits(char* end, std::uint32_t value, int width) {
    // Fills from the right, so short values get leading zeros: 7 with width 2 gives "07". Digits
    // beyond `width` are dropped.
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return end;
}

// Written by hand rather than through fmt: every run in every list answer carries two of these,
// and the format parsing was a tenth of a status list's cost.
std::string format_with(Timestamp t, std::string_view zone) {
    const CivilDateTime c = civil_from_timestamp(t);
    std::string out;
    // Years outside four digits carry a sign: 10000 gives "+10000" and -1 gives "-0001".
    // parse_rfc3339 does not read that form back.
    if (c.year >= 0 && c.year <= 9999) {
        out.resize(4);
        put_digits(out.data() + 4, static_cast<std::uint32_t>(c.year), 4);
    } else {
        out = fmt::format("{:+05}", c.year);
    }
    // The longest content is five fields of three characters and a fraction of ten, 25 in all.
    char buf[32];
    char* p = buf;
    const auto field = [&p](char sep, std::uint32_t value, int width) {
        *p++ = sep;
        // put_digits returns where the digits start, so adding the width again puts `p` just after
        // them.
        p = put_digits(p + width, value, width) + width;
    };
    field('-', c.month, 2);
    field('-', c.day, 2);
    field('T', c.hour, 2);
    field(':', c.minute, 2);
    field(':', c.second, 2);
    if (c.nanos != 0) {
        // Takes the shortest of three, six or nine digits that loses nothing: 500'000'000 gives
        // ".500", 1'000 gives ".000001" and 1'500 gives ".000001500".
        if (c.nanos % 1'000'000 == 0) {
            field('.', c.nanos / 1'000'000, 3);
        } else if (c.nanos % 1'000 == 0) {
            field('.', c.nanos / 1'000, 6);
        } else {
            field('.', c.nanos, 9);
        }
    }
    out.append(buf, p);
    out += zone;
    return out;
}

}  // namespace

Timestamp now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    Timestamp t;
    // Rounding down keeps nanos in its range even for a clock set before 1970: -1 ns becomes
    // second -1 with 999'999'999 nanoseconds.
    t.seconds = floor_div(ns, 1'000'000'000);
    t.nanos = static_cast<std::uint32_t>(ns - t.seconds * 1'000'000'000);
    return t;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, so the leap day is the last day
    // of the shifted year and moves no other month.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. The months are renumbered from March = 0 to February = 11, and the
    // fraction yields the lengths of the months before: for 1 May it is (153 * 2 + 2) / 5 = 61,
    // that is 31 + 30.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and the last number moves day 0 to 1970-01-01: that
    // date gives era 4 and doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDateTime civil_from_timestamp(Timestamp t) {
    // Rounding down keeps `secs` within 0 to 86399: second -1 is day -1 with 86399 seconds left,
    // so 1969-12-31 23:59:59.
    std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
    std::int64_t secs = t.seconds - days * kSecondsPerDay;
    std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365, giving 0 to 399. On the era's last day,
    // 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Undoes the month formula of days_from_civil: day 61 gives month 2, which is May, and then
    // day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    CivilDateTime c{};
    // January and February were counted with the year before, so they get their one year back
    // here.
    c.year = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    c.month = m;
    c.day = d;
    c.hour = static_cast<unsigned>(secs / 3600);
    c.minute = static_cast<unsigned>(secs % 3600 / 60);
    c.second = static_cast<unsigned>(secs % 60);
    c.nanos = t.nanos;
    return c;
}

// Does not check the fields; parse_rfc3339 does so before calling.
Timestamp timestamp_from_civil(const CivilDateTime& c) {
    Timestamp t;
    t.seconds = days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
    t.nanos = c.nanos;
    return t;
}

tl::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
    Scanner s(text);
    CivilDateTime c{};
    auto year = s.digits(4);
    if (!year) return tl::unexpected(year.error());
    c.year = *year;
    if (auto r = s.expect('-'); !r) return tl::unexpected(r.error());
    auto month = s.digits(2);
    if (!month) return tl::unexpected(month.error());
    if (auto r = s.expect('-'); !r) return tl::unexpected(r.error());
    auto day = s.digits(2);
    if (!day) return tl::unexpected(day.error());
    if (s.at_end()) return tl::unexpected(std::string("premature end of input"));
    // The separator can be looked at only because the end of the text was ruled out just above.
    if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ') {
        return tl::unexpected(std::string("input contains invalid characters"));
    }
    s.advance();
    auto hour = s.digits(2);
    if (!hour) return tl::unexpected(hour.error());
    if (auto r = s.expect(':'); !r) return tl::unexpected(r.error());
    auto minute = s.digits(2);
    if (!minute) return tl::unexpected(minute.error());
    if (auto r = s.expect(':'); !r) return tl::unexpected(r.error());
    auto second = s.digits(2);
    if (!second) return tl::unexpected(second.error());
    std::uint32_t nanos = 0;
    if (!s.at_end() && s.peek() == '.') {
        s.advance();
        std::size_t count = 0;
        while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
            // Further digits are still counted and skipped but add nothing, so nanos stays below
            // 1'000'000'000 and the fraction is cut, not rounded.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.peek() - '0');
            ++count;
            s.advance();
        }
        if (count == 0) {
            return tl::unexpected(std::string(s.at_end() ? "premature end of input" : "input contains invalid characters"));
        }
        // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight
        // times, giving 500'000'000.
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    if (s.at_end()) return tl::unexpected(std::string("premature end of input"));
    std::int64_t offset = 0;
    char z = s.peek();
    if (z == 'Z' || z == 'z') {
        s.advance();
    } else if (z == '+' || z == '-') {
        s.advance();
        auto oh = s.digits(2);
        if (!oh) return tl::unexpected(oh.error());
        if (auto r = s.expect(':'); !r) return tl::unexpected(r.error());
        auto om = s.digits(2);
        if (!om) return tl::unexpected(om.error());
        if (*oh > 23 || *om > 59) return tl::unexpected(std::string("input is out of range"));
        offset = static_cast<std::int64_t>(*oh) * 3600 + static_cast<std::int64_t>(*om) * 60;
        if (z == '-') offset = -offset;
    } else {
        return tl::unexpected(std::string("input contains invalid characters"));
    }
    if (!s.at_end()) return tl::unexpected(std::string("trailing input"));
    // The date and time ranges are tested after the whole text was read, so a malformed ending is
    // reported before a bad month. The month test must stay ahead of days_in_month.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(c.year, *month) || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return tl::unexpected(std::string("input is out of range"));
    }
    c.month = *month;
    c.day = *day;
    c.hour = *hour;
    c.minute = *minute;
    // A leap second ("23:59:60") reads as the second after :59, so that one such stamp in a
    // listing cannot make the whole listing fail.
    const bool leap_second = *second == 60;
    c.second = leap_second ? 59 : *second;
    c.nanos = nanos;
    Timestamp t = timestamp_from_civil(c);
    // Local time minus its offset is UTC. Working on seconds lets the date change by itself:
    // 2024-01-01T00:30:00+01:00 becomes 2023-12-31T23:30:00Z.
    t.seconds -= offset;
    // 2016-12-31T23:59:60Z thus becomes 2017-01-01T00:00:00Z, and a fraction is kept.
    if (leap_second) t.seconds += 1;
    return t;
}

std::chrono::nanoseconds duration_between(Timestamp from, Timestamp to) {
    // The nanosecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s is 1 s -
    // 800 ms = 200 ms.
    return std::chrono::seconds(to.seconds - from.seconds) +
           std::chrono::nanoseconds(static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos));
}

std::int64_t whole_seconds_between(Timestamp from, Timestamp to) {
    // The sign of the nanosecond difference only moves the result toward zero.
    const std::int64_t secs = to.seconds - from.seconds;
    const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
    // From 1.5 s to 3.2 s the seconds differ by 2 and the nanoseconds by -300'000'000, so one
    // whole second has passed; the reverse gives -1. A difference of 0 seconds needs no
    // correction.
    if (secs > 0 && nanos < 0) return secs - 1;
    if (secs < 0 && nanos > 0) return secs + 1;
    return secs;
}

std::optional<LocalDateTime> local_from_timestamp(Timestamp t) {
    const auto secs = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    if (::localtime_r(&secs, &tm) == nullptr) return std::nullopt;
    // The C library counts years from 1900 and months from 0, and its Sunday is 0, which becomes 7
    // here.
    return LocalDateTime{
        .year = tm.tm_year + 1900,
        .month = static_cast<unsigned>(tm.tm_mon + 1),
        .day = static_cast<unsigned>(tm.tm_mday),
        .hour = static_cast<unsigned>(tm.tm_hour),
        .minute = static_cast<unsigned>(tm.tm_min),
        .second = static_cast<unsigned>(tm.tm_sec),
        .weekday = tm.tm_wday == 0 ? 7U : static_cast<unsigned>(tm.tm_wday),
    };
}

// Both forms differ only in the suffix, and for years 0 to 9999 parse_rfc3339 turns either back
// into the same instant.
std::string format_rfc3339_z(Timestamp t) { return format_with(t, "Z"); }
std::string format_rfc3339_offset(Timestamp t) { return format_with(t, "+00:00"); }

}  // namespace corvanta::time
