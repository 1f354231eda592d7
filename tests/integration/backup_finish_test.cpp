// The finish of a backup run driven in-process, where the test can hold the service's own locks to
// see the order of its steps; and the texts of finish notifications.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/jobs/group_lock.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "daemon/service/service.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using profile::RunStatus;
using testing::eventually;

class BackupFinishTest : public testing::SandboxTest {
protected:
    // A service whose one profile has a run under way, as a start leaves it.
    void SetUp() override {
        testing::SandboxTest::SetUp();
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = "Home";
        n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "", "store"});
        n.backup_id = "pc1";
        auto stored = db->insert_profile(n);
        ASSERT_TRUE(stored);
        id_ = stored->id;
        auto run = db->insert_run(id_, RunStatus::Running);
        ASSERT_TRUE(run);
        run_id_ = run->id;
        service_.emplace(std::move(*db));
    }
    void TearDown() override {
        service_.reset();
        testing::SandboxTest::TearDown();
    }

    // Marks the profile as a start leaves it (mark, `group`, progress text), then finishes its run
    // with `result` on another thread while this one holds the mark's lock: the finish stops where
    // it would make the profile read idle. `while_held` runs meanwhile; the answer is whether the
    // mark was still there when it ended.
    bool finish_holding_the_mark(const std::string& group, const pbs::BackupResult& result,
                                 const std::function<void()>& while_held) {
        DaemonService& service = *service_;
        service.starting_profiles().lock()->emplace(id_, std::make_shared<RunStop>());
        service.busy_groups().lock()->emplace(group, id_);
        service.set_progress_message(id_, "Uploading");
        std::thread finisher;
        bool still_marked = false;
        {
            FairGuarded<StartMarks>::Locked held(service.starting_profiles());
            finisher = std::thread([&] {
                RunTicket ticket;
                ticket.profile_id = id_;
                ticket.run_id = run_id_;
                ticket.group_key = group;
                service.finish_backup_run(notify::make_notifier_slot(), ticket, result);
            });
            while_held();
            still_marked = held->count(id_) != 0;
        }
        finisher.join();
        return still_marked;
    }

    std::optional<DaemonService> service_;
    std::int64_t id_ = 0;
    std::int64_t run_id_ = 0;
};

TEST_F(BackupFinishTest, TheStagingFolderIsEmptiedWhileTheProfileIsStillMarked) {
    ASSERT_TRUE(service_);
    DaemonService& service = *service_;
    const std::int64_t id = id_;

    // What the hooks of this run staged.
    const fs::path staging = paths::profile_staging_dir(id);
    fs::create_directories(staging);
    std::ofstream(staging / "dump.sql") << "rows";

    // Holding the mark's lock keeps the finish from releasing the profile: a start of it cannot be
    // accepted meanwhile. The staging folder must already be emptied by then, or the next run's
    // freshly staged files would be wiped by this one's finish.
    bool emptied_before_release = false;
    const bool still_marked = finish_holding_the_mark("group", pbs::BackupResult{0, "", 0}, [&] {
        emptied_before_release = eventually([&] { return fs::exists(staging) && fs::is_empty(staging); });
    });
    EXPECT_TRUE(emptied_before_release);
    EXPECT_TRUE(still_marked);

    // Then everything is released.
    EXPECT_EQ(service.starting_profiles().lock()->count(id), 0u);
    EXPECT_TRUE(service.busy_groups().lock()->empty());
    EXPECT_EQ(service.progress_message(id), std::nullopt);
    auto runs = service.list_runs_for_profile(id, 10);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().status, RunStatus::Success);
}

