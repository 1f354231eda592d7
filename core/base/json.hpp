// A strict one-pass JSON reader and a writer, and the field tables from which every record's
// reader and writer are derived.
//
// The reader's failure texts and positions are part of the service's interface (clients show them
// and tests compare them), so they follow one fixed convention: "{message} at line L column C",
// the line counted from 1 and the column being the number of bytes consumed on that line.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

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

// Formats a double the way the writer and the error texts show it ("1.0", "1.5e300", "0.001").
std::string format_double(double v);

class Reader {
public:
    explicit Reader(std::string_view input) : data_(input.data()), len_(input.size()) {}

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

    // --- failures ----------------------------------------------------------------------------
    bool failed() const { return failed_; }
    // Failure positioned where the reader stands.
    bool fail_here(std::string message);
    // Failure positioned as if the next byte had been consumed.
    bool fail_peek(std::string message);
    // Failure whose position is settled by the enclosing value reader (see fix_position).
    bool fail_custom(std::string message);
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
    // After the opening brace/bracket: reads the separator before the next member or element.
    // Returns 1 when a member/element follows (its first byte is next), 0 at the closing byte
    // (not consumed), -1 on failure. For objects the key's opening quote is checked.
    int next_member(bool& first);
    int next_element(bool& first);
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
    bool parse_integer_part(bool positive, std::size_t start, Number& out);
    bool parse_float_tail(std::size_t start, bool nonzero, double& out);
    bool parse_escape(std::string& scratch);
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_string();
    bool ignore_number();
    void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;
    bool set_failure(std::string message, std::size_t at);

    const char* data_;
    std::size_t len_;
    std::size_t index_ = 0;
    int remaining_depth_ = kRecursionLimit;
    std::string scratch_;
    bool failed_ = false;
    bool positioned_ = false;
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
};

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

// Appends `s` as a JSON string literal.
void escape_string(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------------------------
// Containers. Both helpers expect the value to start next (blanks allowed); a value of another
// kind fails with "invalid type: ..., expected {expected}".

// Reads an array, calling on_element(reader) for each element; on_element reads it.
template <class F>
bool read_array(Reader& r, std::string_view expected, F&& on_element) {
    int c = r.skip_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '[') {
        r.peek_invalid_type(expected);
        r.fix_position();
        return false;
    }
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool ok = true;
    for (;;) {
        int k = r.next_element(first);
        if (k <= 0) {
            ok = k == 0;
            break;
        }
        if (!on_element(r)) {
            ok = false;
            break;
        }
    }
    r.leave();
    if (!ok) return false;
    r.eat();  // the closing bracket that next_element stopped at
    return true;
}

// Reads an object with free keys, calling on_member(reader, key) after each key's colon; the
// callback reads the value.
template <class F>
bool read_object(Reader& r, std::string_view expected, F&& on_member) {
    int c = r.skip_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '{') {
        r.peek_invalid_type(expected);
        r.fix_position();
        return false;
    }
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool ok = true;
    for (;;) {
        int k = r.next_member(first);
        if (k <= 0) {
            ok = k == 0;
            break;
        }
        std::string_view key_view;
        if (!r.parse_string(key_view)) {
            ok = false;
            break;
        }
        std::string key(key_view);
        if (!r.parse_colon() || !on_member(r, std::move(key))) {
            ok = false;
            break;
        }
    }
    r.leave();
    if (!ok) return false;
    r.eat();  // the closing brace that next_member stopped at
    return true;
}

// ---------------------------------------------------------------------------------------------
// Codecs: how one C++ type is read and written. Records and enumerations get theirs from
// `Record<T>` and `Enum<T>` below; everything else is specialised here.

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& v) { return r.read_bool(v); }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& v) { return r.read_string(v); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct IntName;
template <> struct IntName<std::int64_t> { static constexpr std::string_view value = "i64"; };
template <> struct IntName<std::int32_t> { static constexpr std::string_view value = "i32"; };
template <> struct IntName<std::uint64_t> { static constexpr std::string_view value = "u64"; };
template <> struct IntName<std::uint32_t> { static constexpr std::string_view value = "u32"; };
template <> struct IntName<std::uint16_t> { static constexpr std::string_view value = "u16"; };
template <> struct IntName<std::uint8_t> { static constexpr std::string_view value = "u8"; };

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool read(Reader& r, T& v) { return r.read_integer(v, IntName<T>::value); }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) {
            w.integer(v);
        } else {
            w.unsigned_integer(v);
        }
    }
};

