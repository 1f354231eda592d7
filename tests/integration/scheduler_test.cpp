// The backup scheduler against a real database file, with a stand-in backup start and test clocks:
// the at-login pass, the slot of every schedule type once, due retries, slow ticks and a suspend.
#include "daemon/monitors/scheduler.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/jobs/notify.hpp"
#include "core/jobs/schedule.hpp"
#include "core/model/health.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "tests/support/fake_pbs.hpp"
#include "tests/support/notify_log.hpp"
#include "tests/support/records.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::daemon::scheduler {
namespace {

using profile::BackupStartResult;
using profile::ScheduleType;
using std::chrono::seconds;

// Runs the test in a POSIX time zone (no zone files needed) and restores the process's zone.
class TimeZone {
public:
    // The old value is copied into a string before setenv(), because the pointer getenv() returns
    // may not survive a change to that variable. tzset() then makes the C library read the new
    // zone.
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A variable that was not set before is removed again, not set to an empty string: to the C
    // library those are two different states.
    ~TimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would put the old zone back a second time, possibly while the other object still
    // needs its own.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    // Empty when TZ was not set at construction; the destructor then unsets it.
    std::optional<std::string> old_;
};

// 2025-03-10 is a Monday; the zone is UTC, so local and UTC times agree.
time::Timestamp at(unsigned day, unsigned hour, unsigned minute, unsigned second = 0) {
    return time::timestamp_from_civil({2025, 3, day, hour, minute, second, 0});
}

// The two clocks the loop reads. A suspend moves the wall clock only.
struct Clocks {
    // Both values are atomic because the test's thread moves them while the scheduler's thread
    // reads them.
    std::atomic<std::int64_t> wall_s{0};
    std::atomic<std::int64_t> mono_ms{0};
    // Time passing normally moves both clocks by the same amount: advance(15) adds 15 to wall_s
    // and 15000 to mono_ms.
    void advance(std::int64_t s) {
        wall_s += s;
        mono_ms += s * 1000;
    }
    // Only whole seconds are kept; wall() answers with a zero fraction, so comparing it with an
    // at() value is exact.
    void set_wall(time::Timestamp t) { wall_s = t.seconds; }
    time::Timestamp wall() const { return {wall_s.load(), 0}; }
};

// The stand-in start: records every call and answers what the test scripted (accepted by default).
class FakeStart {
public:
    // The mutex covers only the bookkeeping. The effect is copied out and run after the lock is
    // released, so it may block or take the database lock while the test's thread still calls
    // take() or script(). Scripted answers are used up in the order given, per profile; once they
    // run out, the start is accepted with the next run id.
    Result<BackupStartResult> operator()(std::int64_t profile_id, bool retry_unreachable) {
        std::function<void(std::int64_t)> effect;
        std::optional<Result<BackupStartResult>> answer;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(profile_id);
            // Sticky: a single call with retry_unreachable false makes this false for the rest of
            // the test.
            all_retry_unreachable_ = all_retry_unreachable_ && retry_unreachable;
            effect = effect_;
            if (auto it = scripted_.find(profile_id); it != scripted_.end() && !it->second.empty()) {
                answer = it->second.front();
                it->second.erase(it->second.begin());
            }
        }
        if (effect) effect(profile_id);
        if (answer) return *answer;
        BackupStartResult started;
        started.run_id = ++runs_;
        started.started = true;
        return started;
    }
    // Answers queue up: two calls for one profile script its next two starts, and the third is
    // accepted again.
    void script(std::int64_t profile_id, Result<BackupStartResult> answer) {
        std::lock_guard lock(mutex_);
        scripted_[profile_id].push_back(std::move(answer));
    }
    // Runs on the scheduler's thread inside every start, before it answers.
    void on_start(std::function<void(std::int64_t)> effect) {
        std::lock_guard lock(mutex_);
        effect_ = std::move(effect);
    }
    // Reading also empties the list, so the next look sees only newer calls.
    std::vector<std::int64_t> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    bool all_retry_unreachable() {
        std::lock_guard lock(mutex_);
        return all_retry_unreachable_;
    }

private:
    std::mutex mutex_;
    std::vector<std::int64_t> calls_;
    std::map<std::int64_t, std::vector<Result<BackupStartResult>>> scripted_;
    std::function<void(std::int64_t)> effect_;
    std::atomic<std::int64_t> runs_{0};
    bool all_retry_unreachable_ = true;
};

