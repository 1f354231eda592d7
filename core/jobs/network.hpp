// The network conditions a profile may set: one of a list of named connections active, or a VPN
// active. Both are answered from NetworkManager's list of active connections as `nmcli` prints it
// ("nmcli -t -f NAME,TYPE con show --active"); nothing is cached, every question runs `nmcli`
// anew. A missing or failing `nmcli` reads as a machine without active connections, so a required
// network or VPN then counts as not active. The calls block the calling thread while `nmcli` runs
// (there is no time limit).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::network {

// The active connections of one `nmcli` run.
struct ActiveConnections {
    // Names as printed, trimmed, in `nmcli`'s order; duplicates kept.
    std::vector<std::string> names;
    // True when at least one connection is of a VPN-like type: "tun", "tap", or any type that
    // contains "vpn" (ASCII letters in any case).
    bool vpn_active = false;

    friend bool operator==(const ActiveConnections&, const ActiveConnections&) = default;
};

// Reads `nmcli`'s terse NAME:TYPE lines. The first ':' splits a line (escaped colons inside a name
// are not unescaped); a line without ':' is all name; a line whose name is blank is skipped whole.
[[nodiscard]] ActiveConnections parse_active_connections(std::string_view output);

// Runs `nmcli` once (looked up on PATH). Empty when it cannot be started or does not exit with 0.
[[nodiscard]] ActiveConnections active_connections();

// True for an empty list (without running `nmcli`); otherwise true when a required name, trimmed
// and not blank, equals an active connection's name ignoring the case of ASCII letters.
[[nodiscard]] bool network_condition_met(const std::vector<std::string>& required);

// The names of NetworkManager's saved connections ("nmcli -t -f NAME connection show"), offered by
// the profile editor: trimmed, blank lines dropped, sorted by bytes, each once. Empty when `nmcli`
// cannot be started or fails. Blocks while it runs.
[[nodiscard]] std::vector<std::string> list_saved_connections();
// The same list from `nmcli`'s output (invalid UTF-8 replaced).
[[nodiscard]] std::vector<std::string> parse_saved_connections(std::string_view output);

// True when no VPN is required (without running `nmcli`), else whether a VPN is active.
[[nodiscard]] bool vpn_condition_met(bool required);

}  // namespace corvanta::network
