// Texts from outside made fit to show: cut to a number of characters, control characters out.
// Another program's error, a backup client's standard error or the answer of any owner of a bus
// name may be of any length and hold escape sequences; a page must receive neither.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::display_text {

// The first `max_chars` characters (Unicode scalar values) of a UTF-8 text and "…" when it is
// longer; a shorter text comes back unchanged.
[[nodiscard]] std::string cut_chars(std::string_view text, std::size_t max_chars);

// Bytes that are not UTF-8 repaired as text::utf8_lossy() does, every control character but line
// feed and tab (NUL, ESC of escape sequences, carriage return, DEL, the C1 controls) replaced by a
// space, then cut as cut_chars() does. A huge text is never copied whole.
[[nodiscard]] std::string clean(std::string_view text, std::size_t max_chars);

}  // namespace corvanta::display_text