// The run id 99 is a fixed number with no stored run behind it. A test that needs a refusal with a
// real row overwrites it.
BackupStartResult refusal(bool retryable, bool already_running) {
    BackupStartResult r;
    r.run_id = 99;
    r.skipped = true;
    r.retryable = retryable;
    r.already_running = already_running;
    r.message = "refused";
    return r;
}

class SchedulerTest : public testing::SandboxTest {
protected:
    // The sandbox comes first, since Database::open() is given no path and has to find the test's
    // own folders. The service then takes over the opened database.
    void SetUp() override {
        SandboxTest::SetUp();
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        service_.emplace(std::move(*db));
        starter_ = [this](std::int64_t id, bool retry) { return fake_(id, retry); };
    }
    void TearDown() override {
        // The scheduler goes before the service: its thread works on the service by reference and
        // must have ended before that is destroyed.
        scheduler_.reset();
        service_.reset();
        SandboxTest::TearDown();
    }
    DaemonService& service() { return *service_; }

    // Writes the profile straight into the database and remembers its name for started(). A failed
    // insert is reported as a test failure and answers id 0, so the caller carries on.
    std::int64_t add(const std::string& name, profile::Schedule schedule, bool enabled = true,
                     profile::ExecutionContext context = profile::ExecutionContext::Desktop) {
        profile::NewProfile n;
        n.name = name;
        n.enabled = enabled;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "", "store"});
        n.backup_id = name;
        n.schedule = std::move(schedule);
        n.conditions.execution_context = context;
        auto db = service().db().lock();
        auto p = db->insert_profile(n);
        EXPECT_TRUE(p);
        if (p) names_[p->id] = name;
        return p ? p->id : 0;
    }
    static profile::Schedule sched(ScheduleType type, std::optional<std::string> time = std::nullopt,
                                   std::optional<std::uint8_t> weekday = std::nullopt,
                                   std::optional<std::string> cron = std::nullopt) {
        return profile::Schedule{type, std::move(time), weekday, std::move(cron)};
    }
    // The names of the profiles started since the last look, in call order.
    std::vector<std::string> started() {
        std::vector<std::string> out;
        // An id that add() did not register is shown as its number, so an unexpected start is
        // still readable in the failure message.
        for (auto id : fake_.take()) out.push_back(names_.count(id) ? names_[id] : std::to_string(id));
        return out;
    }
    // A failed lookup also answers false, but it fails the test as well, so it cannot pass for a
    // slot that was left open.
    bool fired(std::int64_t id, const std::string& slot) {
        auto r = service().scheduler_slot_fired(id, slot);
        EXPECT_TRUE(r);
        return r && *r;
    }
    std::vector<std::int64_t> due_retries(time::Timestamp t) {
        auto db = service().db().lock();
        auto r = db->list_due_pending_retries(t);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<std::int64_t>{};
    }
    // ASSERT_TRUE leaves only this helper; the calling test runs on after a failure.
    void add_retry(std::int64_t id, time::Timestamp when) {
        auto db = service().db().lock();
        ASSERT_TRUE(db->upsert_pending_retry(id, when, std::string("network unreachable")));
    }
    // The wall clock must be set before this call, since the loop may read it as soon as it runs.
    // The first delay stays at the default, which the tests treat as 15 seconds.
    void start_loop() {
        Options options;
        options.start_backup = starter_;
        options.wall_now = [this] { return clocks_.wall(); };
        options.now = [this] {
            return Ticker::Clock::time_point(std::chrono::milliseconds(clocks_.mono_ms.load()));
        };
        // spawn() runs before the assignment drops an old scheduler, so a test that restarts the
        // loop resets scheduler_ first; otherwise two loops would overlap for a moment.
        scheduler_ = spawn(service(), options);
    }

    // Declared first, so it is built before the other members and destroyed after them: the zone
    // stays UTC as long as a scheduler thread can exist.
    TimeZone tz_{"UTC0"};
    std::optional<DaemonService> service_;
    FakeStart fake_;
    BackupStarter starter_;
    Clocks clocks_;
    std::map<std::int64_t, std::string> names_;
    std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, TheLoopFiresEverySlotOnceStartsDueRetriesAndSurvivesASuspend) {
    const auto custom = add("Custom", sched(ScheduleType::Custom, {}, {}, "*/15 * * * *"));
    add("Daily", sched(ScheduleType::Daily, "10:00"));
    add("Disabled", sched(ScheduleType::Hourly), false);
    add("Host", sched(ScheduleType::Hourly), true, profile::ExecutionContext::HostCli);
    add("Host login", sched(ScheduleType::OnLogin), true, profile::ExecutionContext::HostCli);
    const auto hourly = add("Hourly", sched(ScheduleType::Hourly));
    const auto login = add("Login", sched(ScheduleType::OnLogin));
    add("Login off", sched(ScheduleType::OnLogin), false);
    // Its own slot at 23:59 is never reached here, so a start of this profile can only come from
    // its pending retry.
    const auto retry = add("Retry", sched(ScheduleType::Daily, "23:59"));
    const auto weekly = add("Weekly", sched(ScheduleType::Weekly, "10:01", 1));
    // Due between the at-login pass at 09:59:45 and the first tick at 10:00, which shows that the
    // at-login pass leaves due retries alone.
    add_retry(retry, at(10, 9, 59, 50));
    // An accepted start clears its profile's retry, as the service's start does.
    fake_.on_start([&](std::int64_t id) {
        auto db = service().db().lock();
        (void)db->clear_pending_retry(id);
    });

    // The first four moves add 14 + 1 + 14 + 1 = 30 seconds and so end exactly at 10:00:00.
    clocks_.set_wall(at(10, 9, 59, 30));
    start_loop();
    struct Step {
        const char* what;
        std::function<void()> move;
        std::vector<std::string> started;
    };
    const Step steps[] = {
        {"nothing before the first delay", [&] { clocks_.advance(14); }, {}},
        {"at-login pass after 15 s, no tick yet (09:59:45)", [&] { clocks_.advance(1); }, {"Login"}},
        {"still 09:59:59", [&] { clocks_.advance(14); }, {}},
        {"10:00: the due retry first, then the slots in name order", [&] { clocks_.advance(1); },
         {"Retry", "Custom", "Daily", "Hourly"}},
        {"10:01: the weekly slot; the hourly one is handled", [&] { clocks_.advance(60); }, {"Weekly"}},
        {"10:02: nothing due", [&] { clocks_.advance(60); }, {}},
        {"a suspend until 10:15:20: the late tick runs at once for minute 10:15",
         [&] {
             // The wall clock jumps from 10:02:00 by more than 13 minutes while the monotonic one
             // gains 5 seconds. The minutes in between are not replayed, and the hourly slot of 10
             // o'clock was already handled, so only the 10:15 slot of the custom schedule starts.
             clocks_.set_wall(at(10, 10, 15, 20));
             clocks_.mono_ms += 5000;
         },
         {"Custom"}},
        {"10:16: nothing (the tick is back on the minute)", [&] { clocks_.advance(40); }, {}},
        {"a second suspend into 11:00:07", [&] { clocks_.set_wall(at(10, 11, 0, 7)); }, {"Custom", "Hourly"}},
        {"11:01", [&] { clocks_.advance(53); }, {}},
    };
    std::uint64_t ticks = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.move();
        // The checks below rely on the loop having acted on the moved clocks by the time recheck()
        // returns.
        scheduler_->recheck();
        EXPECT_EQ(started(), s.started);
        EXPECT_GE(scheduler_->ticks_done(), ticks);
        ticks = scheduler_->ticks_done();
    }
    // The minutes ticked are 10:00, 10:01, 10:02, 10:15, 10:16, 11:00 and 11:01. The at-login pass
    // does not count as a tick.
    EXPECT_EQ(ticks, 7u);
    EXPECT_TRUE(fake_.all_retry_unreachable());
    EXPECT_TRUE(due_retries(at(11, 0, 0)).empty());
    // A slot's key is only as fine as its schedule: hourly ends in the hour, weekly in the date
    // and weekday, custom in the minute. The late tick at 10:15:20 is therefore recorded as 10-15.
    for (const auto& [id, slot] : std::vector<std::pair<std::int64_t, std::string>>{
             {login, "on-login-" + std::to_string(login)},
             {hourly, "hourly-2025-03-10-10"},
             {hourly, "hourly-2025-03-10-11"},
             {weekly, "weekly-2025-03-10-1"},
             {custom, "custom-2025-03-10-10-00"},
             {custom, "custom-2025-03-10-10-15"},
             {custom, "custom-2025-03-10-11-00"},
         }) {
        SCOPED_TRACE(slot);
        EXPECT_TRUE(fired(id, slot));
    }

    // A restart: the at-login pass runs again, the slots handled before stay handled.
    scheduler_.reset();
    // The clock stood at 11:01:00 after the last step. The new loop's delay ends at 11:01:35, and
    // 25 more seconds reach the next full minute.
    clocks_.advance(20);  // 11:01:20
    start_loop();
    clocks_.advance(15);
    scheduler_->recheck();
    EXPECT_EQ(started(), std::vector<std::string>{"Login"});
    clocks_.advance(25);  // 11:02:00
    scheduler_->recheck();
    EXPECT_EQ(started(), std::vector<std::string>{});
    // The new scheduler counts from zero, and its one tick is 11:02. Login started again although
    // its on-login slot was already recorded.
    EXPECT_EQ(scheduler_->ticks_done(), 1u);
}

