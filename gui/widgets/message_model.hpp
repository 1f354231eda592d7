// How a message is made readable before it is shown, free of the toolkit: message.hpp shows it.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::message {

// A message as a user reads it: the service's and the client library's internal prefix
// "pbs command failed: " is removed wherever it appears (a wrapped error carries it in the middle).
[[nodiscard]] std::string readable_message(std::string_view text);

// A message too long for a toast, split for a dialog: the part before the first ": " as its
// heading (when that part is short and the rest is not empty), the rest as its body; otherwise, and
// for a text of several lines (a list, whose lines all read alike), no heading and the whole text
// as the body.
struct MessageParts {
    std::string heading;
    std::string body;

    friend bool operator==(const MessageParts&, const MessageParts&) = default;
};
[[nodiscard]] MessageParts message_parts(std::string_view text);

}  // namespace corvanta::message
