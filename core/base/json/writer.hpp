// The JSON writer: compact, or pretty with two-space indentation as the settings and state files
// use. Strings are written as given (UTF-8 passes unchanged); only quotes, backslashes and
// control characters are escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::json {

// Formats a double the way the writer and the reader's error texts show it ("1.0", "1.5e300",
// "0.001").
std::string format_double(double v);

// Appends `s` as a JSON string literal.
void escape_string(std::string& out, std::string_view s);

// Whether escape_string() writes any byte of `s` other than as given (a quote, a backslash or a
// control character); when not, the literal is `s` between two quotes.
bool needs_escape(std::string_view s);

class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void key(std::string_view k);
    void begin_array();
    void end_array();
    void null();
    void boolean(bool v);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void number(double v);
    void string(std::string_view v);
    // Inserts already formatted JSON as one value (trusted text only).
    void raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent();
    std::string out_;
    bool pretty_;
    bool after_key_ = false;
    std::vector<bool> has_items_;  // one entry per open container
};

}  // namespace corvanta::json
