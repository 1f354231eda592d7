// Whether a server can be reached over TCP: name resolution and one connection attempt per
// resolved address, all within one time limit; nothing is sent and the connection is closed at
// once. Used before the backup client is asked to log in, so an unreachable host is reported as
// such rather than as a failed login.
#pragma once

#include <chrono>
#include <string_view>

namespace corvanta::pbs {

// The default bound of tcp_reachable().
inline constexpr std::chrono::milliseconds kTcpConnectLimit = std::chrono::seconds(8);

// Whether a TCP connection to "host:port" ("[v6]:port" for IPv6) can be made within `limit`,
// name resolution included. The connection is closed at once.
[[nodiscard]] bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit = kTcpConnectLimit);

// Whether the resolver answers for `host` (port 0) without an error within `limit`; how many
// addresses it gives is not looked at. An empty host gives false without a lookup.
[[nodiscard]] bool host_resolves(std::string_view host, std::chrono::milliseconds limit);

}  // namespace corvanta::pbs
