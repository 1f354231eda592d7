#include "core/base/json/reader.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/base/json/writer.hpp"
#include "core/base/text.hpp"

namespace corvanta::json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Inside a string: the index of the next quote, backslash or control byte from `i`, or `len`.
inline std::size_t end_of_plain_run(const char* data, std::size_t len, std::size_t i) {
    while (i < len) {
        auto c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
    }
    return i;
}


// What tells the two kinds of container apart while walking one.
struct ContainerTexts {
    char close;
    const char* eof;           // the text ends inside the container
    const char* no_separator;  // an item follows another without a comma
};

constexpr ContainerTexts texts_of(Container kind) {
    return kind == Container::Array ? ContainerTexts{']', kEofList, "expected `,` or `]`"}
                                    : ContainerTexts{'}', kEofObject, "expected `,` or `}`"};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader: failures

std::string Reader::concat(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    std::string s;
    s.reserve(a.size() + b.size() + c.size() + d.size());
    s += a;
    s += b;
    s += c;
    s += d;
    return s;
}

void Reader::position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
    line = 1;
    column = 0;
    for (std::size_t i = 0; i < index && i < len_; ++i) {
        if (data_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
}

bool Reader::set_failure(std::string message, std::size_t at) {
    if (failed_) return false;  // the first failure wins
    failed_ = true;
    positioned_ = true;
    message_ = std::move(message);
    position_of(at, line_, column_);
    return false;
}

bool Reader::fail_here(std::string message) { return set_failure(std::move(message), index_); }

bool Reader::fail_peek(std::string message) {
    return set_failure(std::move(message), std::min(len_, index_ + 1));
}

bool Reader::fail_custom(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = false;
    message_ = std::move(message);
    return false;
}

bool Reader::fail_unpositioned(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = true;
    message_ = std::move(message);
    line_ = 0;
    column_ = 0;
    return false;
}

void Reader::fix_position() {
    if (failed_ && !positioned_) {
        positioned_ = true;
        position_of(index_, line_, column_);
    }
}

JsonFailure Reader::take_failure() const {
    JsonFailure f;
    f.message = message_;
    if (positioned_) {
        f.line = line_;
        f.column = column_;
    } else {
        // Unreachable in practice: every read settles its position. Keep a position anyway.
        position_of(index_, f.line, f.column);
    }
    return f;
}

bool Reader::peek_invalid_type(std::string_view expected) {
    int c = peek();
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            fail_invalid_type("null", expected);
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            fail_invalid_type("boolean `true`", expected);
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            fail_invalid_type("boolean `false`", expected);
            break;
        case '"': {
            std::string_view s;
            if (!parse_string(s)) return false;
            fail_invalid_type("string " + text::debug_quote(s), expected);
            break;
        }
        case '[': fail_invalid_type("sequence", expected); break;
        case '{': fail_invalid_type("map", expected); break;
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!parse_number(n)) return false;
                switch (n.kind) {
                    case Number::Kind::PosInt: fail_invalid_type("integer `" + std::to_string(n.u) + "`", expected); break;
                    case Number::Kind::NegInt: fail_invalid_type("integer `" + std::to_string(n.i) + "`", expected); break;
                    case Number::Kind::Float: fail_invalid_type("floating point `" + format_double(n.f) + "`", expected); break;
                }
            } else {
                return fail_peek(kExpectedValue);
            }
    }
    fix_position();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Reader: tokens

bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= len_) return fail_here(kEofValue);
        char c = data_[index_++];
        if (c != expected) return fail_here(kExpectedIdent);
    }
    return true;
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    if (len_ - index_ < 4) {
        index_ = len_;
        return fail_here(kEofString);
    }
    int a = text::hex_digit_value(data_[index_]);
    int b = text::hex_digit_value(data_[index_ + 1]);
    int c = text::hex_digit_value(data_[index_ + 2]);
    int d = text::hex_digit_value(data_[index_ + 3]);
    index_ += 4;
    if (a < 0 || b < 0 || c < 0 || d < 0) return fail_here(kInvalidEscape);
    out = static_cast<std::uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
}

