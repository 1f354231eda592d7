#include "core/jobs/backup_job.hpp"

#include <csignal>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/store/db/db.hpp"

namespace corvanta::backup_job {
namespace {

// An empty database in memory with the profiles "Docs" (p1_) and "Photos" (p2_).
class BackupJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Database::open_in_memory();
        ASSERT_TRUE(opened);
        db_.emplace(std::move(*opened));
        p1_ = add_profile("Docs");
        p2_ = add_profile("Photos");
    }
    db::Database& db() { return *db_; }
    void exec(const std::string& sql) {
        auto r = db().connection().execute_batch(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }
    std::int64_t add_profile(const std::string& name) {
        exec("INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at) VALUES ('" +
             name + "', 'r', 'b', '{\"type\":\"daily\"}', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
        return db().connection().last_insert_rowid();
    }

    std::optional<db::Database> db_;
    std::int64_t p1_ = 0, p2_ = 0;
};

TEST_F(BackupJobTest, BackupInProgress) {
    EXPECT_FALSE(*profile_backup_in_progress(db(), p1_));
    exec("INSERT INTO runs (profile_id, started_at, status) VALUES (" + std::to_string(p1_) +
         ", '2024-05-01T10:00:00+00:00', 'pending')");
    EXPECT_TRUE(*profile_backup_in_progress(db(), p1_));
    exec("UPDATE runs SET status = 'running', finished_at = '2024-05-01T11:00:00+00:00'");
    EXPECT_FALSE(*profile_backup_in_progress(db(), p1_));
    exec("UPDATE runs SET status = 'success'");

    // A registered client counts whatever the latest run says.
    process::Command cmd("/bin/sleep", {"30"});
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child);
    pbs::register_running_backup(p1_, child->handle());
    EXPECT_TRUE(pbs::backup_process_running(p1_));
    EXPECT_TRUE(*profile_backup_in_progress(db(), p1_));
    EXPECT_FALSE(pbs::cancel_running_backup(p2_));
    EXPECT_TRUE(pbs::cancel_running_backup(p1_));
    EXPECT_FALSE(pbs::backup_process_running(p1_));  // the cancel took it out
    auto out = child->wait();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, -1);
    EXPECT_TRUE(out->signal == SIGKILL || out->signal == SIGTERM);
    EXPECT_FALSE(pbs::take_running_backup(p1_));
    EXPECT_FALSE(pbs::cancel_running_backup(p1_));
    EXPECT_FALSE(*profile_backup_in_progress(db(), p1_));
}

}  // namespace
}  // namespace corvanta::backup_job
