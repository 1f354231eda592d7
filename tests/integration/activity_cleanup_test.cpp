// The activity log's clean-up at the service's start against a real backlog: a million runs older
// than the retention, in a real database file, deleted while the service answers its calls.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "tests/integration/daemon_fixture.hpp"

namespace corvanta::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProfiles = 10;
constexpr std::int64_t kOldRuns = 1'000'000;

class ActivityCleanupTest : public DaemonTest {
protected:
    // `profiles` profiles with `old_runs` runs between them, one every minute (each profile's
    // every ten minutes) back from 40 days ago, and one run an hour ago each, their newest.
    static void seed(int profiles, std::int64_t old_runs) {
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        for (int i = 0; i < profiles; ++i) {
            profile::NewProfile n;
            n.name = fmt::format("Profile {}", i);
            n.enabled = true;
            n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly", "store1"});
            n.backup_id = fmt::format("pc{}", i);
            n.paths = {"/home/alice"};
            ASSERT_TRUE(db->insert_profile(n));
        }
        // One statement in one transaction: the rows come from a counter, and the file takes them
        // with its indexes (as the service made them). A rollback journal without syncs, as a new
        // file needs no more, spares the write-ahead log's second copy of every page; the service
        // puts the file back into its log mode when it opens it.
        const std::int64_t now = time::now().seconds;
        const std::string sql = fmt::format(
            "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF;"
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {old} - 1)"
            " INSERT INTO runs (profile_id, started_at, finished_at, status, bytes_uploaded)"
            " SELECT 1 + i % {profiles}, strftime('%Y-%m-%dT%H:%M:%S+00:00', {first} + i * 60, 'unixepoch'),"
            " strftime('%Y-%m-%dT%H:%M:%S+00:00', {first} + i * 60 + 30, 'unixepoch'),"
            " CASE WHEN i % 7 = 0 THEN 'failed' ELSE 'success' END, 1000 FROM n;"
            "INSERT INTO runs (profile_id, started_at, finished_at, status, bytes_uploaded)"
            " SELECT id, strftime('%Y-%m-%dT%H:%M:%S+00:00', {recent}, 'unixepoch'),"
            " strftime('%Y-%m-%dT%H:%M:%S+00:00', {recent} + 30, 'unixepoch'), 'success', 1000 FROM profiles;"
            "COMMIT;",
            fmt::arg("old", old_runs), fmt::arg("profiles", profiles),
            fmt::arg("first", now - 40 * 86400 - old_runs * 60), fmt::arg("recent", now - 3600));
        ASSERT_TRUE(db->connection().execute_batch(sql));
    }
    static std::int64_t count_runs(db::Database& db) {
        auto st = db.connection().prepare("SELECT COUNT(*) FROM runs");
        EXPECT_TRUE(st);
        if (!st) return -1;
        auto row = st->step();
        EXPECT_TRUE(row && *row);
        auto n = st->get_int64(0);
        return n ? *n : -1;
    }
};

// Years of runs left behind by a lowered retention: the clean-up at the start takes them in
// batches, and every call made meanwhile is answered as it comes, not after the backlog.
TEST_F(ActivityCleanupTest, CallsAreAnsweredWhileAMillionOldRunsAreDeleted) {
    seed(kProfiles, kOldRuns);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        app_settings::update_app_settings([](app_settings::AppSettings& s) { s.log_retention.retain_days = 30; }));
    auto reader = db::Database::open();
    ASSERT_TRUE(reader) << reader.error().display();
    const std::int64_t all = kOldRuns + kProfiles;
    ASSERT_EQ(count_runs(*reader), all);
    // Each profile's newest run (an hour old) is also its newest success: the rest goes.
    const std::int64_t kept = kProfiles;

    start_daemon();
    // A call counts as made during the clean-up once the clean-up was seen under way before it was
    // made and still had rows left after it was answered. The time limit of every call is
    // generous: one queued behind the whole backlog waits tens of seconds, one behind a batch a
    // few hundredths.
    constexpr int kCallsDuringTheCleanUp = 20;
    int calls_during = 0;
    Clock::duration longest{};
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while (calls_during < kCallsDuringTheCleanUp && Clock::now() < give_up) {
        const std::int64_t before = count_runs(*reader);
        const auto asked = Clock::now();
        const CallReply statuses = client().call("ListStatuses");
        const auto waited = Clock::now() - asked;
        ASSERT_TRUE(statuses.ok()) << statuses.error_message << daemon_log();
        longest = std::max(longest, waited);
        const std::int64_t after = count_runs(*reader);
        if (after <= kept) break;
        if (before < all) ++calls_during;
    }
    EXPECT_EQ(calls_during, kCallsDuringTheCleanUp) << "the clean-up left no call in while it ran\n" << daemon_log();
    EXPECT_LT(longest, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

}  // namespace
}  // namespace corvanta::testing
