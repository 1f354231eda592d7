// A strict one-pass JSON reader.
//
// The reader's failure texts and positions are part of the service's interface (clients show them
// and tests compare them), so they follow one fixed convention: "{message} at line L column C",
// the line counted from 1 and the column being the number of bytes consumed on that line.
//
// Arrays and objects are walked by one loop, `read_items`; everything that reads a container of
// free length goes through it, so the separators, the trailing-comma and end-of-text failures and
// the nesting budget are handled in one place. Only skip_value walks on its own, iteratively, so
// that deep input cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/time.hpp"

namespace corvanta::json {

// Nesting budget of one read: 127 nested arrays/objects are read, the 128th fails.
inline constexpr int kRecursionLimit = 128;

// A number as the tokenizer found it.
struct Number {
    enum class Kind { PosInt, NegInt, Float } kind = Kind::PosInt;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

enum class Container { Array, Object };

// How an enumeration value that is not a JSON string is refused. The service names what it wanted
// ("invalid type: null, expected variant identifier"); the desktop program's reply readers stop at
// that byte with "expected value" ("expected value at line 1 column 9").
enum class EnumMismatch { NameExpectation, ExpectedValue };

class Reader {
public:
    explicit Reader(std::string_view input, EnumMismatch enum_mismatch = EnumMismatch::NameExpectation)
        : data_(input.data()), len_(input.size()), enum_mismatch_(enum_mismatch) {}

    // --- low level -------------------------------------------------------------------------
    int peek() const { return index_ < len_ ? static_cast<unsigned char>(data_[index_]) : -1; }
    void eat() { ++index_; }
    // Skips blanks and returns the next byte, or -1 at the end of the text.
    int skip_ws() {
        while (index_ < len_) {
            char c = data_[index_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++index_;
            } else {
                return static_cast<unsigned char>(c);
            }
        }
        return -1;
    }
    std::size_t index() const { return index_; }
    // The input between two indexes (a value skipped earlier, kept to be read later).
    std::string_view slice(std::size_t from, std::size_t to) const { return {data_ + from, to - from}; }
    EnumMismatch enum_mismatch() const { return enum_mismatch_; }

    // --- failures ----------------------------------------------------------------------------
    bool failed() const { return failed_; }
    // Failure positioned where the reader stands.
    bool fail_here(std::string message);
    // Failure positioned as if the next byte had been consumed.
    bool fail_peek(std::string message);
    // Failure whose position is settled by the enclosing value reader (see fix_position).
    bool fail_custom(std::string message);
    // Failure that carries no position at all: its text ends without " at line ...".
    bool fail_unpositioned(std::string message);
    // Gives a pending custom failure the current position.
    void fix_position();
    bool has_unpositioned_failure() const { return failed_ && !positioned_; }
    JsonFailure take_failure() const;

    // Standard failure texts.
    bool fail_invalid_type(std::string_view found, std::string_view expected) {
        return fail_custom(concat("invalid type: ", found, ", expected ", expected));
    }
    bool fail_invalid_value(std::string_view found, std::string_view expected) {
        return fail_custom(concat("invalid value: ", found, ", expected ", expected));
    }
    // For a value that is not what the caller reads: consumes it (scalars) and fails with
    // "invalid type: {found}, expected {expected}".
    bool peek_invalid_type(std::string_view expected);

    // --- tokens ------------------------------------------------------------------------------
    bool parse_ident(std::string_view rest);  // the rest of true/false/null after its first byte
    // Reads a JSON string whose opening quote is next (not yet consumed). `out` may point into
    // the input or into `scratch`; it is valid until the next string is read.
    bool parse_string(std::string_view& out, bool validate_utf8 = true);
    // Reads a number whose first byte ('-' or a digit) is next.
    bool parse_number(Number& out);
    // Skips one well-formed value of any kind.
    bool skip_value();
    // Takes one level of the nesting budget (peek failure "recursion limit exceeded").
    bool enter();
    void leave() { ++remaining_depth_; }
    // True when a container of the given kind starts next (blanks allowed); a value of another
    // kind fails with "invalid type: ..., expected {expected}". Nothing is consumed on success.
    bool expect_container(Container kind, std::string_view expected) {
        if (skip_ws() == (kind == Container::Array ? '[' : '{')) return true;
        return fail_not_container(expected);
    }
    // After the opening byte: reads the separator before the next item. Returns 1 when an item
    // follows (its first byte is next; for an object, the key's opening quote), 0 at the closing
    // byte (not consumed), -1 on failure. Inline, as it runs once per item read.
    template <Container kind>
    int next_item(bool& first);
    bool parse_colon();
    // After the last value: only blanks may follow.
    bool finish();

