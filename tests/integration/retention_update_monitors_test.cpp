// The log-retention and update monitors as modules: pruning against a real database file, the
// update monitor against a loopback release server, both with test clocks.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/base/time.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/update_state.hpp"
#include "daemon/monitors/log_retention_monitor.hpp"
#include "daemon/monitors/update_monitor.hpp"
#include "tests/support/db_count.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/notify_log.hpp"
#include "tests/support/old_runs.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::daemon {
namespace {

using testing::lines_of;
using testing::read_file;

constexpr std::int64_t kDay = 86400;

struct TestClock {
    std::atomic<std::int64_t> ms{0};
    std::function<Ticker::Clock::time_point()> fn() {
        return [this] { return Ticker::Clock::time_point(std::chrono::milliseconds(ms.load())); };
    }
    void advance(std::chrono::seconds s) { ms += s.count() * 1000; }
};

// ---- log retention ------------------------------------------------------------------------------

class LogRetentionTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        service_.emplace(std::move(*db));
        profile::NewProfile n;
        n.name = "Docs";
        n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "", "store"});
        n.backup_id = "docs";
        auto db2 = service_->db().lock();
        auto p = db2->insert_profile(n);
        ASSERT_TRUE(p);
        profile_id_ = p->id;
    }
    void TearDown() override {
        monitor_.reset();
        service_.reset();
        SandboxTest::TearDown();
    }
    static std::string days_ago(double days) {
        const auto t = time::now().seconds - static_cast<std::int64_t>(days * static_cast<double>(kDay));
        return time::format_rfc3339_offset({t, 0});
    }
    void add_run(double days, const std::string& status = "success", std::int64_t profile_id = 0) {
        const auto t = days_ago(days);
        auto db = service_->db().lock();
        ASSERT_TRUE(db->connection().execute_batch(
            fmt::format("INSERT INTO runs (profile_id, started_at, finished_at, status) VALUES ({}, '{}', '{}', '{}')",
                        profile_id != 0 ? profile_id : profile_id_, t, t, status)));
    }
    // A second profile; its id (0 when it could not be stored).
    std::int64_t insert_other_profile() {
        auto db = service_->db().lock();
        profile::NewProfile n;
        n.name = "Other";
        n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "", "store"});
        n.backup_id = "other";
        auto p = db->insert_profile(n);
        EXPECT_TRUE(p);
        return p ? p->id : 0;
    }
    // A successful run of a second profile, stored after every other run.
    void add_other_profile_run(double days) {
        const std::int64_t other = insert_other_profile();
        ASSERT_NE(other, 0);
        add_run(days, "success", other);
    }
    void add_event(double days) {
        auto db = service_->db().lock();
        ASSERT_TRUE(db->connection().execute_batch(fmt::format(
            "INSERT INTO system_events (kind, display_name, status, occurred_at) VALUES ('restore_finished', 'x', "
            "'success', '{}')",
            days_ago(days))));
    }
    std::int64_t count(const char* table) {
        auto db = service_->db().lock();
        return testing::query_count(*db, fmt::format("SELECT COUNT(*) FROM {}", table));
    }
    // The runs left, oldest id first: "{profile id} {status} {age in days}".
    std::vector<std::string> remaining_runs() {
        auto db = service_->db().lock();
        auto st = db->connection().prepare(
            "SELECT profile_id, status, CAST(ROUND(julianday('now') - julianday(started_at)) AS INTEGER) FROM runs "
            "ORDER BY id");
        EXPECT_TRUE(st);
        std::vector<std::string> rows;
        if (!st) return rows;
        while (true) {
            auto row = st->step();
            EXPECT_TRUE(row);
            if (!row || !*row) break;
            rows.push_back(fmt::format("{} {} {}", *st->get_int64(0), *st->get_text(1), *st->get_int64(2)));
        }
        return rows;
    }
    static void set_retention(std::uint32_t days) {
        ASSERT_TRUE(app_settings::update_app_settings(
            [&](app_settings::AppSettings& s) { s.log_retention.retain_days = days; }));
    }

    std::optional<DaemonService> service_;
    std::int64_t profile_id_ = 0;
    std::unique_ptr<log_retention_monitor::LogRetentionMonitor> monitor_;
};

