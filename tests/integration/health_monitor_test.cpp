// The health monitor as a module: its checks against a real database file and the state file in
// the sandbox, its tick grid with a test clock, and the status it builds for each profile.
#include "daemon/monitors/health_monitor.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/health_notify.hpp"
#include "tests/support/notify_log.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::daemon::health_monitor {
namespace {

using profile::HealthState;
using testing::lines_of;
using testing::read_file;

// Seconds, to match the seconds that time::now() counts in.
constexpr std::int64_t kDay = 86400;

// Fixture that runs the real service inside a sandbox and logs the notifications it sends. The
// tests write runs straight into the database with a finish time in the past, so health levels
// change without waiting and without a test clock.
class HealthMonitorTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        // The sandbox has to exist first: the notification log is built on it, and restart() opens
        // the database inside it.
        SandboxTest::SetUp();
        notify_log_.emplace(sandbox());
        restart();
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp, so the service is gone before the log and the
        // sandbox it works with.
        service_.reset();
        notify_log_.reset();
        SandboxTest::TearDown();
    }
    // A new service over the same database file: all that survives is on disk.
    void restart() {
        // The old service goes before the database is opened again, so nothing it held in memory
        // can reach the new one.
        service_.reset();
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        service_.emplace(std::move(*db));
    }
    DaemonService& service() { return *service_; }
    // Returns the new profile's id, or 0 with a recorded test failure if the insert fails.
    std::int64_t add_profile(const std::string& name, bool enabled = true) {
        profile::NewProfile n;
        n.name = name;
        n.enabled = enabled;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "", "store"});
        n.backup_id = name;
        // All day counts in these tests are chosen around these two limits: 0 days is ok, 2 and 3
        // are a warning, 6 and 9 are critical.
        n.health_check.warn_after_days = 2;
        n.health_check.critical_after_days = 5;
        // The guard lives until the function returns, so the database is free again before the
        // test calls the service.
        auto db = service().db().lock();
        auto p = db->insert_profile(n);
        EXPECT_TRUE(p);
        return p ? p->id : 0;
    }
    // A success that finished `days_ago` days (and an hour) ago; it becomes the latest one.
    void add_success(std::int64_t profile_id, std::int64_t days_ago) {
        // The extra hour keeps the age clear of the day boundary: days_ago = 3 gives a finish 73
        // hours back, which counts as 3 whole days however long the test takes. Start and finish
        // get the same time.
        const auto t = time::format_rfc3339_offset({time::now().seconds - days_ago * kDay - 3600, 0});
        auto db = service().db().lock();
        ASSERT_TRUE(db->connection().execute_batch(
            "INSERT INTO runs (profile_id, started_at, finished_at, status) VALUES (" + std::to_string(profile_id) + ", '" +
            t + "', '" + t + "', 'success')"));
    }
    // Needed to make the newest success older. Adding an older run alone changes nothing while a
    // newer success is still stored.
    void remove_runs(std::int64_t profile_id) {
        auto db = service().db().lock();
        ASSERT_TRUE(db->connection().execute_batch("DELETE FROM runs WHERE profile_id = " + std::to_string(profile_id)));
    }
    // The summaries of the notifications sent so far.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& line : notify_log_->lines()) {
            // The summary is the one but last argument.
            const auto end = line.rfind("\", \"");
            // Searching back from just before the last separator finds the one in front of the
            // summary. Both separators are four characters long, hence the + 4. For "-p", "Backup
            // warning: Docs", "No successful..." the cut starts at the B and is 20 characters
            // long.
            const auto start = line.rfind("\", \"", end - 1);
            out.push_back(line.substr(start + 4, end - start - 4));
        }
        return out;
    }
    // Loaded again on each call and returned by value, so indexing it changes nothing stored. A
    // profile without an entry reads as an empty text, which differs from every level name the
    // tests expect.
    static std::map<std::string, std::string> state() { return health_notify::load_health_notify_state().by_profile; }
    // Sets the two switches that health notifications depend on: the general one and the one for
    // health warnings.
    static void set_notifications(bool enabled, bool health) {
        ASSERT_TRUE(app_settings::update_app_settings([&](app_settings::AppSettings& s) {
            s.notifications.enabled = enabled;
            s.notifications.notify_on_health_warning = health;
        }));
    }

    std::optional<testing::NotifyLog> notify_log_;
    // Optional because the service cannot be built before SetUp has made the sandbox, and because
    // restart() replaces it within a test.
    std::optional<DaemonService> service_;
};

