// The Profiles page's decisions: a row's status line and summary, the server it names, the status
// lookup of a refresh and the texts of the list's single rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/model/pbs_repository.hpp"
#include "gui/profiles/page_model.hpp"

namespace corvanta {
namespace {

using profile::BackupRun;
using profile::ProfileStatus;
using profile::RunStatus;

// Builds a status for profile id 1. The defaults mean a profile that is not running and has no
// progress text; the lookup test relies on the shared id.
ProfileStatus status_with(std::optional<BackupRun> last_run, bool running = false,
                          std::optional<std::string> progress = std::nullopt) {
    ProfileStatus s;
    s.profile_id = 1;
    s.last_run = std::move(last_run);
    s.backup_in_progress = running;
    s.progress_message = std::move(progress);
    return s;
}

// The start time is the same in every run, so two runs differ only in what the caller passes.
BackupRun profiles_run(RunStatus status, std::optional<std::string> error = std::nullopt) {
    BackupRun r;
    r.status = status;
    r.started_at = {1'700'000'000, 0};
    r.error_message = std::move(error);
    return r;
}

TEST(ProfilesPageModelTest, StatusLines) {
    struct Case {
        const char* what;
        // No status at all gives an empty line, while a status without a last run gives "No backup
        // run yet".
        std::optional<ProfileStatus> status;
        // Comes in as finished text such as "5 min" and goes into the line unchanged.
        std::optional<std::string> duration;
        std::string expected;
    };
    // A running backup is reported ahead of the last run. An error message that is present but
    // empty still adds the dash, which leaves "Last run: cancelled — " with its trailing space.
    const std::vector<Case> cases{
        {"no status", std::nullopt, std::nullopt, ""},
        {"running, no last run", status_with(std::nullopt, true), std::nullopt, "Backup in progress…"},
        {"running with duration and detail", status_with(profiles_run(RunStatus::Running), true, "12 MiB uploaded"),
         "5 min", "Backup in progress (5 min): 12 MiB uploaded"},
        {"never run", status_with(std::nullopt), std::nullopt, "No backup run yet"},
        {"success", status_with(profiles_run(RunStatus::Success)), std::nullopt, "Last run: successful"},
        {"failed with message", status_with(profiles_run(RunStatus::Failed, "connection refused")), std::nullopt,
         "Last run: failed — connection refused"},
        {"empty message keeps the comma", status_with(profiles_run(RunStatus::Cancelled, "")), std::nullopt,
         "Last run: cancelled — "},
        {"a message with placeholders and markup stays as written",
         status_with(profiles_run(RunStatus::Skipped, "{label} <b>&</b>")), std::nullopt,
         "Last run: skipped — {label} <b>&</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Braces and markup in a message come out as they went in: the line is neither formatted a
        // second time nor escaped.
        EXPECT_EQ(profiles::status_line(c.status, c.duration), c.expected);
    }
}

TEST(ProfilesPageModelTest, Summaries) {
    profile::BackupProfile p;
    p.enabled = true;
    p.backup_id = "laptop";
    // Stored in encoded form. The summary takes only the server and its port from it, here
    // backup-nas:8007, not the user or the datastore.
    p.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas:8007", "nightly", "store1"});
    struct Case {
        const char* what;
        bool enabled;
        // Only its presence counts: key 3 shows as "Encrypted", and the number does not appear.
        std::optional<std::int64_t> key;
        std::string repository;
        // Added on a second line when it has text; an empty one adds no line break.
        std::string line;
        std::string expected;
    };
    // Copied first, because the loop overwrites the repository of the profile.
    const std::string nas = p.repository;
    const std::vector<Case> cases{
        {"active, plain, no status", true, std::nullopt, nas, "",
         "Active \u00B7 Not encrypted \u00B7 laptop \u00B7 backup-nas:8007"},
        {"paused, encrypted, a status line", false, 3, nas, "No backup run yet",
         "Paused \u00B7 Encrypted \u00B7 laptop \u00B7 backup-nas:8007\nNo backup run yet"},
        {"the older text form", true, std::nullopt, "alice@pbs@nas.local!tok@store", "",
         "Active \u00B7 Not encrypted \u00B7 laptop \u00B7 nas.local"},
        {"a repository that does not parse shows as stored", true, std::nullopt, "not a repository", "",
         "Active \u00B7 Not encrypted \u00B7 laptop \u00B7 not a repository"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One profile serves all rows, so every field that varies is set again each time.
        p.enabled = c.enabled;
        p.encryption_key_id = c.key;
        p.repository = c.repository;
        EXPECT_EQ(profiles::summary_text(p, c.line), c.expected);
    }
}

TEST(ProfilesPageModelTest, TheLaterStatusOfAnIdWins) {
    ProfileStatus a = status_with(std::nullopt);
    ProfileStatus b = status_with(profiles_run(RunStatus::Success));
    ProfileStatus other = status_with(std::nullopt);
    other.profile_id = 2;
    // Three statuses for two ids: the last one replaces the first. They differ in their last run,
    // so keeping the first would fail the comparison below.
    const auto lookup = profiles::status_lookup({a, other, b});
    ASSERT_EQ(lookup.size(), 2u);
    EXPECT_EQ(lookup.at(1), b);
    EXPECT_EQ(lookup.at(2), other);
}

TEST(ProfilesPageModelTest, ErrorRowsNameTheError) {
    // The bus error name stays in the text, with only "Error: " put before it.
    EXPECT_EQ(profiles::list_error_text("org.freedesktop.DBus.Error.Failed: database error: locked"),
              "Error: org.freedesktop.DBus.Error.Failed: database error: locked");
    // The error is inserted as a value, so its {err} is not taken for a placeholder.
    EXPECT_EQ(profiles::history_error_text("no bus {err}"), "Could not load backup history: no bus {err}");
}

}  // namespace
}  // namespace corvanta
