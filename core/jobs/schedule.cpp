#include "core/jobs/schedule.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvanta::schedule {

namespace {

// "12:00" and Monday stand in for a missing time and weekday.
constexpr HourMinute kDefaultTime{12, 0};
constexpr std::uint8_t kDefaultWeekday = 1;

// An unsigned 32-bit decimal number: an optional leading "+", then ASCII digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string date_text(const LocalMinute& at) { return fmt::format("{:04}-{:02}-{:02}", at.year, at.month, at.day); }

// ---- cron fields ---------------------------------------------------------------------------------

struct FieldSpec {
    std::string_view name;
    unsigned min;
    unsigned max;
    const std::array<std::string_view, 12>* names;  // names[i] stands for min + i; null: numbers only
    bool day_field;                                 // "?" means "*"
};

constexpr std::array<std::string_view, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kWeekdayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec kSeconds{"seconds", 0, 59, nullptr, false};
constexpr FieldSpec kMinutes{"minutes", 0, 59, nullptr, false};
constexpr FieldSpec kHours{"hours", 0, 23, nullptr, false};
constexpr FieldSpec kDaysOfMonth{"day of month", 1, 31, nullptr, true};
constexpr FieldSpec kMonths{"month", 1, 12, &kMonthNames, false};
// 7 is Sunday as well as 0; folded onto bit 0 after parsing.
constexpr FieldSpec kWeekdays{"day of week", 0, 7, &kWeekdayNames, true};

tl::unexpected<std::string> field_error(const FieldSpec& spec, std::string_view item, std::string_view why) {
    return tl::unexpected(fmt::format("invalid {} field `{}`: {}", spec.name, item, why));
}

// A value of the field: a number, or one of its names.
tl::expected<unsigned, std::string> field_value(const FieldSpec& spec, std::string_view item, std::string_view v) {
    if (auto n = parse_u32(v); n && !v.starts_with('+')) {
        if (*n < spec.min || *n > spec.max) {
            return field_error(spec, item, fmt::format("{} is outside {}-{}", *n, spec.min, spec.max));
        }
        return *n;
    }
    if (spec.names != nullptr) {
        const std::string lower = text::lower_ascii(v);
        for (std::size_t i = 0; i < spec.names->size(); ++i) {
            if (!(*spec.names)[i].empty() && (*spec.names)[i] == lower) return spec.min + static_cast<unsigned>(i);
        }
    }
    return field_error(spec, item, fmt::format("`{}` is not a value", v));
}

// The bits a field selects (bit n for value n).
tl::expected<std::uint64_t, std::string> parse_field(const FieldSpec& spec, std::string_view field) {
    std::uint64_t bits = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = field.find(',', start);
        const std::string_view item = field.substr(start, comma == std::string_view::npos ? field.npos : comma - start);
        if (item.empty()) return field_error(spec, field, "empty list item");

        std::string_view base = item;
        unsigned step = 1;
        if (const auto slash = item.find('/'); slash != std::string_view::npos) {
            base = item.substr(0, slash);
            const auto s = parse_u32(item.substr(slash + 1));
            if (!s || item.substr(slash + 1).starts_with('+') || *s == 0) {
                return field_error(spec, item, "the step must be a whole number above 0");
            }
            step = *s > spec.max ? spec.max + 1 : *s;
        }
        unsigned lo = spec.min;
        unsigned hi = spec.max;
        if (base == "*" || (spec.day_field && base == "?")) {
            // the whole range
        } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
            auto a = field_value(spec, item, base.substr(0, dash));
            if (!a) return tl::unexpected(a.error());
            auto b = field_value(spec, item, base.substr(dash + 1));
            if (!b) return tl::unexpected(b.error());
            lo = *a;
            hi = *b;
            // "SAT-SUN": Sunday closes a weekday range as 7.
            if (&spec == &kWeekdays && hi == 0 && lo > 0) hi = 7;
            if (lo > hi) return field_error(spec, item, "the range runs backwards");
        } else {
            auto a = field_value(spec, item, base);
            if (!a) return tl::unexpected(a.error());
            lo = *a;
            // "5/15" runs from 5 to the end of the field; "5" alone is just 5.
            hi = item.size() == base.size() ? *a : spec.max;
        }
        for (unsigned v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;

        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return bits;
}

}  // namespace

std::optional<HourMinute> parse_hhmm(std::string_view text) {
    const std::string_view t = text::trim_whitespace(text);
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view h = t.substr(0, colon);
    const std::string_view m = t.substr(colon + 1);
    if (m.find(':') != std::string_view::npos) return std::nullopt;
    const auto hour = parse_u32(h);
    const auto minute = parse_u32(m);
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
    return HourMinute{*hour, *minute};
}

LocalMinute local_minute(std::time_t t) { return local_minute(time::Timestamp{static_cast<std::int64_t>(t), 0}); }