TEST_F(HealthMonitorTest, NotifiesOncePerLevelChangeAndSurvivesARestart) {
    const auto docs = add_profile("Docs");
    // The state file's map is keyed by the profile id as text.
    const auto id = std::to_string(docs);
    add_success(docs, 3);

    // One check and what must hold after it. The titles are all those sent since the test began,
    // not just this step's, so a repeated notification shows up as an extra entry.
    struct Step {
        const char* what;
        std::function<void()> change;
        bool restart_first;
        std::vector<std::string> titles;
        std::string level;
    };
    // The order matters, as each step starts from the runs and the stored level the previous one
    // left. Going from 3 to 6 days needs the runs removed first, or the 3-day success would stay
    // the newest. Going from 6 to 2 days just adds a newer success.
    const Step steps[] = {
        {"becomes warning", [] {}, false, {"Backup warning: Docs"}, "warning"},
        {"still warning", [] {}, false, {"Backup warning: Docs"}, "warning"},
        {"still warning after a restart", [] {}, true, {"Backup warning: Docs"}, "warning"},
        {"becomes critical", [&] { remove_runs(docs); add_success(docs, 6); }, false,
         {"Backup warning: Docs", "Backup overdue: Docs"}, "critical"},
        {"critical after a restart", [] {}, true, {"Backup warning: Docs", "Backup overdue: Docs"}, "critical"},
        {"falls back to warning", [&] { add_success(docs, 2); }, false,
         {"Backup warning: Docs", "Backup overdue: Docs", "Backup warning: Docs"}, "warning"},
        {"recovers", [&] { add_success(docs, 0); }, false,
         {"Backup warning: Docs", "Backup overdue: Docs", "Backup warning: Docs"}, "ok"},
        {"turns bad again", [&] { remove_runs(docs); add_success(docs, 2); }, false,
         {"Backup warning: Docs", "Backup overdue: Docs", "Backup warning: Docs", "Backup warning: Docs"}, "warning"},
        {"never succeeded: unknown, no notification", [&] { remove_runs(docs); }, false,
         {"Backup warning: Docs", "Backup overdue: Docs", "Backup warning: Docs", "Backup warning: Docs"}, "unknown"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        // The change is made through the old service and the check by the new one, so both the
        // runs and the last notified level must come from disk.
        if (s.restart_first) restart();
        ASSERT_TRUE(service().check_health_and_notify());
        EXPECT_EQ(titles(), s.titles);
        // The level is stored even when nothing is sent. Without the recorded "ok", the later
        // return to warning would look unchanged and go unnotified.
        EXPECT_EQ(state()[id], s.level);
    }
}

TEST_F(HealthMonitorTest, NotificationTextsAndArgv) {
    const auto docs = add_profile("Docs");
    add_success(docs, 3);
    ASSERT_TRUE(service().check_health_and_notify());
    // Comparing the whole file fixes each argument and its order, and also proves that exactly one
    // notification was sent.
    EXPECT_EQ(read_file(notify_log_->path()),
              "{\"argv\": [\"-a\", \"Corvanta\", \"-i\", \"ch.quillfern.corvanta\", \"-t\", \"10000\", \"-p\", "
              "\"Backup warning: Docs\", \"No successful backup for 3 days.\"]}\n");
    // The ampersand in the name must come through unescaped.
    EXPECT_EQ(health_notification_text("A & B", HealthState::Critical, 9),
              (NotificationText{"Backup overdue: A & B", "No successful backup for 9 days (critical threshold reached)."}));
    // One day takes the singular "day", unlike the counts above.
    EXPECT_EQ(health_notification_text("Docs", HealthState::Warning, 1),
              (NotificationText{"Backup warning: Docs", "No successful backup for 1 day."}));
    // Ok and Unknown have no text of their own: both give the empty value.
    EXPECT_EQ(health_notification_text("x", HealthState::Ok, 1), NotificationText{});
    EXPECT_EQ(health_notification_text("x", HealthState::Unknown, 0), NotificationText{});
}

TEST_F(HealthMonitorTest, DisabledProfilesKeepTheirLevel) {
    const auto docs = add_profile("Docs", false);
    add_success(docs, 9);
    // Nine days would be critical for an enabled profile. Storing "ok" beforehand tells a level
    // that was kept from one that was never written.
    ASSERT_TRUE(health_notify::save_health_notify_state({{{std::to_string(docs), "ok"}}}));
    ASSERT_TRUE(service().check_health_and_notify());
    EXPECT_TRUE(titles().empty());
    EXPECT_EQ(state()[std::to_string(docs)], "ok");
}

TEST_F(HealthMonitorTest, SwitchedOffWritesNothing) {
    const auto docs = add_profile("Docs");
    add_success(docs, 9);
    // Either switch being off is enough, so each is tried with the other one on.
    for (auto [enabled, health] : {std::pair{false, true}, std::pair{true, false}}) {
        set_notifications(enabled, health);
        ASSERT_TRUE(service().check_health_and_notify());
        // No file means no level was recorded either, so a bad level is not marked as already
        // notified while notifications are off.
        EXPECT_FALSE(std::filesystem::exists(health_notify::state_path()));
        EXPECT_TRUE(titles().empty());
    }
}

TEST_F(HealthMonitorTest, ADamagedStateFileNotifiesAgain) {
    const auto docs = add_profile("Docs");
    add_success(docs, 3);
    ASSERT_TRUE(service().check_health_and_notify());
    // A state that cannot be parsed counts as empty, so the unchanged warning looks new and is
    // sent a second time.
    testing::Sandbox::write_file(health_notify::state_path(), "{not json");
    ASSERT_TRUE(service().check_health_and_notify());
    EXPECT_EQ(titles().size(), 2u);
}

TEST_F(HealthMonitorTest, ADatabaseFailureLeavesTheStateAlone) {
    const auto docs = add_profile("Docs");
    add_success(docs, 3);
    {
        // The block releases the database before the check below needs it.
        auto db = service().db().lock();
        // With foreign keys on, SQLite deletes a table's rows before dropping it and checks what
        // refers to them; switching them off lets the table simply go. The profiles stay, so the
        // check fails when it looks up their runs.
        ASSERT_TRUE(db->connection().execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE runs;"));
    }
    auto r = service().check_health_and_notify();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("database error"), std::string::npos) << r.error().display();
    // No check had succeeded before this one, so a state file here could only come from the failed
    // check.
    EXPECT_FALSE(std::filesystem::exists(health_notify::state_path()));
    EXPECT_TRUE(titles().empty());
}

TEST_F(HealthMonitorTest, StatusSeesStartsAndProgressTexts) {
    const auto docs = add_profile("Docs");
    // The same profile object serves all three status calls, so the differences between them come
    // from what the service holds in memory.
    auto profiles = service().list_profiles();
    ASSERT_TRUE(profiles);
    auto before = service().status_for_profile(profiles->at(0));
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->backup_in_progress);
    EXPECT_FALSE(before->progress_message);
    // An accepted start whose client is not registered yet already counts as in progress.
    service().starting_profiles().lock()->emplace(docs, std::make_shared<daemon::RunStop>());
    service().set_progress_message(docs, "Uploading 12%");
    auto during = service().status_for_profile(profiles->at(0));
    ASSERT_TRUE(during);
    EXPECT_TRUE(during->backup_in_progress);
    EXPECT_EQ(during->progress_message, "Uploading 12%");
    // The text is shown whether or not the profile is in progress.
    service().starting_profiles().lock()->erase(docs);
    auto after = service().status_for_profile(profiles->at(0));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->backup_in_progress);
    EXPECT_EQ(after->progress_message, "Uploading 12%");
}

