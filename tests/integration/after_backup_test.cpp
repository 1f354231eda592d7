// What follows a successful upload, through the real service and the fake backup client: the new
// snapshot verified and the backup group pruned by the profile's keep rules, as its switches ask;
// their failures as notes of a successful run or, for a verification with fail_on_error, as the
// run's failure; and a stop while they run, which ends the run as cancelled.
#include <gio/gio.h>

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/store/app_settings.hpp"
#include "tests/integration/backup_fixture.hpp"
#include "tests/support/processes.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using profile::RunStatus;

// The fake refuses the next backup as a server would.
constexpr const char* kFailingBackup =
    R"({"command":"backup","times":1,"stderr":["Error: connection refused"],"exit":255})";
// The next snapshot listing fails; a verification starts with one.
constexpr const char* kFailingListing =
    R"({"command":"snapshot list","times":1,"stderr":["Error: datastore is in maintenance mode"],"exit":255})";
// Stored as the client said it, without the service's internal "pbs command failed: ".
constexpr const char* kListingFailure = "Error: datastore is in maintenance mode";

class AfterBackupTest : public BackupMethodsTest {
protected:
    void SetUp() override {
        BackupMethodsTest::SetUp();
        // The live notification's updates are not what these tests look at.
        change_settings([](app_settings::AppSettings& s) { s.notifications.notify_on_backup_progress = false; });
    }
    // A profile keeping the last `keep_last` snapshots (none: no keep rule), pruned after each
    // backup when `prune` and verified when `verify`.
    std::int64_t seed(const std::string& name, std::optional<std::uint32_t> keep_last, bool prune, bool verify = false,
                      bool fail_on_error = false, const profile::PostBackupConfig& post = {}) {
        return seed_profile(name, {}, post, "pc1", [&](profile::NewProfile& p) {
            p.retention.enabled = keep_last.has_value() || prune;
            p.retention.keep_last = keep_last;
            p.retention.run_after_backup = prune;
            p.verification.enabled = verify;
            p.verification.run_after_backup = verify;
            p.verification.fail_on_error = fail_on_error;
        });
    }
    // One backup to its end.
    profile::BackupRun backup(std::int64_t id) {
        start(id);
        return final_run(id);
    }
    void start(std::int64_t id) {
        const std::string reply = run_backup(id);
        EXPECT_NE(reply.find(R"("started":true)"), std::string::npos) << reply;
    }
    std::size_t snapshots() const { return fake().snapshots("store1").size(); }
    std::size_t prunes() const { return fake().calls_of("prune").size(); }
};

// Keep-last 3 over five successful backups with a failed and a cancelled one among them: the server
// keeps three snapshots, and each successful run, and only those, prunes once by the keep rule.
TEST_F(AfterBackupTest, KeepLastThreeKeepsThreeSnapshotsAndOnlySuccessfulRunsPrune) {
    enum class Outcome { Success, Failure, Cancel };
    struct Step {
        Outcome outcome;
        std::size_t prunes;
        std::size_t snapshots;
        // What a successful run tells of its prune.
        const char* note = nullptr;
    };
    constexpr const char* kNoneRemoved = "No old snapshots to remove";
    const std::vector<Step> steps = {
        {Outcome::Success, 1, 1, kNoneRemoved},
        {Outcome::Success, 2, 2, kNoneRemoved},
        {Outcome::Failure, 2, 2},
        {Outcome::Success, 3, 3, kNoneRemoved},
        {Outcome::Cancel, 3, 3},
        {Outcome::Success, 4, 3, "Removed 1 old snapshot"},
        {Outcome::Success, 5, 3, "Removed 1 old snapshot"},
    };
    const auto id = seed("Laptop", 3, true);
    start_daemon();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(fmt::format("run {}", i + 1));
        const Step& step = steps[i];
        profile::BackupRun done;
        if (step.outcome == Outcome::Cancel) {
            fs::remove(fake().state_dir() / "ready");
            fs::remove(fake().state_dir() / "go");
            fake().add_rule(kStalledBackup);
            start(id);
            ASSERT_TRUE(wait_ready());
            EXPECT_TRUE(cancel(id));
            done = final_run(id);
        } else {
            if (step.outcome == Outcome::Failure) fake().add_rule(kFailingBackup);
            done = backup(id);
        }
        const RunStatus expected = step.outcome == Outcome::Success   ? RunStatus::Success
                                   : step.outcome == Outcome::Failure ? RunStatus::Failed
                                                                      : RunStatus::Cancelled;
        EXPECT_EQ(done.status, expected) << done.error_message.value_or("");
        if (expected == RunStatus::Success) {
            EXPECT_EQ(done.error_message, std::string(step.note));
        }
        EXPECT_EQ(prunes(), step.prunes);
        EXPECT_EQ(snapshots(), step.snapshots);
    }
    for (const auto& call : fake().calls_of("prune")) {
        EXPECT_TRUE(call.has_arg("host/pc1"));
        EXPECT_TRUE(call.has_arg("--keep-last=3"));
        EXPECT_FALSE(call.has_arg("--dry-run=true"));
    }
    // The three newest stay.
    std::vector<std::int64_t> kept;
    for (const auto& s : fake().snapshots("store1")) kept.push_back(*s.get("backup-time")->as_i64());
    std::sort(kept.begin(), kept.end());
    const std::int64_t first = std::stoll(kNow);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{first + 2, first + 3, first + 4}));
}

