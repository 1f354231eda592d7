/*
 * Builds JSON text by appending to one string. The value and begin methods first call
 * before_value(), which puts in the comma and line break that the enclosing container needs;
 * has_items_ holds one flag per open container, telling whether it has had an item yet. key() does
 * that work for a member and sets after_key_, so that the next value follows the colon directly.
 * Each end call must match a begin call, and key() belongs inside an open object, because both
 * read has_items_.back().
 */
#include "core/base/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace corvanta::json {

// ---------------------------------------------------------------------------------------------
// Formatting helpers

std::string format_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    // signbit() rather than v < 0, so that negative zero comes out as -0.0.
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0.0) return out + "0.0";
    // Shortest digits that read back to the same value, then laid out as "1234.5", "0.001" or
    // "1.5e300" depending on the decimal exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    // from_chars() takes a leading minus but no plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    // 1234.5 arrives as 1.2345e+03: digits 12345, exp10 3, k -1 and kk 4, so the point goes after
    // the fourth digit.
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // position of the decimal point
    // 1e15 has kk 16 and is written out with its zeros; 1e16 has kk 17 and becomes 1e16.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

// A byte written as given inside a string literal.
bool written_as_given(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

}  // namespace

bool needs_escape(std::string_view s) {
    // The cast matters where char is signed: UTF-8 bytes would be negative there and count as
    // control characters.
    return !std::all_of(s.begin(), s.end(), [](char c) { return written_as_given(static_cast<unsigned char>(c)); });
}

void escape_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < s.size() && written_as_given(static_cast<unsigned char>(s[i]))) ++i;
    // The opening quote and the text up to its first escape (mostly all of it, and then the
    // closing quote too) go in one step: writing the quotes apart costs the writer ~6%.
    const std::size_t at = out.size();
    const bool whole = i == s.size();
    // Appends quotes for the whole stretch and then overwrites the inner ones: for ab, four quotes
    // of which the middle two are replaced. s must not point into out, whose buffer may move here.
    out.append(i + (whole ? 2 : 1), '"');
    // An empty view may hold a null pointer, which memcpy() must not be given.
    if (i > 0) std::memcpy(out.data() + at + 1, s.data(), i);
    if (whole) return;
    std::size_t start = i;
    for (; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (written_as_given(c)) continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(has_items_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_ += ',';
        has_items_.back() = true;
        if (pretty_) newline_indent();
    }
}

void Writer::begin_object() {
    // Runs before the push, because the object is an item of its parent.
    before_value();
    out_ += '{';
    has_items_.push_back(false);
}

void Writer::end_object() {
    bool had = has_items_.back();
    // Popped first so that the closing brace is indented at the parent's depth; an empty object
    // stays {}.
    has_items_.pop_back();
    if (pretty_ && had) newline_indent();
    out_ += '}';
}

void Writer::key(std::string_view k) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent();
    escape_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
}

void Writer::end_array() {
    bool had = has_items_.back();
    has_items_.pop_back();
    if (pretty_ && had) newline_indent();
    out_ += ']';
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    before_value();
    // The longest value, the lowest int64_t, takes 20 characters with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::number(double v) {
    before_value();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    out_ += format_double(v);
}

void Writer::string(std::string_view v) {
    before_value();
    escape_string(out_, v);
}

void Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
}

}  // namespace corvanta::json
