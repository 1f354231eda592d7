// The service's interface as one table: a row per method with its name, in-arguments, out-type
// and handler. Dispatch, the signature check and the introspection text are all read from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/bus/call.hpp"

namespace corvanta::daemon {

enum class OutType { None, String, Bool, UInt32 };

struct MethodArg {
    std::string_view name;
    std::string_view type;  // "x", "s", "u" or "b"
};

struct MethodSpec {
    std::string_view name;
    std::vector<MethodArg> in;
    OutType out;
    // Every row has one: the service refuses to start when a row lacks it.
    Handler handler = nullptr;
    // The body signature the call must carry ("" for methods without in-arguments).
    [[nodiscard]] std::string in_signature() const;
};

// The 45 methods in the order the interface description lists them.
[[nodiscard]] const std::vector<MethodSpec>& method_table();
[[nodiscard]] const MethodSpec* find_method(std::string_view name);
// The row named `name` in a table of rows (the interface's own, or one a test builds).
[[nodiscard]] const MethodSpec* find_method(const std::vector<MethodSpec>& table, std::string_view name);

// The names of the rows that have no handler yet, in table order.
[[nodiscard]] std::vector<std::string_view> missing_handlers();

// Whether every row must have its handler: the service refuses to start when a row lacks its
// handler (the check in main.cpp), so the dispatcher never meets a row without one.
inline constexpr bool kEveryMethodHasAHandler = true;

}  // namespace corvanta::daemon