TEST_F(LogRetentionTest, PrunesBeforeTheCutoffAndOnlyWithAValidRetention) {
    using Pruned = PrunedActivity;
    struct Case {
        const char* what;
        std::uint32_t retain_days;
        Pruned pruned;
        std::int64_t runs_left;
        std::int64_t events_left;
    };
    const Case cases[] = {
        {"0 keeps everything", 0, {0, 0}, 3, 2},
        {"3 is below the minimum: nothing deleted", 3, {0, 0}, 3, 2},
        {"3651 is above the maximum: nothing deleted", 3651, {0, 0}, 3, 2},
        {"30: the entries of 31 and 400 days go, 29 stays", 30, {2, 1}, 1, 1},
        {"30 again: nothing left to delete", 30, {0, 0}, 1, 1},
        {"7: the cut-off lies after the newest run (29 days): nothing deleted", 7, {0, 0}, 1, 1},
    };
    add_run(400);
    add_run(31, "failed");
    add_run(29);
    add_event(31);
    add_event(29);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_retention(c.retain_days);
        auto r = service_->prune_old_activity_log();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.pruned);
        EXPECT_EQ(count("runs"), c.runs_left);
        EXPECT_EQ(count("system_events"), c.events_left);
    }
}

// A long failure streak: the last success, 100 days old, outlives any retention, so the health
// stays critical and the overdue warnings go on; the newest run stays too, whatever its status.
TEST_F(LogRetentionTest, KeepsEachProfilesNewestSuccessAndNewestRun) {
    add_run(100);
    add_run(60, "failed");
    add_run(40, "failed");
    add_run(35, "skipped");
    // Another profile ran yesterday: the log is current, so the cut-off lies before its newest run.
    add_other_profile_run(1);
    set_retention(30);
    auto r = service_->prune_old_activity_log();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PrunedActivity{2, 0}));
    auto profile = service_->get_profile(profile_id_);
    ASSERT_TRUE(profile);
    auto status = service_->status_for_profile(*profile);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->health, profile::HealthState::Critical);
    ASSERT_TRUE(status->last_run.has_value());
    EXPECT_EQ(status->last_run->status, profile::RunStatus::Skipped);
    {
        auto db = service_->db().lock();
        auto runs = db->list_runs_for_profile(profile_id_, 10);
        ASSERT_TRUE(runs);
        ASSERT_EQ(runs->size(), 2u);
        EXPECT_EQ((*runs)[1].status, profile::RunStatus::Success);
    }
    // Nothing more goes at the next prune.
    r = service_->prune_old_activity_log();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PrunedActivity{0, 0}));
}

// The clock stepped 400 days ahead of the whole log (every entry looks 400 days old or more): the
// cut-off lies after the latest run's start, so the prune is skipped rather than take the history.
// Once a run starts after the cut-off, the log is pruned again.
TEST_F(LogRetentionTest, AClockFarAheadKeepsTheHistory) {
    add_run(430);
    add_run(420, "failed");
    add_run(410);
    add_run(400, "failed");
    add_event(405);
    set_retention(30);
    auto r = service_->prune_old_activity_log();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PrunedActivity{0, 0}));
    EXPECT_EQ(count("runs"), 4);
    EXPECT_EQ(count("system_events"), 1);

    add_run(0);
    r = service_->prune_old_activity_log();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PrunedActivity{4, 1}));
    EXPECT_EQ(count("runs"), 1);
}