bool Reader::parse_escape(std::string& scratch) {
    if (index_ >= len_) return fail_here(kEofString);
    char ch = data_[index_++];
    switch (ch) {
        case '"': scratch += '"'; return true;
        case '\\': scratch += '\\'; return true;
        case '/': scratch += '/'; return true;
        case 'b': scratch += '\b'; return true;
        case 'f': scratch += '\f'; return true;
        case 'n': scratch += '\n'; return true;
        case 'r': scratch += '\r'; return true;
        case 't': scratch += '\t'; return true;
        case 'u': break;
        default: return fail_here(kInvalidEscape);
    }
    std::uint16_t n = 0;
    if (!decode_hex_escape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        text::append_utf8(scratch, n);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (index_ >= len_) return fail_here(kEofString);
    if (data_[index_] != '\\') {
        ++index_;
        return fail_here(kUnexpectedEndOfHex);
    }
    ++index_;
    if (index_ >= len_) return fail_here(kEofString);
    if (data_[index_] != 'u') {
        ++index_;
        return fail_here(kUnexpectedEndOfHex);
    }
    ++index_;
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(kLoneSurrogate);
    std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000;
    text::append_utf8(scratch, cp);
    return true;
}

bool Reader::parse_string(std::string_view& out, bool validate_utf8) {
    ++index_;  // opening quote
    std::size_t start = index_;
    bool copied = false;
    scratch_.clear();
    for (;;) {
        index_ = end_of_plain_run(data_, len_, index_);
        if (index_ >= len_) return fail_here(kEofString);
        char c = data_[index_];
        if (c == '"') {
            std::string_view result;
            if (copied) {
                scratch_.append(data_ + start, index_ - start);
                result = scratch_;
            } else {
                result = std::string_view(data_ + start, index_ - start);
            }
            ++index_;
            if (validate_utf8 && !text::is_valid_utf8(result)) return fail_here(kInvalidCodePoint);
            out = result;
            return true;
        }
        if (c == '\\') {
            scratch_.append(data_ + start, index_ - start);
            copied = true;
            ++index_;
            if (!parse_escape(scratch_)) return false;
            start = index_;
            continue;
        }
        ++index_;
        return fail_here(kControlChar);
    }
}

bool Reader::ignore_string() {
    ++index_;  // opening quote
    for (;;) {
        index_ = end_of_plain_run(data_, len_, index_);
        if (index_ >= len_) return fail_here(kEofString);
        char c = data_[index_];
        if (c == '"') {
            ++index_;
            return true;
        }
        if (c == '\\') {
            ++index_;
            if (index_ >= len_) return fail_here(kEofString);
            char e = data_[index_++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    std::uint16_t ignored = 0;
                    if (!decode_hex_escape(ignored)) return false;
                    break;
                }
                default: return fail_here(kInvalidEscape);
            }
            continue;
        }
        return fail_here(kControlChar);
    }
}

bool Reader::parse_float_tail(std::size_t start, bool nonzero, double& out) {
    int c = peek();
    if (c == '.') {
        ++index_;
        bool any = false;
        while (is_digit(peek())) {
            nonzero = nonzero || data_[index_] != '0';
            ++index_;
            any = true;
        }
        if (!any) {
            if (index_ < len_) return fail_peek(kInvalidNumber);
            return fail_peek(kEofValue);
        }
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        ++index_;
        bool positive_exp = true;
        c = peek();
        if (c == '+') {
            ++index_;
        } else if (c == '-') {
            ++index_;
            positive_exp = false;
        }
        if (index_ >= len_) return fail_here(kEofValue);
        char next = data_[index_++];
        if (!is_digit(next)) return fail_here(kInvalidNumber);
        long long exp = next - '0';
        while (is_digit(peek())) {
            exp = exp * 10 + (data_[index_] - '0');
            ++index_;
            if (exp > std::numeric_limits<int>::max()) {
                // An exponent this large is an error for a non-zero number, zero otherwise.
                if (nonzero && positive_exp) return fail_here(kNumberOutOfRange);
                while (is_digit(peek())) ++index_;
                out = data_[start] == '-' ? -0.0 : 0.0;
                return true;
            }
        }
    }
    // The syntax is checked; the C library rounds the decimal text correctly (in the C locale,
    // whatever the program's locale is).
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    std::string token(data_ + start, index_ - start);
    double v = strtod_l(token.c_str(), nullptr, c_locale);
    if (std::isinf(v)) return fail_here(kNumberOutOfRange);
    out = v;
    return true;
}

