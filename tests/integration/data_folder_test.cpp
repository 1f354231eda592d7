// The service and its own data folder: who may read it, what a stop leaves in it, and what the
// service does when the disk under it is full or read-only for a while. The faults are real: the
// folder is a small tmpfs of the test's own (or a read-only bind of one).
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "tests/integration/backup_fixture.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/small_disk.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using profile::RunStatus;

class DataFolderTest : public BackupMethodsTest {
protected:
    fs::path data_folder() const { return paths::data_dir(); }
    fs::path database() const { return data_folder() / "corvanta.db"; }
    // The refusal of a write the database's disk refused, and why.
    std::string refused_write(const std::string& why) const {
        return fmt::format("Nothing was changed: the database file {} could not be written ({}).", database().string(),
                           why);
    }
    // Stops the service as the session does at logout, and waits for its end.
    void stop_cleanly() {
        ASSERT_EQ(::kill(daemon().pid(), SIGTERM), 0);
        ASSERT_EQ(daemon().wait_for_exit(std::chrono::seconds(20)), 0) << daemon_log();
    }
    // The service with the retry of unsaved run ends every second rather than every minute.
    void start_with_quick_retries() { start_daemon({{"CORVANTA_UNSAVED_RETRY_SECONDS", "1"}}); }
    bool logged(const std::string& text) {
        return eventually([&] { return daemon_log().find(text) != std::string::npos; });
    }
    static std::size_t count_of(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    fs::path kept_ends_file() { return sandbox().runtime() / "corvanta" / "unsaved-run-ends.json"; }
    // A backup of `id` whose end the full disk refuses: started, then the disk filled while the
    // client uploads, then the client let go. Returns once the service logged that it keeps the end.
    void back_up_onto_a_full_disk(SmallDisk& disk, std::int64_t id) {
        fake().add_rule(kStalledBackup);
        const std::string started = run_backup(id);
        EXPECT_EQ(started, started_json(latest_id(id)));
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(disk.fill());
        let_go();
        ASSERT_TRUE(idle(id)) << daemon_log();
        ASSERT_TRUE(logged("ERROR corvanta::daemon::service: the run's end could not be saved")) << daemon_log();
    }
    // The service's data folder is a view of a small disk of the test's own, writable for now.
    // The test is skipped where mounting is not allowed.
    void data_folder_on_a_view(SmallDisk& disk) {
        if (!disk.ready()) GTEST_SKIP() << "no read-only folder without the right to mount: " << disk.why_not();
        ASSERT_TRUE(disk.bind_view(view(), false)) << disk.why_not();
        sandbox().env().set("XDG_DATA_HOME", view().string());
    }
    fs::path view() { return sandbox().root() / "view"; }
    // A profile with one successful backup, stored by a service that was then stopped cleanly: the
    // folder holds the database alone, without its write-ahead log and shared index.
    std::int64_t profile_with_a_backup_after_a_clean_stop() {
        const auto id = seed_profile("Laptop");
        start_daemon();
        EXPECT_EQ(run_backup(id), started_json(1));
        EXPECT_EQ(final_run(id).status, RunStatus::Success);
        stop_cleanly();
        EXPECT_FALSE(fs::exists(fmt::format("{}-wal", database().string())));
        EXPECT_FALSE(fs::exists(fmt::format("{}-shm", database().string())));
        return id;
    }
    // Whether each profile ListProfiles lists is enabled.
    std::vector<bool> listed_switches() {
        const std::string text = client().call_string("ListProfiles");
        auto listed = json::from_json<std::vector<profile::BackupProfile>>(text);
        EXPECT_TRUE(listed) << text;
        std::vector<bool> switches;
        if (listed) {
            for (const auto& p : *listed) switches.push_back(p.enabled);
        }
        return switches;
    }
    CallReply create_profile(const std::string& name) {
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly", "store1"});
        n.backup_id = "desk";
        n.paths = {"/home/alice/Documents"};
        return client().call("CreateProfile", g_variant_new("(s)", json::to_json(n).c_str()));
    }
};

// Waits until the wall clock has passed `t`'s second, so a time written later differs from it in
// the database (which keeps whole seconds).
bool second_passed(time::Timestamp t) {
    return eventually([&] { return time::now().seconds > t.seconds; });
}

constexpr const char* kReadOnly = "attempt to write a readonly database";
// Why a write the read-only folder refused could not be made, as the refusal says it.
constexpr const char* kReadOnlyWhy = "the folder or disk is read-only";

// The run history and the profiles are the user's alone: the folder 0700 and every file of the
// database 0600 from their first byte, and a folder of an older release narrowed at the start.
TEST_F(DataFolderTest, TheFolderAndTheDatabaseFilesArePrivate) {
    struct Case {
        const char* name;
        bool existing;
    };
    for (const Case c : {Case{"fresh", false}, Case{"left 0755/0644 by an older release", true}}) {
        SCOPED_TRACE(c.name);
        if (c.existing) {
            stop_daemon();
            ASSERT_TRUE(fs::exists(database()));
            ASSERT_EQ(::chmod(data_folder().c_str(), 0755), 0);
            ASSERT_EQ(::chmod(database().c_str(), 0644), 0);
            // What a killed service of an older release left beside it.
            std::ofstream(database().string() + "-journal") << "";
            ASSERT_EQ(::chmod((database().string() + "-journal").c_str(), 0644), 0);
        }
        start_daemon();
        EXPECT_EQ(client().call_string("ListProfiles"), "[]");
        EXPECT_EQ(mode_of(data_folder()), 0700u);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            const fs::path file = database().string() + suffix;
            ASSERT_TRUE(fs::exists(file));
            EXPECT_EQ(mode_of(file), 0600u);
        }
        if (c.existing) {
            EXPECT_EQ(mode_of(database().string() + "-journal"), 0600u);
        }
    }
}

