// Prune (keep rules, arguments, counting the client's answer, messages, the permission probe) and
// snapshot verification at both depths, through the fake client.
#include "core/client/pbs_lifecycle.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/restore/catalog/catalog.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::pbs_lifecycle {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::ClientTest;
using profile::PruneResult;
using profile::RetentionPolicy;
using profile::VerifySnapshotResult;

// Seconds since 1970 for 10:00:00 UTC on 1 May 2024: midnight is 1714521600 and ten hours add
// 36000. The number and the time in kMay1Path must change together, because tests add snapshots by
// the number and look them up by the text.
constexpr std::int64_t kMay1 = 1714557600;
constexpr std::int64_t kDay = 86400;
const std::string kMay1Path = "host/pc1/2024-05-01T10:00:00Z";

// Builds a policy with the rules in the order last, daily, weekly, monthly, yearly. Only the first
// has no default, so a case without keep-last must pass nullopt for it. An unset rule and a rule
// of 0 are different inputs: unset means no such rule, 0 is an invalid one.
RetentionPolicy policy(std::optional<std::uint32_t> last, std::optional<std::uint32_t> daily = std::nullopt,
                       std::optional<std::uint32_t> weekly = std::nullopt,
                       std::optional<std::uint32_t> monthly = std::nullopt,
                       std::optional<std::uint32_t> yearly = std::nullopt, bool enabled = true) {
    // The initialisation is positional and the enabled flag comes first here, although it is the
    // helper's last parameter.
    return RetentionPolicy{enabled, last, daily, weekly, monthly, yearly, false};
}

TEST(Retention, KeepRules) {
    struct Case {
        RetentionPolicy policy;
        std::optional<std::string> message;
    };
    // A nullopt message means the policy is valid. Rules are checked in order and the first bad
    // one is named: with last and yearly both 0 the message is about keep-last, with weekly and
    // monthly both 0 about keep-weekly. A valid keep-last does not excuse a zero keep-daily. A
    // disabled policy passes even with a zero rule or no rule at all, and UINT32_MAX shows that
    // there is no upper limit.
    const std::vector<Case> cases = {
        {policy(std::nullopt), "retention is enabled but no keep rule is set (e.g. keep-last or keep-daily)"},
        {policy(3, 0), "keep-daily must be at least 1"},
        {policy(0, std::nullopt, std::nullopt, std::nullopt, 0), "keep-last must be at least 1"},
        {policy(std::nullopt, std::nullopt, 0, 0), "keep-weekly must be at least 1"},
        {policy(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false), std::nullopt},
        {policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false), std::nullopt},
        {policy(UINT32_MAX), std::nullopt},
        {policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_retention(c.policy), c.message);
}

TEST(Retention, KeepOptionsInTheirOrder) {
    restore::PbsInvocation a;
    // Rules that are not set leave no trace: 3 and 6 give two options, with nothing for daily,
    // weekly or yearly between them.
    append_keep_args(a, policy(3, std::nullopt, std::nullopt, 6));
    EXPECT_EQ(a.options, (std::vector<std::string>{"--keep-last=3", "--keep-monthly=6"}));
    restore::PbsInvocation b;
    // The policy is disabled, yet its options are still appended. Honouring the flag is left to
    // the callers.
    append_keep_args(b, policy(5, 4, 3, 2, 1, false));
    EXPECT_EQ(b.options, (std::vector<std::string>{"--keep-last=5", "--keep-daily=4", "--keep-weekly=3", "--keep-monthly=2",
                                                   "--keep-yearly=1"}));
    restore::PbsInvocation none;
    // Without any rule nothing is appended and nothing is reported; rejecting such a policy is the
    // job of validate_retention.
    append_keep_args(none, policy(std::nullopt));
    EXPECT_TRUE(none.options.empty());
}