template <>
struct Codec<double> {
    static bool read(Reader& r, double& v) { return r.read_double(v); }
    static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<time::Timestamp> {
    static bool read(Reader& r, time::Timestamp& v) { return r.read_timestamp(v); }
    static void write(Writer& w, const time::Timestamp& v) { w.string(time::format_rfc3339_z(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& v) {
        bool was_null = false;
        if (!r.read_null_if_present(was_null)) return false;
        if (was_null) {
            v.reset();
            return true;
        }
        T inner{};
        if (!Codec<T>::read(r, inner)) return false;
        v = std::move(inner);
        return true;
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(Reader& r, std::vector<T>& v) {
        v.clear();
        return read_array(r, "a sequence", [&v](Reader& rr) {
            T item{};
            if (!Codec<T>::read(rr, item)) return false;
            v.push_back(std::move(item));
            return true;
        });
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& item : v) Codec<T>::write(w, item);
        w.end_array();
    }
};

// Objects with free keys; a key given twice keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
    static bool read(Reader& r, std::map<std::string, V>& m) {
        m.clear();
        return read_object(r, "a map", [&m](Reader& rr, std::string key) {
            V value{};
            if (!Codec<V>::read(rr, value)) return false;
            m[std::move(key)] = std::move(value);
            return true;
        });
    }
    static void write(Writer& w, const std::map<std::string, V>& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            Codec<V>::write(w, v);
        }
        w.end_object();
    }
};

// ---------------------------------------------------------------------------------------------
// Enumerations: `template <> struct Enum<MyEnum> { static constexpr std::array names{...}; };`
// with the enumerators numbered 0, 1, 2 ... in the order of their names.

template <class T>
struct Enum;

template <class T, class = void>
struct IsEnumDescribed : std::false_type {};
template <class T>
struct IsEnumDescribed<T, std::void_t<decltype(Enum<T>::names)>> : std::true_type {};

template <class T>
std::string_view enum_name(T v) {
    return Enum<T>::names[static_cast<std::size_t>(v)];
}

template <class T>
std::optional<T> enum_from_name(std::string_view name) {
    const auto& names = Enum<T>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<T>(i);
    }
    return std::nullopt;
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T> && IsEnumDescribed<T>::value>> {
    static bool read(Reader& r, T& v) {
        std::size_t idx = 0;
        if (!r.read_enum(idx, Enum<T>::names.data(), Enum<T>::names.size())) return false;
        v = static_cast<T>(idx);
        return true;
    }
    static void write(Writer& w, T v) { w.string(enum_name(v)); }
};

// ---------------------------------------------------------------------------------------------
// Records. A record is described once by a field table:
//
//   template <> struct Record<Schedule> {
//       static constexpr std::string_view name = "Schedule";
//       static const auto& fields() {
//           static const auto table = std::make_tuple(
//               field("type", &Schedule::type, Write::Always, required),
//               field("time", &Schedule::time, Write::WhenSet, absent));
//           return table;
//       }
//   };
//
// Reading: unknown keys are skipped, a key given twice fails, and after the object every absent
// key is settled in table order (required: "missing field", otherwise its default). Writing: the
// keys in table order, each according to its write rule.

enum class Write {
    Always,        // always written
    WhenSet,       // optional: left out when it holds no value
    WhenTrue,      // flag: left out when false
    WhenNotEmpty,  // list or text: left out when empty
    Never,         // read only
};

struct RequiredTag {};
inline constexpr RequiredTag required{};
struct AbsentTag {};  // absent key: the member's value-initialised state (none, false, 0, empty)
inline constexpr AbsentTag absent{};
template <class V>
struct DefaultTo {
    V value;
};
template <class V>
DefaultTo<V> defaults_to(V v) {
    return DefaultTo<V>{std::move(v)};
}

template <class T, class M, class ReadRule>
struct Field {
    std::string_view key;
    M T::*member;
    Write write;
    ReadRule read;
};

template <class T, class M, class ReadRule>
Field<T, M, ReadRule> field(std::string_view key, M T::*member, Write write, ReadRule read) {
    return Field<T, M, ReadRule>{key, member, write, std::move(read)};
}
// A default given as another type (a literal for a text member, say) is converted once.
template <class T, class M, class V>
Field<T, M, DefaultTo<M>> field(std::string_view key, M T::*member, Write write, DefaultTo<V> read)
    requires(!std::is_same_v<M, V>)
{
    return Field<T, M, DefaultTo<M>>{key, member, write, DefaultTo<M>{M(std::move(read.value))}};
}

template <class T>
struct Record;

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Record<T>::fields())>> : std::true_type {};

