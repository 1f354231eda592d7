// The status, activity and run-history methods through a real service on a private bus, against a
// database seeded before the service starts; and the health monitor's first check at start.
#include <gio/gio.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "tests/integration/daemon_fixture.hpp"

namespace corvanta::testing {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
// Shaped as a UUID and given only to Alpha's token, so finding this text in a reply or in the
// service's log can only mean that the stored token leaked.
constexpr const char* kStatusSecret = "53c7e7a1-70ee-4a1f-9b2c-91d0e1f2a3b4";

// Each test writes its rows straight into the database, closes that connection, and only then
// starts the service, so what the service reads at start is already complete. The helpers return
// the row ids, and the tests build the expected JSON from those ids and from ages relative to one
// shared instant, which lets whole replies be compared as text.
class StatusMethodsTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // Read once per test, so a stored time and the expected text for it come from the same
        // second. The service reads its own clock a little later, so real ages are slightly larger
        // than the seeded ones; the ages are chosen so that this drift does not change a count of
        // whole days.
        now_ = time::now().seconds;
    }
    // `ago` seconds before the test's start, as JSON writes it and as the database stores it.
    std::string json_time(std::int64_t ago) const { return time::format_rfc3339_z({now_ - ago, 0}); }
    // The rows hold the offset form while replies are expected in the Z form of `json_time`, so
    // the comparisons also cover the service's conversion between the two. Seeding with the wrong
    // one would no longer exercise that.
    std::string db_time(std::int64_t ago) const { return time::format_rfc3339_offset({now_ - ago, 0}); }

    // An empty `token` gives a repository without an API token. The thresholds of 2 and 5 days
    // decide the health the tests expect: a last success 0 days old is ok, 3 days is a warning, 6
    // days is critical. A failed insert is recorded as a test failure and yields id 0, and the
    // test runs on.
    static std::int64_t add_profile(db::Database& db, const std::string& name, bool enabled, const std::string& token) {
        profile::NewProfile n;
        n.name = name;
        n.enabled = enabled;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", token, "store"});
        n.backup_id = "pc-" + name;
        n.health_check.warn_after_days = 2;
        n.health_check.critical_after_days = 5;
        auto p = db.insert_profile(n);
        EXPECT_TRUE(p) << (p ? "" : p.error().display());
        return p ? p->id : 0;
    }
    // Writes the row by SQL, so a test can choose times in the past and any status. Ages count
    // backwards, so `started_ago` must be at least `finished_ago`. An absent finish, message or
    // snapshot is stored as NULL, not as empty text; the expected replies leave out the key of a
    // NULL message or snapshot.
    std::int64_t add_run(db::Database& db, std::int64_t profile_id, std::int64_t started_ago,
                         std::optional<std::int64_t> finished_ago, const char* status, const char* message,
                         std::int64_t bytes, const char* snapshot) {
        auto stmt = db.connection().prepare(
            "INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, profile_id));
        EXPECT_TRUE(stmt->bind(2, db_time(started_ago)));
        EXPECT_TRUE(stmt->bind(3, finished_ago ? std::optional<std::string>(db_time(*finished_ago)) : std::nullopt));
        EXPECT_TRUE(stmt->bind(4, std::string_view(status)));
        EXPECT_TRUE(stmt->bind(5, message ? std::optional<std::string>(message) : std::nullopt));
        EXPECT_TRUE(stmt->bind(6, bytes));
        EXPECT_TRUE(stmt->bind(7, snapshot ? std::optional<std::string>(snapshot) : std::nullopt));
        EXPECT_TRUE(stmt->execute());
        // The id belongs to the latest insert on this connection, so it has to be taken before
        // another row is added.
        return db.connection().last_insert_rowid();
    }
    // An event has a single time, `occurred_at`; the activity list is expected to show it as both
    // the start and the finish of a run-shaped entry.
    std::int64_t add_event(db::Database& db, std::int64_t ago, const char* kind, const char* name, const char* status,
                           const char* message) {
        auto stmt = db.connection().prepare(
            "INSERT INTO system_events (kind, display_name, status, message, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, std::string_view(kind)));
        EXPECT_TRUE(stmt->bind(2, std::string_view(name)));
        EXPECT_TRUE(stmt->bind(3, std::string_view(status)));
        EXPECT_TRUE(stmt->bind(4, message ? std::optional<std::string>(message) : std::nullopt));
        EXPECT_TRUE(stmt->bind(5, db_time(ago)));
        EXPECT_TRUE(stmt->execute());
        return db.connection().last_insert_rowid();
    }
    std::int64_t now_ = 0;
};

// Ids are declared outside the seeding block because the expected texts need them after its
// connection has gone out of scope. Replies are compared whole, so a changed key order, an extra
// key or a null in place of an omitted key fails the test.
TEST_F(StatusMethodsTest, ExactRepliesAgainstASeededDatabase) {
    std::int64_t alpha = 0, beta = 0, delta = 0, a_ok = 0, a_failed = 0, d_ok = 0, d_skip = 0, ev_old = 0, ev_tie = 0;
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        // Inserted out of name order: the replies follow the names.
        delta = add_profile(*db, "Delta", true, "");
        alpha = add_profile(*db, "Alpha", true, std::string("nightly=") + kStatusSecret);
        beta = add_profile(*db, "Beta", false, "");
        // Alpha: last success 3 days 12 hours ago (warning), then a failure whose text stays as stored.
        a_ok = add_run(*db, alpha, 3 * kDay + 13 * kHour, 3 * kDay + 12 * kHour, "success", nullptr, 4096, "host/pc-Alpha/x");
        a_failed = add_run(*db, alpha, 2 * kHour, kHour, "failed", "Error: boom\nmore", 0, nullptr);
        // Delta: a success 12 hours ago, then a skipped start.
        d_ok = add_run(*db, delta, 13 * kHour, 12 * kHour, "success", nullptr, 10, "host/pc-Delta/y");
        d_skip = add_run(*db, delta, 30 * 60, 30 * 60, "skipped", "Backups are paused", 0, nullptr);
        ev_old = add_event(*db, 5 * kDay, "snapshot_mount", "Alpha", "success", nullptr);
        // At the very instant Alpha's failed run started: the run comes first.
        ev_tie = add_event(*db, 2 * kHour, "pbs_client_install", "Proxmox Backup Client", "failed", "no network");
    }
    start_daemon();

    // Doubled braces are literal braces to fmt. Inside the raw string `\n` stays a backslash and
    // an n, which is how JSON escapes the real line break stored in the message.
    const std::string alpha_failed = fmt::format(
        R"({{"id":{},"profile_id":{},"started_at":"{}","finished_at":"{}","status":"failed","error_message":"Error: boom\nmore","bytes_uploaded":0}})",
        a_failed, alpha, json_time(2 * kHour), json_time(kHour));
    const std::string alpha_ok = fmt::format(
        R"({{"id":{},"profile_id":{},"started_at":"{}","finished_at":"{}","status":"success","bytes_uploaded":4096,"snapshot_id":"host/pc-Alpha/x"}})",
        a_ok, alpha, json_time(3 * kDay + 13 * kHour), json_time(3 * kDay + 12 * kHour));
    const std::string delta_skip = fmt::format(
        R"({{"id":{},"profile_id":{},"started_at":"{}","finished_at":"{}","status":"skipped","error_message":"Backups are paused","bytes_uploaded":0}})",
        d_skip, delta, json_time(30 * 60), json_time(30 * 60));
    const std::string delta_ok = fmt::format(
        R"({{"id":{},"profile_id":{},"started_at":"{}","finished_at":"{}","status":"success","bytes_uploaded":10,"snapshot_id":"host/pc-Delta/y"}})",
        d_ok, delta, json_time(13 * kHour), json_time(12 * kHour));

    const std::string statuses = client().call_string("ListStatuses");
    // Health follows the last success, not the last run. Alpha's is 3.5 days old, counted as 3,
    // which lies between 2 and 5 and gives a warning although its last run failed an hour ago.
    // Delta stays ok with 0 days although its last run was skipped. Beta has no run: `last_run` is
    // an explicit null, while the day count is left out.
    EXPECT_EQ(statuses,
              fmt::format(R"([{{"profile_id":{},"profile_name":"Alpha","enabled":true,"health":"warning","last_run":{},)"
                          R"("backup_in_progress":false,"days_since_last_success":3}},)"
                          R"({{"profile_id":{},"profile_name":"Beta","enabled":false,"health":"unknown","last_run":null,)"
                          R"("backup_in_progress":false}},)"
                          R"({{"profile_id":{},"profile_name":"Delta","enabled":true,"health":"ok","last_run":{},)"
                          R"("backup_in_progress":false,"days_since_last_success":0}}])",
                          alpha, alpha_failed, beta, delta, delta_skip));

    // Newest first, and a limit above the number of runs returns them all. `g_variant_new` takes
    // variadic arguments, so each must have the exact width its format letter names: 64 bits
    // signed for x, 32 bits unsigned for u.
    EXPECT_EQ(client().call_string("ListRunsForProfile", g_variant_new("(xu)", alpha, 10u)),
              "[" + alpha_failed + "," + alpha_ok + "]");
    EXPECT_EQ(client().call_string("ListRunsForProfile", g_variant_new("(xu)", alpha, 1u)), "[" + alpha_failed + "]");
    // A limit of zero means no rows, not no limit.
    EXPECT_EQ(client().call_string("ListRunsForProfile", g_variant_new("(xu)", alpha, 0u)), "[]");
    // An id with no profile behind it gives an empty list rather than an error; the literal is
    // widened explicitly because a plain int would not match x.
    EXPECT_EQ(client().call_string("ListRunsForProfile", g_variant_new("(xu)", std::int64_t{999}, 10u)), "[]");

    // A system event borrows the shape of a run: profile id 0 in both places, the display name as
    // the profile name, and `system_kind` added, a key that entries of real runs lack.
    const std::string tie_event = fmt::format(
        R"({{"profile_id":0,"profile_name":"Proxmox Backup Client","run":{{"id":{},"profile_id":0,"started_at":"{}","finished_at":"{}","status":"failed","error_message":"no network","bytes_uploaded":0}},"is_system":true,"system_kind":"pbs_client_install"}})",
        ev_tie, json_time(2 * kHour), json_time(2 * kHour));
    const std::string old_event = fmt::format(
        R"({{"profile_id":0,"profile_name":"Alpha","run":{{"id":{},"profile_id":0,"started_at":"{}","finished_at":"{}","status":"success","bytes_uploaded":0}},"is_system":true,"system_kind":"snapshot_mount"}})",
        ev_old, json_time(5 * kDay), json_time(5 * kDay));
    auto run_entry = [](std::int64_t id, const char* name, const std::string& run) {
        return fmt::format(R"({{"profile_id":{},"profile_name":"{}","run":{},"is_system":false}})", id, name, run);
    };
    // Runs and events are merged by start time, newest first: 30 minutes, 2 hours (the run, then
    // the event), 13 hours, 3 days 13 hours, 5 days. Ordering by finish would put Alpha's failure,
    // finished 1 hour ago, in the same place but would move the tie apart.
    EXPECT_EQ(client().call_string("ListRecentActivity", g_variant_new("(u)", 100u)),
              fmt::format("[{},{},{},{},{},{}]", run_entry(delta, "Delta", delta_skip),
                          run_entry(alpha, "Alpha", alpha_failed), tie_event, run_entry(delta, "Delta", delta_ok),
                          run_entry(alpha, "Alpha", alpha_ok), old_event));
    // The limit counts entries of the merged list. Here it cuts exactly between the two that share
    // an instant, so the tie order also decides which one is returned.
    EXPECT_EQ(client().call_string("ListRecentActivity", g_variant_new("(u)", 2u)),
              fmt::format("[{},{}]", run_entry(delta, "Delta", delta_skip), run_entry(alpha, "Alpha", alpha_failed)));
    EXPECT_EQ(client().call_string("ListRecentActivity", g_variant_new("(u)", 0u)), "[]");

    // No reply carries the token secret (the profiles themselves hold it in the vault).
    for (const auto& reply : {statuses, client().call_string("ListRecentActivity", g_variant_new("(u)", 100u))}) {
        EXPECT_EQ(reply.find(kStatusSecret), std::string::npos);
    }
    EXPECT_EQ(daemon_log().find(kStatusSecret), std::string::npos);

    // Asked again after a run stored by another connection, the lists give the new run; asked once
    // more unchanged, the same text as before.
    std::int64_t b_ok = 0;
    {
        // The service is still running and has already answered once, so a list it kept from the
        // first call would now be out of date.
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        b_ok = add_run(*db, beta, 20 * 60, 10 * 60, "success", nullptr, 7, "host/pc-Beta/z");
    }
    const std::string beta_ok = fmt::format(
        R"({{"id":{},"profile_id":{},"started_at":"{}","finished_at":"{}","status":"success","bytes_uploaded":7,"snapshot_id":"host/pc-Beta/z"}})",
        b_ok, beta, json_time(20 * 60), json_time(10 * 60));
    // Only the start of Beta's old entry, up to `last_run`; the part that follows is not needed to
    // tell the old entry from the new one.
    const std::string beta_before = fmt::format(
        R"({{"profile_id":{},"profile_name":"Beta","enabled":false,"health":"unknown","last_run":null,)", beta);
    const std::string beta_after =
        fmt::format(R"({{"profile_id":{},"profile_name":"Beta","enabled":false,"health":"ok","last_run":{},)"
                    R"("backup_in_progress":false,"days_since_last_success":0}})",
                    beta, beta_ok);
    const std::string changed = client().call_string("ListStatuses");
    // Both checks are needed: the old entry must be gone and the new one present, so an answer
    // holding Beta twice would fail.
    EXPECT_EQ(changed.find(beta_before), std::string::npos) << changed;
    EXPECT_NE(changed.find(beta_after), std::string::npos) << changed;
    EXPECT_EQ(client().call_string("ListStatuses"), changed);
    // Beta's run started 20 minutes ago, after Delta's skipped start at 30 minutes, so it takes
    // the single place.
    EXPECT_EQ(client().call_string("ListRecentActivity", g_variant_new("(u)", 1u)),
              fmt::format("[{}]", run_entry(beta, "Beta", beta_ok)));
}