// The switches are what decide: no prune without retention, without "after backup", or without a
// keep rule (a policy the editor never saves, but a stored one may hold).
TEST_F(AfterBackupTest, PruneRunsOnlyWhenEverySwitchAsksForIt) {
    struct Case {
        const char* name;
        bool enabled;
        std::optional<std::uint32_t> keep_last;
        bool after_backup;
        std::size_t prunes;
        std::optional<std::string> note;  // what the run tells of a prune, only when one ran
    };
    const std::vector<Case> cases = {
        {"all on", true, 1, true, 1, "No old snapshots to remove"},
        {"retention off", false, 1, true, 0, std::nullopt},
        {"not after backups", true, 1, false, 0, std::nullopt},
        {"no keep rule", true, std::nullopt, true, 0, std::nullopt},
    };
    start_daemon();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id =
            seed_profile(fmt::format("P{}", ++n), {}, {}, fmt::format("pc-{}", n), [&](profile::NewProfile& p) {
                p.retention.enabled = c.enabled;
                p.retention.keep_last = c.keep_last;
                p.retention.run_after_backup = c.after_backup;
            });
        fake().clear_calls();
        const auto done = backup(id);
        EXPECT_EQ(done.status, RunStatus::Success);
        EXPECT_EQ(done.error_message, c.note);
        EXPECT_EQ(prunes(), c.prunes);
    }
}