// The mark is what makes a profile read as idle, so it goes last, with the progress text: by the
// time the profile reads idle its backup group is free, and a start of it, or of another profile
// of the same backup target, is not refused by the run before it.
TEST_F(BackupFinishTest, TheProfileReadsIdleOnlyOnceItsGroupIsFree) {
    ASSERT_TRUE(service_);
    DaemonService& service = *service_;
    const std::int64_t id = id_;

    // What the start took: the mark, the group (in this process and across processes), the text.
    const std::string key = "nas|store|alice@pbs|host/pc1";
    ASSERT_TRUE(group_lock::claim(key));

    // Holding the mark's lock stops the finish where it would make the profile read idle. Nothing
    // else runs here, so reading the group map while holding it cannot deadlock.
    bool released_first = false;
    const bool still_marked = finish_holding_the_mark(key, pbs::BackupResult{2, "Error: x", 0}, [&] {
        released_first = eventually([&] { return service.busy_groups().lock()->empty(); });
        // Free for another process too: the lock file is not held.
        EXPECT_FALSE(group_lock::held_elsewhere(key));
        // The profile still reads busy, with its text.
        EXPECT_EQ(service.progress_message(id), std::optional<std::string>("Uploading"));
    });
    EXPECT_TRUE(released_first);
    EXPECT_TRUE(still_marked);

    EXPECT_EQ(service.starting_profiles().lock()->count(id), 0u);
    EXPECT_EQ(service.progress_message(id), std::nullopt);
    auto statuses = service.list_statuses();
    ASSERT_TRUE(statuses);
    ASSERT_EQ(statuses->size(), 1u);
    EXPECT_FALSE(statuses->front().backup_in_progress);
    EXPECT_TRUE(group_lock::claim(key));
    group_lock::release(key);
}

TEST(BackupFinishTexts, NotificationTitlesAndBodies) {
    struct Case {
        RunStatus status;
        std::optional<std::string> detail;
        std::string title;
        std::string body;
    } cases[] = {
        {RunStatus::Success, std::nullopt, "Backup completed: Home", "The backup finished successfully."},
        {RunStatus::Failed, std::string("disk full"), "Backup «Home» failed", "disk full"},
        {RunStatus::Failed, std::nullopt, "Backup «Home» failed", "unknown error"},
        {RunStatus::Failed, std::string("  "), "Backup «Home» failed", "unknown error"},
        {RunStatus::Skipped, std::nullopt, "Backup skipped: Home", "Skipped by preflight"},
        {RunStatus::Skipped, std::string("paused"), "Backup skipped: Home", "paused"},
        {RunStatus::Cancelled, std::string("x"), "Backup cancelled: Home", "The backup was stopped."},
        {RunStatus::Running, std::nullopt, "Backup «Home»", ""},
        {RunStatus::Pending, std::string("waiting"), "Backup «Home»", "waiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " / " + c.body);
        EXPECT_EQ(backup_finished_notification_text("Home", c.status, c.detail), std::make_pair(c.title, c.body));
    }
}

TEST(BackupFinishTexts, NotificationDetail) {
    const std::string lock_error = "Error: unable to acquire backup group lock\n";
    struct Case {
        const char* what;
        RunStatus status;
        std::optional<std::string> message;
        std::optional<std::string> output;
        std::optional<std::string> want;
    } cases[] = {
        {"failed with a message", RunStatus::Failed, std::string("boom"), lock_error, std::string("boom")},
        {"failed on the group lock", RunStatus::Failed, std::nullopt, lock_error,
         std::string("Another backup is already running for this backup target.")},
        {"failed without anything", RunStatus::Failed, std::nullopt, std::nullopt, std::nullopt},
        {"failed with other output", RunStatus::Failed, std::nullopt, std::string("Error: x\n"), std::nullopt},
        {"success keeps its message", RunStatus::Success, std::string("x"), std::nullopt, std::string("x")},
        {"cancelled", RunStatus::Cancelled, std::string("Backup cancelled"), std::nullopt,
         std::string("Backup cancelled")},
        {"skipped without a message", RunStatus::Skipped, std::nullopt, lock_error, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(notification_error_detail(c.status, c.message, c.output), c.want);
    }
}

}  // namespace
}  // namespace corvanta::daemon
