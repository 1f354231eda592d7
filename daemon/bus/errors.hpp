// The one place that turns failures into D-Bus errors: the service's own errors (`CoreError`)
// and the failures of dispatch itself (unknown members, a wrong body, a refused sender). Each
// error's name and text are what clients match on; change none of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace corvanta::daemon {

// A D-Bus error reply: its name and its message.
struct DbusError {
    std::string name;
    std::string message;
};

// Every failure of a method's own work: Failed with the error's display text.
[[nodiscard]] DbusError from_core_error(const CoreError& error);
// A JSON-carrying argument that is not its record: Failed with the reader's text ("{problem} at
// line {} column {}").
[[nodiscard]] DbusError from_json_failure(const JsonFailure& failure);

[[nodiscard]] DbusError unknown_method(std::string_view member);
[[nodiscard]] DbusError unknown_interface(std::string_view interface);
[[nodiscard]] DbusError unknown_property(std::string_view property);
// A call whose body does not carry the method's in-arguments.
[[nodiscard]] DbusError signature_mismatch(std::string_view got, std::string_view expected);
// A caller running as another user.
[[nodiscard]] DbusError access_denied();
// A call the service will not take on now (too many in flight, no thread for it): LimitsExceeded
// with `reason`.
[[nodiscard]] DbusError limits_exceeded(std::string_view reason);
// A handler that threw instead of answering: Failed with the exception's text.
[[nodiscard]] DbusError handler_failed(std::string_view what);
// An answer of `bytes` that the bus would not carry (at most `limit`): Failed, naming both.
[[nodiscard]] DbusError answer_too_large(std::size_t bytes, std::size_t limit);
// Why the service takes no new calls.
enum class Leaving {
    TakenOver,  // a newer instance took the name over; this one finishes its last calls
    Stopping,   // the service was asked to stop (a stop signal)
};
// A call that reached an instance which takes no new calls: NoServer, saying why (translated).
[[nodiscard]] DbusError shutting_down(Leaving why);

}  // namespace corvanta::daemon
