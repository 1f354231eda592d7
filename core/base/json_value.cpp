/*
 * Holds a JSON value of any shape in a variant and converts it from and to text. Numbers carry a
 * kind, and the accessors, equality and write() all branch on it, with from_int() and from_uint()
 * storing non-negative integers alike. Codec<Value>::read() chooses by the next byte and calls
 * itself for elements and members; it builds into locals, so the caller's value is assigned only
 * after the whole of it has been read. write() walks the same tree through the Writer.
 */
#include "core/base/json_value.hpp"

#include <cmath>

namespace corvanta::json {

// Non-negative input becomes PosInt, so from_int(5) equals from_uint(5) and as_u64() accepts it.
Value Value::from_int(std::int64_t i) {
    Number n;
    if (i < 0) {
        n.kind = Number::Kind::NegInt;
        n.i = i;
    } else {
        n.kind = Number::Kind::PosInt;
        n.u = static_cast<std::uint64_t>(i);
    }
    return Value(n);
}

Value Value::from_uint(std::uint64_t u) {
    Number n;
    n.kind = Number::Kind::PosInt;
    n.u = u;
    return Value(n);
}

// The kind stays Float even for whole numbers: from_double(1.0) is not equal to from_int(1), and
// as_i64() gives nothing for it.
Value Value::from_double(double d) {
    Number n;
    n.kind = Number::Kind::Float;
    n.f = d;
    return Value(n);
}

std::optional<bool> Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    const Number* n = std::get_if<Number>(&v_);
    if (!n) return std::nullopt;
    switch (n->kind) {
        case Number::Kind::PosInt:
            // Values from 2^63 up do not fit; as_u64() still returns them exactly.
            if (n->u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n->u);
            return std::nullopt;
        case Number::Kind::NegInt: return n->i;
        case Number::Kind::Float: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    const Number* n = std::get_if<Number>(&v_);
    if (!n || n->kind != Number::Kind::PosInt) return std::nullopt;
    return n->u;
}

std::optional<double> Value::as_f64() const {
    const Number* n = std::get_if<Number>(&v_);
    if (!n) return std::nullopt;
    switch (n->kind) {
        // Integers beyond 2^53 may be rounded to a nearby double.
        case Number::Kind::PosInt: return static_cast<double>(n->u);
        case Number::Kind::NegInt: return static_cast<double>(n->i);
        case Number::Kind::Float: return n->f;
    }
    return std::nullopt;
}

std::optional<std::string_view> Value::as_str() const {
    // The view points into this Value's own string and is good only until that is changed or
    // destroyed.
    if (const std::string* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
    return std::nullopt;
}

const Value* Value::get(std::string_view key) const {
    const Object* o = as_object();
    if (!o) return nullptr;
    for (const auto& [k, v] : *o) {
        if (k == key) return &v;
    }
    return nullptr;
}

const Value* Value::at(std::size_t index) const {
    const Array* a = as_array();
    if (!a || index >= a->size()) return nullptr;
    return &(*a)[index];
}

void Value::set(std::string key, Value value) {
    if (is_null()) v_ = Object{};
    Object* o = as_object();
    // A boolean, number, string or array is left unchanged, and the new member is dropped.
    if (!o) return;
    for (auto& [k, v] : *o) {
        if (k == key) {
            // The member keeps its first position, so setting a, b and a again leaves a in front
            // with the later value.
            v = std::move(value);
            return;
        }
    }
    o->emplace_back(std::move(key), std::move(value));
}

bool operator==(const Number& a, const Number& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Number::Kind::PosInt: return a.u == b.u;
        case Number::Kind::NegInt: return a.i == b.i;
        // Floating-point rules apply: NaN differs from itself, and 0.0 equals -0.0.
        case Number::Kind::Float: return a.f == b.f;
    }
    return false;
}

// Two objects are equal only with their members in the same order, since Object is a vector.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

bool Codec<Value>::read(Reader& r, Value& v) {
    int c = r.skip_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    switch (c) {
        case 'n':
            // The first letter is consumed here, so parse_ident() is given just the rest of the
            // word.
            r.eat();
            if (!r.parse_ident("ull")) return false;
            v = Value();
            return true;
        case 't':
            r.eat();
            if (!r.parse_ident("rue")) return false;
            v = Value(true);
            return true;
        case 'f':
            r.eat();
            if (!r.parse_ident("alse")) return false;
            v = Value(false);
            return true;
        case '"': {
            std::string_view s;
            if (!r.parse_string(s)) return false;
            v = Value(std::string(s));
            return true;
        }
        case '[': {
            Value::Array items;
            if (!read_array(r, "a sequence", [&items](Reader& rr) {
                    Value item;
                    if (!read(rr, item)) return false;
                    items.push_back(std::move(item));
                    return true;
                })) {
                return false;
            }
            v = Value(std::move(items));
            return true;
        }
        case '{': {
            Value obj = Value(Value::Object{});
            if (!read_object(r, "a map", [&obj](Reader& rr, std::string key) {
                    Value member;
                    if (!read(rr, member)) return false;
                    obj.set(std::move(key), std::move(member));
                    return true;
                })) {
                return false;
            }
            v = std::move(obj);
            return true;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                // Nothing is eaten before this: parse_number() needs the sign or first digit too.
                Number n;
                if (!r.parse_number(n)) return false;
                v = Value(n);
                return true;
            }
            return r.fail_peek("expected value");
    }
}

void Codec<Value>::write(Writer& w, const Value& v) {
    if (v.is_null()) {
        w.null();
    } else if (auto b = v.as_bool()) {
        w.boolean(*b);
    } else if (v.is_number()) {
        // as_u64() comes first so that values above INT64_MAX keep all their digits; as_i64() then
        // takes the negatives, and what is left is a Float.
        if (auto u = v.as_u64()) {
            w.unsigned_integer(*u);
        } else if (auto i = v.as_i64()) {
            w.integer(*i);
        } else {
            w.number(*v.as_f64());
        }
    } else if (auto s = v.as_str()) {
        w.string(*s);
    } else if (const auto* a = v.as_array()) {
        w.begin_array();
        for (const auto& item : *a) write(w, item);
        w.end_array();
    } else if (const auto* o = v.as_object()) {
        w.begin_object();
        for (const auto& [k, item] : *o) {
            w.key(k);
            write(w, item);
        }
        w.end_object();
    }
}

tl::expected<Value, JsonFailure> parse_value(std::string_view text) { return from_json<Value>(text); }

}  // namespace corvanta::json
