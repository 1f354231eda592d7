/*
 * Builds the D-Bus error replies, pairing a fixed error name with a message made from the caller's
 * details. The dispatcher returns some of these as a call's result, while others answer calls that
 * are turned away before dispatch. Nothing is kept between calls, and the texts are copied into
 * the returned value.
 */
#include "daemon/bus/errors.hpp"

#include <fmt/format.h>

#include "i18n/i18n.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
}  // namespace

DbusError from_core_error(const CoreError& error) { return DbusError{kFailed, error.display()}; }

DbusError from_json_failure(const JsonFailure& failure) { return DbusError{kFailed, failure.text()}; }


DbusError unknown_method(std::string_view member) {
    return DbusError{kUnknownMethod, fmt::format("Unknown method '{}'", member)};
}

DbusError unknown_interface(std::string_view interface) {
    return DbusError{"org.freedesktop.DBus.Error.UnknownInterface", fmt::format("Unknown interface '{}'", interface)};
}

DbusError unknown_property(std::string_view property) {
    return DbusError{"org.freedesktop.DBus.Error.UnknownProperty", fmt::format("Unknown property '{}'", property)};
}

// A body of "s" where the method takes "x" reads: got `s`, expected x. Only the received signature
// stands in backticks.
DbusError signature_mismatch(std::string_view got, std::string_view expected) {
    return DbusError{"org.freedesktop.DBus.Error.InvalidArgs",
                     fmt::format("Signature mismatch: got `{}`, expected {}", got, expected)};
}

DbusError access_denied() {
    return DbusError{"org.freedesktop.DBus.Error.AccessDenied", "Access denied: the service only serves its own user"};
}

DbusError limits_exceeded(std::string_view reason) {
    return DbusError{"org.freedesktop.DBus.Error.LimitsExceeded", std::string(reason)};
}

DbusError handler_failed(std::string_view what) { return DbusError{kFailed, std::string(what)}; }

// The keys "size" and "limit" must match the placeholders in the text, which is also the one
// handed to translation.
DbusError answer_too_large(std::size_t bytes, std::size_t limit) {
    return DbusError{kFailed,
                     i18n::tr_fmt("the answer is too large to send over the bus ({size} bytes, at most {limit})",
                                  {{"size", std::to_string(bytes)}, {"limit", std::to_string(limit)}})};
}

// Both reasons share one error name, so only the message tells them apart; a reason other than
// Stopping gets the takeover text.
DbusError shutting_down(Leaving why) {
    if (why == Leaving::Stopping) {
        return DbusError{"org.freedesktop.DBus.Error.NoServer", i18n::tr_fmt("the service is stopping")};
    }
    return DbusError{"org.freedesktop.DBus.Error.NoServer",
                     i18n::tr_fmt("the service is shutting down: a newer instance took over")};
}

}  // namespace corvanta::daemon
