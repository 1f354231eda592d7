// YAML text of records described by field tables (json::Record<T>, json::Enum<T>): one reader that
// walks yaml-cpp's nodes and one writer that builds the text itself, so a record's keys, their
// order, what is left out and what a missing key means come from the same table as its JSON form.
//
// The rules, where yaml-cpp's own conversions would get them wrong:
// - A key given twice is "duplicate field `key`"; a required key missing after the whole mapping
//   is "missing field `key`" (table order decides which one). Unknown keys are skipped whole.
// - Scalars are read by the YAML 1.2 core schema: booleans are true/false (also True, TRUE, ...),
//   integers decimal (leading zeros stay decimal), 0o octal or 0x hexadecimal, written plain; a
//   quoted "5" is a text, never a number. A null (empty, ~, null) is never read as the text "null".
// - A mapping whose value is empty (null) reads as an empty mapping, its keys' defaults applied.
// - Integers are written in decimal (an 8-bit one as a number, not a character). A text is written
//   plain only when every YAML 1.1 and 1.2 reader takes it back as that same text; otherwise it is
//   double-quoted with escapes, so "yes", "12:00", "~", "*.tmp" or a tab survive a round trip.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/json/codec.hpp"

namespace corvanta::profile_yaml::yaml {

// The reader's state: the first failure's message.
class Walk {
public:
    // Records `message` as the failure; returns false for the caller to pass on.
    bool fail(std::string message);
    // The same with " at line L column C" of `node` appended (counted from 1).
    bool fail_at(const YAML::Node& node, std::string message);
    // "invalid type: {what the node is}, expected {expected}" at the node.
    bool invalid_type(const YAML::Node& node, std::string_view expected);
    [[nodiscard]] const std::string& failure() const { return failure_; }

private:
    std::string failure_;
};

// The outcome of reading an integer scalar by the core schema.
struct IntegerText {
    enum class Kind { NotInteger, TooLarge, Ok } kind = Kind::NotInteger;
    bool negative = false;
    std::uint64_t magnitude = 0;
};
[[nodiscard]] IntegerText parse_integer(std::string_view text);

// Whether the node is a scalar written without quotes or an explicit tag.
[[nodiscard]] bool is_plain(const YAML::Node& node);

bool read_bool(Walk& w, const YAML::Node& node, bool& out);
bool read_text(Walk& w, const YAML::Node& node, std::string& out);
// The integer of a plain scalar within [min, max]; `type_name` ("u32") names the type in errors.
bool read_integer(Walk& w, const YAML::Node& node, std::int64_t min, std::uint64_t max, std::string_view type_name,
                  bool& negative, std::uint64_t& magnitude);
// The index of the node's text among `names`; "unknown variant" naming them all otherwise.
bool read_enum(Walk& w, const YAML::Node& node, const std::string_view* names, std::size_t count, std::size_t& index);

// Reads the events of `text` once, without building nodes, and refuses what a profile document
// never holds: aliases and merge keys ("<<"), which the writer never emits and which let a small
// file stand for any amount of text (every use of an alias is a full copy once read), and more
// than `max_nodes` scalars, sequences and mappings. The message of the first refusal, at its
// line and column; none for a document without them. Syntax errors are left to the reader.
[[nodiscard]] std::optional<std::string> refuse_expansion(std::string_view text, std::size_t max_nodes);

// The text as a YAML scalar: plain when that reads back unchanged everywhere, else double-quoted.
// Fails (nullopt) on bytes that are not UTF-8, which no YAML text can carry.
[[nodiscard]] std::optional<std::string> scalar_text(std::string_view text);

// ---- reading --------------------------------------------------------------------------------

template <class T>
bool read_value(Walk& w, const YAML::Node& node, T& out);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T, class M, class R>
bool settle_absent(Walk& w, T& out, const json::Field<T, M, R>& f) {
    if constexpr (std::is_same_v<R, json::RequiredTag>) {
        return w.fail("missing field `" + std::string(f.key) + "`");
    } else if constexpr (std::is_same_v<R, json::KeepDefaultTag>) {
        out.*(f.member) = json::detail::struct_defaults<T>().*(f.member);
        return true;
    } else {
        out.*(f.member) = f.read.value;
        return true;
    }
}

template <class T, class Tuple, std::size_t... I>
bool read_field_at(Walk& w, const YAML::Node& node, T& out, const Tuple& fs, std::size_t idx,
                   std::index_sequence<I...>) {
    bool ok = false;
    (void)((I == idx ? (ok = read_value(w, node, out.*(std::get<I>(fs).member)), true) : false) || ...);
    return ok;
}

template <class T, class Tuple, std::size_t... I>
bool settle(Walk& w, T& out, const Tuple& fs, std::uint64_t seen, std::index_sequence<I...>) {
    bool ok = true;
    (void)((ok = ((seen >> I) & 1) ? true : settle_absent(w, out, std::get<I>(fs))) && ...);
    return ok;
}

template <class T>
bool read_record(Walk& w, const YAML::Node& node, T& out) {
    const auto& fs = json::Record<T>::fields();
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
    static_assert(n <= 64, "a record has at most 64 fields");
    // An empty value ("pre_backup:") is an empty mapping: every key gets its default.
    if (!node.IsNull() && !node.IsMap()) return w.invalid_type(node, json::RecordMeta<T>::expected());
    const auto& keys = json::RecordMeta<T>::keys();
    std::uint64_t seen = 0;
    if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            // The iterator hands out a temporary pair: keep copies (handles) of both nodes, not
            // references into it.
            const YAML::Node key_node = it->first;
            const YAML::Node value_node = it->second;
            if (!key_node.IsScalar()) continue;  // a key that is no text names no field
            const std::string& key = key_node.Scalar();
            std::size_t idx = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (keys[i] == key) {
                    idx = i;
                    break;
                }
            }
            if (idx == n) continue;
            if (seen & (std::uint64_t{1} << idx)) return w.fail("duplicate field `" + key + "`");
            if (!read_field_at(w, value_node, out, fs, idx, std::make_index_sequence<n>{})) return false;
            seen |= std::uint64_t{1} << idx;
        }
    }
    return settle(w, out, fs, seen, std::make_index_sequence<n>{});
}

}  // namespace detail

