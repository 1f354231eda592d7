// The Profiles page's decisions, without the toolkit: the summary under each profile's name, its
// status line, the status lookup of a refresh and the texts of the list's single rows. The widgets
// (gui/profiles/page) only lay out what these functions decide.
//
// Texts are translated here (tr_fmt) and never escaped: the page shows them in labels without
// markup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/profile.hpp"
#include "gui/state/server_answer_model.hpp"

namespace corvanta::profiles {

// The server a row names (server_answer.hpp).
using server_answer::server_text;

// The row's status line: empty without a status; the running text while a backup is in progress
// (`duration` is the elapsed-time text of the last run's start, none without a last run);
// "No backup run yet" without a last run; else "Last run: {label}", with " — {msg}" when the last
// run carries an error message (an empty one too).
[[nodiscard]] std::string status_line(const std::optional<profile::ProfileStatus>& status,
                                      const std::optional<std::string>& duration);

// "Active · Encrypted · {backup id} · {server}", then a line break and the status line when it is
// not empty. The " · " frame is not translated.
[[nodiscard]] std::string summary_text(const profile::BackupProfile& profile, std::string_view status_line);

// The statuses by profile id; of two with the same id the later one wins.
[[nodiscard]] std::unordered_map<std::int64_t, profile::ProfileStatus> status_lookup(
    const std::vector<profile::ProfileStatus>& statuses);

// The list's single row after a failed load: "Error: {err}".
[[nodiscard]] std::string list_error_text(std::string_view error_display);
// The run history's single row after a failed load: "Could not load backup history: {err}".
[[nodiscard]] std::string history_error_text(std::string_view error_display);

}  // namespace corvanta::profiles