// The status list comes from one query over all profiles; each entry must be what the per-profile
// look-ups give, over the cases that differ in which run is newest and which success counts.
TEST_F(HealthMonitorTest, TheStatusListMatchesEachProfilesOwnStatus) {
    // Read once, so that equal hour counts give identical time texts. The tied runs below depend
    // on that.
    const std::int64_t now = time::now().seconds;
    auto at = [&](std::int64_t hours_ago) { return time::format_rfc3339_offset({now - hours_ago * 3600, 0}); };
    // Inserts one run. A null finish time becomes SQL NULL, and extra is raw SQL for the last
    // three columns: error message, uploaded bytes and snapshot id. Callers may pass
    // at(...).c_str(), since the temporary string lives until the call ends.
    auto run = [&](std::int64_t profile_id, const std::string& started, const char* finished, const char* status,
                   const char* extra = "NULL, 0, NULL") {
        auto db = service().db().lock();
        const std::string finished_sql = finished == nullptr ? "NULL" : fmt::format("'{}'", finished);
        ASSERT_TRUE(db->connection().execute_batch(
            "INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id) "
            "VALUES (" +
            std::to_string(profile_id) + ", '" + started + "', " + finished_sql + ", '" + status + "', " + extra +
            ")"));
    };
    // Inserted out of name order; the list follows the names.
    const auto zulu = add_profile("Zulu");      // no runs at all
    const auto skipped = add_profile("Skips");  // only refused starts
    run(skipped, at(5), at(5).c_str(), "skipped", "'Backups are paused', 0, NULL");
    run(skipped, at(2), at(2).c_str(), "skipped", "'Backups are paused', 0, NULL");
    const auto running = add_profile("Running");  // a success, then a run under way with its text
    // It finished 29 hours ago, which counts as 1 whole day.
    run(running, at(30), at(29).c_str(), "success", "NULL, 4096, 'host/x/1'");
    run(running, at(1), nullptr, "running");
    const auto failed = add_profile("Failed");  // a success days ago, then failures
    // The finish counts, 99 hours ago, so 4 whole days. That would be a warning under the
    // fixture's limits of 2 and 5, but this profile gets limits of 30 and 60 below.
    run(failed, at(100), at(99).c_str(), "success", "NULL, 1, 'host/f/1'");
    run(failed, at(50), at(49).c_str(), "failed", "'Error: boom', 0, NULL");
    run(failed, at(3), at(3).c_str(), "cancelled");
    const auto open_success = add_profile("Open");  // its success has no finish time: health unknown
    {
        auto db = service().db().lock();
        ASSERT_TRUE(db->connection().execute_batch("INSERT INTO runs (profile_id, started_at, status) VALUES (" +
                                                   std::to_string(open_success) + ", '" + at(4) + "', 'success')"));
    }
    // No fixed winner is expected for the ties: the list query and the per-profile look-ups just
    // have to pick the same runs.
    const auto ties = add_profile("Ties");  // two runs and two successes started at the same instant
    run(ties, at(10), at(9).c_str(), "success", "NULL, 10, 'host/t/1'");
    run(ties, at(10), at(8).c_str(), "success", "NULL, 20, 'host/t/2'");
    run(ties, at(6), at(6).c_str(), "failed", "'first', 0, NULL");
    run(ties, at(6), at(5).c_str(), "pending");
    const auto odd = add_profile("Odd", false);  // disabled, an unknown status text, another offset
    // A success from 2020 is past any default limit that could sensibly apply, so the broken
    // thresholds set below still lead to critical.
    run(odd, "2020-01-02T03:04:05+02:00", "2020-01-02T04:04:05+02:00", "success");
    run(odd, at(7), at(7).c_str(), "mystery");
    {
        // Thresholds that do not parse read as the defaults, as a whole profile reads them.
        auto db = service().db().lock();
        ASSERT_TRUE(db->connection().execute_batch("UPDATE profiles SET health_json = '{oops' WHERE id = " +
                                                   std::to_string(odd)));
        // The profile's own thresholds count: four days are fine for this one.
        ASSERT_TRUE(db->connection().execute_batch(
            R"(UPDATE profiles SET health_json = '{"warn_after_days":30,"critical_after_days":60}' WHERE id = )" +
            std::to_string(failed)));
    }
    service().starting_profiles().lock()->emplace(running, std::make_shared<daemon::RunStop>());
    service().set_progress_message(running, "Uploading 40%");
    // A text for a profile that has no run and no accepted start, which the list must still show.
    service().set_progress_message(zulu, "left over");

    auto profiles = service().list_profiles();
    ASSERT_TRUE(profiles);
    std::vector<profile::ProfileStatus> each;
    // Collected in the order of list_profiles(), so the comparison below checks the order of the
    // list as well as its entries.
    for (const auto& p : *profiles) {
        auto status = service().status_for_profile(p);
        ASSERT_TRUE(status) << status.error().display();
        each.push_back(std::move(*status));
    }
    auto listed = service().list_statuses();
    ASSERT_TRUE(listed) << listed.error().display();
    // The JSON texts make a mismatch readable; the next comparison covers the objects themselves.
    EXPECT_EQ(json::to_json(*listed), json::to_json(each));
    EXPECT_EQ(*listed, each);
    ASSERT_EQ(listed->size(), 7u);
    // The cases are what they claim to be.
    std::map<std::string, profile::ProfileStatus> by_name;
    // Indexing a missing name would yield a default status, which is why the size is asserted
    // first.
    for (const auto& s : *listed) by_name[s.profile_name] = s;
    EXPECT_FALSE(by_name["Zulu"].last_run);
    EXPECT_EQ(by_name["Zulu"].progress_message, "left over");
    EXPECT_EQ(by_name["Skips"].health, HealthState::Unknown);
    EXPECT_EQ(by_name["Skips"].last_run->status, profile::RunStatus::Skipped);
    EXPECT_TRUE(by_name["Running"].backup_in_progress);
    EXPECT_EQ(by_name["Running"].last_run->status, profile::RunStatus::Running);
    EXPECT_EQ(by_name["Running"].days_since_last_success, 1);
    EXPECT_EQ(by_name["Failed"].last_run->status, profile::RunStatus::Cancelled);
    EXPECT_EQ(by_name["Failed"].health, HealthState::Ok);
    EXPECT_EQ(by_name["Failed"].days_since_last_success, 4);
    EXPECT_EQ(by_name["Open"].health, HealthState::Unknown);
    EXPECT_FALSE(by_name["Open"].days_since_last_success);
    // The unknown status text "mystery" reads as pending instead of failing the whole list.
    EXPECT_EQ(by_name["Odd"].last_run->status, profile::RunStatus::Pending);
    EXPECT_FALSE(by_name["Odd"].enabled);
    EXPECT_EQ(by_name["Odd"].health, HealthState::Critical);
}

