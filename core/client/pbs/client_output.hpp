// The readers of the backup client's error output: its progress lines, the amount uploaded and the
// snapshot made as its summary reports them, and the texts of a refused command. Free of any
// process or file: the output is outside input, and these readers are fuzzed on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::pbs {

// The progress text a line of the client's error output carries, if any.
[[nodiscard]] std::optional<std::string> parse_pbs_progress_line(std::string_view line);
// The bytes the client reports as uploaded, from its error output: the "{archive}: had to backup
// N unit of …" summaries summed over the archives, plus the largest "… uploaded N unit" figure
// after the last summary (the only figure when there is no summary). Units: B, KiB, MiB, GiB, TiB
// (and KB, MB, GB read as binary); 0 when nothing is reported.
[[nodiscard]] std::uint64_t parse_bytes_uploaded(std::string_view text);
// The last snapshot time stamp ("2024-05-01T10:00:00Z") on a line naming the backup id.
[[nodiscard]] std::optional<std::string> parse_snapshot_id_from_stderr(std::string_view stderr_text,
                                                                       std::string_view backup_id);

// The meaningful lines of a client's error output ("Error:" texts, "- '" and "Caused by:" lines, up
// to a "Usage:" line) joined with " — "; else the first line of the output; none when it is blank.
[[nodiscard]] std::optional<std::string> pbs_client_error_message(std::string_view output);

// The options a client's error output says it does not know, in order: the names in
// "parameter verification failed - '{name}': schema does not allow additional properties." (also
// when the name stands on a "- '{name}': ..." line of its own). An older client answers so for an
// option that came later; empty when the output names none.
[[nodiscard]] std::vector<std::string> unknown_client_options(std::string_view output);

}  // namespace corvanta::pbs
