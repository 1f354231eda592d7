/*
 * Checks how a backup profile's health, the failure text a run keeps and the backup group key are
 * worked out from plain values. The status checks take a profile with two thresholds and a finish
 * time counted back from one fixed clock, so no result depends on when they run. The text checks
 * pass client output through the filters that choose what is stored and what is shown. The group
 * key checks write a repository with the repository module's encoder and read it back through the
 * key, so they also rest on that module's reading of users, tokens and ports.
 */
#include "core/model/health.hpp"
#include "core/model/pbs_repository.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace corvanta::health {
namespace {

using profile::HealthState;

constexpr std::int64_t kHour = 3600;
// The half second leaves room to add a nanosecond to a finish time without running over into the
// next second, so a case can sit just short of a whole day.
const time::Timestamp kNow{1'750'000'000, 500'000'000};

// With the default nanos the gap to kNow is a whole number of seconds; larger nanos make the
// finish later and so the gap shorter. A negative count gives a finish in the future.
time::Timestamp ago(std::int64_t seconds, std::uint32_t nanos = kNow.nanos) { return {kNow.seconds - seconds, nanos}; }

// Id 7 and the name "Docs" are expected again in the status test. The repository, namespace and
// backup id keep their defaults, so a group key test has to fill in what it needs.
profile::BackupProfile profile_with(std::uint32_t warn, std::uint32_t critical) {
    profile::BackupProfile p;
    p.id = 7;
    p.name = "Docs";
    p.enabled = true;
    p.health_check.warn_after_days = warn;
    p.health_check.critical_after_days = critical;
    return p;
}

TEST(Health, FromDays) {
    struct Case {
        const char* what;
        std::uint32_t warn, critical;
        std::optional<time::Timestamp> finished;
        HealthState health;
        std::optional<std::int64_t> days;
    };
    // Whole elapsed days are compared with the thresholds, reaching one is enough, and critical
    // goes before warning. 47 h is 169200 s, which is 1 day of 86400 s and below 2; 48 h is
    // exactly 2. With warn 5 and critical 2, 3 days is critical at once and 1 day is fine. A
    // finish 25 h ahead counts as -1, which is below even a threshold of 0, while 23 h ahead is
    // cut to 0 and reaches it.
    const Case cases[] = {
        {"47 h is 1 day", 2, 5, ago(47 * kHour), HealthState::Ok, 1},
        {"48 h is 2 days", 2, 5, ago(48 * kHour), HealthState::Warning, 2},
        {"a nanosecond short of 48 h", 2, 5, ago(48 * kHour, kNow.nanos + 1), HealthState::Ok, 1},
        {"critical at 5 days", 2, 5, ago(5 * 24 * kHour), HealthState::Critical, 5},
        {"just now", 2, 5, ago(0), HealthState::Ok, 0},
        {"never succeeded", 2, 5, std::nullopt, HealthState::Unknown, std::nullopt},
        {"thresholds reversed: 3 days", 5, 2, ago(3 * 24 * kHour), HealthState::Critical, 3},
        {"thresholds reversed: 1 day", 5, 2, ago(24 * kHour), HealthState::Ok, 1},
        {"warn 0 makes a past success a warning", 0, 5, ago(1), HealthState::Warning, 0},
        {"a finish 23 h in the future is 0 days", 0, 5, ago(-23 * kHour), HealthState::Warning, 0},
        {"a finish 25 h in the future is -1 day", 0, 5, ago(-25 * kHour), HealthState::Ok, -1},
        {"both 0", 0, 0, ago(10), HealthState::Critical, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No last run is handed in although a finish time is, so the health here can come from the
        // finish time and the thresholds alone.
        auto status = build_profile_status(profile_with(c.warn, c.critical), std::nullopt, false, c.finished, kNow);
        EXPECT_EQ(status.health, c.health);
        EXPECT_EQ(status.days_since_last_success, c.days);
    }
}

TEST(Health, StatusCopiesTheProfileAndLeavesProgressToTheCaller) {
    auto p = profile_with(2, 5);
    p.enabled = false;
    profile::BackupRun run;
    run.id = 3;
    run.profile_id = 7;
    run.status = profile::RunStatus::Failed;
    // 49 h is 2 whole days and reaches the warning threshold of 2, while the failed run handed in
    // beside it does not make the health any worse.
    auto status = build_profile_status(p, run, true, ago(49 * kHour), kNow);
    EXPECT_EQ(status.profile_id, 7);
    EXPECT_EQ(status.profile_name, "Docs");
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(status.last_run, run);
    EXPECT_TRUE(status.backup_in_progress);
    EXPECT_EQ(status.health, HealthState::Warning);  // neither disabled nor in progress changes it
    EXPECT_FALSE(status.progress_message);
}

// A day short of one nanosecond counts as 0 in both directions. From {86500, 0} back to {100, 1}
// is -86399.999999999 s, which gives 0; rounding down would give -1 and shift finishes that lie
// slightly in the future.
TEST(Health, DaysBetweenTruncatesTowardZero) {
    EXPECT_EQ(days_between({100, 0}, {100 + 86400, 0}), 1);
    EXPECT_EQ(days_between({100, 1}, {100 + 86400, 0}), 0);
    EXPECT_EQ(days_between({100 + 86400, 0}, {100, 0}), -1);
    EXPECT_EQ(days_between({100 + 86400, 0}, {100, 1}), 0);
}

TEST(Health, StoredBackupFailureMessage) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> want;
    };
    const std::string line300(300, 'x');
    // 250 bytes in three lines, no "Error:".
    const std::string three = std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n  " + std::string(46, 'c') + "  \n\n";
    // The rows fix the order of the rules. A lock error stores nothing, even on an "Error:" line;
    // then the last "Error:" line with text wins, even over start-up lines; then start-up output
    // stores nothing. What remains is kept whole if it is short or a single line, while the long
    // text of several lines is cut to its last line with text. That one measures 100 + 1 + 100 + 3
    // + 46 = 250 bytes without its trailing blanks.
    const Case cases[] = {
        {"last Error line", "upload 10%\nError: first\nsome noise\nError: connection refused\n", "connection refused"},
        {"error with CRLF and blanks", "x\r\n   Error:   timed out  \r\n", "timed out"},
        {"empty Error line is passed over", "Error: real cause\nError:   \n", "real cause"},
        {"start-up lines without Error", "Starting backup: host/pc\nClient name: pc\nsomething odd", std::nullopt},
        {"protocol start-up line", "Starting backup protocol: Mon\nwhatever", std::nullopt},
        {"single long line", line300, line300},
        {"250 bytes in three lines", three, std::string(46, 'c')},
        {"short multi-line text whole", "first\nsecond", "first\nsecond"},
        {"blank", " \n\t ", std::nullopt},
        {"lock error", "Error: unable to acquire backup group lock", std::nullopt},
        {"lock error text anywhere", "UNABLE TO ACQUIRE BACKUP GROUP LOCK - busy", std::nullopt},
        {"error: lower case is no Error line", "error: nope", "error: nope"},
        {"Error line beats start-up lines", "Starting backup: x\nError: permission denied", "permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stored_backup_failure_message(c.text), c.want);
    }
}

// An "Error:" marker may follow blanks and needs none after it, but one without text counts as no
// error line. A blank message is shown as none, and the lock error needs the whole phrase, in
// whichever case.
TEST(Health, ErrorLinesAndDisplay) {
    EXPECT_EQ(extract_last_pbs_error_line("Error: a\nError: b"), "b");
    EXPECT_EQ(extract_last_pbs_error_line("no error"), std::nullopt);
    EXPECT_EQ(extract_last_pbs_error_line("Error:"), std::nullopt);
    EXPECT_EQ(extract_last_pbs_error_line("  Error:x"), "x");
    EXPECT_EQ(display_backup_error_message(std::nullopt), std::nullopt);
    EXPECT_EQ(display_backup_error_message(std::string("  \n")), std::nullopt);
    EXPECT_EQ(display_backup_error_message(std::string("boom")), "boom");
    EXPECT_TRUE(is_pbs_backup_lock_error("Unable To Acquire Backup Group Lock"));
    EXPECT_FALSE(is_pbs_backup_lock_error("group lock"));
}

// What a failed run stores: a client failure's own text, every other kind's display text; and the
// prefix taken out of texts that already carry it (wrapped, doubled, or in the middle).
TEST(Health, StoredErrorReasonAndTextsWithoutThePrefix) {
    EXPECT_EQ(stored_error_reason(CoreError::pbs_command("datastore is in maintenance mode")),
              "datastore is in maintenance mode");
    EXPECT_EQ(stored_error_reason(CoreError::pbs_command("")), "");
    EXPECT_EQ(stored_error_reason(CoreError::vault("broken")), "vault error: broken");
    EXPECT_EQ(stored_error_reason(CoreError::profile_not_found(4)), "profile not found: 4");

    const std::pair<std::string, std::string> texts[] = {
        {"pbs command failed: Error: datastore is in maintenance mode", "Error: datastore is in maintenance mode"},
        {"Import failed: pbs command failed: key file not found: /x", "Import failed: key file not found: /x"},
        {"pbs command failed: pbs command failed: twice", "twice"},
        {"pbs command timed out after 1440 minutes", "pbs command timed out after 1440 minutes"},
        {"pbs command failed:no blank", "pbs command failed:no blank"},
        {"", ""},
    };
    // The prefix goes with its colon and blank, wherever it stands and as often as it is repeated;
    // "pbs command failed:no blank" lacks the blank and stays as it is.
    for (const auto& [text, shown] : texts) EXPECT_EQ(without_pbs_command_prefix(text), shown) << text;
}

TEST(Health, BackupGroupKey) {
    auto p = profile_with(2, 5);
    // The key is repository, namespace and backup id joined by "|". Blanks around the last two are
    // dropped, port 8007 is written out although the host has none, and a missing namespace leaves
    // its place empty, hence "||".
    p.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "", "store"});
    p.backup_id = " pc1 ";
    EXPECT_EQ(backup_group_key(p), "alice@pbs@nas:8007:store||pc1");
    p.namespace_ = " team/a ";
    EXPECT_EQ(backup_group_key(p), "alice@pbs@nas:8007:store|team/a|pc1");
}