LocalMinute local_minute(time::Timestamp t) {
    const auto local = time::local_from_timestamp(t);
    if (!local) return LocalMinute{};
    return LocalMinute{
        .year = local->year,
        .month = local->month,
        .day = local->day,
        .hour = local->hour,
        .minute = local->minute,
        .weekday = local->weekday,
    };
}

std::chrono::nanoseconds until_next_local_minute(time::Timestamp now) {
    // Zones whose offset is not whole minutes (old local mean times) start their minutes off the
    // UTC minute, so the seconds come from the local clock, not from `now` modulo 60.
    const auto local = time::local_from_timestamp(now);
    const int second = local ? static_cast<int>(local->second) : static_cast<int>(now.seconds % 60);
    // A leap second (60) counts as the minute's last.
    const int left = 60 - std::min(second, 59);
    const auto wait = std::chrono::seconds(left) - std::chrono::nanoseconds(now.nanos);
    return wait > std::chrono::nanoseconds::zero() ? wait : std::chrono::nanoseconds(1);
}

std::string on_login_slot(std::int64_t profile_id) { return fmt::format("on-login-{}", profile_id); }

std::optional<std::string> due_slot_for(const profile::Schedule& schedule, const LocalMinute& at) {
    using profile::ScheduleType;
    const auto configured_time = [&] {
        return schedule.time ? parse_hhmm(*schedule.time) : std::optional<HourMinute>(kDefaultTime);
    };
    switch (schedule.type) {
        case ScheduleType::Hourly:
            return fmt::format("hourly-{}-{:02}", date_text(at), at.hour);
        case ScheduleType::Daily: {
            const auto hm = configured_time();
            if (!hm || hm->hour != at.hour || hm->minute != at.minute) return std::nullopt;
            return fmt::format("daily-{}", date_text(at));
        }
        case ScheduleType::Weekly: {
            const unsigned weekday = schedule.weekday.value_or(kDefaultWeekday);
            if (weekday < 1 || weekday > 7 || weekday != at.weekday) return std::nullopt;
            const auto hm = configured_time();
            if (!hm || hm->hour != at.hour || hm->minute != at.minute) return std::nullopt;
            return fmt::format("weekly-{}-{}", date_text(at), weekday);
        }
        case ScheduleType::Custom: {
            if (!schedule.cron_expr) return std::nullopt;
            const std::string_view expr = text::trim_whitespace(*schedule.cron_expr);
            if (expr.empty()) return std::nullopt;
            const auto cron = CronExpr::parse(expr);
            if (!cron || !cron->matches(at)) return std::nullopt;
            return fmt::format("custom-{}-{:02}-{:02}", date_text(at), at.hour, at.minute);
        }
        case ScheduleType::OnLogin:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> due_schedule_slot(const profile::BackupProfile& profile, const LocalMinute& at) {
    if (!profile.enabled) return std::nullopt;
    return due_slot_for(profile.schedule, at);
}

tl::expected<CronExpr, std::string> CronExpr::parse(std::string_view text) {
    const auto words = text::split_ascii_whitespace(text);
    if (words.size() != 5 && words.size() != 6) {
        return tl::unexpected(fmt::format("a cron expression has 5 or 6 fields, not {}", words.size()));
    }
    const std::size_t first = words.size() == 6 ? 1 : 0;
    CronExpr cron;
    if (first == 1) {
        auto s = parse_field(kSeconds, words[0]);
        if (!s) return tl::unexpected(s.error());
        cron.seconds_ = *s;
    }
    auto minutes = parse_field(kMinutes, words[first]);
    if (!minutes) return tl::unexpected(minutes.error());
    auto hours = parse_field(kHours, words[first + 1]);
    if (!hours) return tl::unexpected(hours.error());
    auto days = parse_field(kDaysOfMonth, words[first + 2]);
    if (!days) return tl::unexpected(days.error());
    auto months = parse_field(kMonths, words[first + 3]);
    if (!months) return tl::unexpected(months.error());
    auto weekdays = parse_field(kWeekdays, words[first + 4]);
    if (!weekdays) return tl::unexpected(weekdays.error());

    cron.minutes_ = *minutes;
    cron.hours_ = static_cast<std::uint32_t>(*hours);
    cron.days_ = static_cast<std::uint32_t>(*days);
    cron.months_ = static_cast<std::uint16_t>(*months);
    // Sunday as 7 is Sunday as 0.
    cron.weekdays_ = static_cast<std::uint8_t>((*weekdays | (*weekdays >> 7)) & 0x7f);
    return cron;
}

bool CronExpr::matches(const LocalMinute& at) const {
    const auto has = [](std::uint64_t bits, unsigned v) { return v < 64 && ((bits >> v) & 1) != 0; };
    return has(seconds_, 0) && has(minutes_, at.minute) && has(hours_, at.hour) && has(days_, at.day) &&
           has(months_, at.month) && has(weekdays_, at.weekday % 7);
}

}  // namespace corvanta::schedule