// A clean stop closes the database: SQLite folds its write-ahead log into the file and removes it
// with the shared index, so nothing but the database is left.
TEST_F(DataFolderTest, ACleanStopLeavesOnlyTheDatabase) {
    const auto id = seed_profile("Laptop");
    start_daemon();
    EXPECT_EQ(run_backup(id), started_json(1));
    EXPECT_EQ(final_run(id).status, RunStatus::Success);
    // The status list keeps a prepared statement of its own.
    EXPECT_NE(client().call_string("ListStatuses").find("Laptop"), std::string::npos);
    ASSERT_TRUE(fs::exists(database().string() + "-wal"));
    stop_cleanly();
    EXPECT_FALSE(fs::exists(database().string() + "-wal")) << daemon_log();
    EXPECT_FALSE(fs::exists(database().string() + "-shm"));
    EXPECT_EQ(runs_of(id).size(), 1u);
}

// A disk that fills up while a backup runs: the backup was made, so the profile is free as soon
// as the client has ended, the history shows the run meanwhile, and the run is written with its
// snapshot once the disk has room again.
TEST_F(DataFolderTest, ABackupWhoseEndTheFullDiskRefusedIsSavedOnceThereIsRoom) {
    SmallDisk disk(sandbox().data_home() / "corvanta", std::size_t{4} << 20);
    if (!disk.ready()) GTEST_SKIP() << "no full disk without the right to mount: " << disk.why_not();
    const auto id = seed_profile("Laptop");
    fake().add_rule(kStalledBackup);
    start_daemon();
    EXPECT_EQ(run_backup(id), started_json(1));
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(disk.fill());
    let_go();

    ASSERT_TRUE(idle(id)) << daemon_log();
    EXPECT_TRUE(eventually([&] {
        return daemon_log().find("ERROR corvanta::daemon::service: the run's end could not be saved") !=
               std::string::npos;
    })) << daemon_log();
    const std::string statuses = client().call_string("ListStatuses");
    EXPECT_NE(statuses.find(R"("status":"success")"), std::string::npos) << statuses;
    EXPECT_NE(statuses.find("The history could not be saved"), std::string::npos) << statuses;
    EXPECT_NE(statuses.find(kSnapshotTime), std::string::npos) << statuses;
    EXPECT_FALSE(cancel(id));
    // Still full: a start fails on the disk, not as "already running".
    const CallReply refused = client().call("RunBackup", g_variant_new("(x)", gint64{id}));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_message.find("already running"), std::string::npos) << refused.error_message;

    disk.free_up();
    const std::string again = run_backup(id);
    EXPECT_NE(again.find(R"("started":true)"), std::string::npos) << again << daemon_log();
    ASSERT_TRUE(idle(id));
    ASSERT_TRUE(eventually([&] {
        const auto runs = runs_of(id);
        return runs.size() == 2 && runs[0].status != RunStatus::Running;
    }));
    const auto runs = runs_of(id);
    EXPECT_EQ(runs[1].id, 1);
    EXPECT_EQ(runs[1].status, RunStatus::Success);
    EXPECT_EQ(runs[1].snapshot_id, std::string(kSnapshotTime));
    EXPECT_EQ(runs[1].error_message, std::nullopt);
    EXPECT_TRUE(runs[1].finished_at.has_value());
    EXPECT_EQ(runs[0].status, RunStatus::Success);
    EXPECT_NE(daemon_log().find("a kept run end was saved in the history"), std::string::npos);
}