TEST(PruneAnswer, Counting) {
    struct Case {
        const char* text;
        std::uint32_t count;
    };
    // A bare array, or one under "data", counts its elements; "removed" and "count" may be a
    // number, "removed" or "removals" an array. "removed" wins over "count" even when its value is
    // unusable, so -1 beside a count of 4 gives 0. Negative, fractional and quoted numbers count
    // as 0, as does text that is no JSON. 4294967299 is 2^32 + 3 and keeps only its low 32 bits,
    // hence 3.
    const std::vector<Case> cases = {
        {R"([{},{},{}])", 3},
        {R"({"data":[1]})", 1},
        {R"({"removed":5})", 5},
        {R"({"count":2})", 2},
        {R"({"removed":[1,2],"count":9})", 2},
        {R"({"removed":-1})", 0},
        {R"({"removed":-1,"count":4})", 0},
        {R"({"removals":["a"]})", 1},
        {R"({"removed":1.5})", 0},
        {R"({"removed":"3"})", 0},
        {R"({"removed":4294967299})", 3},
        {"", 0},
        {"  ", 0},
        {"null", 0},
        {"7", 0},
        {"\"x\"", 0},
        {"not json", 0},
        {"[]", 0},
        // The client's own answer: the whole group, each snapshot marked kept or not.
        {R"([{"backup-time":4,"keep":true},{"backup-time":3,"keep":false},{"backup-time":2,"keep":false}])", 2},
        {R"([{"keep":true},{"keep":true}])", 0},
        {R"({"data":[{"keep":false},{"keep":true}]})", 1},
        // Without a boolean "keep" on every element the elements count as they are.
        {R"([{"keep":true},{"backup-time":1}])", 2},
        {R"([{"keep":"no"},{"keep":true}])", 2},
    };
    // For lists with "keep" flags only the false ones count, so one kept and two not kept give 2.
    // If a single element lacks a boolean flag, the flags are ignored altogether and even a kept
    // element is counted.
    for (const auto& c : cases) EXPECT_EQ(parse_prune_removed_count(c.text), c.count) << c.text;
}

TEST(PruneAnswer, ReadingARefusal) {
    struct Case {
        const char* text;
        bool refusal;
    };
    // Letter case does not matter. The word "denied" alone is not enough: "denied: quota" is an
    // ordinary failure, while "Prune request Denied by policy" is a refusal. An empty text is no
    // refusal either, so a silent failure is not blamed on missing rights.
    const std::vector<Case> cases = {
        {"Error: permission check failed - missing Datastore.Prune on /datastore/store1", true},
        {"PERMISSION DENIED", true},
        {"403 Forbidden", true},
        {"user is Not Authorised", true},
        {"insufficient privilege", true},
        {"token lacks permission", true},
        {"no permission to do this", true},
        {"Privilege check failed", true},
        {"Prune request Denied by policy", true},
        {"denied: quota", false},
        {"connection refused", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_prune_permission_denied(c.text), c.refusal) << c.text;
}

TEST(PruneAnswer, ReadingAMissingGroup) {
    struct Case {
        const char* text;
        bool missing;
    };
    // What matters is that the thing was not found, as ENOENT or os error 2. "unable to open" by
    // itself does not qualify, as the row with os error 13 shows. A refusal must not match,
    // because the permission probe takes a missing group as a sign that pruning is allowed.
    const std::vector<Case> cases = {
        // A login that may prune only its own groups: the server reads the group's owner file.
        {R"(Error: unable to open "/datastore/store1/host/pc1/owner" - No such file or directory (os error 2))", true},
        // One that may prune everything: the server lists the group's folder.
        {"Error: ENOENT: No such file or directory", true},
        {"unable to read something (os error 2)", true},
        {"Error: permission check failed - missing Datastore.Prune on /datastore/store1", false},
        {"Error: connection reset", false},
        {"unable to open file (os error 13)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_missing_backup_group(c.text), c.missing) << c.text;
}

class PruneTest : public ClientTest {
protected:
    // Snapshots of pc1 on `days` consecutive days from May 1st, in namespace `ns`.
    void add_days(int days, const std::string& ns = "") {
        // The snapshots lie exactly one day apart, so add_days(4) gives May 1st to 4th, all at
        // 10:00 UTC and all in the same month.
        for (int i = 0; i < days; ++i) {
            // The JSON is put together as plain text without escaping, so `ns` must not contain
            // quotes or backslashes.
            fake().add_snapshot("store1", R"({"ns":")" + ns + R"(","backup-id":"pc1","backup-time":)" +
                                              std::to_string(kMay1 + i * kDay) + R"(,"archives":["root.pxar"]})");
        }
    }
    // Reads what the fake server still holds, so that a test can tell a reported removal from a
    // real one.
    std::size_t snapshots_left() { return fake().snapshots("store1").size(); }
};

TEST_F(PruneTest, DryRunArgumentsAndNoKeyEvenWithAKey) {
    store_key(4);
    add_days(4, "team/a");
    auto p = make_profile();
    p.namespace_ = "team/a";
    // The same dry run is made without a key and with the stored key 4; both passes must give the
    // same arguments and result.
    for (std::optional<std::int64_t> key : {std::optional<std::int64_t>(), std::optional<std::int64_t>(4)}) {
        // Forgets the calls of the previous pass; otherwise the check for exactly one call would
        // fail on the second.
        fake().clear_calls();
        p.encryption_key_id = key;
        // Of the four snapshots keep-last=3 saves May 2nd to 4th. May 1st belongs to a month that
        // is already represented, so keep-monthly=6 does not save it and one removal is expected.
        auto r = run_prune_internal(p, policy(3, std::nullopt, std::nullopt, 6), true);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, (PruneResult{true, true, 1, std::string("dry-run: 1 snapshot(s) would be removed")}));
        const auto calls = fake().calls();
        ASSERT_EQ(calls.size(), 1u);
        // The whole argument list is compared, so the order counts as well: the group first, the
        // keep options after the dry-run flag, and the namespace last.
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"prune", "host/pc1", kRepositoryArg, "--output-format=json",
                                                           "--dry-run=true", "--keep-last=3", "--keep-monthly=6",
                                                           "--ns=team/a"}));
        // The key's password must not reach the environment of a prune, even when the profile
        // names a key.
        EXPECT_EQ(calls[0].env.count("PBS_ENCRYPTION_PASSWORD"), 0u);
    }
    EXPECT_EQ(snapshots_left(), 4u);
}