template <class T>
bool read_value(Walk& w, const YAML::Node& node, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return read_bool(w, node, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_text(w, node, out);
    } else if constexpr (std::is_integral_v<T>) {
        bool negative = false;
        std::uint64_t magnitude = 0;
        const auto min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
        const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (!read_integer(w, node, min, max, json::IntName<T>::value, negative, magnitude)) return false;
        out = negative ? static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1) : static_cast<T>(magnitude);
        return true;
    } else if constexpr (std::is_enum_v<T>) {
        std::size_t idx = 0;
        if (!read_enum(w, node, json::Enum<T>::names.data(), json::Enum<T>::names.size(), idx)) return false;
        out = static_cast<T>(idx);
        return true;
    } else if constexpr (detail::IsOptional<T>::value) {
        if (node.IsNull()) {
            out.reset();
            return true;
        }
        typename T::value_type inner{};
        if (!read_value(w, node, inner)) return false;
        out = std::move(inner);
        return true;
    } else if constexpr (detail::IsVector<T>::value) {
        if (!node.IsSequence()) return w.invalid_type(node, "a sequence");
        out.clear();
        for (const auto& item_node : node) {
            typename T::value_type item{};
            if (!read_value(w, item_node, item)) return false;
            out.push_back(std::move(item));
        }
        return true;
    } else {
        static_assert(json::IsRecord<T>::value, "no YAML form for this type");
        return detail::read_record(w, node, out);
    }
}

// ---- writing --------------------------------------------------------------------------------

// The writer's state: the text so far and whether a value could not be written.
struct Emit {
    std::string out;
    bool failed = false;

    void pad(int indent) { out.append(static_cast<std::size_t>(indent), ' '); }
    void text(std::string_view value) {
        auto scalar = scalar_text(value);
        if (!scalar) {
            failed = true;
            return;
        }
        out += *scalar;
    }
};

template <class T>
void write_after_key(Emit& e, int indent, const T& value);

namespace detail {

template <class T>
std::size_t written_count(const T& v) {
    std::size_t count = 0;
    std::apply([&](const auto&... f) { ((count += json::detail::should_write(f.write, v.*(f.member)) ? 1 : 0), ...); },
               json::Record<T>::fields());
    return count;
}

// The record's keys at `indent`; with `first_inline` the first key follows a "- " already written.
template <class T>
void write_record_body(Emit& e, int indent, const T& v, bool first_inline) {
    bool inline_next = first_inline;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (!json::detail::should_write(f.write, v.*(f.member))) return;
                    if (!inline_next) e.pad(indent);
                    inline_next = false;
                    e.out += f.key;
                    e.out += ':';
                    write_after_key(e, indent, v.*(f.member));
                }(),
                ...);
        },
        json::Record<T>::fields());
}

template <class T>
void write_scalar(Emit& e, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        e.out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        e.text(value);
    } else if constexpr (std::is_integral_v<T>) {
        // Widened first: an 8-bit integer would otherwise be written as a character.
        if constexpr (std::is_signed_v<T>) {
            e.out += std::to_string(static_cast<std::int64_t>(value));
        } else {
            e.out += std::to_string(static_cast<std::uint64_t>(value));
        }
    } else {
        static_assert(std::is_enum_v<T>, "no YAML form for this type");
        e.text(json::enum_name(value));
    }
}

}  // namespace detail

// Everything after "key:" (or after "-" for a sequence item), up to and including the line end.
template <class T>
void write_after_key(Emit& e, int indent, const T& value) {
    if constexpr (detail::IsOptional<T>::value) {
        if (value) {
            write_after_key(e, indent, *value);
        } else {
            e.out += " null\n";
        }
    } else if constexpr (detail::IsVector<T>::value) {
        if (value.empty()) {
            e.out += " []\n";
            return;
        }
        e.out += '\n';
        for (const auto& item : value) {
            e.pad(indent);
            e.out += '-';
            using Item = typename T::value_type;
            if constexpr (json::IsRecord<Item>::value) {
                if (detail::written_count(item) == 0) {
                    e.out += " {}\n";
                } else {
                    e.out += ' ';
                    detail::write_record_body(e, indent + 2, item, true);
                }
            } else {
                write_after_key(e, indent, item);
            }
        }
    } else if constexpr (json::IsRecord<T>::value) {
        if (detail::written_count(value) == 0) {
            e.out += " {}\n";
            return;
        }
        e.out += '\n';
        detail::write_record_body(e, indent + 2, value, false);
    } else {
        e.out += ' ';
        detail::write_scalar(e, value);
        e.out += '\n';
    }
}

// One document: the record as a block mapping at the left margin; nullopt when a text could not be
// written.
template <class T>
std::optional<std::string> write_document(const T& value) {
    Emit e;
    detail::write_record_body(e, 0, value, false);
    if (e.failed) return std::nullopt;
    return std::move(e.out);
}

}  // namespace corvanta::profile_yaml::yaml
