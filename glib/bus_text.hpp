// Whether a text may travel as a D-Bus string: valid UTF-8 without NUL, judged exactly as GLib
// judges it, but fast on the long, mostly ASCII answers (JSON) the service sends.
#pragma once

#include <string_view>

namespace corvanta::glib {

// The same as g_utf8_validate(text, length, nullptr).
[[nodiscard]] bool is_bus_text(std::string_view text);

}  // namespace corvanta::glib