TEST_F(PruneTest, ADryRunOfAHealthyGroupRemovesNothing) {
    add_days(3);
    // Three snapshots under keep-last=5 leave nothing to remove. That is a success with its own
    // message, not a failure.
    auto r = run_prune_internal(make_profile(), policy(5), true);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (PruneResult{true, true, 0, std::string("dry-run: no snapshots would be removed")}));

    // The older answer that lists only what goes counts the same.
    fake().set_server_member("output_style", R"("plain")");
    // Three snapshots with keep-last=2 leave one to remove. This answer has no kept entries, so
    // the count comes from the length of the list instead of the "keep" flags.
    auto plain = run_prune_internal(make_profile(), policy(2), true);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->removed_count, 1u);
}

TEST_F(PruneTest, RealPruneRemovesAndSaysSo) {
    add_days(4);
    auto p = make_profile();
    p.retention = policy(2);
    // run_prune takes the policy from the profile, whereas run_prune_internal gets it as an
    // argument.
    auto r = run_prune(p, false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (PruneResult{true, false, 2, std::string("removed 2 snapshot(s)")}));
    EXPECT_EQ(snapshots_left(), 2u);
    // A second run finds only the two snapshots that the policy keeps, so repeating a prune
    // removes nothing more and still succeeds.
    auto again = run_prune(p, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (PruneResult{true, false, 0, std::string("no snapshots removed")}));
    // The first recorded call is the prune that removed snapshots, so the dry-run flag must be
    // missing from it.
    EXPECT_EQ(fake().calls()[0].has_arg("--dry-run=true"), false);
}

// A client that ran and exited with an error yields a PruneResult with ok false, not an error
// value. Errors are kept for runs that could not be started or completed.
TEST_F(PruneTest, ClientFailuresAreResults) {
    struct Case {
        const char* rule;
        PruneResult result;
    };
    // The message is the client's stderr with outer blanks trimmed, or the exit code if stderr is
    // empty. With exit code 0 an unreadable answer stays a success that counts 0 removals.
    const std::vector<Case> cases = {
        {R"({"command":"prune","exit":1})", {false, true, 0, std::string("exit code 1")}},
        {R"({"command":"prune","stderr":["  Error: datastore is locked  "],"exit":255})",
         {false, true, 0, std::string("Error: datastore is locked")}},
        {R"({"command":"prune","stdout":["garbage"],"exit":0})", {true, true, 0, std::string("dry-run: no snapshots would be removed")}},
    };
    for (const auto& c : cases) {
        // Rules outlive a single run, so the rule of the previous row has to go before the next
        // one is added.
        fake().clear_rules();
        fake().add_rule(c.rule);
        auto r = run_prune_internal(make_profile(), policy(1), true);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, c.result) << c.rule;
    }
}