// A record whose table says `static constexpr bool accepts_sequence = true;` is also read from a
// JSON array of its values in table order: every field must be given (an optional one as null),
// and nothing may follow the last one.
template <class T, class = void>
struct AcceptsSequence : std::false_type {};
template <class T>
struct AcceptsSequence<T, std::void_t<decltype(Record<T>::accepts_sequence)>>
    : std::bool_constant<Record<T>::accepts_sequence> {};

namespace detail {

template <class M>
bool should_write(Write rule, const M& v) {
    switch (rule) {
        case Write::Always: return true;
        case Write::Never: return false;
        case Write::WhenSet:
            if constexpr (requires { v.has_value(); }) {
                return v.has_value();
            } else {
                return true;
            }
        case Write::WhenTrue:
            if constexpr (std::is_same_v<M, bool>) {
                return v;
            } else {
                return true;
            }
        case Write::WhenNotEmpty:
            if constexpr (requires { v.empty(); }) {
                return !v.empty();
            } else {
                return true;
            }
    }
    return true;
}

template <class T, class M, class R>
bool settle_absent(Reader& r, T& out, const Field<T, M, R>& f) {
    if constexpr (std::is_same_v<R, RequiredTag>) {
        std::string msg = "missing field `";
        msg += f.key;
        msg += '`';
        return r.fail_custom(std::move(msg));
    } else if constexpr (std::is_same_v<R, AbsentTag>) {
        out.*(f.member) = M{};
        return true;
    } else {
        out.*(f.member) = f.read.value;
        return true;
    }
}

template <class Tuple, std::size_t... I>
constexpr auto keys_of(const Tuple& t, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(t).key...};
}

}  // namespace detail

template <class T>
struct RecordMeta {
    static const auto& keys() {
        static const auto k = [] {
            const auto& fs = Record<T>::fields();
            constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
            return detail::keys_of(fs, std::make_index_sequence<n>{});
        }();
        return k;
    }
    static const std::string& expected() {
        static const std::string e = std::string("struct ") + std::string(Record<T>::name);
        return e;
    }
};

template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>::value>> {
    static bool read(Reader& r, T& out) {
        const auto& fs = Record<T>::fields();
        constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
        static_assert(n <= 64, "a record has at most 64 fields");
        const auto& keys = RecordMeta<T>::keys();

        int c = r.skip_ws();
        if (c < 0) return r.fail_peek("EOF while parsing a value");
        if constexpr (AcceptsSequence<T>::value) {
            if (c == '[') return read_sequence(r, out, fs, std::make_index_sequence<n>{});
        }
        if (c != '{') {
            r.peek_invalid_type(RecordMeta<T>::expected());
            r.fix_position();
            return false;
        }
        if (!r.enter()) return false;
        r.eat();

        std::uint64_t seen = 0;
        bool first = true;
        bool ok = true;
        for (;;) {
            int k = r.next_member(first);
            if (k < 0) {
                ok = false;
                break;
            }
            if (k == 0) break;
            std::string_view key;
            if (!r.parse_string(key)) {
                ok = false;
                break;
            }
            std::size_t idx = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (keys[i].size() == key.size() && keys[i] == key) {
                    idx = i;
                    break;
                }
            }
            if (idx == n) {
                if (!r.parse_colon() || !r.skip_value()) {
                    ok = false;
                    break;
                }
                continue;
            }
            if (seen & (std::uint64_t{1} << idx)) {
                std::string msg = "duplicate field `";
                msg += keys[idx];
                msg += '`';
                r.fail_custom(std::move(msg));
                ok = false;
                break;
            }
            if (!r.parse_colon() || !read_at(r, out, fs, idx, std::make_index_sequence<n>{})) {
                ok = false;
                break;
            }
            seen |= std::uint64_t{1} << idx;
        }
        if (ok) ok = settle(r, out, fs, seen, std::make_index_sequence<n>{});
        r.leave();
        if (ok) {
            r.eat();  // the closing brace that next_member stopped at
            return true;
        }
        if (r.has_unpositioned_failure()) {
            // Failures of the record itself (missing or duplicate field) are placed where the
            // object's end was looked for.
            if (r.skip_ws() == '}') r.eat();
            r.fix_position();
        }
        return false;
    }

    static void write(Writer& w, const T& v) {
        const auto& fs = Record<T>::fields();
        w.begin_object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (detail::should_write(f.write, v.*(f.member))) {
                            w.key(f.key);
                            using M = std::decay_t<decltype(v.*(f.member))>;
                            Codec<M>::write(w, v.*(f.member));
                        }
                    }(),
                    ...);
            },
            fs);
        w.end_object();
    }

