#include "glib/bus_text.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace corvanta::glib {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether eight bytes are all ASCII and none of them NUL.
bool plain_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const bool has_nul = ((w - kOnes) & ~w & kHighBits) != 0;
    return (w & kHighBits) == 0 && !has_nul;
}

}  // namespace

bool is_bus_text(std::string_view text) {
    // GLib goes byte by byte; a megabyte of JSON took it half a millisecond. ASCII runs are passed
    // over a word at a time here, and each run of other bytes is left to GLib. An ASCII byte always
    // starts a character, so a run between two of them is valid exactly when it is valid within
    // the whole text.
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        while (end - p >= 8 && plain_word(p)) p += 8;
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c == 0) return false;
        if (c < 0x80) {
            ++p;
            continue;
        }
        const char* run_end = p;
        while (run_end < end && static_cast<unsigned char>(*run_end) >= 0x80) ++run_end;
        if (g_utf8_validate(p, run_end - p, nullptr) == FALSE) return false;
        p = run_end;
    }
    return true;
}

}  // namespace corvanta::glib