TEST_F(PruneTest, PolicyOfTheProfile) {
    auto p = make_profile();
    // A keep-last of 0 would be rejected in an enabled policy. Here it goes unnoticed because the
    // disabled flag is looked at before the rules are validated.
    p.retention = policy(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    auto off = run_prune(p, true);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(*off, (PruneResult{true, true, 0, std::string("retention is disabled")}));

    // Now the policy is enabled and its zero rule counts, which gives an error instead of a result
    // with ok false.
    p.retention = policy(std::nullopt, 0);
    auto bad = run_prune(p, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "pbs command failed: keep-daily must be at least 1");
    // Covers both runs above: neither the disabled nor the invalid policy may start the client.
    EXPECT_TRUE(fake().calls().empty());
}

TEST_F(PruneTest, RunnerFailuresAreErrors) {
    fake().add_rule(R"({"command":"prune","sleep":30,"exit":0})");
    // The client sleeps far beyond the 300ms limit, so the run ends by timeout. The message gives
    // whole minutes rounded down, which turns 300ms into 0.
    auto slow = run_prune_internal(make_profile(), policy(1), false, 300ms);
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().display(), "pbs command failed: pbs command timed out after 0 minutes");
    EXPECT_EQ(restore::timeout_text(restore::kPruneLimit), "pbs command timed out after 10 minutes");

    auto p = make_profile();
    // The third field carries the token as name=secret. Left empty, the run fails with advice for
    // the user, without the "pbs command failed" prefix.
    p.repository = pbs_repository::encode_repository({"alice", "backup-nas", "", "store1"});
    auto token = run_prune_internal(p, policy(1), false);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().display(),
              "No API token secret is stored for this profile: open the profile, enter the secret of its API token "
              "and save it.");
}

TEST_F(PruneTest, PermissionProbe) {
    add_days(2);
    auto p = make_profile();
    // None of these rules may show up in the probe's arguments, which use a fixed keep-last=1
    // whatever the profile says.
    p.retention = policy(7, 7, 4, 12, 3);
    EXPECT_EQ(check_prune_permission(p), (profile::PrunePermissionResult{true, std::nullopt}));
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"prune", "host/pc1", kRepositoryArg, "--output-format=json",
                                                       "--dry-run=true", "--keep-last=1"}));
    // With two snapshots a real prune under keep-last=1 would have removed one, so the unchanged
    // count shows that the probe only asks.
    EXPECT_EQ(snapshots_left(), 2u);

    struct Case {
        const char* rule;
        std::string message;
    };
    // Only a recognised refusal is replaced by the fixed sentence. Other failures keep the
    // client's text, or the exit code when there is none, and still count as not permitted.
    const std::vector<Case> cases = {
        {R"({"command":"prune","stderr":["Error: permission check failed - missing Datastore.Prune"],"exit":255})",
         "The PBS API user does not have permission to prune this datastore."},
        {R"({"command":"prune","stderr":["Error: connection reset"],"exit":255})", "Error: connection reset"},
        {R"({"command":"prune","exit":2})", "exit code 2"},
    };
    for (const auto& c : cases) {
        fake().clear_rules();
        fake().add_rule(c.rule);
        EXPECT_EQ(check_prune_permission(p), (profile::PrunePermissionResult{false, c.message})) << c.rule;
    }
    // The scripted failures must go, so that the next answer comes from the fake server's own
    // check of the login.
    fake().clear_rules();

    // A login the server refuses pruning to.
    fake().add_credential("bob@pbs!t", kSecret, R"({"deny":["prune"]})");
    auto bob = make_profile();
    bob.repository = pbs_repository::encode_repository({"bob", "backup-nas", std::string("t=") + kSecret, "store1"});
    EXPECT_EQ(check_prune_permission(bob),
              (profile::PrunePermissionResult{false, std::string("The PBS API user does not have permission to prune this datastore.")}));

    auto tokenless = make_profile();
    tokenless.repository = pbs_repository::encode_repository({"alice", "backup-nas", "", "store1"});
    // The probe has no error channel: a failure that run_prune_internal returns as an error
    // becomes the message of a negative result here.
    EXPECT_EQ(
        check_prune_permission(tokenless),
        (profile::PrunePermissionResult{
            false,
            std::string(
                "No API token secret is stored for this profile: open the profile, enter the secret of its API token "
                "and save it.")}));
}

