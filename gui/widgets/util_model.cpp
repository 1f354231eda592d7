/*
 * Turns plain text and durations into strings for display. format_duration_between reduces two
 * timestamps to whole seconds, and format_duration_seconds picks the units.
 */
#include "gui/widgets/util_model.hpp"

#include <fmt/format.h>

namespace corvanta::util {

// One pass that never rereads its output, so an inserted ampersand is not escaped again. Text
// escaped beforehand would be escaped twice.
std::string escape_pango_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string format_duration_seconds(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{} min", seconds / 60);
    std::int64_t hours = seconds / 3600;
    // For 7500 seconds, hours are 2 and the remaining 300 seconds give 5 minutes. Leftover seconds
    // are dropped, so 3630 reads "1 h".
    std::int64_t minutes = (seconds % 3600) / 60;
    if (minutes == 0) return fmt::format("{} h", hours);
    return fmt::format("{} h {} min", hours, minutes);
}

std::string format_duration_between(time::Timestamp start, time::Timestamp now) {
    if (now <= start) return format_duration_seconds(0);
    return format_duration_seconds(time::whole_seconds_between(start, now));  // an unfinished second does not count
}

}  // namespace corvanta::util
