// The texts of backup runs and activity entries, shared by the overview, the log page and the run
// history: sizes, the local "when" text, status labels, titles, subtitles, the copy text of a row
// and the text of the detail dialog.
//
// Pure formatting, no toolkit: every function may run on any thread and makes no service call.
// Texts go through the translation set-up (tr_fmt); an outside text (a profile name, a snapshot id,
// an error message) is always the last value filled into a message, so nothing it contains is read
// as a placeholder. The results are plain text: a caller putting them into a place that parses
// markup escapes them there.
//
// The "when" texts depend on the process's time zone (TZ) and on the current instant; each
// function that needs the instant has a form taking it, so tests can fix it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/time.hpp"
#include "core/model/profile.hpp"

namespace corvanta::activity_log {

// How many characters (Unicode scalar values) of a row's subtitle are shown before it is cut.
inline constexpr std::size_t kSubtitleMaxChars = 200;

// "0 B", "1.5 KiB", "1.00 MiB", "2.50 GiB": the decimal separator of the shown language ("1,5 KiB" in
// German, French and Italian), units untranslated.
[[nodiscard]] std::string format_size(std::uint64_t bytes);

// "Today at 14:05", "Yesterday at 23:59" (translated) or an older date in the shown language's form
// (i18n::format_date_time: "12/31/2023, 08:00" in English, "31.12.2023, 08:00" in German), in the
// local time zone, with "today" the local date of `now`.
[[nodiscard]] std::string format_when(time::Timestamp at, time::Timestamp now);
[[nodiscard]] std::string format_when(time::Timestamp at);

// "pending", "running", "successful", "failed", "skipped", "cancelled" (translated).
[[nodiscard]] std::string run_status_label(profile::RunStatus status);
// The subtitle of a running backup; `duration` is the elapsed-time text of the last run's start
// (none without a last run).
[[nodiscard]] std::string in_progress_status_text(const profile::ProfileStatus& status,
                                                  const std::optional<std::string>& duration);

// "Backup «{name}» completed successfully" and its kin, by the run's status.
[[nodiscard]] std::string activity_title(std::string_view profile_name, const profile::BackupRun& run);

// The title of a system event by its kind and status; an unknown or absent kind gives the entry's
// own display name.
[[nodiscard]] std::string system_activity_title(const profile::ActivityLogEntry& entry);

// The title a row and the detail dialog show: the system title for a system event, the run title
// otherwise.
[[nodiscard]] std::string entry_title(const profile::ActivityLogEntry& entry);

// The finish time when the run has one, else its start.
[[nodiscard]] time::Timestamp entry_time(const profile::BackupRun& run);

// A failed run's reason as the user sees it: the displayable error text when it is worth showing,
// none otherwise.
[[nodiscard]] std::optional<std::string> shown_failure_reason(const profile::BackupRun& run);

// The subtitle of a run: the when text and what the outcome adds (size and snapshot, reason, ...).
[[nodiscard]] std::string activity_subtitle(const profile::BackupRun& run, time::Timestamp now);
[[nodiscard]] std::string activity_subtitle(const profile::BackupRun& run);

// The one-line summary "{status}, {when}" and its kin, for job rows and the run history.
[[nodiscard]] std::string run_summary_subtitle(const profile::BackupRun& run, time::Timestamp now);
[[nodiscard]] std::string run_summary_subtitle(const profile::BackupRun& run);

// `text` cut to its first kSubtitleMaxChars characters followed by "…" when it is longer. Bytes that
// are not UTF-8 count as one character each.
[[nodiscard]] std::string cut_subtitle(std::string text);

// What one list row shows and copies.
struct RowTexts {
    std::string title;
    std::string subtitle;   // already cut to kSubtitleMaxChars characters
    std::string copy_text;  // the title and the error message, or the title and the subtitle
};
[[nodiscard]] RowTexts row_texts(const profile::ActivityLogEntry& entry, time::Timestamp now);
[[nodiscard]] RowTexts row_texts(const profile::ActivityLogEntry& entry);

// The icon name and style class of a row's status icon.
struct StatusIcon {
    std::string_view icon_name;
    std::string_view css_class;
};
[[nodiscard]] StatusIcon status_icon(profile::RunStatus status);

// The whole text of the detail dialog (lines joined with "\n"; times in UTC).
[[nodiscard]] std::string detail_text(const profile::ActivityLogEntry& entry);

}  // namespace corvanta::activity_log