private:
    template <class Tuple, std::size_t... I>
    static bool read_sequence(Reader& r, T& out, const Tuple& fs, std::index_sequence<I...>) {
        constexpr std::size_t n = sizeof...(I);
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        std::size_t given = 0;
        auto one = [&](const auto& f) {
            const int k = r.next_element(first);
            if (k < 0) return false;
            if (k == 0) {
                r.fail_custom("invalid length " + std::to_string(given) + ", expected " + RecordMeta<T>::expected() +
                              " with " + std::to_string(n) + " elements");
                r.fix_position();
                return false;
            }
            if (!read_one(r, out, f)) return false;
            ++given;
            return true;
        };
        bool ok = (one(std::get<I>(fs)) && ...);
        r.leave();
        if (!ok) return false;
        const int c = r.skip_ws();
        if (c < 0) return r.fail_peek("EOF while parsing a list");
        if (c != ']') return r.fail_peek("trailing characters");
        r.eat();
        return true;
    }
    template <class Tuple, std::size_t... I>
    static bool read_at(Reader& r, T& out, const Tuple& fs, std::size_t idx, std::index_sequence<I...>) {
        bool ok = false;
        (void)((I == idx ? (ok = read_one(r, out, std::get<I>(fs)), true) : false) || ...);
        return ok;
    }
    template <class M, class R>
    static bool read_one(Reader& r, T& out, const Field<T, M, R>& f) {
        return Codec<M>::read(r, out.*(f.member));
    }
    template <class Tuple, std::size_t... I>
    static bool settle(Reader& r, T& out, const Tuple& fs, std::uint64_t seen, std::index_sequence<I...>) {
        bool ok = true;
        (void)((ok = ((seen >> I) & 1) ? true : detail::settle_absent(r, out, std::get<I>(fs))) && ...);
        return ok;
    }
};

// ---------------------------------------------------------------------------------------------
// Whole-text entry points.

template <class T>
tl::expected<T, JsonFailure> from_json(std::string_view text) {
    Reader r(text);
    T value{};
    if (!Codec<T>::read(r, value) || !r.finish()) return tl::unexpected(r.take_failure());
    return value;
}

template <class T>
std::string to_json(const T& value) {
    Writer w(false);
    Codec<T>::write(w, value);
    return w.take();
}

// Two-space indentation and ": " between key and value, as the settings and state files use.
template <class T>
std::string to_json_pretty(const T& value) {
    Writer w(true);
    Codec<T>::write(w, value);
    return w.take();
}

// ---------------------------------------------------------------------------------------------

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
    bool ok = false;
    switch (n.kind) {
        case Number::Kind::PosInt:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                out = static_cast<Int>(n.u);
                return true;
            }
            ok = fail_invalid_value("integer `" + std::to_string(n.u) + "`", type_name);
            break;
        case Number::Kind::NegInt:
            if constexpr (std::is_signed_v<Int>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
                    out = static_cast<Int>(n.i);
                    return true;
                }
            }
            ok = fail_invalid_value("integer `" + std::to_string(n.i) + "`", type_name);
            break;
        case Number::Kind::Float:
            ok = fail_invalid_type("floating point `" + format_double(n.f) + "`", type_name);
            break;
    }
    fix_position();
    return ok;
}

}  // namespace corvanta::json