TEST_F(HealthMonitorTest, TheMonitorChecksAtOnceAndStopsCleanly) {
    const auto docs = add_profile("Docs");
    add_success(docs, 3);
    Options options;
    // Runs on the real clock, so the period is short and the wait below generous.
    options.period = std::chrono::milliseconds(50);
    auto monitor = spawn(service(), options);
    ASSERT_TRUE(testing::eventually([&] { return monitor->checks_done() >= 3; }, std::chrono::seconds(20)));
    monitor->stop();
    // Read after stop(), when no further check can raise the count, and before the monitor is
    // destroyed.
    const auto done = monitor->checks_done();
    EXPECT_EQ(titles().size(), 1u);  // three checks, one level change
    monitor.reset();
    EXPECT_GE(done, 3u);
}

// Deadlines lie on a fixed grid of t0 plus whole periods, and the next one is strictly later than
// now.
TEST(Ticker, NextDeadlineSkipsMissedTicks) {
    using std::chrono::milliseconds;
    const Ticker::Clock::time_point t0(milliseconds(10'000));
    const milliseconds period(1000);
    struct Case {
        std::int64_t now_ms;  // after t0
        std::int64_t want_ms;
    };
    // A time exactly on a grid point moves to the following one (1000 gives 2000). Missed points
    // are passed over (3500 gives 4000), and a time before t0 still gives the first point after
    // it.
    const Case cases[] = {
        {0, 1000}, {999, 1000}, {1000, 2000}, {1001, 2000}, {3500, 4000}, {4000, 5000}, {-5, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now_ms);
        EXPECT_EQ(Ticker::next_deadline(t0, period, t0 + milliseconds(c.now_ms)), t0 + milliseconds(c.want_ms));
    }
}

TEST(Ticker, FirstTickAtOnceThenOnePerPeriodOfItsClock) {
    // Atomic because the ticker may read the clock from its own thread. Like the work counter, it
    // is declared before the ticker and so outlives it.
    std::atomic<std::int64_t> now_ms{0};
    Ticker::Options options;
    options.period = std::chrono::hours(1);
    options.now = [&] { return Ticker::Clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    std::atomic<int> work{0};
    Ticker ticker(options, [&] { ++work; });
    // Makes the ticker look at its clock now. The time is still 0, so only the first tick may have
    // been handed out.
    ticker.recheck();
    EXPECT_EQ(ticker.ticks_handed(), 1u);
    struct Step {
        std::int64_t advance_ms;
        std::uint64_t ticks;
    };
    // Traced in ms: 3,599,999 gives nothing and 3,600,000 the second tick. 14,400,001 gives the
    // third, with the next point at 18,000,000. 17,999,999 is still too early, and 18,000,000
    // gives the fourth.
    const Step steps[] = {
        {3'599'999, 1},          // not yet
        {1, 2},                  // the hour
        {3 * 3'600'000 + 1, 3},  // three periods missed: one tick, not three
        {3'600'000 - 2, 3},      // the grid kept its phase: the next point is 1 ms away
        {1, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.advance_ms);
        // One tick at a time: a tick that found the worker busy would be skipped.
        ASSERT_TRUE(testing::eventually([&] { return ticker.ticks_done() == ticker.ticks_handed(); }));
        now_ms += s.advance_ms;
        ticker.recheck();
        EXPECT_EQ(ticker.ticks_handed(), s.ticks);
    }
    ASSERT_TRUE(testing::eventually([&] { return ticker.ticks_done() == 4; }));
    ticker.stop();
    // The work ran once for each tick handed out.
    EXPECT_EQ(work.load(), 4);
}

TEST(Ticker, ABusyWorkerSkipsTicks) {
    std::atomic<std::int64_t> now_ms{0};
    Ticker::Options options;
    options.period = std::chrono::seconds(10);
    options.now = [&] { return Ticker::Clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    // The work blocks until released, which keeps the worker busy for as long as the test needs.
    Ticker ticker(options, [&] {
        ++runs;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The clock may move only once the worker is known to be busy; otherwise a tick could find it
    // idle.
    ASSERT_TRUE(testing::eventually([&] { return runs.load() == 1; }));
    for (int i = 0; i < 3; ++i) {
        now_ms += 10'000;
        ticker.recheck();
    }
    EXPECT_EQ(ticker.ticks_handed(), 1u);  // three ticks came while it worked: none queued
    release = true;
    ASSERT_TRUE(testing::eventually([&] { return ticker.ticks_done() == 1; }));
    // The clock goes from 30 to 40 seconds, the next grid point, and the idle worker takes one
    // tick. The three skipped ones are not made up for.
    now_ms += 10'000;
    ticker.recheck();
    EXPECT_EQ(ticker.ticks_handed(), 2u);
    ASSERT_TRUE(testing::eventually([&] { return runs.load() == 2; }));
    ticker.stop();
    // The wait above only shows that the second run had begun. Its being counted as done here
    // means stop() let it finish.
    EXPECT_EQ(ticker.ticks_done(), 2u);
}

}  // namespace
}  // namespace corvanta::daemon::health_monitor