TEST_F(PruneTest, AGroupWithoutSnapshotsIsNoRefusal) {
    // Another group exists; pc1 has no snapshot yet, so the server cannot read its group.
    fake().add_snapshot("store1", R"({"backup-id":"other","backup-time":1714557600,"archives":["root.pxar"]})");
    auto p = make_profile();
    // A prune reports the missing group as a failure and passes on the server's text unchanged.
    // Only the probe below reads the same answer differently.
    auto pruned = run_prune_internal(p, policy(1), true);
    ASSERT_TRUE(pruned.has_value()) << pruned.error().display();
    EXPECT_FALSE(pruned->ok);
    EXPECT_EQ(
        pruned->message,
        std::string(
            R"(Error: unable to open "/datastore/store1/host/pc1/owner" - No such file or directory (os error 2))"));

    // The server gets as far as looking for the group only after the right to prune has been
    // confirmed, so "not found" counts as permission. A profile that has not made its first backup
    // therefore passes the probe.
    EXPECT_EQ(check_prune_permission(p), (profile::PrunePermissionResult{true, std::nullopt}));
    // A namespace without any snapshot is treated in the same way as a group without one.
    p.namespace_ = "team/a";
    EXPECT_EQ(check_prune_permission(p), (profile::PrunePermissionResult{true, std::nullopt}));

    // The right to prune is checked first: a login without it is still refused.
    fake().add_credential("bob@pbs!t", kSecret, R"({"deny":["prune"]})");
    auto bob = make_profile();
    bob.repository = pbs_repository::encode_repository({"bob", "backup-nas", std::string("t=") + kSecret, "store1"});
    EXPECT_EQ(check_prune_permission(bob),
              (profile::PrunePermissionResult{
                  false, std::string("The PBS API user does not have permission to prune this datastore.")}));
    EXPECT_EQ(fake().snapshots("store1").size(), 1u);
}

class VerifyTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        // Three archives of which only the two .pxar ones count for verification, hence the 2 in
        // the results below; vm.conf is left out.
        add_snapshot(kMay1, R"(["root.pxar","etc.pxar","vm.conf"])",
                     R"({"entries":{"root.pxar":[{"path":"home","type":"d"}],"etc.pxar":[{"path":"hosts","type":"f"}]}})");
    }
    profile::BackupProfile profile_at(profile::VerificationDepth depth) {
        auto p = make_profile();
        p.verification.depth = depth;
        return p;
    }
    // Gives the command names in call order. Tests compare the full list, so an additional,
    // missing or reordered client call makes them fail.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& c : fake().calls()) out.push_back(c.command());
        return out;
    }
};

TEST_F(VerifyTest, QuickWithAFullPath) {
    // Blanks and line breaks around the snapshot are trimmed, and the result carries the trimmed
    // path.
    auto r = verify_snapshot(profile_at(profile::VerificationDepth::Quick), "  " + kMay1Path + " \n");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (VerifySnapshotResult{true, kMay1Path, 2, std::string("manifest readable (2 archive(s))")}));
    // At quick depth the listing is enough; no catalog is dumped.
    EXPECT_EQ(commands(), std::vector<std::string>{"snapshot list"});
}

TEST_F(VerifyTest, TimePartAloneIsLookedUp) {
    auto p = profile_at(profile::VerificationDepth::Quick);
    p.verification.enabled = false;  // verified all the same
    // Without the host/pc1 part the path must first be found in the listing. That costs a second
    // "snapshot list" compared with a full path.
    auto r = verify_snapshot(p, "2024-05-01T10:00:00Z");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->snapshot, kMay1Path);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(commands(), (std::vector<std::string>{"snapshot list", "snapshot list"}));
}