bool Reader::parse_integer_part(bool positive, std::size_t start, Number& out) {
    if (index_ >= len_) return fail_here(kEofValue);
    char first = data_[index_++];
    std::uint64_t significand = 0;
    if (first == '0') {
        if (is_digit(peek())) return fail_peek(kInvalidNumber);  // only one leading zero
    } else if (is_digit(first)) {
        significand = static_cast<std::uint64_t>(first - '0');
        for (;;) {
            int c = peek();
            if (!is_digit(c)) break;
            auto digit = static_cast<std::uint64_t>(c - '0');
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                // Too long for 64 bits: read on as a float.
                while (is_digit(peek())) ++index_;
                out.kind = Number::Kind::Float;
                return parse_float_tail(start, true, out.f);
            }
            ++index_;
            significand = significand * 10 + digit;
        }
    } else {
        return fail_here(kInvalidNumber);
    }
    int c = peek();
    if (c == '.' || c == 'e' || c == 'E') {
        out.kind = Number::Kind::Float;
        return parse_float_tail(start, significand != 0, out.f);
    }
    if (positive) {
        out.kind = Number::Kind::PosInt;
        out.u = significand;
        return true;
    }
    // Negative: an integer when it fits, otherwise (and for -0) a float.
    if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.kind = Number::Kind::Float;
        out.f = -static_cast<double>(significand);
        return true;
    }
    out.kind = Number::Kind::NegInt;
    out.i = static_cast<std::int64_t>(0ULL - significand);
    return true;
}

bool Reader::parse_number(Number& out) {
    std::size_t start = index_;
    if (peek() == '-') {
        ++index_;
        return parse_integer_part(false, start, out);
    }
    return parse_integer_part(true, start, out);
}

bool Reader::ignore_number() {
    if (peek() == '-') ++index_;
    int first = peek();
    if (first >= 0) ++index_;
    if (first == '0') {
        if (is_digit(peek())) return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) ++index_;
    } else {
        return fail_here(kInvalidNumber);
    }
    int c = peek();
    if (c == '.') {
        ++index_;
        bool any = false;
        while (is_digit(peek())) {
            ++index_;
            any = true;
        }
        if (!any) return fail_peek(kInvalidNumber);
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        ++index_;
        c = peek();
        if (c == '+' || c == '-') ++index_;
        int d = peek();
        if (d >= 0) ++index_;
        if (!is_digit(d)) return fail_here(kInvalidNumber);
        while (is_digit(peek())) ++index_;
    }
    return true;
}

bool Reader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return fail_peek("recursion limit exceeded");
    }
    return true;
}

bool Reader::fail_not_container(std::string_view expected) {
    if (skip_ws() < 0) return fail_peek(kEofValue);
    peek_invalid_type(expected);
    fix_position();
    return false;
}

int Reader::fail_item(Container kind, int c, bool at_separator) {
    const ContainerTexts texts = texts_of(kind);
    if (at_separator) {
        fail_peek(c < 0 ? texts.eof : texts.no_separator);
    } else if (c < 0) {
        fail_peek(kEofValue);
    } else if (c == texts.close) {
        fail_peek("trailing comma");
    } else {
        fail_peek("key must be a string");
    }
    return -1;
}

bool Reader::parse_colon() {
    int c = skip_ws();
    if (c == ':') {
        ++index_;
        return true;
    }
    if (c >= 0) return fail_peek("expected `:`");
    return fail_peek(kEofObject);
}

bool Reader::finish() {
    if (failed_) return false;
    if (skip_ws() >= 0) return fail_peek("trailing characters");
    return true;
}

