// The reader of the backup client's JSON answer to "prune". Free of any process: the answer is
// outside input, and this reader is fuzzed on its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanta::pbs_lifecycle {

// How many snapshots the client's JSON answer to "prune" names as removed. The client lists every
// snapshot of the group with a boolean "keep"; then only those not kept count. Other shapes: the
// elements of a top-level array or of "data", a "removed" or "count" number, or a "removed" or
// "removals" array. Anything unreadable counts 0.
[[nodiscard]] std::uint32_t parse_prune_removed_count(std::string_view text);

}  // namespace corvanta::pbs_lifecycle