// A prune the server refuses leaves the backup a success; the run's message says why, and so do the
// activity log and the status the overview shows.
TEST_F(AfterBackupTest, ARefusedPruneLeavesTheRunSuccessfulWithTheReason) {
    fake().set_server_member(
        "credentials", fmt::format(R"([{{"auth_id":"alice@pbs!nightly","secret":"{}","deny":["prune"]}}])", kSecret));
    const auto id = seed("Laptop", 2, true);
    start_daemon();
    const auto done = backup(id);
    const std::string sentence =
        "Prune after backup failed: Error: permission check failed - missing Datastore.Prune on /datastore/store1";
    EXPECT_EQ(done.status, RunStatus::Success);
    EXPECT_EQ(done.error_message, sentence);
    EXPECT_EQ(done.snapshot_id, std::string(kSnapshotTime));
    EXPECT_EQ(prunes(), 1u);
    EXPECT_EQ(snapshots(), 1u);
    const std::string quoted = fmt::format(R"("error_message":"{}")", sentence);
    EXPECT_NE(client().call_string("ListStatuses").find(quoted), std::string::npos);
    EXPECT_NE(client().call_string("ListRecentActivity", g_variant_new("(u)", 10u)).find(quoted), std::string::npos);
    // A success: no failure notification.
    for (const auto& line : notifications()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    EXPECT_NE(daemon_log().find("prune after backup failed"), std::string::npos);
}

// The new snapshot is verified by the name the client gave it. A failed verification fails the run
// only with fail_on_error (then as any failure: post-backup hooks for failures, the failure
// notification); without it the run stays a success with a note. Either way nothing is pruned
// after it: the unreadable snapshot would push a good one out.
TEST_F(AfterBackupTest, AFailedVerificationFailsTheRunOnlyWithFailOnError) {
    struct Case {
        const char* name;
        bool listing_fails;
        bool fail_on_error;
        RunStatus status;
        std::optional<std::string> message;
        std::size_t prunes;
    };
    // The run tells why the prune it asked for did not run.
    const std::string note = fmt::format(
        "Verification of the new snapshot failed: {}; Prune skipped: the new snapshot could not be verified",
        kListingFailure);
    const std::vector<Case> cases = {
        {"verified", false, true, RunStatus::Success, "Verified; No old snapshots to remove", 1},
        {"failed, fail on error", true, true, RunStatus::Failed, note, 0},
        {"failed, not failing the run", true, false, RunStatus::Success, note, 0},
    };
    start_daemon();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const fs::path marker = sandbox().root() / fmt::format("failure-hook-{}", n);
        profile::PostBackupConfig post;
        post.enabled = true;
        post.when = profile::PostBackupWhen::Failure;
        post.steps = {{"mark", fmt::format("touch '{}'", marker.string()), {}}};
        const auto id =
            seed_profile(fmt::format("Verify{}", n), {}, post, fmt::format("pc-v{}", n), [&](profile::NewProfile& p) {
                p.retention.enabled = true;
                p.retention.keep_last = 5;
                p.verification.enabled = true;
                p.verification.run_after_backup = true;
                p.verification.fail_on_error = c.fail_on_error;
            });
        fake().clear_calls();
        const std::size_t notified = notifications().size();
        if (c.listing_fails) fake().add_rule(kFailingListing);
        const auto done = backup(id);
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.error_message, c.message);
        EXPECT_EQ(prunes(), c.prunes);
        const auto listings = fake().calls_of("snapshot list");
        ASSERT_FALSE(listings.empty());
        for (const auto& l : listings) EXPECT_TRUE(l.has_arg(fmt::format("host/pc-v{}", n)));
        EXPECT_EQ(fs::exists(marker), c.status == RunStatus::Failed);
        if (c.status == RunStatus::Failed) {
            ASSERT_TRUE(eventually([&] { return notifications().size() == notified + 1; }));
            EXPECT_NE(notifications().back().find(fmt::format(R"("Backup «Verify{}» failed", "{}"])", n, note)),
                      std::string::npos)
                << notifications().back();
        } else {
            EXPECT_EQ(notifications().size(), notified);
        }
    }
}