// A crash during a backup, then a start while the disk is still full: the start cannot close the
// run the crash left `running`, so the closing is kept and retried like a run end. The row holds
// no start meanwhile, and the history catches up once the disk has room, with no start needed.
TEST_F(DataFolderTest, ARunLeftByACrashHoldsNoStartWhileTheDiskRefusesItsClosing) {
    SmallDisk disk(sandbox().data_home() / "corvanta", std::size_t{4} << 20);
    if (!disk.ready()) GTEST_SKIP() << "no full disk without the right to mount: " << disk.why_not();
    const auto id = seed_profile("Laptop");
    fake().add_rule(kStalledBackup);
    start_with_quick_retries();
    EXPECT_EQ(run_backup(id), started_json(1));
    ASSERT_TRUE(wait_ready());
    const pid_t client_pid = static_cast<pid_t>(std::stoi(read_file(fake().state_dir() / "ready")));
    ASSERT_EQ(::kill(daemon().pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon().wait_for_exit(std::chrono::seconds(10)).has_value());
    ASSERT_TRUE(eventually([&] { return process_gone(client_pid); }));

    ASSERT_TRUE(disk.fill());
    start_with_quick_retries();
    // Still full: a start fails on the disk, not as "already running".
    const CallReply refused = client().call("RunBackup", g_variant_new("(x)", gint64{id}));
    EXPECT_FALSE(refused.ok()) << "answered: " << (refused.ok() ? client().call_string("ListStatuses") : "");
    EXPECT_EQ(refused.error_message.find("already running"), std::string::npos) << refused.error_message;
    const std::string statuses = client().call_string("ListStatuses");
    EXPECT_NE(statuses.find("Interrupted (application restarted)"), std::string::npos) << statuses;
    EXPECT_NE(statuses.find(R"("backup_in_progress":false)"), std::string::npos) << statuses;
    EXPECT_NE(daemon_log().find("failed to reconcile run; its closing is kept"), std::string::npos) << daemon_log();

    disk.free_up();
    // Written by the retry alone.
    ASSERT_TRUE(eventually([&] {
        const auto runs = runs_of(id);
        return runs.size() == 1 && runs[0].status == RunStatus::Failed;
    })) << daemon_log();
    const auto closed = runs_of(id).front();
    EXPECT_EQ(closed.error_message, std::string("Interrupted (application restarted)"));
    EXPECT_EQ(closed.bytes_uploaded, 0u);
    EXPECT_TRUE(closed.finished_at.has_value());
    EXPECT_EQ(run_backup(id), started_json(2)) << daemon_log();
    EXPECT_EQ(final_run(id).status, RunStatus::Success);
}

// A run end the disk refused outlives the process: it is in the memory-backed runtime folder
// (private, no secret in it) from the moment it is kept, and written there once more at a clean
// stop; the next start saves the run as it ended, with its snapshot and its own end time, once
// the disk takes writes. A crash loses it no more than a stop does.
TEST_F(DataFolderTest, AKeptEndOutlivesTheProcess) {
    SmallDisk disk(sandbox().data_home() / "corvanta", std::size_t{4} << 20);
    if (!disk.ready()) GTEST_SKIP() << "no full disk without the right to mount: " << disk.why_not();
    struct Case {
        const char* name;
        int signal;
        // A group of its own, so its first snapshot has the fake's first time.
        const char* backup_id;
    };
    for (const Case c : {Case{"a clean stop (logout)", SIGTERM, "pc1"}, Case{"a crash", SIGKILL, "pc2"}}) {
        SCOPED_TRACE(c.name);
        fs::remove(fake().state_dir() / "ready");
        fs::remove(fake().state_dir() / "go");
        const auto id = seed_profile(c.name, {}, {}, c.backup_id);
        start_daemon();
        back_up_onto_a_full_disk(disk, id);
        const std::int64_t run_id = latest_id(id);
        const time::Timestamp ended = time::now();
        ASSERT_EQ(::kill(daemon().pid(), c.signal), 0);
        ASSERT_TRUE(daemon().wait_for_exit(std::chrono::seconds(20)).has_value());
        if (c.signal == SIGTERM) {
            EXPECT_NE(daemon_log().find("run ends the history could not take are kept for the next start"),
                      std::string::npos)
                << daemon_log();
        }
        EXPECT_TRUE(fs::exists(kept_ends_file())) << daemon_log();
        EXPECT_EQ(mode_of(kept_ends_file()), 0600u);
        EXPECT_EQ(mode_of(kept_ends_file().parent_path()), 0700u);
        const std::string kept = read_file(kept_ends_file());
        EXPECT_NE(kept.find(kSnapshotTime), std::string::npos) << kept;
        EXPECT_EQ(kept.find(kSecret), std::string::npos) << kept;
        EXPECT_EQ(kept.find("nightly"), std::string::npos) << kept;

        disk.free_up();
        ASSERT_TRUE(second_passed(ended));
        start_daemon();
        const auto runs = runs_of(id);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].id, run_id);
        EXPECT_EQ(runs[0].status, RunStatus::Success) << runs[0].error_message.value_or("") << daemon_log();
        EXPECT_EQ(runs[0].snapshot_id, std::string(kSnapshotTime));
        EXPECT_EQ(runs[0].error_message, std::nullopt);
        ASSERT_TRUE(runs[0].finished_at.has_value());
        EXPECT_LE(runs[0].finished_at->seconds, ended.seconds);
        EXPECT_FALSE(fs::exists(kept_ends_file()));
        EXPECT_NE(daemon_log().find("a kept run end was saved in the history"), std::string::npos) << daemon_log();
        EXPECT_EQ(daemon_log().find("reconciled interrupted backup run"), std::string::npos) << daemon_log();
    }
}

