// The text rules of the shared widget helpers, kept free of the toolkit so they can be tested
// without a display. util.hpp offers them together with the widget functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/time.hpp"

namespace corvanta::util {

// Replaces "&" by "&amp;", "<" by "&lt;" and ">" by "&gt;"; everything else (quotes included) is
// copied unchanged. libadwaita 1.2 parses toast titles and row titles and subtitles as Pango
// markup, so every text that is not markup on purpose goes through this first.
[[nodiscard]] std::string escape_pango_markup(std::string_view text);

// Elapsed time as "42s", "5 min", "2 h" or "2 h 5 min" (not translated); negative counts as 0.
[[nodiscard]] std::string format_duration_seconds(std::int64_t seconds);

// format_duration_seconds() of the whole seconds from `start` to `now` (rounded toward zero).
[[nodiscard]] std::string format_duration_between(time::Timestamp start, time::Timestamp now);

}  // namespace corvanta::util