TEST_F(VerifyTest, UnknownTimeAsksTheServerForFiles) {
    // The listing does not know this snapshot, so the archives come from the server's file list.
    // data.pxar.didx counts as an archive and index.json.blob does not, which makes one.
    fake().add_rule(R"({"command":"snapshot files","stdout":["[{\"filename\":\"data.pxar.didx\"},{\"filename\":\"index.json.blob\"}]"],"exit":0})");
    auto r = verify_snapshot(profile_at(profile::VerificationDepth::Quick), "2024-06-01T00:00:00Z");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (VerifySnapshotResult{true, "host/pc1/2024-06-01T00:00:00Z", 1, std::string("manifest readable (1 archive(s))")}));
    EXPECT_EQ(commands(), (std::vector<std::string>{"snapshot list", "snapshot list", "snapshot files"}));
    // Even though no listed snapshot matched the time, the path is completed with the profile's
    // own group. It follows the two command words, hence index 2.
    EXPECT_EQ(fake().calls().back().args[2], "host/pc1/2024-06-01T00:00:00Z");
}

TEST_F(VerifyTest, ArchivesOfBackupPathsTheServerDoesNotListAreNotClaimed) {
    // Neither the listing nor the server's file list knows the snapshot's archives.
    fake().add_rule(R"({"command":"snapshot files","stdout":["[]"],"exit":0})");
    auto p = profile_at(profile::VerificationDepth::Quick);
    // The profile's paths suggest archives, but they are no proof that the snapshot holds them.
    // With an empty file list the count must be 0, not 2.
    p.paths = {"/srv/docs", "/home/user/docs"};
    auto r = verify_snapshot(p, "host/pc1/2024-06-01T00:00:00Z");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (VerifySnapshotResult{false, "host/pc1/2024-06-01T00:00:00Z", 0, std::string("snapshot has no readable archives")}));

    // A snapshot that holds only some of the profile's archives: only those are counted.
    fake().clear_rules();
    // /srv/docs has no archive in the May 1st snapshot, so three paths still give a count of 2.
    p.paths = {"/etc", "/root", "/srv/docs"};
    auto held = verify_snapshot(p, kMay1Path);
    ASSERT_TRUE(held.has_value()) << held.error().display();
    EXPECT_EQ(*held, (VerifySnapshotResult{true, kMay1Path, 2, std::string("manifest readable (2 archive(s))")}));
}

TEST_F(VerifyTest, AFoundSnapshotWithoutArchives) {
    add_snapshot(kMay1 + kDay, R"(["vm.conf"])");
    auto p = profile_at(profile::VerificationDepth::Full);
    p.paths = {"  "};
    auto r = verify_snapshot(p, "host/pc1/2024-05-02T10:00:00Z");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (VerifySnapshotResult{false, "host/pc1/2024-05-02T10:00:00Z", 0, std::string("snapshot has no readable archives")}));
    // The listing shows no usable archive, so the file list is asked as well. As that has none
    // either, verification ends before any dump, even at full depth.
    EXPECT_EQ(commands(), (std::vector<std::string>{"snapshot list", "snapshot files"}));
}

TEST_F(VerifyTest, FullDumpsEveryCatalogAfreshEvenWhenCached) {
    ASSERT_TRUE(restore::load_catalog_lines(std::nullopt, make_profile(), kMay1Path, "etc.pxar", false).has_value());
    // Remembers the cached catalog, to be compared with the entry under the same key after
    // verification.
    const auto before = restore::catalog_cache::lookup(restore::catalog_cache_key(9, kMay1Path, "etc.pxar", std::nullopt));
    fake().clear_calls();
    auto r = verify_snapshot(profile_at(profile::VerificationDepth::Full), kMay1Path);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (VerifySnapshotResult{true, kMay1Path, 2, std::string("catalog verified for 2 archive(s)")}));
    // One dump for each .pxar archive: etc.pxar is dumped again although it is already cached,
    // since a cached copy says nothing about what the server can still read.
    EXPECT_EQ(commands(), (std::vector<std::string>{"snapshot list", "catalog dump", "catalog dump"}));
    const auto after = restore::catalog_cache::lookup(restore::catalog_cache_key(9, kMay1Path, "etc.pxar", std::nullopt));
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);  // the fresh catalog replaced the cached one
}