TEST_F(SchedulerTest, ASlowTickIsFollowedAtOnceByTheMinuteItOutlasted) {
    // Five fields begin with the minute, so this is due at minute 0 of every hour. The six-field
    // expression below begins with the second and is due at 10:02:00.
    add("Custom", sched(ScheduleType::Custom, {}, {}, "0 * * * *"));
    add("Daily", sched(ScheduleType::Daily, "10:01"));
    add("Six fields", sched(ScheduleType::Custom, {}, {}, "0 2 10 * * *"));
    // The 10:00 start waits 90 s for an unreachable server.
    fake_.on_start([&](std::int64_t) {
        // Only a start at exactly 10:00:00 costs time. The Daily start that follows sees 10:01:30
        // and leaves the clock alone, otherwise it would push the clock past 10:02.
        if (clocks_.wall() == at(10, 10, 0)) clocks_.advance(90);
    });
    clocks_.set_wall(at(10, 9, 59, 0));
    start_loop();
    clocks_.advance(15);
    scheduler_->recheck();
    ASSERT_TRUE(scheduler_->login_pass_done());
    clocks_.advance(45);  // 10:00:00, the start ends at 10:01:30
    scheduler_->recheck();
    EXPECT_EQ(started(), (std::vector<std::string>{"Custom", "Daily"}));
    // One recheck() covers two ticks: 10:00 with Custom, then 10:01, already begun when the slow
    // start ended, with Daily. Waiting for the next full minute would have lost Daily's slot.
    EXPECT_EQ(scheduler_->ticks_done(), 2u);
    clocks_.advance(29);  // 10:01:59
    scheduler_->recheck();
    EXPECT_EQ(scheduler_->ticks_done(), 2u);
    clocks_.advance(1);  // 10:02:00: a six-field expression matches its minute (seconds 0)
    scheduler_->recheck();
    EXPECT_EQ(started(), std::vector<std::string>{"Six fields"});
    EXPECT_EQ(scheduler_->ticks_done(), 3u);
}

