// A JSON value of any shape, for outside data whose form is not fixed (the backup client's
// output). Read with the same tokenizer as the records; objects keep their key order and a key
// given twice keeps its last value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"

namespace corvanta::json {

class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::vector<std::pair<std::string, Value>>;

    Value() = default;  // null
    Value(std::nullptr_t) {}                    // NOLINT(google-explicit-constructor)
    Value(bool b) : v_(b) {}                    // NOLINT(google-explicit-constructor)
    Value(Number n) : v_(n) {}                  // NOLINT(google-explicit-constructor)
    Value(std::string s) : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
    Value(const char* s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
    Value(Array a) : v_(std::move(a)) {}        // NOLINT(google-explicit-constructor)
    Value(Object o) : v_(std::move(o)) {}       // NOLINT(google-explicit-constructor)
    static Value from_int(std::int64_t i);
    static Value from_uint(std::uint64_t u);
    static Value from_double(double d);

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_number() const { return std::holds_alternative<Number>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }
    bool is_object() const { return std::holds_alternative<Object>(v_); }

    std::optional<bool> as_bool() const;
    // Whole numbers that fit; floats are not converted.
    std::optional<std::int64_t> as_i64() const;
    std::optional<std::uint64_t> as_u64() const;
    // Any number as a double.
    std::optional<double> as_f64() const;
    std::optional<std::string_view> as_str() const;
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    const Object* as_object() const { return std::get_if<Object>(&v_); }
    Array* as_array() { return std::get_if<Array>(&v_); }
    Object* as_object() { return std::get_if<Object>(&v_); }

    // Member of an object by key; nullptr when this is not an object or the key is absent.
    const Value* get(std::string_view key) const;
    // Element of an array; nullptr when out of range or not an array.
    const Value* at(std::size_t index) const;
    // Sets a member (replacing an existing one in place), turning null into an object.
    void set(std::string key, Value value);

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

bool operator==(const Number& a, const Number& b);

// Reads one whole JSON text into a Value.
tl::expected<Value, JsonFailure> parse_value(std::string_view text);

template <>
struct Codec<Value> {
    static bool read(Reader& r, Value& v);
    static void write(Writer& w, const Value& v);
};

}  // namespace corvanta::json
