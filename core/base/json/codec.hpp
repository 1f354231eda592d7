// Codecs: how one C++ type is read and written. Records are described once by a field table
// (`Record<T>::fields()`), enumerations by their names (`Enum<T>`); their readers and writers are
// derived from that description.
#pragma once

#include <array>
#include <cstdint>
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
#include "core/base/json/reader.hpp"
#include "core/base/json/writer.hpp"
#include "core/base/time.hpp"

namespace corvanta::json {

// ---------------------------------------------------------------------------------------------
// Records and enumerations get their codecs from `Record<T>` and `Enum<T>` below; everything else
// is specialised here.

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

// Objects with free keys. A key given twice fails, as a field given twice does: which of the two
// values was meant cannot be told, and a state file holding such a map is unreadable as a whole.
template <class V>
struct Codec<std::map<std::string, V>> {
    static bool read(Reader& r, std::map<std::string, V>& m) {
        m.clear();
        return read_object(r, "a map", [&m](Reader& rr, std::string key) {
            if (m.count(key) != 0) return rr.fail_custom("duplicate key `" + key + "`");
            V value{};
            if (!Codec<V>::read(rr, value)) return false;
            m.emplace(std::move(key), std::move(value));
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
//               field("time", &Schedule::time, Write::WhenSet, keep_default));
//           return table;
//       }
//   };
//
// Reading: unknown keys are skipped, a key given twice fails, and after the object every absent
// key is settled in table order by its read rule:
//   required          "missing field `key`"
//   keep_default      the member gets what the struct's default member initializer gives it
//   defaults_to(v)    the member becomes v; only where reading must differ from the struct's
//                     default, with a comment saying why
// Writing: the keys in table order, each according to its write rule.

enum class Write {
    Always,        // always written
    WhenSet,       // optional: left out when it holds no value
    WhenTrue,      // flag: left out when false
    WhenNotEmpty,  // list or text: left out when empty
    WhenInUse,     // a settings group with `enabled` (and maybe `steps`): left out unless enabled or
                   // it has a step, so a switched-off group with nothing in it is not spelled out
    Never,         // read only
};

struct RequiredTag {};
inline constexpr RequiredTag required{};
struct KeepDefaultTag {};
inline constexpr KeepDefaultTag keep_default{};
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

// A field of a record type that inherits the member from a base struct: a second JSON form of a
// shared struct (the desktop program's, where its defaults or key order differ) derives from it
// and describes the same members in a table of its own.
//   inherited_field<T>("in_use", &T::in_use, Write::Always, keep_default)
template <class T, class M, class B, class ReadRule>
    requires(std::is_base_of_v<B, T> && !std::is_same_v<B, T>)
Field<T, M, ReadRule> inherited_field(std::string_view key, M B::*member, Write write, ReadRule read) {
    return Field<T, M, ReadRule>{key, static_cast<M T::*>(member), write, std::move(read)};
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
        case Write::WhenInUse:
            if constexpr (requires { v.steps.empty(); }) {
                return v.enabled || !v.steps.empty();
            } else if constexpr (requires { v.enabled; }) {
                return v.enabled;
            } else {
                return true;
            }
    }
    return true;
}

template <class T>
const T& struct_defaults() {
    static const T defaults{};
    return defaults;
}

template <class T, class M, class R>
bool settle_absent(Reader& r, T& out, const Field<T, M, R>& f) {
    if constexpr (std::is_same_v<R, RequiredTag>) {
        std::string msg = "missing field `";
        msg += f.key;
        msg += '`';
        return r.fail_custom(std::move(msg));
    } else if constexpr (std::is_same_v<R, KeepDefaultTag>) {
        // Copied from a fresh T rather than left alone: the record being read may be a member that
        // its enclosing record's initializer set to other values.
        out.*(f.member) = struct_defaults<T>().*(f.member);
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
        // Appended in place: the same text made by joining two temporaries reads to GCC 12 at -O2
        // as a copy past the short-string buffer (-Warray-bounds).
        static const std::string e = [] {
            std::string text("struct ");
            text += Record<T>::name;
            return text;
        }();
        return e;
    }
};

template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>::value>> {
    static bool read(Reader& r, T& out) {
        const auto& fs = Record<T>::fields();
        constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
        static_assert(n <= 64, "a record has at most 64 fields");

        if constexpr (AcceptsSequence<T>::value) {
            if (r.skip_ws() == '[') return read_sequence(r, out, fs, std::make_index_sequence<n>{});
        }
        if (!r.expect_container(Container::Object, RecordMeta<T>::expected())) return false;
        const auto& keys = RecordMeta<T>::keys();
        std::uint64_t seen = 0;  // a bit per field read
        // One member, its key just read. Forced inline: the compiler leaves it a call per member,
        // which costs the reader a few percent.
        auto member = [&](Reader& rr, std::string_view key) __attribute__((always_inline)) {
            std::size_t idx = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (keys[i].size() == key.size() && keys[i] == key) {
                    idx = i;
                    break;
                }
            }
            if (idx == n) return rr.parse_colon() && rr.skip_value();
            if (seen & (std::uint64_t{1} << idx)) {
                std::string msg = "duplicate field `";
                msg += keys[idx];
                msg += '`';
                return rr.fail_custom(std::move(msg));
            }
            if (!rr.parse_colon() || !read_at(rr, out, fs, idx, std::make_index_sequence<n>{})) return false;
            seen |= std::uint64_t{1} << idx;
            return true;
        };
        const bool ok = read_items<Container::Object>(r, member);
        if (ok) {
            if (settle(r, out, fs, seen, std::make_index_sequence<n>{})) return true;
            r.fix_position();  // a missing field is placed just after the closing brace
            return false;
        }
        if (r.has_unpositioned_failure()) {
            // Failures of the record itself (a duplicate field) are placed where the object's end
            // was looked for.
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
    // A fixed count of elements, so it walks the array itself: running short is "invalid length"
    // where the closing bracket stands, and anything after the last field "trailing characters".
    template <class Tuple, std::size_t... I>
    static bool read_sequence(Reader& r, T& out, const Tuple& fs, std::index_sequence<I...>) {
        constexpr std::size_t n = sizeof...(I);
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        std::size_t given = 0;
        auto one = [&](const auto& f) {
            const int k = r.next_item<Container::Array>(first);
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
tl::expected<T, JsonFailure> from_json(std::string_view text,
                                       EnumMismatch enum_mismatch = EnumMismatch::NameExpectation) {
    Reader r(text, enum_mismatch);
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
}  // namespace corvanta::json