// Without a runtime folder the end would have to go to the data folder, which is the full disk:
// it can be kept nowhere, and the stop says so as an error naming the run, its outcome and its
// snapshot.
TEST_F(DataFolderTest, AnEndThatCanBeKeptNowhereIsLoggedAtTheStop) {
    SmallDisk disk(sandbox().data_home() / "corvanta", std::size_t{4} << 20);
    if (!disk.ready()) GTEST_SKIP() << "no full disk without the right to mount: " << disk.why_not();
    sandbox().env().unset("XDG_RUNTIME_DIR");
    const auto id = seed_profile("Laptop");
    start_daemon();
    back_up_onto_a_full_disk(disk, id);
    stop_cleanly();
    const std::string log = daemon_log();
    const auto at = log.find("ERROR corvanta::daemon::service: a run's end is lost");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    for (const std::string& field :
         {std::string("run_id=1"), std::string("status=success"), fmt::format("snapshot_id={}", kSnapshotTime)}) {
        EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    }
    EXPECT_FALSE(fs::exists(kept_ends_file()));
}

// The file of kept ends is outside input: one that is not well formed, or not private, is logged
// and set aside at the start, and the service goes on.
TEST_F(DataFolderTest, AForeignOrBrokenFileOfKeptEndsIsSetAside) {
    struct Case {
        const char* name;
        std::string text;
        unsigned mode;
    };
    const std::string good_entry =
        R"({"ends":[{"run_id":1,"profile_id":1,"started_at":"2024-05-01T10:00:00Z","finished_at":"2024-05-01T10:01:00Z",)"
        R"("status":"success","message":null,"bytes_uploaded":1000,"snapshot_id":null,"reason":"full"}]})";
    const auto id = seed_profile("Laptop");
    for (const Case& c : {Case{"not JSON", "{\"ends\": [", 0600}, Case{"readable by others", good_entry, 0644},
                          Case{"a status that is not an end",
                               std::string(good_entry).replace(good_entry.find("success"), 7, "running"), 0600}}) {
        SCOPED_TRACE(c.name);
        stop_daemon();
        fs::create_directories(kept_ends_file().parent_path());
        Sandbox::write_file(kept_ends_file(), c.text);
        ASSERT_EQ(::chmod(kept_ends_file().c_str(), c.mode), 0);
        start_daemon();
        EXPECT_TRUE(logged("the file of unsaved run ends is not ours or not readable; it is set aside"))
            << daemon_log();
        EXPECT_FALSE(fs::exists(kept_ends_file()));
        EXPECT_EQ(read_file(kept_ends_file().string() + ".unreadable"), c.text);
        EXPECT_EQ(client().call_string("ListRunsForProfile", g_variant_new("(xu)", gint64{id}, 10u)), "[]");
    }
}

