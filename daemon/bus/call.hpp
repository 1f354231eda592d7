// One method call as its handler sees it: the decoded in-arguments, and the answer it gives back.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "daemon/bus/errors.hpp"
#include "daemon/service/service.hpp"

namespace corvanta::daemon {

// The answer of one call: nothing (empty reply), a value, or a D-Bus error.
struct EmptyDictionary {};  // the answer of GetAll: the object has no properties
using CallValue = std::variant<std::monostate, std::string, bool, std::uint32_t, EmptyDictionary>;
using CallResult = std::variant<CallValue, DbusError>;

// The in-arguments of a call, in call order. The dispatcher checked the body's signature against
// the method's row before the handler runs, so each index holds the type the row names.
class CallArgs {
public:
    explicit CallArgs(GVariant* body) : body_(body) {}
    [[nodiscard]] std::int64_t int64(std::size_t index) const;
    [[nodiscard]] std::uint32_t uint32(std::size_t index) const;
    [[nodiscard]] bool boolean(std::size_t index) const;
    [[nodiscard]] std::string string(std::size_t index) const;

private:
    GVariant* body_;  // borrowed from the call's message
};

// The work of one method. It runs on the call's own thread.
using Handler = CallResult (*)(DaemonService& service, const CallArgs& args);

// The answer of a fallible step: its value (an empty reply for void), or its error as Failed.
template <class T>
[[nodiscard]] CallResult answer(Result<T> result) {
    if (!result) return from_core_error(result.error());
    if constexpr (std::is_void_v<T>) {
        return CallValue();
    } else {
        return CallValue(std::move(*result));
    }
}

// A JSON-carrying in-argument read as its record; a text that is not one is the error to answer.
template <class T>
[[nodiscard]] tl::expected<T, DbusError> json_argument(const CallArgs& args, std::size_t index) {
    auto parsed = json::from_json<T>(args.string(index));
    if (!parsed) return tl::unexpected(from_json_failure(parsed.error()));
    return std::move(*parsed);
}

// A structured result as compact JSON, or its error as Failed.
template <class T>
[[nodiscard]] CallResult json_answer(const Result<T>& result) {
    if (!result) return from_core_error(result.error());
    return CallValue(json::to_json(*result));
}

// The JSON of the last answer, kept beside the value it was written from. A polled list whose
// value has not changed since the last call costs a comparison instead of writing its text again.
// The whole value is compared, so the text given out is always the value's own.
template <class T>
class KeptJsonAnswer {
public:
    [[nodiscard]] CallResult answer(Result<T> result) {
        if (!result) return from_core_error(result.error());
        return keep(std::make_shared<const T>(std::move(*result)));
    }
    // A value the source keeps while it is unchanged: the same one again costs no comparison.
    [[nodiscard]] CallResult answer(Result<std::shared_ptr<const T>> result) {
        if (!result) return from_core_error(result.error());
        return keep(std::move(*result));
    }

private:
    template <class U>
    struct IsList : std::false_type {};
    template <class E, class A>
    struct IsList<std::vector<E, A>> : std::true_type {};

    [[nodiscard]] CallResult keep(std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        if (value != value_) {
            if constexpr (IsList<T>::value) {
                write_list(*value);
            } else if (!value_ || !(*value_ == *value)) {
                text_ = json::to_json(*value);
            }
        }
        value_ = std::move(value);
        return CallValue(text_);
    }

    // A list's text from its items' texts, each written again only when the item at its place
    // changed: after one profile's edit the rest are copied. Compact JSON joins items with a
    // comma and nothing else, so the text is the one json::to_json() writes for the whole list.
    void write_list(const T& list) {
        std::vector<std::string> items;
        items.reserve(list.size());
        std::size_t length = 2 + list.size();
        bool changed = !value_ || value_->size() != list.size() || items_.size() != list.size();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (value_ && i < value_->size() && i < items_.size() && (*value_)[i] == list[i]) {
                items.push_back(std::move(items_[i]));
            } else {
                items.push_back(json::to_json(list[i]));
                changed = true;
            }
            length += items.back().size();
        }
        items_ = std::move(items);
        if (!changed) return;
        text_.clear();
        text_.reserve(length);
        text_ += '[';
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i > 0) text_ += ',';
            text_ += items_[i];
        }
        text_ += ']';
    }

    std::mutex mutex_;
    std::shared_ptr<const T> value_;
    std::string text_;
    std::vector<std::string> items_;  // a list's items' texts, in its order
};

}  // namespace corvanta::daemon