bool Reader::skip_value() {
    // Iterative, so a deep value cannot exhaust the stack; each container opened still takes a
    // level of the nesting budget.
    std::vector<Container> stack;
    int levels = 0;
    auto unwind = [&] {
        remaining_depth_ += levels;
        return false;
    };
    for (;;) {
        int c = skip_ws();
        if (c < 0) {
            fail_peek(kEofValue);
            return unwind();
        }
        bool opened = false;
        switch (c) {
            case 'n': ++index_; if (!parse_ident("ull")) return unwind(); break;
            case 't': ++index_; if (!parse_ident("rue")) return unwind(); break;
            case 'f': ++index_; if (!parse_ident("alse")) return unwind(); break;
            case '"': if (!ignore_string()) return unwind(); break;
            case '[':
            case '{':
                if (!enter()) return unwind();
                ++levels;
                ++index_;
                stack.push_back(c == '[' ? Container::Array : Container::Object);
                opened = true;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    if (!ignore_number()) return unwind();
                } else {
                    fail_peek(kExpectedValue);
                    return unwind();
                }
        }
        // Find what comes next: a member/element of an open container, or its end.
        bool accept_comma = !opened;
        for (;;) {
            if (stack.empty()) return true;
            const ContainerTexts texts = texts_of(stack.back());
            int d = skip_ws();
            if (d == ',' && accept_comma) {
                ++index_;
                break;
            }
            if (d == texts.close) {
                ++index_;
                stack.pop_back();
                leave();
                --levels;
                accept_comma = true;
                continue;
            }
            if (d < 0) {
                fail_peek(texts.eof);
                return unwind();
            }
            if (accept_comma) {
                fail_peek(texts.no_separator);
                return unwind();
            }
            break;
        }
        if (stack.back() == Container::Object) {
            int d = skip_ws();
            if (d == '"') {
                if (!ignore_string()) return unwind();
            } else if (d < 0) {
                fail_peek(kEofObject);
                return unwind();
            } else {
                fail_peek("key must be a string");
                return unwind();
            }
            if (!parse_colon()) return unwind();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reader: typed values

bool Reader::read_bool(bool& out) {
    int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c == 't') {
        ++index_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        ++index_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    peek_invalid_type("a boolean");
    return false;
}

bool Reader::read_string(std::string& out) {
    int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c != '"') {
        peek_invalid_type("a string");
        return false;
    }
    std::string_view s;
    if (!parse_string(s)) return false;
    out.assign(s.data(), s.size());
    return true;
}

bool Reader::read_double(double& out) {
    int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c != '-' && !is_digit(c)) {
        peek_invalid_type("f64");
        return false;
    }
    Number n;
    if (!parse_number(n)) return false;
    switch (n.kind) {
        case Number::Kind::PosInt: out = static_cast<double>(n.u); break;
        case Number::Kind::NegInt: out = static_cast<double>(n.i); break;
        case Number::Kind::Float: out = n.f; break;
    }
    return true;
}

bool Reader::fail_integer(const Number& n, std::string_view type_name) {
    switch (n.kind) {
        case Number::Kind::PosInt: fail_invalid_value("integer `" + std::to_string(n.u) + "`", type_name); break;
        case Number::Kind::NegInt: fail_invalid_value("integer `" + std::to_string(n.i) + "`", type_name); break;
        case Number::Kind::Float: fail_invalid_type("floating point `" + format_double(n.f) + "`", type_name); break;
    }
    fix_position();
    return false;
}

bool Reader::read_timestamp(time::Timestamp& out) {
    static constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
    int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c != '"') {
        peek_invalid_type(kExpected);
        return false;
    }
    std::string_view s;
    if (!parse_string(s)) return false;
    auto t = time::parse_rfc3339(s);
    if (!t) {
        fail_custom(t.error());
        fix_position();
        return false;
    }
    out = *t;
    return true;
}

bool Reader::read_enum(std::size_t& out, const std::string_view* names, std::size_t count) {
    int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    // A number, null, boolean, list or object where an enumeration text belongs.
    if (c != '"') {
        if (enum_mismatch_ == EnumMismatch::ExpectedValue) return fail_peek("expected value");
        return peek_invalid_type("variant identifier");
    }
    std::string_view s;
    if (!parse_string(s)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == s) {
            out = i;
            return true;
        }
    }
    std::string msg = "unknown variant `";
    msg += s;
    msg += "`, ";
    if (count == 0) {
        msg += "there are no variants";
    } else {
        msg += "expected ";
        if (count > 2) msg += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) msg += count == 2 ? " or " : ", ";
            msg += '`';
            msg += names[i];
            msg += '`';
        }
    }
    fail_custom(std::move(msg));
    fix_position();
    return false;
}

bool Reader::read_null_if_present(bool& was_null) {
    was_null = false;
    if (skip_ws() == 'n') {
        ++index_;
        if (!parse_ident("ull")) return false;
        was_null = true;
    }
    return true;
}

}  // namespace corvanta::json