// The clean-up shares the database batch by batch; whatever the batch, it deletes what one pass
// would, and keeps each profile's newest run and newest success across the batches' bounds.
TEST_F(LogRetentionTest, TheCleanUpDeletesInBatchesWhatOnePassWould) {
    const std::int64_t other = insert_other_profile();
    ASSERT_NE(other, 0);
    set_retention(30);
    for (const std::uint32_t batch : {1u, 2u, 3u, db::kPruneBatchRows}) {
        SCOPED_TRACE(batch);
        {
            auto db = service_->db().lock();
            ASSERT_TRUE(db->connection().execute_batch("DELETE FROM runs; DELETE FROM system_events;"));
        }
        add_run(100);
        add_run(60, "failed");
        add_run(50);
        add_run(40, "failed");
        add_run(45, "success", other);
        add_run(2, "success", other);
        add_event(90);
        add_event(31);
        add_event(29);
        PruneOptions options;
        options.batch_rows = batch;
        options.pause = std::chrono::milliseconds::zero();
        auto r = service_->prune_old_activity_log(options);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, (PrunedActivity{3, 2}));
        // The first profile's newest run failed 40 days ago; its newest success is 50 days old.
        EXPECT_EQ(remaining_runs(), (std::vector<std::string>{"1 success 50", "1 failed 40", "2 success 2"}));
        EXPECT_EQ(count("system_events"), 1);
    }
}

// A stop (the monitor's, or the service retiring) ends the clean-up after its batch; the next
// prune goes on with the rest.
TEST_F(LogRetentionTest, AStoppedCleanUpEndsAfterItsBatchAndTheNextGoesOn) {
    for (int i = 0; i < 5; ++i) add_run(40 + i);
    add_run(1);
    set_retention(30);
    std::atomic<bool> stop{true};
    PruneOptions options;
    options.batch_rows = 2;
    options.stop = &stop;
    auto r = service_->prune_old_activity_log(options);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PrunedActivity{2, 0}));
    EXPECT_EQ(count("runs"), 4);
    stop = false;
    r = service_->prune_old_activity_log(options);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PrunedActivity{3, 0}));
    EXPECT_EQ(count("runs"), 1);
}

// During the clean-up the service's connection leaves the write-ahead log to the clean-up's own
// folds, and the batches' commits leave its syncs to them; however the clean-up ends, the
// connection folds the log itself again, and every commit of it syncs.
TEST_F(LogRetentionTest, TheDatabaseFoldsItsLogItselfAgainHoweverTheCleanUpEnds) {
    struct Case {
        const char* what;
        bool stopped;
        bool fails;
    };
    const Case cases[] = {
        {"finished", false, false},
        {"stopped after its first batch", true, false},
        {"failed", false, true},
    };
    set_retention(30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 5; ++i) add_run(40 + i);
        add_run(1);
        if (c.fails) {
            auto db = service_->db().lock();
            // Inside the batch's transaction.
            ASSERT_TRUE(db->connection().execute_batch(
                "CREATE TRIGGER refuse BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
        }
        std::atomic<bool> stop{c.stopped};
        PruneOptions options;
        options.batch_rows = 2;
        options.pause = std::chrono::milliseconds::zero();
        options.stop = &stop;
        const auto r = service_->prune_old_activity_log(options);
        EXPECT_EQ(static_cast<bool>(r), !c.fails);
        if (r) {
            EXPECT_EQ(r->runs, c.stopped ? 2u : 5u);
        }
        auto db = service_->db().lock();
        EXPECT_EQ(db->log_autofold_pages().value_or(-1), 1000);
        // Its commits wait for the disk again (the batches' did not: the folds synced them).
        auto synchronous = db->connection().prepare("PRAGMA synchronous");
        ASSERT_TRUE(synchronous);
        ASSERT_TRUE(synchronous->step().value_or(false));
        EXPECT_EQ(synchronous->get_int64(0).value_or(-1), 2) << "FULL";
        synchronous->reset();
        if (c.fails) {
            ASSERT_TRUE(db->connection().execute_batch("DROP TRIGGER refuse;"));
        }
        ASSERT_TRUE(db->connection().execute_batch("DELETE FROM runs;"));
    }
}

// A large clean-up with the service's own folding off: the clean-up's folds keep the write-ahead
// log to a few thousand pages rather than a copy of every page it changed, in large batches (an
// idle machine) and in batches of a few rows (the size a busy machine's slow commits bring them
// down to, where each commit writes the pages its rows share again).
TEST_F(LogRetentionTest, ALargeCleanUpKeepsTheLogSmall) {
    const struct {
        const char* what;
        std::int64_t runs;
        std::uint32_t batch_rows;
    } cases[] = {
        {"batches as large as they may grow", 60'000, db::kPruneBatchRows},
        {"batches of four rows", 12'000, 4},
    };
    const auto file = paths::data_dir() / "corvanta.db";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service_.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        if (auto seeded = testing::seed_old_runs(4, c.runs, 40); !seeded) FAIL() << seeded.error().display();
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        service_.emplace(std::move(*db));
        set_retention(30);
        PruneOptions options;
        options.pause = std::chrono::milliseconds::zero();
        options.batch_rows = c.batch_rows;
        options.first_batch_rows = std::min<std::uint32_t>(options.first_batch_rows, c.batch_rows);
        const auto r = service_->prune_old_activity_log(options);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->runs, static_cast<std::uint64_t>(c.runs));
        // Left in the log, deleting 60,000 runs takes some 9,000 pages (37 MiB); a fold every 4,000
        // rows or 1,000 pages keeps it to about a thousand.
        const auto log = std::filesystem::file_size(file.string() + "-wal");
        EXPECT_LT(log, std::uintmax_t{2500} * 4096) << log / 4096 << " pages";
        EXPECT_EQ(service_->db().lock()->log_autofold_pages().value_or(-1), 1000);
    }
}

TEST_F(LogRetentionTest, ADatabaseFailureIsReturned) {
    set_retention(30);
    {
        auto db = service_->db().lock();
        ASSERT_TRUE(db->connection().execute_batch("DROP TABLE system_events;"));
    }
    auto r = service_->prune_old_activity_log();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("database error"), std::string::npos) << r.error().display();
}