TEST_F(StatusMethodsTest, EmptyDatabaseAndWrongArguments) {
    start_daemon();
    EXPECT_EQ(client().call_string("ListStatuses"), "[]");
    EXPECT_EQ(client().call_string("ListRecentActivity", g_variant_new("(u)", 500u)), "[]");
    // The method takes (xu); sending only the x must come back as an error reply, not as a list
    // with some default limit.
    auto wrong = client().call("ListRunsForProfile", g_variant_new("(x)", std::int64_t{1}));
    EXPECT_FALSE(wrong.ok());
}

// Two profiles without a recent success are seeded, and only the one that once succeeded is
// expected to raise a notification; a profile that has only failed has no last success to count
// days from.
TEST_F(StatusMethodsTest, TheHealthMonitorChecksAtStart) {
    std::int64_t overdue = 0;
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        overdue = add_profile(*db, "Overdue", true, "");
        // Six days is past the critical threshold of 5. The service's clock has moved on by the
        // time it checks, so the age is six days or slightly more and still counts as 6.
        add_run(*db, overdue, 6 * kDay + kHour, 6 * kDay, "success", nullptr, 1, nullptr);
        const auto never = add_profile(*db, "Never", true, "");
        add_run(*db, never, kHour, kHour, "failed", "x", 0, nullptr);
    }
    start_daemon();
    // The check runs in the service's own process, so its result is polled for. Exactly one is
    // required: a notification for the second profile as well would make the count 2.
    ASSERT_TRUE(eventually([&] { return notifications().size() == 1; })) << daemon_log();
    EXPECT_EQ(
        notifications()[0],
        R"({"argv": ["-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "10000", "-p", "Backup overdue: Overdue", )"
        R"("No successful backup for 6 days (critical threshold reached)."]})");
    // The file is waited for separately, since seeing the notification does not prove that the
    // state has been written yet.
    const auto state = sandbox().config_home() / "corvanta" / "health-notify-state.json";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(state); }));
    // The state is keyed by profile id, written as a JSON string, with the level that was reached
    // as its value.
    EXPECT_NE(read_file(state).find(fmt::format(R"("{}": "critical")", overdue)), std::string::npos)
        << read_file(state);
}

}  // namespace
}  // namespace corvanta::testing