TEST(Health, BackupGroupKeyNeverHoldsTheTokenSecret) {
    const std::string secret = "9f1c2d3e-aaaa-bbbb-cccc-0123456789ab";
    struct Case {
        pbs_repository::PbsRepositoryParts parts;
        std::string key;
    } cases[] = {
        {{"alice@pbs", "nas:8200", "nightly=" + secret, "store"}, "alice@pbs!nightly@nas:8200:store||pc1"},
        {{"alice@pbs!nightly", " nas ", secret, "store"}, "alice@pbs!nightly@nas:8007:store||pc1"},
        // An earlier version's "name:SECRET" names its token, as every reading of the row has it.
        {{"alice", "nas", "nightly:" + secret, "store"}, "alice@pbs!nightly@nas:8007:store||pc1"},
        // No token name can be told from this field: the key names the user alone.
        {{"alice", "nas", secret, "store"}, "alice@pbs@nas:8007:store||pc1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto p = profile_with(2, 5);
        p.repository = pbs_repository::encode_repository(c.parts);
        p.backup_id = "pc1";
        const auto key = backup_group_key(p);
        // Looked for on its own ahead of the comparison, so that a leaked secret shows up as such
        // and not just as a key that differs.
        EXPECT_EQ(key.find(secret), std::string::npos) << key;
        EXPECT_EQ(key, c.key);
    }
    // Same server, store and group with another secret: the same group.
    auto a = profile_with(2, 5);
    auto b = profile_with(2, 5);
    a.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "nightly=one-secret-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "store"});
    b.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "nightly=two-secret-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "store"});
    EXPECT_EQ(backup_group_key(a), backup_group_key(b));
    // A text that does not parse names no repository at all.
    a.repository = "";
    // The "?" stands in the repository's place, and the namespace and backup id of this profile
    // were not set, so both fields stay empty.
    EXPECT_EQ(backup_group_key(a), "?||");
}

TEST(Health, Cancelled) {
    // 143 or 130 is enough without any text. With 1 the text has to hold the phrase, and its case
    // counts: a capital "C" is not recognised.
    EXPECT_TRUE(is_backup_cancelled("", 143));
    EXPECT_TRUE(is_backup_cancelled("", 130));
    EXPECT_TRUE(is_backup_cancelled("backup cancelled by user", 1));
    EXPECT_FALSE(is_backup_cancelled("Cancelled by user", 1));
}

TEST(Health, FailureDetailFilter) {
    EXPECT_TRUE(should_show_backup_failure_detail(std::string(160, 'a')));
    EXPECT_FALSE(should_show_backup_failure_detail(std::string(161, 'a')));
    std::string umlauts;
    // The limit of 160 counts characters and not bytes: each umlaut takes two bytes in UTF-8, so
    // this text has 320 bytes and is still shown.
    for (int i = 0; i < 160; ++i) umlauts += "ä";
    EXPECT_TRUE(should_show_backup_failure_detail(umlauts));
    EXPECT_FALSE(should_show_backup_failure_detail("x Starting backup: y"));
    EXPECT_FALSE(should_show_backup_failure_detail("Unable to ACQUIRE backup group lock"));
    EXPECT_TRUE(should_show_backup_failure_detail("connection refused"));
}

}  // namespace
}  // namespace corvanta::health
