// What the pages say of a server's answer, free of the toolkit: the server a profile names, one
// line of a backup client's error text, and the one sentence that tells why a profile's snapshots
// were not listed, naming the profile and its server in the user's language (never a bus error's
// own words such as "Timeout was reached").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "gui/link/dbus_client.hpp"

namespace corvanta::server_answer {

// The server a row names: the host of the stored repository text, or the text itself when it does
// not parse.
[[nodiscard]] std::string server_text(std::string_view repository);

// The first meaningful line of a client error (not blank, no "Usage:", "Optional parameters:",
// "--" or "<" line), cut to 240 bytes (at a character boundary) with "…"; the whole text when no
// line qualifies.
[[nodiscard]] std::string summarize_pbs_error(std::string_view text);

// Why the snapshots of the profile `profile_name` (whose repository is `repository`) were not
// listed, as one sentence: a call given up at its time limit `limit` says that the server did not
// answer within it; any other failure gives the first line of its reason.
[[nodiscard]] std::string listing_failure(std::string_view profile_name, std::string_view repository,
                                          const dbus_client::DbusClientError& error, std::chrono::milliseconds limit);

}  // namespace corvanta::server_answer