// A kept end is written only onto the run it was kept for while that run is still open: one whose
// run was closed meanwhile, or whose id names another run now (a database made anew), is dropped
// and the history stays as it is.
TEST_F(DataFolderTest, AKeptEndIsWrittenOnlyOntoItsOwnOpenRun) {
    const auto id = seed_profile("Laptop");
    // Runs stored as the service would have, through a connection closed before it starts.
    const auto insert_running = [&] {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        auto run = db->insert_run(id, RunStatus::Running);
        EXPECT_TRUE(run) << run.error().display();
        return *run;
    };
    const auto closed = insert_running();
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db->finish_run(closed.id, RunStatus::Failed, std::string("kept as it is"), 0, std::nullopt));
    }
    const auto open = insert_running();
    const auto entry = [&](std::int64_t run_id, const std::string& started) {
        return fmt::format(
            R"({{"run_id":{},"profile_id":{},"started_at":"{}","finished_at":"2099-01-01T00:00:00Z",)"
            R"("status":"success","message":null,"bytes_uploaded":5,"snapshot_id":"{}","reason":"full"}})",
            run_id, id, started, kSnapshotTime);
    };
    // The closed run, and the open one under another start time: neither is theirs.
    fs::create_directories(kept_ends_file().parent_path());
    Sandbox::write_file(kept_ends_file(), fmt::format(R"({{"ends":[{},{}]}})",
                                                      entry(closed.id, time::format_rfc3339_z(closed.started_at)),
                                                      entry(open.id, "2020-01-01T00:00:00Z")));
    ASSERT_EQ(::chmod(kept_ends_file().c_str(), 0600), 0);
    start_daemon();
    EXPECT_EQ(count_of(daemon_log(), "a kept run end does not match an open run of the history; dropped"), 2u)
        << daemon_log();
    auto runs = runs_of(id);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].status, RunStatus::Failed);
    EXPECT_EQ(runs[1].error_message, std::string("kept as it is"));
    // The open run was interrupted like any other.
    EXPECT_EQ(runs[0].status, RunStatus::Failed);
    EXPECT_EQ(runs[0].error_message, std::string("Interrupted (application restarted)"));
    EXPECT_FALSE(fs::exists(kept_ends_file()));

    // Its own end, on its own open run, is written.
    stop_daemon();
    const auto again = insert_running();
    Sandbox::write_file(kept_ends_file(),
                        fmt::format(R"({{"ends":[{}]}})", entry(again.id, time::format_rfc3339_z(again.started_at))));
    ASSERT_EQ(::chmod(kept_ends_file().c_str(), 0600), 0);
    start_daemon();
    runs = runs_of(id);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].status, RunStatus::Success) << daemon_log();
    EXPECT_EQ(runs[0].snapshot_id, std::string(kSnapshotTime));
    EXPECT_EQ(runs[0].bytes_uploaded, 5u);
    EXPECT_FALSE(fs::exists(kept_ends_file()));
}

