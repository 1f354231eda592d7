// The activity log's clean-up at the service's start against a real backlog: a million runs older
// than the retention, in a real database file, deleted while the service answers its calls.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/db_count.hpp"
#include "tests/support/old_runs.hpp"

namespace corvanta::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProfiles = 10;
constexpr std::int64_t kOldRuns = 1'000'000;

class ActivityCleanupTest : public DaemonTest {
protected:
    static std::int64_t count_runs(db::Database& db) { return query_count(db, "SELECT COUNT(*) FROM runs"); }
};

// Years of runs left behind by a lowered retention: the clean-up at the start takes them in
// batches, and every call made meanwhile is answered as it comes, not after the backlog.
TEST_F(ActivityCleanupTest, CallsAreAnsweredWhileAMillionOldRunsAreDeleted) {
    // One run a minute, the newest of them 40 days old.
    if (auto seeded = seed_old_runs(kProfiles, kOldRuns, 40); !seeded) FAIL() << seeded.error().display();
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
