/*
 * Turns records of runs and system events into translated text: titles, subtitles, clipboard text
 * and the detail view, plus a status icon. For a row, the title follows the event kind or run
 * status, and the subtitle starts with the time, gains a reason, size or snapshot where there is
 * one, and is then cut to a fixed number of characters. Functions whose text depends on the
 * current day take `now`, and their overloads without it read the clock. Nothing is kept between
 * calls, so a text such as "Today" stays as it was until it is built again.
 */
#include "gui/state/activity_log_model.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/model/health.hpp"
#include "i18n/formats.hpp"
#include "gui/desktop/icon_names.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::activity_log {

using icons::Icon;

namespace {

using i18n::N_;
using i18n::tr_fmt;
using profile::BackupRun;
using profile::RunStatus;

// A stored empty text counts as absent, so no label or dash is printed with nothing after it.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Index of the first byte after `count` characters of `text`, or npos when it has no more.
std::size_t byte_index_after_chars(std::string_view text, std::size_t count) {
    // With a count of 2, "aéb" has characters starting at bytes 0, 1 and 3; byte 2 continues the é
    // and is not counted, so the result is 3. A text of exactly `count` characters gives npos.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that does not continue a sequence starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The test comes before the increment, so the index returned is the start of a
            // character and a cut there never splits one.
            if (chars == count) return i;
            ++chars;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// The limits are exclusive: 1023 stays in bytes, 1024 is the first KiB value and 1048576 the first
// MiB value. 1536 gives 1.5 KiB. GiB is the largest unit, so 2 TiB is shown as 2048 GiB.
std::string format_size(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    const auto n = static_cast<double>(bytes);
    if (bytes < kKiB) return fmt::format("{} B", bytes);
    const std::string language = i18n::shown_language();
    if (bytes < kMiB) return i18n::format_decimal(language, n / static_cast<double>(kKiB), 1) + " KiB";
    if (bytes < kGiB) return i18n::format_decimal(language, n / static_cast<double>(kMiB), 2) + " MiB";
    return i18n::format_decimal(language, n / static_cast<double>(kGiB), 2) + " GiB";
}

std::string format_when(time::Timestamp at, time::Timestamp now) {
    // A timestamp that cannot be converted becomes a default-constructed date instead of an error,
    // so the caller still gets a text.
    const time::LocalDateTime local = time::local_from_timestamp(at).value_or(time::LocalDateTime{});
    const time::LocalDateTime today = time::local_from_timestamp(now).value_or(time::LocalDateTime{});
    const std::string hm = fmt::format("{:02}:{:02}", local.hour, local.minute);
    // Calendar days are compared, not elapsed time: 23:50 seen at 00:10 is "Yesterday", although
    // only twenty minutes have passed. Day numbers also make the step across a month or year end a
    // plain difference of one.
    const std::int64_t day = time::days_from_civil(local.year, local.month, local.day);
    const std::int64_t today_day = time::days_from_civil(today.year, today.month, today.day);
    if (day == today_day) return tr_fmt("Today at {time}", {{"time", hm}});
    if (day == today_day - 1) return tr_fmt("Yesterday at {time}", {{"time", hm}});
    // Besides older days, a time on a later day than today lands here and gets its full date.
    return i18n::format_date_time(i18n::shown_language(), local);
}

std::string format_when(time::Timestamp at) { return format_when(at, time::now()); }

std::string run_status_label(RunStatus status) {
    switch (status) {
        case RunStatus::Pending: return tr_fmt("pending");
        case RunStatus::Running: return tr_fmt("running");
        case RunStatus::Success: return tr_fmt("successful");
        case RunStatus::Failed: return tr_fmt("failed");
        case RunStatus::Skipped: return tr_fmt("skipped");
        case RunStatus::Cancelled: return tr_fmt("cancelled");
    }
    // Reached only by a value outside the enumeration. With no default label in the switch,
    // compilers can warn when a new status lacks a case.
    return tr_fmt("pending");
}

std::string activity_title(std::string_view profile_name, const BackupRun& run) {
    // The switch only picks a message id; one call below translates it and inserts the name. Each
    // status has a whole sentence of its own, so a translation can order the words freely.
    const std::string_view id = [&] {
        switch (run.status) {
            case RunStatus::Pending: return N_("Backup «{name}» is starting");
            case RunStatus::Running: return N_("Backup «{name}» is running");
            case RunStatus::Success: return N_("Backup «{name}» completed successfully");
            case RunStatus::Failed: return N_("Backup «{name}» failed");
            case RunStatus::Skipped: return N_("Backup «{name}» was skipped");
            case RunStatus::Cancelled: return N_("Backup «{name}» was cancelled");
        }
        return N_("Backup «{name}» is starting");
    }();
    return tr_fmt(id, {{"name", profile_name}});
}

std::string system_activity_title(const profile::ActivityLogEntry& entry) {
    const std::string_view kind = entry.system_kind ? std::string_view(*entry.system_kind) : std::string_view();
    const RunStatus status = entry.run.status;
    // Kinds whose wording depends only on success, failure or anything else.
    struct ThreeWay {
        std::string_view kind, success, failed, other;
    };
    // The table is static, so it holds message ids and not translated texts; those would stay in
    // the language of the first call after the language changes.
    static constexpr ThreeWay kThreeWay[] = {
        {"snapshot_mount", N_("Backup mounted read-only in file manager"), N_("Backup mount failed"),
         N_("Backup mount")},
        {"snapshot_unmount", N_("Backup mount disconnected"), N_("Backup mount disconnect failed"),
         N_("Backup mount disconnect")},
        {"restore_finished", N_("File restore completed"), N_("File restore failed"), N_("File restore")},
        {"restore_started", N_("File restore started"), N_("File restore started"), N_("File restore started")},
    };
    if (entry.system_kind) {
        for (const ThreeWay& row : kThreeWay) {
            if (row.kind != kind) continue;
            if (status == RunStatus::Success) return tr_fmt(row.success);
            if (status == RunStatus::Failed) return tr_fmt(row.failed);
            // A mount that is still running, for instance, reads "Backup mount".
            return tr_fmt(row.other);
        }
        // This kind has its own wording for all six statuses, which the three columns above cannot
        // hold.
        if (kind == "pbs_client_install") {
            switch (status) {
                case RunStatus::Pending: return tr_fmt("Proxmox Backup Client installation pending");
                case RunStatus::Running: return tr_fmt("Proxmox Backup Client installation in progress");
                case RunStatus::Success: return tr_fmt("Proxmox Backup Client installed successfully");
                case RunStatus::Failed: return tr_fmt("Proxmox Backup Client installation failed");
                case RunStatus::Skipped: return tr_fmt("Proxmox Backup Client installation skipped");
                case RunStatus::Cancelled: return tr_fmt("Proxmox Backup Client installation cancelled");
            }
        }
    }
    // An event with no kind, or with one not handled above, shows its stored profile name
    // untranslated.
    return entry.profile_name;
}

std::string entry_title(const profile::ActivityLogEntry& entry) {
    return entry.is_system ? system_activity_title(entry) : activity_title(entry.profile_name, entry.run);
}

// A finished run is dated by its end: one that runs from 23:50 to 00:10 belongs to the second day.
// Until it ends, its start is used.
time::Timestamp entry_time(const BackupRun& run) { return run.finished_at ? *run.finished_at : run.started_at; }

// Two conditions can hide a reason: no displayable message, or one judged not worth showing. Both
// give none, and the callers then print the failure without a reason.
std::optional<std::string> shown_failure_reason(const BackupRun& run) {
    auto reason = health::display_backup_error_message(run.error_message);
    if (!reason || !health::should_show_backup_failure_detail(*reason)) return std::nullopt;
    return reason;
}

namespace {

// What a successful run saved: size and snapshot when known.
std::string success_subtitle(const BackupRun& run, std::string when) {
    // Zero bytes means there is no size to report, so "0 B" never appears in the subtitle.
    const bool has_size = run.bytes_uploaded != 0;
    const bool has_snap = present(run.snapshot_id);
    const std::string size_part =
        has_size ? tr_fmt("{size} saved to backup server", {{"size", format_size(run.bytes_uploaded)}}) : "";
    // The case with both parts must come first, because either test below would return with only
    // one of them.
    if (has_size && has_snap) {
        return tr_fmt("{when} — {size_part}, snapshot {snap}",
                      {{"when", when}, {"size_part", size_part}, {"snap", *run.snapshot_id}});
    }
    if (has_snap) return tr_fmt("{when} — snapshot {snap}", {{"when", when}, {"snap", *run.snapshot_id}});
    if (has_size) return tr_fmt("{when} — {size_part}", {{"when", when}, {"size_part", size_part}});
    return when;
}

// A successful run that still has something to say (a pre-backup step that failed without
// stopping the backup): its message after the rest.
std::string with_note(const BackupRun& run, std::string subtitle) {
    // The message is added as stored; the filter in shown_failure_reason() applies to failed runs
    // only.
    if (!present(run.error_message)) return subtitle;
    return tr_fmt("{summary} — {note}", {{"summary", subtitle}, {"note", *run.error_message}});
}

}  // namespace

std::string activity_subtitle(const BackupRun& run, time::Timestamp now) {
    std::string when = format_when(entry_time(run), now);
    switch (run.status) {
        case RunStatus::Pending:
        case RunStatus::Running: return when;
        case RunStatus::Success: return with_note(run, success_subtitle(run, std::move(when)));
        case RunStatus::Failed: {
            if (auto reason = shown_failure_reason(run)) {
                return tr_fmt("{when} — {reason}", {{"when", when}, {"reason", *reason}});
            }
            return when;
        }
        case RunStatus::Skipped:
            if (!run.error_message) return tr_fmt("{when} — not started (preflight or schedule)", {{"when", when}});
            return tr_fmt("{when} — {reason}", {{"when", when}, {"reason", *run.error_message}});
        case RunStatus::Cancelled:
            if (run.error_message) return tr_fmt("{when} — {reason}", {{"when", when}, {"reason", *run.error_message}});
            return when;
    }
    return when;
}

std::string activity_subtitle(const BackupRun& run) { return activity_subtitle(run, time::now()); }

// Unlike activity_subtitle(), this puts the status word first, leaves the snapshot out and gives a
// skipped run without a message no stock explanation. The result is not shortened here.
std::string run_summary_subtitle(const BackupRun& run, time::Timestamp now) {
    const std::string status = run_status_label(run.status);
    const std::string when = format_when(entry_time(run), now);
    if (run.status == RunStatus::Success) {
        if (run.bytes_uploaded == 0)
            return with_note(run, tr_fmt("{status}, {when}", {{"status", status}, {"when", when}}));
        return with_note(run, tr_fmt("{status}, {when} — {size}",
                                     {{"status", status}, {"when", when}, {"size", format_size(run.bytes_uploaded)}}));
    }
    // A failure whose reason is hidden falls through to the last line and shows just status and
    // time.
    if (run.status == RunStatus::Failed) {
        if (auto reason = shown_failure_reason(run)) {
            return tr_fmt("{status}, {when} — {msg}", {{"status", status}, {"when", when}, {"msg", *reason}});
        }
    }
    if ((run.status == RunStatus::Skipped || run.status == RunStatus::Cancelled) && present(run.error_message)) {
        return tr_fmt("{status}, {when} — {msg}", {{"status", status}, {"when", when}, {"msg", *run.error_message}});
    }
    return tr_fmt("{status}, {when}", {{"status", status}, {"when", when}});
}

std::string run_summary_subtitle(const BackupRun& run) { return run_summary_subtitle(run, time::now()); }

// The limit counts characters, not bytes, and the ellipsis comes on top of it. With a limit of 5,
// "abcdef" would become "abcde…", while "abcde" would stay as it is.
std::string cut_subtitle(std::string text) {
    const std::size_t cut = byte_index_after_chars(text, kSubtitleMaxChars);
    if (cut == std::string::npos) return text;
    text.resize(cut);
    text += "\u2026";
    return text;
}

RowTexts row_texts(const profile::ActivityLogEntry& entry, time::Timestamp now) {
    RowTexts out;
    const BackupRun& run = entry.run;
    if (entry.is_system) {
        out.title = system_activity_title(entry);
        std::string when = format_when(entry_time(run), now);
        // For system events only a failure adds its reason to the subtitle. A message on any other
        // status still reaches the copied text below and the detail view.
        auto reason = run.status == RunStatus::Failed ? shown_failure_reason(run) : std::nullopt;
        out.subtitle = reason ? tr_fmt("{when} — {reason}", {{"when", when}, {"reason", *reason}}) : std::move(when);
    } else {
        out.title = activity_title(entry.profile_name, run);
        out.subtitle = activity_subtitle(run, now);
    }
    out.subtitle = cut_subtitle(std::move(out.subtitle));
    // The stored message is copied in full, neither filtered nor cut, so the clipboard can hold
    // more than the row shows. Without a message, the already shortened subtitle is copied.
    out.copy_text = present(run.error_message) ? out.title + "\n\n" + *run.error_message : out.title + "\n" + out.subtitle;
    return out;
}

RowTexts row_texts(const profile::ActivityLogEntry& entry) { return row_texts(entry, time::now()); }

// The second value is a libadwaita style class that sets the colour. Skipped and cancelled share
// "warning", so only the icon and its label tell them apart.
StatusIcon status_icon(RunStatus status) {
    switch (status) {
        case RunStatus::Pending: return {icons::name(Icon::Pending), "dim-label"};
        case RunStatus::Running: return {icons::name(Icon::Running), "accent"};
        case RunStatus::Success: return {icons::name(Icon::Success), "success"};
        case RunStatus::Failed: return {icons::name(Icon::Error), "error"};
        case RunStatus::Skipped: return {icons::name(Icon::Warning), "warning"};
        case RunStatus::Cancelled: return {icons::name(Icon::Cancelled), "warning"};
    }
    return {icons::name(Icon::Pending), "dim-label"};
}

std::string detail_text(const profile::ActivityLogEntry& entry) {
    const BackupRun& run = entry.run;
    std::string out;
    // The line break goes before each line except the first, so the text never ends in an empty
    // line.
    auto line = [&out](const std::string& text) {
        if (!out.empty()) out += '\n';
        out += text;
    };
    if (entry.is_system) {
        const std::string kind = entry.system_kind ? *entry.system_kind : std::string("unknown");
        line(tr_fmt("Type: system event ({kind})", {{"kind", kind}}));
    } else {
        line(tr_fmt("Profile: {name} (id {id})", {{"id", std::to_string(entry.profile_id)}, {"name", entry.profile_name}}));
    }
    // A system event (a restore, a mount) is no backup run: its row id is the event's.
    line(entry.is_system ? tr_fmt("Event id: {id}", {{"id", std::to_string(run.id)}})
                         : tr_fmt("Run id: {id}", {{"id", std::to_string(run.id)}}));
    line(tr_fmt("Status: {status}", {{"status", run_status_label(run.status)}}));
    // The detail view gives exact values where the rows give readable ones: full timestamps here
    // instead of "Today at", and a plain byte count instead of a rounded size.
    line(tr_fmt("Started (UTC): {ts}", {{"ts", time::format_rfc3339_offset(run.started_at)}}));
    // A run that has not finished has no end to measure to, so both the end and the duration are
    // left out.
    if (run.finished_at) {
        line(tr_fmt("Finished (UTC): {ts}", {{"ts", time::format_rfc3339_offset(*run.finished_at)}}));
        line(tr_fmt("Duration: {secs} s",
                    {{"secs", std::to_string(time::whole_seconds_between(run.started_at, *run.finished_at))}}));
    }
    if (run.bytes_uploaded != 0) line(tr_fmt("Bytes uploaded: {bytes}", {{"bytes", std::to_string(run.bytes_uploaded)}}));
    if (present(run.snapshot_id)) line(tr_fmt("Snapshot id: {snap}", {{"snap", *run.snapshot_id}}));
    if (present(run.error_message)) {
        // Two line breaks leave one blank line between the facts and the message; line() would add
        // only one.
        out += "\n\n";
        // Only a failure's message is an error; a success, skip or cancel carries a plain note.
        out += run.status == RunStatus::Failed ? tr_fmt("Error / details:") : tr_fmt("Details:");
        out += '\n';
        out += *run.error_message;
    }
    return out;
}

// Each combination has a complete sentence of its own, so a missing part leaves no empty brackets
// or stray colon. A duration of "2 min" without a message gives "Backup in progress (2 min)".
std::string in_progress_status_text(const profile::ProfileStatus& status, const std::optional<std::string>& duration) {
    const auto& detail = status.progress_message;
    if (!detail && !duration) return tr_fmt("Backup in progress…");
    if (!detail) return tr_fmt("Backup in progress ({duration})", {{"duration", *duration}});
    if (!duration) return tr_fmt("Backup in progress: {detail}", {{"detail", *detail}});
    return tr_fmt("Backup in progress ({duration}): {detail}", {{"duration", *duration}, {"detail", *detail}});
}

}  // namespace corvanta::activity_log