// Deleting a profile does not stop its backup, and the end of that backup has no row left to go
// to: it goes with its profile (logged once) rather than being kept for ever, and another
// profile's end that the full disk refused later is saved once there is room.
TEST_F(DataFolderTest, AnEndWhoseProfileWasDeletedGoesWithItAndHoldsBackNoOther) {
    SmallDisk disk(sandbox().data_home() / "corvanta", std::size_t{4} << 20);
    if (!disk.ready()) GTEST_SKIP() << "no full disk without the right to mount: " << disk.why_not();
    const auto old_profile = seed_profile("Old");
    const auto laptop = seed_profile("Laptop", {}, {}, "pc2");
    fake().add_rule(kStalledBackup);
    fake().add_rule(R"({"command":"backup","times":1,"stderr":["Uploading chunk 1 of 3"],)"
                    R"("ready_file":"ready2","until_file":"go2"})");
    start_with_quick_retries();
    EXPECT_EQ(run_backup(old_profile), started_json(1));
    ASSERT_TRUE(wait_ready());
    const CallReply deleted = client().call("DeleteProfile", g_variant_new("(x)", gint64{old_profile}));
    ASSERT_TRUE(deleted.ok()) << deleted.error_message;
    let_go();
    const std::string gone_line = "the run's end is not saved: its profile was deleted while it ran";
    EXPECT_TRUE(logged(gone_line)) << daemon_log();

    EXPECT_EQ(run_backup(laptop), started_json(2));
    ASSERT_TRUE(eventually([&] { return fs::exists(fake().state_dir() / "ready2"); }));
    ASSERT_TRUE(disk.fill());
    std::ofstream(fake().state_dir() / "go2").put('\n');
    ASSERT_TRUE(logged("ERROR corvanta::daemon::service: the run's end could not be saved")) << daemon_log();
    disk.free_up();
    ASSERT_TRUE(eventually([&] {
        const auto runs = runs_of(laptop);
        return runs.size() == 1 && runs[0].status == RunStatus::Success;
    })) << daemon_log();
    EXPECT_EQ(runs_of(laptop)[0].snapshot_id, std::string(kSnapshotTime));
    // Later retries have nothing left to try.
    ASSERT_TRUE(logged("a kept run end was saved in the history"));
    const std::string log = daemon_log();
    EXPECT_EQ(count_of(log, gone_line), 1u) << log;
    for (const std::string& line : {std::string("the run's end could not be saved"), std::string("a kept run end")}) {
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            const std::string whole = log.substr(at, log.find('\n', at) - at);
            EXPECT_EQ(whole.find("run_id=1 "), std::string::npos) << whole;
        }
    }
}

// A data folder that was read-only when the service started takes writes again once it is
// writable, without a restart.
TEST_F(DataFolderTest, AFolderReadOnlyAtTheStartTakesWritesOnceWritable) {
    SmallDisk disk(sandbox().root() / "disk", std::size_t{8} << 20);
    if (!disk.ready()) GTEST_SKIP() << "no read-only folder without the right to mount: " << disk.why_not();
    // The service's folder is a read-only view of the disk; the test keeps the database open
    // through the disk itself, so the service finds its log and shared index (as after a crash)
    // and opens it read-only.
    sandbox().env().set("XDG_DATA_HOME", disk.backing().string());
    const auto id = seed_profile("Laptop");
    auto held = db::Database::open();
    ASSERT_TRUE(held) << held.error().display();
    ASSERT_TRUE(disk.bind_view(sandbox().root() / "view", true)) << disk.why_not();
    sandbox().env().set("XDG_DATA_HOME", (sandbox().root() / "view").string());

    start_daemon();
    const auto disable = [&] {
        return client().call("SetProfileEnabled", g_variant_new("(xb)", gint64{id}, FALSE));
    };
    const CallReply refused = disable();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_message, refused_write(kReadOnlyWhy));

    ASSERT_TRUE(disk.set_view_read_only(false)) << disk.why_not();
    EXPECT_TRUE(eventually([&] { return disable().ok(); })) << disable().error_message << daemon_log();
    EXPECT_NE(daemon_log().find("the database can be written again"), std::string::npos) << daemon_log();
    auto stored = held->get_profile(id);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_FALSE(stored->enabled);
}

