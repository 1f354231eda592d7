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
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "tests/integration/backup_fixture.hpp"
#include "tests/support/small_disk.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using profile::RunStatus;

class DataFolderTest : public BackupMethodsTest {
protected:
    fs::path data_folder() const { return paths::data_dir(); }
    fs::path database() const { return data_folder() / "corvanta.db"; }
    // Stops the service as the session does at logout, and waits for its end.
    void stop_cleanly() {
        ASSERT_EQ(::kill(daemon().pid(), SIGTERM), 0);
        ASSERT_EQ(daemon().wait_for_exit(std::chrono::seconds(20)), 0) << daemon_log();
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

constexpr const char* kReadOnly = "attempt to write a readonly database";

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
    EXPECT_NE(refused.error_message.find("readonly"), std::string::npos) << refused.error_message;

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
    EXPECT_NE(refused.error_message.find(kReadOnly), std::string::npos) << refused.error_message;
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
    EXPECT_NE(refused.error_message.find(kReadOnly), std::string::npos) << refused.error_message;
}

}  // namespace
}  // namespace corvanta::testing