    // --- typed values --------------------------------------------------------------------------
    bool read_bool(bool& out);
    bool read_string(std::string& out);
    template <class Int>
    bool read_integer(Int& out, std::string_view type_name);
    bool read_double(double& out);
    bool read_timestamp(time::Timestamp& out);
    // Enumeration given as a JSON string naming one of `names`; writes its index.
    bool read_enum(std::size_t& out, const std::string_view* names, std::size_t count);
    // True (and consumes it) when the next value is null.
    bool read_null_if_present(bool& was_null);

private:
    static std::string concat(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
    // The failure of a number that is not an `Int` (out of its range, or a float).
    bool fail_integer(const Number& n, std::string_view type_name);
    // The failure of expect_container, at the value that is not the container.
    bool fail_not_container(std::string_view expected);
    // The failures of next_item at byte `c` (-1: the end of the text): where a comma or the
    // closing byte was due (`at_separator`), or where the item should start.
    int fail_item(Container kind, int c, bool at_separator);
    bool parse_integer_part(bool positive, std::size_t start, Number& out);
    bool parse_float_tail(std::size_t start, bool nonzero, double& out);
    bool parse_escape(std::string& scratch);
    bool decode_hex_escape(std::uint16_t& out);
    // Skipping, unlike parse_string/parse_number, checks the syntax only: a skipped value is never
    // used, so nothing is built and a string's UTF-8 and surrogate pairs go unchecked.
    bool ignore_string();
    bool ignore_number();
    void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;
    bool set_failure(std::string message, std::size_t at);

    const char* data_;
    std::size_t len_;
    std::size_t index_ = 0;
    EnumMismatch enum_mismatch_ = EnumMismatch::NameExpectation;
    int remaining_depth_ = kRecursionLimit;
    std::string scratch_;
    bool failed_ = false;
    bool positioned_ = false;
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Containers.

// The loop over one container's items, whose opening byte is next (see expect_container). It
// takes a level of the nesting budget and consumes the closing byte once every item is read.
// For an array, on_item(reader) reads one element. For an object, on_item(reader, key) is called
// with the key read and its colon next, and reads the colon and the value; `key` is valid until
// the next string is read.
template <Container kind, class F>
bool read_items(Reader& r, F&& on_item) {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool ok = true;
    for (;;) {
        const int k = r.next_item<kind>(first);
        if (k <= 0) {
            ok = k == 0;
            break;
        }
        if constexpr (kind == Container::Object) {
            std::string_view key;
            if (!r.parse_string(key) || !on_item(r, key)) {
                ok = false;
                break;
            }
        } else if (!on_item(r)) {
            ok = false;
            break;
        }
    }
    r.leave();
    if (!ok) return false;
    r.eat();  // the closing byte that next_item stopped at
    return true;
}

// Both helpers expect the value to start next (blanks allowed); a value of another kind fails
// with "invalid type: ..., expected {expected}".

// Reads an array, calling on_element(reader) for each element; on_element reads it.
template <class F>
bool read_array(Reader& r, std::string_view expected, F&& on_element) {
    return r.expect_container(Container::Array, expected) && read_items<Container::Array>(r, on_element);
}

// Reads an object with free keys, calling on_member(reader, key) after each key's colon; the
// callback reads the value.
template <class F>
bool read_object(Reader& r, std::string_view expected, F&& on_member) {
    return r.expect_container(Container::Object, expected) &&
           read_items<Container::Object>(r, [&on_member](Reader& rr, std::string_view key_view) {
               std::string key(key_view);
               return rr.parse_colon() && on_member(rr, std::move(key));
           });
}

// ---------------------------------------------------------------------------------------------

template <Container kind>
int Reader::next_item(bool& first) {
    constexpr int close = kind == Container::Array ? ']' : '}';
    int c = skip_ws();
    if (c == close) return 0;
    if (!first) {
        if (c != ',') return fail_item(kind, c, true);
        ++index_;
        c = skip_ws();
    } else if (c < 0) {
        return fail_item(kind, c, true);
    }
    first = false;
    if (c >= 0 && c != close && (kind == Container::Array || c == '"')) return 1;
    return fail_item(kind, c, false);
}

template <class Int>
bool Reader::read_integer(Int& out, std::string_view type_name) {
    int c = skip_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c != '-' && (c < '0' || c > '9')) {
        peek_invalid_type(type_name);
        fix_position();
        return false;
    }
    Number n;
    if (!parse_number(n)) return false;
    if (n.kind == Number::Kind::PosInt && n.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(n.u);
        return true;
    }
    if constexpr (std::is_signed_v<Int>) {
        if (n.kind == Number::Kind::NegInt && n.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
            out = static_cast<Int>(n.i);
            return true;
        }
    }
    return fail_integer(n, type_name);
}

}  // namespace corvanta::json