TEST_F(VerifyTest, FullStopsAtTheFirstFailingDump) {
    add_snapshot(kMay1 + kDay, R"(["a.pxar","b.pxar","c.pxar"])");
    const std::string path = "host/pc1/2024-05-02T10:00:00Z";
    // This rule sets no outcome and is used up by the first dump, which succeeds. The next rule
    // then makes the second dump fail.
    fake().add_rule(R"({"command":"catalog dump","times":1})");
    fake().add_rule(R"({"command":"catalog dump","times":1,"stderr":["Error: missing chunk"],"exit":255})");
    auto r = verify_snapshot(profile_at(profile::VerificationDepth::Full), path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: Error: missing chunk");
    // Two dumps for three archives: after b.pxar fails, c.pxar is not tried.
    EXPECT_EQ(commands(), (std::vector<std::string>{"snapshot list", "catalog dump", "catalog dump"}));
    // The catalog read before the failure stays cached, while the failed dump leaves no entry.
    EXPECT_NE(restore::catalog_cache::lookup(restore::catalog_cache_key(9, path, "a.pxar", std::nullopt)), nullptr);
    EXPECT_EQ(restore::catalog_cache::lookup(restore::catalog_cache_key(9, path, "b.pxar", std::nullopt)), nullptr);
}

TEST_F(VerifyTest, FullNeedsEachArchiveInTheCatalog) {
    // The snapshot lists two archives, but its catalog has entries for root.pxar only.
    add_snapshot(kMay1 + kDay, R"(["root.pxar","etc.pxar"])",
                 R"({"catalog":["d \"./root.pxar.didx\"","f \"./root.pxar.didx/a\""]})");
    auto r = verify_snapshot(profile_at(profile::VerificationDepth::Full), "host/pc1/2024-05-02T10:00:00Z");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The dumps themselves worked, so this is a result with ok false and not an error. The count
    // is still 2, the number of archives checked, and the message names the missing one.
    EXPECT_EQ(*r, (VerifySnapshotResult{false, "host/pc1/2024-05-02T10:00:00Z", 2,
                                        std::string("archive(s) missing from the snapshot catalog: etc.pxar")}));

    // An archive without files still has its own entry in the catalog.
    add_snapshot(kMay1 + 2 * kDay, R"(["root.pxar","etc.pxar"])",
                 R"({"catalog":["d \"./root.pxar.didx\"","d \"./etc.pxar.didx\"","f \"./root.pxar.didx/a\""]})");
    // Here etc.pxar has only its directory entry and no files beneath it, which is enough to count
    // as present.
    auto empty_archive = verify_snapshot(profile_at(profile::VerificationDepth::Full), "host/pc1/2024-05-03T10:00:00Z");
    ASSERT_TRUE(empty_archive.has_value()) << empty_archive.error().display();
    EXPECT_TRUE(empty_archive->ok) << empty_archive->message.value_or("");
}

TEST_F(VerifyTest, FailuresOfTheListing) {
    fake().add_rule(R"({"command":"snapshot list","stdout":["{"],"exit":0})");
    auto r = verify_snapshot(profile_at(profile::VerificationDepth::Quick), kMay1Path);
    ASSERT_FALSE(r.has_value());
    // Only the beginning is compared, because the rest of the message is the JSON parser's own
    // wording.
    EXPECT_TRUE(r.error().display().starts_with("pbs command failed: invalid snapshot list JSON: ")) << r.error().display();

    // A value starting with a dash could be taken for an option by the client. The check looks at
    // the trimmed text and comes before the listing: the broken listing rule is still active, yet
    // its error does not appear.
    auto dash = verify_snapshot(profile_at(profile::VerificationDepth::Quick), " --repository=x ");
    ASSERT_FALSE(dash.has_value());
    EXPECT_EQ(dash.error().display(), "pbs command failed: snapshot must not start with '-'");
}

}  // namespace
}  // namespace corvanta::pbs_lifecycle