TEST_F(LogRetentionTest, TheMonitorPrunesAtStartAndThenDaily) {
    set_retention(30);
    add_run(31);
    add_run(1);
    TestClock clock;
    log_retention_monitor::Options options;
    options.now = clock.fn();
    monitor_ = log_retention_monitor::spawn(*service_, options);
    ASSERT_TRUE(testing::eventually([&] { return monitor_->prunes_done() == 1; }));
    EXPECT_EQ(count("runs"), 1);

    // An entry that is already old enough waits for the next day's prune. (An event: a run stored
    // now would be the profile's newest, which every prune keeps.)
    add_event(45);
    clock.advance(std::chrono::seconds(kDay - 1));
    monitor_->recheck();
    EXPECT_EQ(monitor_->prunes_done(), 1u);
    EXPECT_EQ(count("system_events"), 1);
    clock.advance(std::chrono::seconds(1));
    monitor_->recheck();
    ASSERT_TRUE(testing::eventually([&] { return monitor_->prunes_done() == 2; }));
    EXPECT_EQ(count("system_events"), 0);

    // A retention changed meanwhile counts from the next prune.
    set_retention(0);
    add_event(45);
    clock.advance(std::chrono::seconds(kDay));
    monitor_->recheck();
    ASSERT_TRUE(testing::eventually([&] { return monitor_->prunes_done() == 3; }));
    EXPECT_EQ(count("system_events"), 1);
    monitor_->stop();
}

// ---- update monitor -----------------------------------------------------------------------------

constexpr const char* kListPath = "/api/v1/repos/Corvanta/App/releases?limit=50";

class UpdateMonitorTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        auto& env = sandbox().env();
        env.set(std::string(updates::kReleasesApiUrlVar), server_.url(kListPath));
        env.unset("CORVANTA_FORGEJO_TOKEN");
        env.unset("CORVANTA_GITLAB_TOKEN");
        env.set("no_proxy", "127.0.0.1");
        env.set("NO_PROXY", "127.0.0.1");
        testing::Sandbox::write_file(sandbox().root() / "os/etc/debian_version", "12.5\n");
        env.set(std::string(updates::kPackageFormatRootVar), (sandbox().root() / "os").string());
        notify_log_.emplace(sandbox());
        serve({"1.0.5"});
    }
    void TearDown() override {
        monitor_.reset();
        notify_log_.reset();
        SandboxTest::TearDown();
    }
    // The release list: one stable release per version, each with its package.
    void serve(const std::vector<std::string>& versions) {
        std::string body = "[";
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const auto pkg = updates::expected_package_name(updates::PackageFormat::Deb, versions[i]);
            body += fmt::format(R"({}{{"tag_name":"v{}","assets":[{{"name":"{}","browser_download_url":"{}"}}]}})",
                                i ? "," : "", versions[i], pkg, server_.url("/dl/" + pkg));
        }
        testing::HttpServer::Route list;
        list.body = body + "]";
        server_.route(kListPath, list);
    }
    std::size_t list_requests() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.target == kListPath ? 1 : 0;
        return n;
    }
    // The notifications so far, each as its argument list.
    std::vector<std::string> notifications() const { return notify_log_->lines(); }
    static std::string notification(const std::string& version) {
        return fmt::format(
            R"({{"argv": ["-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "10000", "-p", "Update available", )"
            R"("Version {} is available."]}})",
            version);
    }
    static void settings(bool automatic, bool notify) {
        ASSERT_TRUE(app_settings::update_app_settings([&](app_settings::AppSettings& s) {
            s.updates.check_automatically = automatic;
            s.updates.notify_when_available = notify;
        }));
    }
    // Makes the last check look `seconds` old.
    static void last_check_ago(std::int64_t seconds) {
        auto state = updates::load_update_state();
        state.last_check_at = time::Timestamp{time::now().seconds - seconds, 0};
        ASSERT_TRUE(updates::save_update_state(state));
    }
    void run_ticks(std::uint64_t n) {
        ASSERT_TRUE(testing::eventually([&] { return monitor_->ticks_done() == n; }));
    }

    testing::HttpServer server_;
    std::optional<testing::NotifyLog> notify_log_;
    std::unique_ptr<update_monitor::UpdateMonitor> monitor_;
};

TEST_F(UpdateMonitorTest, FirstCheckAfterTheDelayThenDailyAndOneNotificationPerCheckOfANewTag) {
    TestClock clock;
    update_monitor::Options options;
    options.now = clock.fn();
    monitor_ = update_monitor::spawn(options);
    monitor_->recheck();
    clock.advance(std::chrono::seconds(119));
    monitor_->recheck();
    EXPECT_EQ(monitor_->ticks_done(), 0u);
    EXPECT_EQ(list_requests(), 0u);
    EXPECT_FALSE(std::filesystem::exists(updates::update_state_path()));

    clock.advance(std::chrono::seconds(1));  // 120 s: the first check
    monitor_->recheck();
    run_ticks(1);
    EXPECT_EQ(list_requests(), 1u);
    EXPECT_EQ(notifications(), std::vector<std::string>{notification("1.0.5")});
    const auto state = updates::load_update_state();
    ASSERT_TRUE(state.available);
    EXPECT_EQ(state.available->tag, "v1.0.5");

    // A day later by the monitor's clock, but the last check is seconds old: no check.
    clock.advance(std::chrono::seconds(kDay));
    monitor_->recheck();
    run_ticks(2);
    EXPECT_EQ(list_requests(), 1u);
    EXPECT_EQ(notifications().size(), 1u);

    // The user dismisses the tag; a day later the check runs and does not notify.
    updates::dismiss_available_update();
    last_check_ago(kDay);
    clock.advance(std::chrono::seconds(kDay));
    monitor_->recheck();
    run_ticks(3);
    EXPECT_EQ(list_requests(), 2u);
    EXPECT_EQ(notifications().size(), 1u);

    // A newer tag is announced, once per check.
    serve({"1.0.6", "1.0.5"});
    last_check_ago(kDay);
    clock.advance(std::chrono::seconds(kDay));
    monitor_->recheck();
    run_ticks(4);
    EXPECT_EQ(list_requests(), 3u);
    EXPECT_EQ(notifications(), (std::vector<std::string>{notification("1.0.5"), notification("1.0.6")}));
    monitor_->stop();
}

