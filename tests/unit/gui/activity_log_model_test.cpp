/*
 * Checks the wording the activity log shows for backup runs and system events: sizes, dates,
 * status labels, titles, subtitles, row and copy texts, and the detail text. Most tests walk a
 * table of cases, build a BackupRun through run_with, put it into an ActivityLogEntry where the
 * function under test takes one, and compare whole strings. "Now" is passed in as an argument, so
 * results don't depend on the clock. Texts with a local time also depend on the time zone, so a
 * TzGuard has to be alive while they are formatted; the detail text prints UTC and is tested
 * without one.
 */
#include "gui/state/activity_log_model.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tz_guard.hpp"

namespace corvanta::activity_log {
namespace {

using profile::ActivityLogEntry;
using profile::BackupRun;
using profile::RunStatus;

using corvanta::testing::TzGuard;

// Central Europe: CET (+1) and CEST (+2).
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// US east coast: EST (-5) and EDT (-4).
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Builds a Timestamp from a UTC date and time, so expected local times are worked out from a fixed
// instant and not from the zone a test has set.
time::Timestamp utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second = 0,
                    std::uint32_t nanos = 0) {
    // Whole days become seconds at 86400 each and the time of day is added: 08:30 adds 8 * 3600 +
    // 30 * 60 = 30600. The nanoseconds stay in their own field.
    return time::Timestamp{time::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

// "Now" in most cases below: 2024-03-01 10:00 in Berlin (CET), the day after a leap day.
const time::Timestamp kNow = utc(2024, 3, 1, 9, 0);

// Gives every test the same run 7 of profile 3, so a case sets only what it is about. Without a
// second argument the run has no finish time, and texts that show a time then fall back on the
// start.
BackupRun run_with(RunStatus status, std::optional<time::Timestamp> finished = std::nullopt) {
    BackupRun run;
    run.id = 7;
    run.profile_id = 3;
    run.started_at = utc(2024, 3, 1, 7, 0);  // 08:00 in Berlin
    run.finished_at = finished;
    run.status = status;
    return run;
}

TEST(ActivityLogFormatSize, UnitsAndDecimals) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is chosen from the raw byte count before rounding, which is why the last value
    // below each step looks too large: 1048575 / 1024 is 1023.999, printed as "1024.0 KiB" and not
    // as "1.00 MiB". KiB has one decimal, MiB and GiB have two. GiB is the largest unit, so the
    // greatest 64-bit value, just under 2^64, prints as 2^34 = 17179869184.00 GiB.
    const Case cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.00 MiB"},
        {5 * 1048576 + 1048576 / 4, "5.25 MiB"},
        {1073741823, "1024.00 MiB"},
        {1073741824, "1.00 GiB"},
        {1073741824ULL * 5 / 2, "2.50 GiB"},
        {1073741824ULL * 2048, "2048.00 GiB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(format_size(c.bytes), c.text);
    }
}

TEST(ActivityLogFormatWhen, TodayYesterdayAndFullDateInLocalTime) {
    struct Case {
        const char* tz;
        time::Timestamp at;
        time::Timestamp now;
        const char* text;
    };
    // "Today" and "Yesterday" compare local calendar dates, not elapsed hours. With now at 10:00
    // in Berlin, 22:59 UTC on 29 February is only ten hours back but reads 23:59 of the day
    // before, while 23:10 UTC is already 00:10 today. A later time on the same date is still
    // "Today"; the next date gets the full form. The offset is that of the shown instant: the July
    // 1999 case uses +2 although now is in winter.
    const Case cases[] = {
        // Berlin, winter time (+1).
        {kBerlin, utc(2024, 3, 1, 8, 5), kNow, "Today at 09:05"},
        {kBerlin, utc(2024, 2, 29, 23, 10), kNow, "Today at 00:10"},  // local date already the 1st
        {kBerlin, utc(2024, 3, 1, 20, 0), kNow, "Today at 21:00"},    // later today
        {kBerlin, utc(2024, 3, 1, 22, 59), kNow, "Today at 23:59"},
        {kBerlin, utc(2024, 3, 1, 23, 0), kNow, "03/02/2024, 00:00"},     // tomorrow: full date
        {kBerlin, utc(2024, 2, 29, 22, 59), kNow, "Yesterday at 23:59"},  // leap day, month before
        {kBerlin, utc(2024, 2, 28, 23, 0), kNow, "Yesterday at 00:00"},
        {kBerlin, utc(2024, 2, 28, 22, 59), kNow, "02/28/2024, 23:59"},                    // two days back
        {kBerlin, utc(2023, 12, 31, 17, 0), utc(2024, 1, 1, 7, 0), "Yesterday at 18:00"},  // across the year
        {kBerlin, utc(2023, 12, 30, 17, 0), utc(2024, 1, 1, 7, 0), "12/30/2023, 18:00"},
        {kBerlin, utc(1999, 7, 4, 3, 7), kNow, "07/04/1999, 05:07"},  // summer time (+2)
        {kBerlin, utc(2024, 7, 15, 6, 5), utc(2024, 7, 15, 12, 0), "Today at 08:05"},
        // The same instants seen from New York (-5): the local dates differ.
        {kNewYork, utc(2024, 3, 1, 2, 0), utc(2024, 3, 1, 3, 0), "Today at 21:00"},
        {kNewYork, utc(2024, 2, 29, 4, 0), utc(2024, 3, 1, 3, 0), "Yesterday at 23:00"},
        {kNewYork, utc(2024, 3, 1, 8, 5), kNow, "Today at 03:05"},
        {"UTC0", utc(2024, 3, 1, 8, 5), kNow, "Today at 08:05"},
        {"UTC0", utc(2024, 2, 29, 23, 59, 59), kNow, "Yesterday at 23:59"},
    };
    for (const Case& c : cases) {
        // The trace names the instant in UTC, so a failing case can be found in the table without
        // working back from its local time.
        SCOPED_TRACE(::testing::Message() << c.tz << " " << time::format_rfc3339_z(c.at));
        // The zone is set anew for each case and must be in place before format_when runs, because
        // neighbouring cases expect different local dates for similar instants.
        TzGuard tz(c.tz);
        EXPECT_EQ(format_when(c.at, c.now), c.text);
    }
}

TEST(ActivityLogStatus, LabelsAndIcons) {
    struct Case {
        RunStatus status;
        const char* label;
        const char* icon;
        const char* css;
    };
    // Label, icon and style class are tested together so that the three stay in step for a status.
    // Skipped and Cancelled share the "warning" class and differ only in label and icon.
    const Case cases[] = {
        {RunStatus::Pending, "pending", "clock-symbolic", "dim-label"},
        {RunStatus::Running, "running", "view-refresh-symbolic", "accent"},
        {RunStatus::Success, "successful", "emblem-ok-symbolic", "success"},
        {RunStatus::Failed, "failed", "dialog-error-symbolic", "error"},
        {RunStatus::Skipped, "skipped", "dialog-warning-symbolic", "warning"},
        {RunStatus::Cancelled, "cancelled", "process-stop-symbolic", "warning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run_status_label(c.status), c.label);
        EXPECT_EQ(status_icon(c.status).icon_name, c.icon);
        EXPECT_EQ(status_icon(c.status).css_class, c.css);
    }
}

TEST(ActivityLogTitles, RunTitleByStatusKeepsTheNameAsWritten) {
    struct Case {
        RunStatus status;
        const char* title;
    };
    // The name holds "&" and tags on purpose: titles are returned as plain text, so a caller that
    // shows them as markup has to escape them itself. Escaping here as well would show entities
    // such as "&amp;" to the user.
    const Case cases[] = {
        {RunStatus::Pending, "Backup «Docs & <b>Photos</b>» is starting"},
        {RunStatus::Running, "Backup «Docs & <b>Photos</b>» is running"},
        {RunStatus::Success, "Backup «Docs & <b>Photos</b>» completed successfully"},
        {RunStatus::Failed, "Backup «Docs & <b>Photos</b>» failed"},
        {RunStatus::Skipped, "Backup «Docs & <b>Photos</b>» was skipped"},
        {RunStatus::Cancelled, "Backup «Docs & <b>Photos</b>» was cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(activity_title("Docs & <b>Photos</b>", run_with(c.status)), c.title);
    }
    // A name that looks like a placeholder is not filled again.
    EXPECT_EQ(activity_title("{name}", run_with(RunStatus::Failed)), "Backup «{name}» failed");
}

TEST(ActivityLogTitles, SystemEventTitleByKindAndStatus) {
    struct Case {
        std::optional<std::string> kind;
        RunStatus status;
        const char* title;
    };
    // The kind picks the wording and the status then refines it. Mount, unmount and
    // restore_finished have texts for success and failure and a neutral one for the other statuses
    // tried here; restore_started reads the same whatever the status; pbs_client_install has a
    // text for each. An unknown, empty or absent kind falls back to the profile name, unescaped.
    const Case cases[] = {
        {"snapshot_mount", RunStatus::Success, "Backup mounted read-only in file manager"},
        {"snapshot_mount", RunStatus::Failed, "Backup mount failed"},
        {"snapshot_mount", RunStatus::Running, "Backup mount"},
        {"snapshot_unmount", RunStatus::Success, "Backup mount disconnected"},
        {"snapshot_unmount", RunStatus::Failed, "Backup mount disconnect failed"},
        {"snapshot_unmount", RunStatus::Cancelled, "Backup mount disconnect"},
        {"restore_finished", RunStatus::Success, "File restore completed"},
        {"restore_finished", RunStatus::Failed, "File restore failed"},
        {"restore_finished", RunStatus::Skipped, "File restore"},
        {"restore_started", RunStatus::Success, "File restore started"},
        {"restore_started", RunStatus::Failed, "File restore started"},
        {"restore_started", RunStatus::Pending, "File restore started"},
        {"pbs_client_install", RunStatus::Pending, "Proxmox Backup Client installation pending"},
        {"pbs_client_install", RunStatus::Running, "Proxmox Backup Client installation in progress"},
        {"pbs_client_install", RunStatus::Success, "Proxmox Backup Client installed successfully"},
        {"pbs_client_install", RunStatus::Failed, "Proxmox Backup Client installation failed"},
        {"pbs_client_install", RunStatus::Skipped, "Proxmox Backup Client installation skipped"},
        {"pbs_client_install", RunStatus::Cancelled, "Proxmox Backup Client installation cancelled"},
        {"mystery_kind", RunStatus::Success, "Docs & <b>Photos</b>"},
        {"", RunStatus::Failed, "Docs & <b>Photos</b>"},
        {std::nullopt, RunStatus::Success, "Docs & <b>Photos</b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ActivityLogEntry entry;
        entry.is_system = true;
        entry.profile_name = "Docs & <b>Photos</b>";
        entry.system_kind = c.kind;
        entry.run = run_with(c.status);
        EXPECT_EQ(system_activity_title(entry), c.title);
        // entry_title has to hand system entries on to system_activity_title. Treated as a run,
        // the same entry would read "Backup «...» ...".
        EXPECT_EQ(entry_title(entry), c.title);
    }
}

TEST(ActivityLogSubtitles, RunSubtitleAndSummaryByOutcome) {
    TzGuard tz(kBerlin);
    // One reason of 161 characters, used below to show that an overlong failure reason is dropped
    // altogether from both texts, not shortened.
    const std::string long_reason(161, 'x');
    struct Case {
        // Each case holds two texts for the same run: the subtitle, which leaves the status out,
        // and the summary, which starts with the status label and gives the size without "saved to
        // backup server" or the snapshot.
        const char* name;
        RunStatus status;
        std::uint64_t bytes;
        std::optional<std::string> snapshot;
        std::optional<std::string> error;
        const char* subtitle;
        const char* summary;
    };
    // The run finishes at 09:30 local time today (08:30 UTC).
    const Case cases[] = {
        {"pending", RunStatus::Pending, 0, {}, {}, "Today at 09:30", "pending, Today at 09:30"},
        {"running", RunStatus::Running, 5, "s", "boom", "Today at 09:30", "running, Today at 09:30"},
        {"success size and snapshot",
         RunStatus::Success,
         1536,
         "host/a/2024-03-01T08:30:00Z",
         {},
         "Today at 09:30 — 1.5 KiB saved to backup server, snapshot host/a/2024-03-01T08:30:00Z",
         "successful, Today at 09:30 — 1.5 KiB"},
        {"success snapshot only",
         RunStatus::Success,
         0,
         "snap-1",
         {},
         "Today at 09:30 — snapshot snap-1",
         "successful, Today at 09:30"},
        {"success size only",
         RunStatus::Success,
         1048576,
         {},
         {},
         "Today at 09:30 — 1.00 MiB saved to backup server",
         "successful, Today at 09:30 — 1.00 MiB"},
        {"success nothing", RunStatus::Success, 0, {}, {}, "Today at 09:30", "successful, Today at 09:30"},
        {"success empty snapshot", RunStatus::Success, 0, "", {}, "Today at 09:30", "successful, Today at 09:30"},
        {"failed with reason",
         RunStatus::Failed,
         0,
         {},
         "Error: connection refused",
         "Today at 09:30 — connection refused",
         "failed, Today at 09:30 — connection refused"},
        {"failed plain text",
         RunStatus::Failed,
         0,
         {},
         "disk full",
         "Today at 09:30 — disk full",
         "failed, Today at 09:30 — disk full"},
        {"failed no message", RunStatus::Failed, 0, {}, {}, "Today at 09:30", "failed, Today at 09:30"},
        {"failed blank message", RunStatus::Failed, 0, {}, "   ", "Today at 09:30", "failed, Today at 09:30"},
        {"failed lock error",
         RunStatus::Failed,
         0,
         {},
         "unable to acquire backup group lock",
         "Today at 09:30",
         "failed, Today at 09:30"},
        {"failed start-up chatter",
         RunStatus::Failed,
         0,
         {},
         "Starting backup: host/a",
         "Today at 09:30",
         "failed, Today at 09:30"},
        {"failed long reason", RunStatus::Failed, 0, {}, long_reason, "Today at 09:30", "failed, Today at 09:30"},
        {"skipped no message",
         RunStatus::Skipped,
         0,
         {},
         {},
         "Today at 09:30 — not started (preflight or schedule)",
         "skipped, Today at 09:30"},
        {"skipped empty message", RunStatus::Skipped, 0, {}, "", "Today at 09:30 — ", "skipped, Today at 09:30"},
        {"skipped message",
         RunStatus::Skipped,
         0,
         {},
         "Backups are paused",
         "Today at 09:30 — Backups are paused",
         "skipped, Today at 09:30 — Backups are paused"},
        {"cancelled no message", RunStatus::Cancelled, 0, {}, {}, "Today at 09:30", "cancelled, Today at 09:30"},
        {"cancelled empty message", RunStatus::Cancelled, 0, {}, "", "Today at 09:30 — ", "cancelled, Today at 09:30"},
        {"cancelled message",
         RunStatus::Cancelled,
         0,
         {},
         "Cancelled by user {when}",
         "Today at 09:30 — Cancelled by user {when}",
         "cancelled, Today at 09:30 — Cancelled by user {when}"},
    };
    // What follows the time depends on the status. Pending and running show nothing more, even
    // with bytes, a snapshot and an error set. A success shows a size above zero and a non-empty
    // snapshot. A failure loses its "Error: " prefix, and blank, lock, start-up and overlong
    // messages are dropped. Skipped and cancelled take the message as it is, so an empty one
    // leaves a bare "— " in the subtitle but not in the summary; only a skip without a message
    // gets a stock reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupRun run = run_with(c.status, utc(2024, 3, 1, 8, 30));
        run.bytes_uploaded = c.bytes;
        run.snapshot_id = c.snapshot;
        run.error_message = c.error;
        EXPECT_EQ(activity_subtitle(run, kNow), c.subtitle);
        EXPECT_EQ(run_summary_subtitle(run, kNow), c.summary);
    }
}

// A success whose pre-backup step failed without stopping it says so after the rest.
TEST(ActivityLogSubtitles, ASuccessShowsItsMessage) {
    TzGuard tz(kBerlin);
    // A success carries its note in error_message, the same field a failure uses for its reason.
    const std::string note = "Pre-backup step «dump» failed: exit code 1";
    struct Case {
        const char* name;
        std::uint64_t bytes;
        std::optional<std::string> snapshot;
        std::optional<std::string> message;
        std::string subtitle;
        std::string summary;
    };
    // The note comes last, after size and snapshot, with its own dash. An empty note on a success
    // adds nothing, unlike an empty message on a skipped or cancelled run, whose subtitle keeps
    // the dash.
    const Case cases[] = {
        {"size and snapshot", 1536, "snap-1", note,
         "Today at 09:30 — 1.5 KiB saved to backup server, snapshot snap-1 — " + note,
         "successful, Today at 09:30 — 1.5 KiB — " + note},
        {"nothing else", 0, {}, note, "Today at 09:30 — " + note, "successful, Today at 09:30 — " + note},
        {"an empty message", 0, {}, "", "Today at 09:30", "successful, Today at 09:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupRun run = run_with(RunStatus::Success, utc(2024, 3, 1, 8, 30));
        run.bytes_uploaded = c.bytes;
        run.snapshot_id = c.snapshot;
        run.error_message = c.message;
        EXPECT_EQ(activity_subtitle(run, kNow), c.subtitle);
        EXPECT_EQ(run_summary_subtitle(run, kNow), c.summary);
    }
}

TEST(ActivityLogSubtitles, EntryTimeIsTheFinishWhenThereIsOne) {
    TzGuard tz(kBerlin);
    // Started yesterday evening, finished at 00:10 local time today.
    BackupRun run = run_with(RunStatus::Success, utc(2024, 2, 29, 23, 10));
    // 21:00 UTC is 22:00 in Berlin on 29 February, and the finish at 23:10 UTC is 00:10 on 1
    // March. Start and finish thus fall on different local days, and the text shows which of the
    // two was used.
    run.started_at = utc(2024, 2, 29, 21, 0);
    EXPECT_EQ(entry_time(run), utc(2024, 2, 29, 23, 10));
    EXPECT_EQ(activity_subtitle(run, kNow), "Today at 00:10");
    // Without a finish time the start is used, so the same run moves from "Today" to "Yesterday".
    run.finished_at.reset();
    run.status = RunStatus::Running;
    EXPECT_EQ(activity_subtitle(run, kNow), "Yesterday at 22:00");
}

TEST(ActivityLogSubtitles, CutAfterTwoHundredCharacters) {
    const std::string exact(200, 'a');
    // The limit is inclusive: 200 characters pass unchanged, and the 201st is replaced by an
    // ellipsis. A cut text is therefore 201 characters long, ellipsis included.
    EXPECT_EQ(cut_subtitle(exact), exact);
    EXPECT_EQ(cut_subtitle(exact + "b"), exact + "\u2026");
    EXPECT_EQ(cut_subtitle(""), "");
    // Characters, not bytes: 200 two-byte letters stay, 201 are cut between letters.
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "\u00e4";
    EXPECT_EQ(cut_subtitle(umlauts), umlauts);
    // The emoji is one character of four bytes. As the 201st character it is removed whole,
    // leaving no stray bytes before the ellipsis.
    EXPECT_EQ(cut_subtitle(umlauts + "\U0001F600"), umlauts + "\u2026");
    // The 200th character, "ä", takes bytes 200 and 201, so a cut after 200 bytes would split it.
    // Counting characters keeps "ä" and replaces only "ö".
    std::string two_more(199, 'a');
    two_more += "\u00e4\u00f6";
    std::string cut_between(199, 'a');
    cut_between += "\u00e4\u2026";
    EXPECT_EQ(cut_subtitle(two_more), cut_between);
}

TEST(ActivityLogRows, TitleSubtitleAndCopyText) {
    TzGuard tz(kBerlin);
    const time::Timestamp finished = utc(2024, 3, 1, 8, 30);
    struct Case {
        const char* name;
        bool is_system;
        std::optional<std::string> kind;
        RunStatus status;
        std::optional<std::string> error;
        std::uint64_t bytes;
        const char* title;
        const char* subtitle;
        const char* copy;
    };
    // The copy text has two shapes. With a non-empty message it is the title, a blank line and the
    // raw message, so "Error: " and the lock text survive there although the subtitle strips or
    // hides them. Without one it is the title and the subtitle on the next line. A system entry
    // shows a message in its subtitle only when it failed, and never shows a size here: the 4096
    // bytes of the last case don't appear.
    const Case cases[] = {
        {"run success",
         false,
         {},
         RunStatus::Success,
         {},
         2048,
         "Backup «Docs & <b>Photos</b>» completed successfully",
         "Today at 09:30 — 2.0 KiB saved to backup server",
         "Backup «Docs & <b>Photos</b>» completed successfully\nToday at 09:30 — 2.0 KiB saved to backup server"},
        {"run failed",
         false,
         {},
         RunStatus::Failed,
         "Error: disk <full>",
         0,
         "Backup «Docs & <b>Photos</b>» failed",
         "Today at 09:30 — disk <full>",
         "Backup «Docs & <b>Photos</b>» failed\n\nError: disk <full>"},
        {"run skipped empty",
         false,
         {},
         RunStatus::Skipped,
         "",
         0,
         "Backup «Docs & <b>Photos</b>» was skipped",
         "Today at 09:30 — ",
         "Backup «Docs & <b>Photos</b>» was skipped\nToday at 09:30 — "},
        {"system mount ok", true, "snapshot_mount", RunStatus::Success, "mounted at /tmp/x", 0,
         "Backup mounted read-only in file manager", "Today at 09:30",
         "Backup mounted read-only in file manager\n\nmounted at /tmp/x"},
        {"system mount failed", true, "snapshot_mount", RunStatus::Failed, "fuse: no device", 0, "Backup mount failed",
         "Today at 09:30 — fuse: no device", "Backup mount failed\n\nfuse: no device"},
        {"system failed lock", true, "restore_finished", RunStatus::Failed, "unable to acquire backup group lock", 0,
         "File restore failed", "Today at 09:30", "File restore failed\n\nunable to acquire backup group lock"},
        {"system unknown kind",
         true,
         "other",
         RunStatus::Success,
         {},
         4096,
         "Docs & <b>Photos</b>",
         "Today at 09:30",
         "Docs & <b>Photos</b>\nToday at 09:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivityLogEntry entry;
        // System entries are given profile id 0 and runs the id 3 that run_with also sets, but
        // is_system is what separates the two kinds.
        entry.profile_id = c.is_system ? 0 : 3;
        entry.profile_name = "Docs & <b>Photos</b>";
        entry.is_system = c.is_system;
        entry.system_kind = c.kind;
        entry.run = run_with(c.status, finished);
        entry.run.error_message = c.error;
        entry.run.bytes_uploaded = c.bytes;
        const RowTexts texts = row_texts(entry, kNow);
        EXPECT_EQ(texts.title, c.title);
        EXPECT_EQ(texts.subtitle, c.subtitle);
        EXPECT_EQ(texts.copy_text, c.copy);
    }
}

TEST(ActivityLogRows, LongSubtitleIsCutAndTheCopyTextUsesTheCutSubtitle) {
    TzGuard tz(kBerlin);
    ActivityLogEntry entry;
    entry.profile_name = "P";
    entry.run = run_with(RunStatus::Success, utc(2024, 3, 1, 8, 30));
    // "Today at 09:30 — snapshot " is 26 characters.
    entry.run.snapshot_id = std::string(200, 's');
    const RowTexts texts = row_texts(entry, kNow);
    // The 26 characters before the snapshot leave room for 174 of its 200, as 26 + 174 = 200; the
    // ellipsis follows.
    EXPECT_EQ(texts.subtitle, "Today at 09:30 — snapshot " + std::string(174, 's') + "\u2026");
    // The run has no message, so the copy text is built from the subtitle. It has to be the one
    // already cut, not the full text of 226 characters.
    EXPECT_EQ(texts.copy_text, "Backup «P» completed successfully\n" + texts.subtitle);
}

TEST(ActivityLogDetail, AllLinesOfAFinishedRun) {
    ActivityLogEntry entry;
    entry.profile_id = 42;
    entry.profile_name = "Docs & <b>Photos</b>";
    entry.run = run_with(RunStatus::Failed);
    entry.run.id = 1234;
    // The fractions show both the time format and the rounding: from 07:00:00.500 to 07:02:05.250
    // is 124.75 seconds, and the duration drops the fraction to give 124, not 125.
    entry.run.started_at = utc(2024, 3, 1, 7, 0, 0, 500'000'000);
    entry.run.finished_at = utc(2024, 3, 1, 7, 2, 5, 250'000'000);
    entry.run.bytes_uploaded = 1536;
    entry.run.snapshot_id = "host/docs/2024-03-01T07:00:00Z";
    entry.run.error_message = "Error: line one\nline two";
    // The detail text keeps raw values where the rows shorten them: bytes as a plain number, the
    // message with its "Error: " prefix and its line break, and milliseconds where the time has a
    // fraction.
    EXPECT_EQ(detail_text(entry),
              "Profile: Docs & <b>Photos</b> (id 42)\n"
              "Run id: 1234\n"
              "Status: failed\n"
              "Started (UTC): 2024-03-01T07:00:00.500+00:00\n"
              "Finished (UTC): 2024-03-01T07:02:05.250+00:00\n"
              "Duration: 124 s\n"
              "Bytes uploaded: 1536\n"
              "Snapshot id: host/docs/2024-03-01T07:00:00Z\n"
              "\n"
              "Error / details:\n"
              "Error: line one\nline two");
}

TEST(ActivityLogDetail, RunningRunAndSystemEventLeaveOutAbsentLines) {
    ActivityLogEntry running;
    running.profile_id = 5;
    running.profile_name = "{id}";
    running.run = run_with(RunStatus::Running);
    // An empty snapshot or message counts as absent here. With no finish time and zero bytes as
    // well, the finish, duration, size, snapshot and message lines all disappear and the text ends
    // after the start, without a newline.
    running.run.snapshot_id = "";
    running.run.error_message = "";
    EXPECT_EQ(detail_text(running),
              "Profile: {id} (id 5)\nRun id: 7\nStatus: running\nStarted (UTC): 2024-03-01T07:00:00+00:00");

    // A system event has "Type" and "Event id" in place of the profile and run lines, and its
    // profile name is not printed. With no kind set, the type reads "unknown".
    ActivityLogEntry system;
    system.is_system = true;
    system.profile_name = "Restore";
    system.run = run_with(RunStatus::Success, utc(2024, 3, 1, 7, 0, 3));
    EXPECT_EQ(
        detail_text(system),
        "Type: system event (unknown)\nEvent id: 7\nStatus: successful\nStarted (UTC): 2024-03-01T07:00:00+00:00\n"
        "Finished (UTC): 2024-03-01T07:00:03+00:00\nDuration: 3 s");
    system.system_kind = "restore_finished";
    // Only the first line is compared, since setting the kind should change just the type line.
    EXPECT_EQ(detail_text(system).substr(0, detail_text(system).find('\n')), "Type: system event (restore_finished)");
}

TEST(ActivityLogDetail, OnlyAFailureHeadsItsMessageAsAnError) {
    // A finished restore's event carries its target as a message; a skip or cancel its reason.
    struct Case {
        bool is_system;
        RunStatus status;
        const char* heading;
    };
    // The heading depends on the status alone: a failure gets "Error / details:" and the others
    // "Details:", for runs and system events alike. Each heading starts with two newlines, so the
    // blank line before it is checked too.
    const Case cases[] = {
        {true, RunStatus::Success, "\n\nDetails:\nRestored to /home/ann"},
        {true, RunStatus::Failed, "\n\nError / details:\nRestored to /home/ann"},
        {false, RunStatus::Success, "\n\nDetails:\nRestored to /home/ann"},
        {false, RunStatus::Skipped, "\n\nDetails:\nRestored to /home/ann"},
        {false, RunStatus::Cancelled, "\n\nDetails:\nRestored to /home/ann"},
        {false, RunStatus::Failed, "\n\nError / details:\nRestored to /home/ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(run_status_label(c.status));
        ActivityLogEntry entry;
        entry.is_system = c.is_system;
        entry.system_kind = "restore_finished";
        entry.run = run_with(c.status);
        entry.run.error_message = "Restored to /home/ann";
        const std::string text = detail_text(entry);
        // The message must be the last thing in the text, with nothing after it, not even a
        // newline.
        EXPECT_TRUE(text.ends_with(c.heading)) << text;
        // A system event must not contain "Run id" at all. For a run both searches must land on
        // the same position, so a label followed by a different id would not match.
        EXPECT_EQ(text.find("Run id"), c.is_system ? std::string::npos : text.find("Run id: 7"));
    }
}

}  // namespace
}  // namespace corvanta::activity_log