// The post-backup hooks of a successful run see no error message, whatever the run's message tells
// of what ran after the upload: a hook that alerts when CORVANTA_ERROR_MESSAGE is set stays quiet
// after a good backup. The notes stay with the run, where the Log page's entry and the run's
// details show them; a failed run's hooks still get its message, and a hook that fails the run
// is told after the notes.
TEST_F(AfterBackupTest, ASuccessfulRunsHooksSeeNoErrorMessageAndItsNotesStay) {
    struct Case {
        const char* name;
        bool verify;
        bool backup_fails;
        bool hook_fails;
        RunStatus status;
        std::string message;  // the run's message, or its start when the hook failed it
        bool hook_sees_message;
    };
    const std::string notes = "Verified; No old snapshots to remove";
    const std::vector<Case> cases = {
        {"verified and pruned", true, false, false, RunStatus::Success, notes, false},
        {"pruned", false, false, false, RunStatus::Success, "No old snapshots to remove", false},
        {"a failed backup", false, true, false, RunStatus::Failed, "connection refused", true},
        {"a hook failing a verified and pruned run", true, false, true, RunStatus::Failed, notes + "; ", false},
    };
    start_daemon();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const fs::path seen = sandbox().root() / fmt::format("hook-env-{}", n);
        profile::PostBackupConfig post;
        post.enabled = true;
        post.when = profile::PostBackupWhen::Always;
        post.fail_on_error = true;
        post.steps = {{"tell",
                       fmt::format("{{ printf 'status=%s\n' \"$CORVANTA_RUN_STATUS\"; "
                                   "if [ -n \"${{CORVANTA_ERROR_MESSAGE+set}}\" ]; "
                                   "then printf 'error=%s\n' \"$CORVANTA_ERROR_MESSAGE\"; "
                                   "else echo 'no error'; fi; }} > '{}'{}",
                                   seen.string(), c.hook_fails ? "; exit 4" : ""),
                       {}}};
        const auto id =
            seed_profile(fmt::format("Hooked{}", n), {}, post, fmt::format("pc-h{}", n), [&](profile::NewProfile& p) {
                p.retention.enabled = true;
                p.retention.keep_last = 5;
                p.retention.run_after_backup = true;
                p.verification.enabled = c.verify;
                p.verification.run_after_backup = c.verify;
            });
        if (c.backup_fails) fake().add_rule(kFailingBackup);
        const auto done = backup(id);
        EXPECT_EQ(done.status, c.status);
        ASSERT_TRUE(done.error_message.has_value());
        if (c.hook_fails) {
            EXPECT_TRUE(done.error_message->starts_with(c.message)) << *done.error_message;
            EXPECT_GT(done.error_message->size(), c.message.size()) << *done.error_message;
        } else {
            EXPECT_EQ(*done.error_message, c.message);
        }
        // The hook ran once the checks were done and saw the run's end as it was before it.
        const std::string hook_status = c.backup_fails ? "failed" : "success";
        const std::string expected_seen = fmt::format(
            "status={}\n{}\n", hook_status, c.hook_sees_message ? "error=" + c.message : std::string("no error"));
        EXPECT_EQ(read_file(seen), expected_seen);
        // What the service answers for the run: its details and the Log page's entry carry the
        // notes (and, for a failed run, its reason).
        const std::string quoted = R"("error_message":)" + json::to_json(*done.error_message);
        EXPECT_NE(client().call_string("ListRunsForProfile", g_variant_new("(xu)", gint64{id}, 10u)).find(quoted),
                  std::string::npos);
        EXPECT_NE(client().call_string("ListRecentActivity", g_variant_new("(u)", 50u)).find(quoted),
                  std::string::npos);
    }
}

// Stop while the verification or the prune runs: the status said what was going on, the client
// command ends, nothing more is removed, and the run ends cancelled.
TEST_F(AfterBackupTest, StopDuringTheChecksEndsTheRunCancelled) {
    struct Case {
        const char* name;
        const char* command;
        const char* progress;
    };
    const std::vector<Case> cases = {
        {"verification", "snapshot list", "Verifying the new snapshot…"},
        {"prune", "prune", "Pruning old snapshots…"},
    };
    start_daemon();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const auto id =
            seed_profile(fmt::format("Stop{}", n), {}, {}, fmt::format("pc-s{}", n), [&](profile::NewProfile& p) {
                p.retention.enabled = true;
                p.retention.keep_last = 1;
                p.verification.enabled = true;
                p.verification.run_after_backup = true;
            });
        // An earlier snapshot the prune would remove.
        EXPECT_EQ(backup(id).status, RunStatus::Success);
        const std::size_t before = snapshots();
        fs::remove(fake().state_dir() / "ready");
        fs::remove(fake().state_dir() / "go");
        fake().clear_calls();
        fake().add_rule(
            fmt::format(R"({{"command":"{}","times":1,"ready_file":"ready","until_file":"go"}})", c.command));
        start(id);
        ASSERT_TRUE(wait_ready());
        const pid_t pid = static_cast<pid_t>(std::stoi(read_file(fake().state_dir() / "ready")));
        const std::string progress = fmt::format(R"("backup_in_progress":true,"progress_message":"{}")", c.progress);
        EXPECT_NE(client().call_string("ListStatuses").find(progress), std::string::npos)
            << client().call_string("ListStatuses");
        EXPECT_TRUE(cancel(id));
        const auto done = final_run(id);
        EXPECT_EQ(done.status, RunStatus::Cancelled);
        EXPECT_EQ(done.error_message, std::string("Backup cancelled"));
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
        // The new snapshot is there; none was pruned.
        EXPECT_EQ(snapshots(), before + 1);
        EXPECT_EQ(prunes(), std::string(c.command) == "prune" ? 1u : 0u);
        EXPECT_TRUE(idle(id));
        EXPECT_FALSE(cancel(id));
    }
}

}  // namespace
}  // namespace corvanta::testing
