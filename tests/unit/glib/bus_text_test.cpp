// The check of texts sent as D-Bus strings must judge every text as GLib does: a text it passes
// goes out as trusted, and GDBus aborts the process on one GLib would refuse.
#include <glib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glib/bus_text.hpp"

namespace corvanta::glib {
namespace {

bool glib_says(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) != FALSE;
}

TEST(BusText, AgreesWithGlibOnEachKindOfText) {
    const std::string words = "0123456789abcdef";  // two whole words
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {words, true},
        {words + "xyz", true},
        {std::string("abc\0def", 7), false},             // NUL in the tail
        {words + std::string("\0", 1) + words, false},   // NUL inside a word
        {std::string("\0", 1) + words, false},           // NUL first
        {"\xC3\xA4pfel", true},                          // two bytes at the start
        {words + "\xE2\x82\xAC" + words, true},          // three bytes between words
        {"1234567\xF0\x9F\x98\x80" + words, true},       // four bytes across a word's end
        {words + "\xC3\xA4\xC3\xB6\xE2\x82\xAC", true},  // a run of several at the end
        {words + "\xC3", false},                         // cut off at the end
        {words + "\xC3" + words, false},                 // cut off by an ASCII byte
        {std::string("\xE2\x82") + "a\xAC", false},      // an ASCII byte inside a sequence
        {words + "\x80" + words, false},                 // a lone continuation byte
        {"\xC0\xAF", false},                             // overlong
        {"\xE0\x80\xAF", false},                         // overlong, three bytes
        {"\xED\xA0\x80", false},                         // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},                     // beyond U+10FFFF
        {"\xEF\xBF\xBE", true},                          // U+FFFE: a noncharacter, still UTF-8
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(glib_says(c.text), c.valid);
        EXPECT_EQ(is_bus_text(c.text), c.valid);
    }
}

// Texts made of ASCII runs of every length around a word and pieces of valid and broken
// sequences, at every offset: the two must never differ.
TEST(BusText, AgreesWithGlibOnManyMixedTexts) {
    const std::vector<std::string> pieces = {
        "a",
        "0123456",
        "01234567",
        "012345678",
        std::string("\0", 1),
        "\xC3\xA4",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xC3",
        "\xE2\x82",
        "\x80",
        "\xBF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xC0\x80",
        "\xFE",
        "\"",
        "\\u00e4",
    };
    std::mt19937 random(20261215);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 12);
    int valid = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
        const bool expected = glib_says(text);
        valid += expected ? 1 : 0;
        ASSERT_EQ(is_bus_text(text), expected) << ::testing::PrintToString(text);
    }
    // Both kinds came up often enough to have been compared.
    EXPECT_GT(valid, 1000);
    EXPECT_GT(20000 - valid, 1000);
}

}  // namespace
}  // namespace corvanta::glib