TEST_F(UpdateMonitorTest, TheDueRuleAndTheSettingsDecide) {
    struct Case {
        const char* what;
        bool automatic;
        bool notify;
        std::optional<std::int64_t> last_check_ago;
        bool checks;
        bool notifies;
        bool all_notifications;  // the master switch
    };
    const Case cases[] = {
        {"automatic checks off: no request, no state file", false, true, std::nullopt, false, false, true},
        {"never checked", true, true, std::nullopt, true, true, true},
        {"checked 10 hours ago", true, true, 10 * 3600, false, false, true},
        {"checked a day less 30 s ago (the tolerance)", true, true, kDay - 30, true, true, true},
        {"checked a day ago", true, true, kDay, true, true, true},
        {"last check in the future (clock set back)", true, true, -3600, true, true, true},
        {"notifications off: checked, not notified", true, false, kDay, true, false, true},
        {"every notification off: checked, not notified", true, true, kDay, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(updates::update_state_path());
        std::filesystem::remove(notify_log_->path());
        settings(c.automatic, c.notify);
        ASSERT_TRUE(app_settings::update_app_settings(
            [&](app_settings::AppSettings& s) { s.notifications.enabled = c.all_notifications; }));
        if (c.last_check_ago) last_check_ago(*c.last_check_ago);
        const auto before = list_requests();
        update_monitor::tick();
        EXPECT_EQ(list_requests() - before, c.checks ? 1u : 0u);
        EXPECT_EQ(notifications().size(), c.notifies ? 1u : 0u);
        if (!c.automatic) {
            EXPECT_FALSE(std::filesystem::exists(updates::update_state_path()));
        }
    }
}

// A check that takes long is stamped with its start: the next daily tick finds it a day old.
TEST_F(UpdateMonitorTest, ASlowCheckCountsTheDayFromItsStart) {
    testing::HttpServer::Route slow;
    slow.body = "[]";
    slow.delay = std::chrono::seconds(2);
    server_.route(kListPath, slow);
    const auto before = time::now();
    update_monitor::tick();
    EXPECT_EQ(list_requests(), 1u);
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    const auto state = updates::load_update_state();
    ASSERT_TRUE(state.last_check_at);
    // In the order of events, whatever the machine's speed: the stamp was taken after the tick
    // began and before the release list was asked for, two seconds before its answer came (a stamp
    // of the check's end would lie at least those two seconds after the request).
    EXPECT_GE(*state.last_check_at, before);
    EXPECT_LE(*state.last_check_at, requests.front().received)
        << time::format_rfc3339_z(*state.last_check_at) << " after the request at "
        << time::format_rfc3339_z(requests.front().received);
}

TEST_F(UpdateMonitorTest, AFailedCheckIsRecordedAndNotNotified) {
    sandbox().env().set(std::string(updates::kReleasesApiUrlVar),
                        fmt::format("http://127.0.0.1:{}/releases", testing::Listener::closed_port()));
    update_monitor::tick();
    const auto state = updates::load_update_state();
    ASSERT_TRUE(state.last_error);
    EXPECT_TRUE(state.last_error->starts_with("network error: ")) << *state.last_error;
    EXPECT_TRUE(state.last_check_at);
    EXPECT_TRUE(notifications().empty());
}

TEST_F(UpdateMonitorTest, AnOlderOrEqualReleaseIsNotAnnounced) {
    serve({"1.0.4"});
    update_monitor::tick();
    EXPECT_EQ(list_requests(), 1u);
    EXPECT_FALSE(updates::load_update_state().available);
    EXPECT_TRUE(notifications().empty());
    // An outcome handed in with a tag the user dismissed is not announced either.
    updates::UpdateState state;
    state.dismissed_tag = "v2.0.0";
    ASSERT_TRUE(updates::save_update_state(state));
    updates::UpdateAvailability a;
    a.version = "2.0.0";
    a.tag = "v2.0.0";
    DaemonService::handle_update_outcome(updates::UpdateCheckOutcome::update_available(a), true);
    EXPECT_TRUE(notifications().empty());
    a.tag = "2.0.0";
    DaemonService::handle_update_outcome(updates::UpdateCheckOutcome::update_available(a), true);
    EXPECT_EQ(notifications(), std::vector<std::string>{notification("2.0.0")});
}

}  // namespace
}  // namespace corvanta::daemon