TEST_F(SchedulerTest, AClockSetBackIsFollowed) {
    // 09:30 is already past when the loop starts, and the tick at 10:01 does not make up for it;
    // the single start expected at the end belongs to the second 09:30.
    add("Daily", sched(ScheduleType::Daily, "09:30"));
    clocks_.set_wall(at(10, 10, 0, 0));
    start_loop();
    clocks_.advance(15);
    scheduler_->recheck();
    clocks_.advance(45);  // 10:01:00
    scheduler_->recheck();
    EXPECT_EQ(scheduler_->ticks_done(), 1u);
    clocks_.set_wall(at(10, 9, 29, 40));  // set back by half an hour
    // Lets the loop see the step back before time moves on. If it kept waiting for 10:02, the tick
    // at 09:30 would be missed.
    scheduler_->recheck();
    clocks_.advance(20);  // 09:30:00
    scheduler_->recheck();
    EXPECT_EQ(started(), std::vector<std::string>{"Daily"});
}

TEST_F(SchedulerTest, TheStartsOutcomeDecidesWhetherTheSlotIsHandled) {
    const auto id = add("Docs", sched(ScheduleType::Hourly));
    BackupStartResult accepted;
    accepted.run_id = 7;
    accepted.started = true;
    // A busy target answers already_running with the skipped run it stored.
    BackupStartResult busy = refusal(false, true);
    {
        auto db = service().db().lock();
        auto run = db->insert_run(id, profile::RunStatus::Skipped);
        ASSERT_TRUE(run);
        ASSERT_TRUE(db->finish_run(run->id, profile::RunStatus::Skipped, std::string("busy"), 0, std::nullopt));
        // This id is all that sets the busy answer apart from the one for the profile's own
        // running backup: both have already_running set, but only this one names a stored run.
        busy.run_id = run->id;
    }
    struct Case {
        const char* what;
        Result<BackupStartResult> answer;
        bool recorded;
    };
    const Case cases[] = {
        {"accepted", accepted, true},
        {"the profile's own backup running: left open", refusal(false, true), false},
        {"target busy (a stored refusal): recorded, the retry takes over", busy, true},
        {"refused for good (paused, host tool, disabled)", refusal(false, false), true},
        {"refused for a retryable reason: recorded once, the retry takes over", refusal(true, false), true},
        {"could not start: recorded, not tried again", fail(CoreError::profile_not_found(id)), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a slot of its own, so a record left by an earlier case cannot decide the
        // result.
        const std::string slot = "hourly-slot-" + std::to_string(++n);
        fake_.script(id, c.answer);
        service().trigger_scheduled_backup(starter_, id, slot, ScheduleType::Hourly);
        EXPECT_EQ(fired(id, slot), c.recorded);
    }
}

// Days of a laptop through the service's own start: an offline hour, a paused hour, a clone that
// shares its twin's backup target and daily time. Each slot leaves at most one row and one
// notification; a busy target gets a pending retry that backs the twin up the same day.
TEST_F(SchedulerTest, RealStartsLeaveOneRefusalPerSlotAndRetryABusyTarget) {
    testing::NotifyLog notify(sandbox());
    const testing::FakePbs fake(sandbox());
    // On battery, for profiles that require AC power (a retryable refusal that needs no network).
    const auto sysfs = sandbox().root() / "sysfs";
    std::filesystem::create_directories(sysfs / "class/power_supply/AC");
    testing::Sandbox::write_file(sysfs / "class/power_supply/AC/online", "0\n");
    sandbox().env().set("CORVANTA_SYSFS_ROOT", sysfs.string());
    // The second argument is dropped, since run_scheduled_backup() takes only the profile id.
    const BackupStarter real = [this](std::int64_t id, bool) { return service().run_scheduled_backup(id); };

    struct Case {
        const char* what;
        profile::Schedule schedule;
        bool on_battery;
        bool paused;
        bool target_busy;
        // With 60, the ticks run from 09:00 to 09:59, all inside one hourly slot, so 60 ticks may
        // leave just one row.
        unsigned minutes;  // ticked from 09:00 on
        std::size_t rows;
        std::size_t notifications;
        bool retry_pending;
    };
    const Case cases[] = {
        {"offline (on battery) for an hour, hourly", sched(ScheduleType::Hourly), true, false, false, 60, 1, 1, true},
        {"paused, a slot every minute", sched(ScheduleType::Custom, {}, {}, "* * * * *"), false, true, false, 4, 4, 0,
         false},
        {"paused, hourly", sched(ScheduleType::Hourly), false, true, false, 4, 1, 0, false},
        {"the twin's target busy at the shared daily time", sched(ScheduleType::Daily, "09:00"), false, false, true, 3,
         1, 1, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const auto id = add(fmt::format("Case {}", n), c.schedule);
        {
            auto db = service().db().lock();
            auto p = db->get_profile(id);
            ASSERT_TRUE(p);
            // Starts from the stored profile, so the update changes only the fields set below and
            // keeps the schedule and name.
            profile::NewProfile changed = p->to_new_profile();
            changed.conditions.require_ac_power = c.on_battery;
            // What a start needs to pass its checks: a token, a folder, the client (the fake).
            changed.repository = pbs_repository::encode_repository(
                testing::parts("alice", "nas", "nightly=0f1e2d3c-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "store"));
            changed.paths = {sandbox().home().string()};
            ASSERT_TRUE(db->update_profile(id, changed));
        }
        ASSERT_TRUE(app_settings::update_app_settings(
            [&](app_settings::AppSettings& s) { s.tray.pause_all_backups = c.paused; }));
        std::string group;
        if (c.target_busy) {
            // Read again after the update, because the group key must come from the repository the
            // start will see.
            auto p = service().get_profile(id);
            ASSERT_TRUE(p);
            group = health::backup_group_key(*p);
            service().busy_groups().lock()->emplace(group, 0);
        }
        const std::size_t sent_before = notify.lines().size();
        // Calls tick() directly, without a loop. Each case has its own day: the first runs on 12
        // March, the fourth on the 15th.
        for (unsigned m = 0; m < c.minutes; ++m) tick(service(), real, at(11 + n, 9 + m / 60, m % 60));
        auto db_runs = [&] {
            auto db = service().db().lock();
            auto runs = db->list_runs_for_profile(id, 1000);
            EXPECT_TRUE(runs);
            return runs ? *runs : std::vector<profile::BackupRun>{};
        };
        // Refusals are told in the background, after the start's answer.
        EXPECT_TRUE(notify::wait_background_idle(std::chrono::seconds(30)));
        const auto runs = db_runs();
        EXPECT_EQ(runs.size(), c.rows);
        for (const auto& r : runs) EXPECT_EQ(r.status, profile::RunStatus::Skipped);
        SCOPED_TRACE(runs.empty() ? std::string() : runs.front().error_message.value_or(""));
        EXPECT_EQ(notify.lines().size() - sent_before, c.notifications);
        // Retries are looked up by the real clock here, not by the March dates handed to tick().
        const auto later = time::plus(time::now(), std::chrono::hours(1));
        const auto retries = due_retries(later);
        EXPECT_EQ(std::count(retries.begin(), retries.end(), id), c.retry_pending ? 1 : 0);
        if (c.target_busy) {
            // The retry comes within minutes, not half an hour; once the twin's backup is over it
            // starts this one (the same day), and a retry still refused stores nothing more.
            EXPECT_TRUE(due_retries(time::plus(time::now(), kBusyRetryDelay + std::chrono::seconds(5))).size() > 0);
            // The target is still marked busy, so this retry is refused again, and the row count
            // must not grow.
            service().process_due_retries(real, later);
            EXPECT_EQ(db_runs().size(), c.rows);
            service().busy_groups().lock()->erase(group);
            // Another hour on, so that the retry is due even if the refusal just before moved it.
            service().process_due_retries(real, time::plus(later, std::chrono::hours(1)));
            const auto after = db_runs();
            ASSERT_EQ(after.size(), c.rows + 1);
            EXPECT_NE(after.front().status, profile::RunStatus::Skipped);
            EXPECT_TRUE(service().wait_for_backup_runs(std::chrono::seconds(30)));
        }
        // The case's profile leaves the next cases alone.
        auto db = service().db().lock();
        // process_due_retries() is given no profile, so a retry left by the first case would also
        // start in the fourth.
        ASSERT_TRUE(db->clear_pending_retry(id));
        ASSERT_TRUE(db->set_profile_enabled(id, false));
    }
}

TEST_F(SchedulerTest, AnAlreadyRunningStartLeavesTheSlotOpenForTheNextTick) {
    const auto docs = add("Hourly", sched(ScheduleType::Hourly));
    fake_.script(docs, refusal(false, true));
    fake_.script(docs, refusal(false, true));
    for (unsigned minute : {0U, 1U, 2U, 3U, 4U}) {
        SCOPED_TRACE(minute);
        tick(service(), starter_, at(10, 10, minute));
    }
    // Busy at 10:00 and 10:01, started at 10:02, handled after that.
    EXPECT_EQ(started(), (std::vector<std::string>{"Hourly", "Hourly", "Hourly"}));
    EXPECT_TRUE(fired(docs, "hourly-2025-03-10-10"));
}

TEST_F(SchedulerTest, ARetryItsStartLeftDueIsMovedByHalfAnHour) {
    // None of the daily slots at 23:00 falls within the times ticked, so each start seen here
    // comes from a retry.
    const auto paused = add("Paused", sched(ScheduleType::Daily, "23:00"));
    const auto moved = add("Retryable", sched(ScheduleType::Daily, "23:00"));
    const auto accepted = add("Accepted", sched(ScheduleType::Daily, "23:00"));
    const auto t0 = at(10, 10, 0);
    add_retry(paused, at(10, 9, 0));
    add_retry(moved, at(10, 9, 1));
    add_retry(accepted, at(10, 9, 2));
    // Paused: the start leaves the retry alone. Retryable: it moves the retry itself (to one hour,
    // to tell it from the scheduler's half hour). Accepted: it clears the retry.
    fake_.script(paused, refusal(false, false));
    fake_.script(moved, refusal(true, false));
    fake_.on_start([&](std::int64_t id) {
        auto db = service().db().lock();
        if (id == moved) {
            ASSERT_TRUE(db->upsert_pending_retry(id, at(10, 11, 0), std::string("network unreachable")));
        }
        if (id == accepted) {
            ASSERT_TRUE(db->clear_pending_retry(id));
        }
    });
    tick(service(), starter_, t0);
    EXPECT_EQ(started(), (std::vector<std::string>{"Paused", "Retryable", "Accepted"}));
    // Not started again at the next ticks of the half hour...
    for (unsigned minute : {1U, 29U}) tick(service(), starter_, at(10, 10, minute));
    EXPECT_EQ(started(), std::vector<std::string>{});
    // The half hour counts from the tick at 10:00, not from the retry's old time of 09:00: nothing
    // is due at 10:29:59, and the paused profile is due again at 10:30.
    EXPECT_EQ(due_retries(at(10, 10, 29, 59)), std::vector<std::int64_t>{});
    // ...but 30 minutes later; the retry the start moved keeps its own time.
    EXPECT_EQ(due_retries(at(10, 10, 30)), std::vector<std::int64_t>{paused});
    EXPECT_EQ(due_retries(at(10, 11, 0)), (std::vector<std::int64_t>{paused, moved}));
    tick(service(), starter_, at(10, 10, 30));
    EXPECT_EQ(started(), std::vector<std::string>{"Paused"});
}

TEST_F(SchedulerTest, ARetiringServiceStartsNothing) {
    add("Hourly", sched(ScheduleType::Hourly));
    // The hourly slot at 10:00 would otherwise be due, so the empty list comes from the retirement
    // alone.
    service().retire();
    tick(service(), starter_, at(10, 10, 0));
    EXPECT_TRUE(started().empty());
}

TEST_F(SchedulerTest, StopEndsTheTickAfterTheStartInProgress) {
    add("A", sched(ScheduleType::Hourly));
    // Due in the same tick as A and after it in name order, so it is the start that stop() has to
    // prevent.
    add("B", sched(ScheduleType::Hourly));
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    fake_.on_start([&, released](std::int64_t) {
        // A promise can be set only once; a second start would throw here.
        entered.set_value();
        released.wait();
    });
    Options options;
    options.start_backup = starter_;
    options.first_delay = std::chrono::milliseconds(0);
    // The wall clock stands still at 10:00, so both profiles stay due however long the first start
    // is held.
    options.wall_now = [] { return at(10, 10, 0); };
    scheduler_ = spawn(service(), options);
    entered.get_future().wait();
    // stop() waits for the start in progress, so it runs on a thread of its own; called here, it
    // would block before release is set.
    auto stopped = std::async(std::launch::async, [&] { scheduler_->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    stopped.get();
    EXPECT_EQ(started(), std::vector<std::string>{"A"});
}

TEST(SchedulerClock, NextMinuteStart) {
    // This test does not use the fixture, so it sets the zone itself.
    const TimeZone tz("UTC0");
    // A time exactly on the minute gives the following minute, never itself, so a tick at 10:00:00
    // is not repeated at once.
    EXPECT_EQ(next_minute_start(at(10, 10, 0, 0)), at(10, 10, 1, 0));
    EXPECT_EQ(next_minute_start(at(10, 10, 0, 59)), at(10, 10, 1, 0));
    EXPECT_EQ(next_minute_start(time::Timestamp{at(10, 10, 0, 30).seconds, 500'000'000}), at(10, 10, 1, 0));
}

}  // namespace
}  // namespace corvanta::daemon::scheduler