// After a clean stop the folder holds the database alone. Read-only at the next start (a disk
// remounted read-only, a backup drive plugged into another machine), the service still answers
// every read, refuses writes with the read-only message, and takes writes again as soon as the
// folder is writable, without a restart.
TEST_F(DataFolderTest, AFolderReadOnlyAfterACleanStopIsServedAndTakesWritesOnceWritable) {
    SmallDisk disk(sandbox().root() / "disk", std::size_t{8} << 20);
    data_folder_on_a_view(disk);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto id = profile_with_a_backup_after_a_clean_stop();
    ASSERT_TRUE(disk.set_view_read_only(true)) << disk.why_not();

    start_daemon();
    const std::string profiles = client().call_string("ListProfiles");
    EXPECT_NE(profiles.find(R"("name":"Laptop")"), std::string::npos) << profiles << daemon_log();
    const std::string runs = client().call_string("ListRunsForProfile", g_variant_new("(xu)", gint64{id}, 10u));
    EXPECT_NE(runs.find(R"("status":"success")"), std::string::npos) << runs;
    EXPECT_NE(runs.find(kSnapshotTime), std::string::npos) << runs;
    const CallReply snapshots = client().call("ListSnapshots", g_variant_new("(x)", gint64{id}));
    ASSERT_TRUE(snapshots.ok()) << snapshots.error_message;
    const gchar* listed = nullptr;
    g_variant_get(snapshots.body.get(), "(&s)", &listed);
    EXPECT_NE(std::string(listed).find(fmt::format("host/pc1/{}", kSnapshotTime)), std::string::npos) << listed;
    const CallReply refused = create_profile("Desk");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_message, refused_write(kReadOnlyWhy));
    EXPECT_EQ(client().call_string("ListProfiles"), profiles);

    // The first call after the folder became writable finds it so.
    ASSERT_TRUE(disk.set_view_read_only(false)) << disk.why_not();
    const CallReply created = create_profile("Desk");
    ASSERT_TRUE(created.ok()) << created.error_message << daemon_log();
    EXPECT_NE(daemon_log().find("the database can be written again"), std::string::npos) << daemon_log();
    auto stored = db::Database::open();
    ASSERT_TRUE(stored) << stored.error().display();
    auto names = stored->list_profiles();
    ASSERT_TRUE(names) << names.error().display();
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].name, "Desk");
}

// A start after the service's stop on a disk that cannot take the database's shared index: a full
// disk after a clean stop (which removed the write-ahead log and its shared index) or after a
// crash, a crash's log without its shared index on a full disk or in a read-only folder. Each
// start serves every read, history included, and refuses writes with the disk's own reason; the
// first call after the disk has room or the folder is writable again writes, without a restart,
// and nothing the log held is lost.
TEST_F(DataFolderTest, AStartOnADiskThatCannotTakeTheSharedIndexServesReadsAndTakesWritesOnceItCan) {
    enum class Fault { Full, ReadOnly };
    struct Case {
        const char* name;
        int signal;
        bool without_shared_index;
        Fault fault;
        // Why the refusal says the database file could not be written.
        std::string why;
    };
    constexpr const char* kFull = "the disk has no space left";
    const Case cases[] = {
        {"a clean stop, then a full disk", SIGTERM, false, Fault::Full, kFull},
        {"a crash, then a full disk", SIGKILL, false, Fault::Full, kFull},
        {"a crash's log without its shared index on a full disk", SIGKILL, true, Fault::Full, kFull},
        {"a crash's log without its shared index in a read-only folder", SIGKILL, true, Fault::ReadOnly, kReadOnlyWhy},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (daemon_started()) stop_daemon();
        const fs::path base = sandbox().root() / fmt::format("case{}", ++n);
        SmallDisk disk(base / "disk", std::size_t{4} << 20);
        if (!disk.ready()) GTEST_SKIP() << "no full or read-only disk without the right to mount: " << disk.why_not();
        ASSERT_TRUE(disk.bind_view(base / "view", false)) << disk.why_not();
        sandbox().env().set("XDG_DATA_HOME", (base / "view").string());
        const auto id = seed_profile("Laptop");
        start_daemon();
        EXPECT_EQ(run_backup(id), started_json(1));
        EXPECT_EQ(final_run(id).status, RunStatus::Success);
        ASSERT_EQ(::kill(daemon().pid(), c.signal), 0);
        ASSERT_TRUE(daemon().wait_for_exit(std::chrono::seconds(20)).has_value());
        const std::string log = database().string() + "-wal";
        const std::string shared_index = database().string() + "-shm";
        if (c.signal == SIGKILL) {
            // The run is in the log alone: read without it, the history would lose it.
            ASSERT_GT(fs::file_size(log), 0u);
        } else {
            ASSERT_FALSE(fs::exists(log));
        }
        if (c.without_shared_index) {
            ASSERT_TRUE(fs::remove(shared_index));
        }
        if (c.fault == Fault::Full) {
            ASSERT_TRUE(disk.fill());
        } else {
            ASSERT_TRUE(disk.set_view_read_only(true)) << disk.why_not();
        }

        start_daemon();
        const std::string profiles = client().call_string("ListProfiles");
        EXPECT_NE(profiles.find(R"("name":"Laptop")"), std::string::npos) << profiles << daemon_log();
        const auto history = [&] {
            return client().call_string("ListRunsForProfile", g_variant_new("(xu)", gint64{id}, 10u));
        };
        EXPECT_NE(history().find(R"("status":"success")"), std::string::npos) << history();
        for (int attempt = 0; attempt < 2; ++attempt) {
            const CallReply refused = create_profile("Desk");
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error_message, refused_write(c.why));
        }
        EXPECT_EQ(client().call_string("ListProfiles"), profiles);

        if (c.fault == Fault::Full) {
            disk.free_up();
        } else {
            ASSERT_TRUE(disk.set_view_read_only(false)) << disk.why_not();
        }
        // The first call after there is room writes.
        const CallReply created = create_profile("Desk");
        ASSERT_TRUE(created.ok()) << created.error_message << daemon_log();
        const std::string both = client().call_string("ListProfiles");
        EXPECT_NE(both.find(R"("name":"Desk")"), std::string::npos) << both;
        EXPECT_NE(both.find(R"("name":"Laptop")"), std::string::npos) << both;
        const std::string runs = history();
        EXPECT_NE(runs.find(R"("status":"success")"), std::string::npos) << runs;
        stop_daemon();
        const auto stored = runs_of(id);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].status, RunStatus::Success);
    }
}

