#include "core/base/display_text.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace corvanta::display_text {

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    // Counted in Unicode scalar values: a byte that does not continue a sequence starts one.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) return std::string(text.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(text);
}

std::string clean(std::string_view text, std::size_t max_chars) {
    // A character takes at most 4 bytes: one past the limit is enough to know the text is longer.
    const std::string valid = text::utf8_lossy(text.substr(0, std::min(text.size(), (max_chars + 1) * 4)));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            out += ' ';  // U+0080..U+009F
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return cut_chars(out, max_chars);
}

}  // namespace corvanta::display_text