// The file read without its log is named to SQLite as a URI: a folder whose name has characters
// a URI gives a meaning (a space, "?", "#", "%") or that are not ASCII opens all the same.
TEST_F(DataFolderTest, AReadOnlyFolderOfAnyNameOpensWithoutItsLog) {
    SmallDisk disk(sandbox().root() / "disk", std::size_t{8} << 20);
    if (!disk.ready()) GTEST_SKIP() << "no read-only folder without the right to mount: " << disk.why_not();
    const fs::path folder = sandbox().root() / "Jane Doe's ?#%25 Dokumente ü";
    ASSERT_TRUE(disk.bind_view(folder, false)) << disk.why_not();
    sandbox().env().set("XDG_DATA_HOME", folder.string());
    const auto id = seed_profile("Laptop");
    ASSERT_FALSE(fs::exists(fmt::format("{}-wal", database().string())));
    ASSERT_TRUE(disk.set_view_read_only(true)) << disk.why_not();

    auto db = db::Database::open();
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(db->read_only());
    auto profile = db->get_profile(id);
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(profile->name, "Laptop");
    auto refused = db->set_profile_enabled(id, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(kReadOnly), std::string::npos) << refused.error().display();
}

// While the service reads the file without its log, nothing may change it unseen. Another program
// that can write the disk through another way to it (here the disk itself, as the desktop program
// could through another mount) makes the log anew: the service then reads through it, and its
// answers show the other program's change.
TEST_F(DataFolderTest, AFolderReadOnlyAfterACleanStopShowsAnotherProgramsWrites) {
    SmallDisk disk(sandbox().root() / "disk", std::size_t{8} << 20);
    data_folder_on_a_view(disk);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto id = profile_with_a_backup_after_a_clean_stop();
    ASSERT_TRUE(disk.set_view_read_only(true)) << disk.why_not();
    start_daemon();
    EXPECT_EQ(listed_switches(), std::vector<bool>{true}) << daemon_log();

    sandbox().env().set("XDG_DATA_HOME", disk.backing().string());
    auto other = db::Database::open();
    ASSERT_TRUE(other) << other.error().display();
    ASSERT_FALSE(other->read_only());
    ASSERT_TRUE(other->set_profile_enabled(id, false));
    sandbox().env().set("XDG_DATA_HOME", view().string());

    EXPECT_EQ(listed_switches(), std::vector<bool>{false}) << daemon_log();
    const CallReply refused = create_profile("Desk");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_message, refused_write(kReadOnlyWhy));
}

}  // namespace
}  // namespace corvanta::testing
