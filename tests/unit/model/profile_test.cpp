/*
 * Checks the JSON form, the validation and the staging path of backup profiles, along with the run
 * and answer records that go with them. The JSON tests read literal texts with from_json, compare
 * error messages down to the column, and send records through to_json and back to see that nothing
 * is lost. The sandboxed tests set environment variables, files or the interface language first
 * and then call the plain functions, because their results depend on those surroundings. Expected
 * texts are written out in full, so a change in key order, default values or wording shows up as a
 * failed comparison.
 */
#include "core/model/profile.hpp"

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/model/health.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/pre_backup.hpp"
#include "tests/support/language.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::profile {
namespace {

using json::from_json;
using json::to_json;

// The smallest NewProfile the service accepts, minus `excludes`.
const std::string kNewWithoutExcludes =
    R"({"name":"n","enabled":true,"repository":"r","backup_id":"b","paths":["/a"],"schedule":{"type":"daily"}})";

// Adds a member by inserting a comma and the member in front of the last character, so `{"a":1}`
// with `"b":2` becomes `{"a":1,"b":2}`. The object must end in its closing brace with nothing
// after it and must already hold a member. On `{}` the result would begin with a comma. The
// parameter is taken by value, so the caller's base text stays unchanged.
std::string with_key(std::string object, const std::string& member) {
    object.insert(object.size() - 1, "," + member);
    return object;
}

// Turns a read into plain text that one EXPECT_EQ can compare. A text that is accepted by mistake
// yields `<no error>`, which matches none of the expected messages, so the check fails with a
// readable difference.
template <class T>
std::string error_of(const std::string& text) {
    auto r = from_json<T>(text);
    return r ? std::string("<no error>") : r.error().text();
}

// The two record types disagree on `excludes`: a new profile must bring the key, while a stored
// profile without it reads as an empty list. The same base text serves both reads, so the
// difference comes from the type and not from the input.
TEST(ProfileJsonTest, NewProfileRequiresExcludesWhileBackupProfileDefaultsIt) {
    // A missing field is noticed when the object closes, so the column is that of the final brace.
    // The base text is 103 characters long, hence column 103. Editing kNewWithoutExcludes moves
    // this number.
    EXPECT_EQ(error_of<NewProfile>(kNewWithoutExcludes), "missing field `excludes` at line 1 column 103");
    // The stored form also needs an id and both timestamps. The inner call adds id and created_at
    // as one piece of text, and the outer call adds updated_at behind them.
    auto as_profile = from_json<BackupProfile>(
        with_key(with_key(kNewWithoutExcludes, R"("id":3,"created_at":"2024-05-01T10:00:00Z")"),
                 R"("updated_at":"2024-05-01T10:00:00Z")"));
    // An ASSERT is needed here because the lines below dereference the result, and a failed read
    // holds no profile. The error text is streamed so that a failure says why the read was
    // refused.
    ASSERT_TRUE(as_profile) << as_profile.error().text();
    EXPECT_TRUE(as_profile->excludes.empty());
    EXPECT_FALSE(as_profile->api_token_configured);
}

// `conditions` has two sets of defaults. Without the key the member is a default-constructed
// BackupConditions, in which require_server_reachable is false. With the key present, even as
// `{}`, the record reader runs and fills the missing flag with true. Merging the two defaults
// would change the meaning of profiles that lack the key.
TEST(ProfileJsonTest, ConditionsDefaultDependsOnWhetherTheKeyIsPresent) {
    const std::string base = with_key(kNewWithoutExcludes, R"("excludes":[])");
    auto absent = from_json<NewProfile>(base);
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_FALSE(absent->conditions.require_server_reachable);
    EXPECT_EQ(absent->conditions, BackupConditions{});

    // The empty object names no flag, so the values seen here come from the reader's own defaults:
    // the server check is on and the context is Desktop.
    auto empty = from_json<NewProfile>(with_key(base, R"("conditions":{})"));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->conditions.require_server_reachable);
    EXPECT_EQ(empty->conditions.execution_context, ExecutionContext::Desktop);

    // Unknown keys are skipped; a null namespace is none.
    auto stray = from_json<NewProfile>(with_key(base, R"("id":99,"namespace":null,"future":{"x":[1]})"));
    // Equality with the profile read from the bare base shows that the stray id 99 and the nested
    // `future` object leave no trace, and that a null namespace equals an absent one.
    ASSERT_TRUE(stray) << stray.error().text();
    EXPECT_FALSE(stray->namespace_);
    EXPECT_EQ(*stray, *absent);
}

// One refused input. `what` goes into SCOPED_TRACE and so names the failing row in the test
// output. `message` is compared whole, position included. `text` is a std::string because one
// table builds its input by joining a shared piece at run time.
struct FailureCase {
    const char* what;
    std::string text;
    std::string message;
};

// Columns count from 1 and point at the last character read when the failure was noticed: the
// closing quote of a bad string, the last digit of a bad number, the closing brace when a field is
// missing. Extra spaces or reordered keys in an input therefore change the expected number.
TEST(ProfileJsonTest, RefusedSubRecords) {
    // Variant names are matched with their case, so `Daily` is unknown although `daily` exists.
    // 256 is one more than a u8 can hold, and its last digit stands at column 30. The type has no
    // default, so leaving it out is an error, and null is reported as a wrong type and not as a
    // missing field.
    const FailureCase schedule_cases[] = {
        {"capital letter in type", R"({"type":"Daily"})",
         "unknown variant `Daily`, expected one of `daily`, `hourly`, `weekly`, `custom`, `on_login` at line 1 column 15"},
        {"weekday 256", R"({"type":"weekly","weekday":256})", "invalid value: integer `256`, expected u8 at line 1 column 30"},
        {"type missing", R"({"time":"10:00"})", "missing field `type` at line 1 column 16"},
        {"type not a string", R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {"type null", R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {"type true", R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
    };
    for (const auto& c : schedule_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of<Schedule>(c.text), c.message);
    }
    // Inside a profile the failure ends the whole record.
    EXPECT_EQ(error_of<NewProfile>(
                  R"({"name":"n","enabled":true,"repository":"r","backup_id":"b","paths":[],"excludes":[],"schedule":{"type":"weekly","weekday":256}})"),
              "invalid value: integer `256`, expected u8 at line 1 column 126");

    // The numeric rows sit just outside the u32 range: -1 is below zero and 4294967296 is one
    // above the largest value. A null time-out is refused even though a missing one has a default.
    // A step's missing command is reported at the step's own brace, column 22, and a repeated key
    // at the end of its second appearance, column 25, before its value is read.
    const FailureCase hook_cases[] = {
        {"when with capital S", R"({"when":"Success"})",
         "unknown variant `Success`, expected one of `success`, `failure`, `always` at line 1 column 17"},
        {"when null", R"({"when":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {"negative time-out", R"({"timeout_secs":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        {"time-out beyond u32", R"({"timeout_secs":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
        {"time-out null", R"({"timeout_secs":null})", "invalid type: null, expected u32 at line 1 column 20"},
        {"flag as string", R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {"step without command", R"({"steps":[{"name":"x"}]})", "missing field `command` at line 1 column 22"},
        {"enabled twice", R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25"},
    };
    for (const auto& c : hook_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of<PostBackupConfig>(c.text), c.message);
    }
    // With two variants the message reads "expected `quick` or `full`". The longer lists above use
    // "expected one of" with commas, so both forms of the sentence are covered.
    EXPECT_EQ(error_of<BackupVerification>(R"({"depth":"deep"})"),
              "unknown variant `deep`, expected `quick` or `full` at line 1 column 15");
    // A fraction is a wrong type for an integer field, not a number out of range, so the wording
    // starts with "invalid type" where 256 gave "invalid value".
    EXPECT_EQ(error_of<RetentionPolicy>(R"({"keep_last":1.5})"),
              "invalid type: floating point `1.5`, expected u32 at line 1 column 16");
}

// Covers refusals of the stored profile, where the order of checks matters. When name and paths
// are both missing, one message comes back and it names `name`. Keys that may be left out, such as
// excludes and pre_backup, are still refused when given as null. In the single-key rows the bad
// value is reported before the missing required fields are noticed.
TEST(ProfileJsonTest, BackupProfileReadingFailures) {
    // Valid timestamps are kept apart so that the first row lacks just the fields it is about.
    // They take up columns 85 to 155, and the closing brace after them gives the expected column
    // 156.
    const std::string times = R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z")";
    const FailureCase cases[] = {
        {"name and paths missing: the earlier key is named",
         R"({"id":1,"enabled":true,"repository":"r","backup_id":"b","schedule":{"type":"daily"},)" + times + "}",
         "missing field `name` at line 1 column 156"},
        {"fractional id", R"({"id":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
        {"null pre-backup hooks", R"({"pre_backup":null})",
         "invalid type: null, expected struct PreBackupConfig at line 1 column 18"},
        {"null excludes", R"({"excludes":null})", "invalid type: null, expected a sequence at line 1 column 16"},
        {"bad timestamp", R"({"created_at":"yesterday"})", "input contains invalid characters at line 1 column 25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of<BackupProfile>(c.text), c.message);
    }
}

// Builds the stored profile that several tests start from. The name holds `&`, `<` and `>` to show
// that the writer leaves them unescaped. Fields not set here keep their defaults, and the writer
// test spells those out, so a new assignment in this function also changes the expected text
// there.
BackupProfile sample_profile() {
    BackupProfile p;
    p.id = 12;
    p.name = "Home & <Docs>";
    p.enabled = true;
    p.repository = "alice@pbs!nightly@backup-nas:8007:store1";
    p.backup_id = "laptop";
    p.paths = {"/home/alice", "/etc/hosts"};
    p.schedule.type = ScheduleType::Weekly;
    p.schedule.time = "21:30";
    p.schedule.weekday = 5;
    p.created_at = *time::parse_rfc3339("2024-05-01T10:00:00Z");
    // The half second makes the writer's fraction visible: `.5` is read and `.500` is written,
    // while a whole second such as created_at gets no fraction at all.
    p.updated_at = *time::parse_rfc3339("2024-05-02T10:00:00.5Z");
    return p;
}

TEST(ProfileJsonTest, BackupProfileWriterLeavesOutAbsentValues) {
    const BackupProfile p = sample_profile();
    // The comparison fixes key order as well as values. The unset namespace, key id, fingerprint,
    // network list and bandwidth limit are missing from the text, and so is api_token_configured
    // while it is false. An empty excludes list is still written as `[]`, and the nested records
    // appear even when disabled.
    EXPECT_EQ(to_json(p),
              R"({"id":12,"name":"Home & <Docs>","enabled":true,"repository":"alice@pbs!nightly@backup-nas:8007:store1",)"
              R"("backup_id":"laptop","paths":["/home/alice","/etc/hosts"],"excludes":[],)"
              R"("schedule":{"type":"weekly","time":"21:30","weekday":5},)"
              R"("conditions":{"execution_context":"desktop","require_ac_power":false,"require_vpn":false,"require_server_reachable":false},)"
              R"("health_check":{"warn_after_days":2,"critical_after_days":5},)"
              R"("pre_backup":{"enabled":false,"timeout_secs":3600,"fail_on_error":true,"include_staging_in_backup":true,"steps":[]},)"
              R"("post_backup":{"enabled":false,"timeout_secs":3600,"fail_on_error":false,"when":"success","steps":[]},)"
              R"("retention":{"enabled":false,"run_after_backup":true},)"
              R"("verification":{"enabled":false,"depth":"quick","run_after_backup":true,"fail_on_error":false},)"
              R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02T10:00:00.500Z"})");

    // The copy fills the optional fields that the first text left out and moves several enums off
    // their defaults. A field that were written but not read back, or the reverse, would then make
    // the two profiles differ.
    BackupProfile full = p;
    full.api_token_configured = true;
    full.namespace_ = "team/a";
    full.excludes = {"*.tmp"};
    full.conditions.require_network = {"Home Wi-Fi"};
    full.conditions.bandwidth_limit_kib_s = 512;
    full.conditions.execution_context = ExecutionContext::HostCli;
    full.encryption_key_id = 4;
    full.server_fingerprint = "aa:bb";
    full.pre_backup.enabled = true;
    full.pre_backup.steps = {{"dump", "pg_dump db > dump.sql", "/srv"}};
    full.post_backup.when = PostBackupWhen::Always;
    // The values are positional, so the order of RetentionPolicy's members matters. The text
    // expected below shows where they land: 3 in keep_last, 7 in keep_daily and 6 in keep_monthly,
    // with the two empty counts left out.
    full.retention = {true, 3, 7, std::nullopt, 6, std::nullopt, false};
    full.verification.depth = VerificationDepth::Full;
    auto back = from_json<BackupProfile>(to_json(full));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, full);
    EXPECT_EQ(to_json(full.retention), R"({"enabled":true,"keep_last":3,"keep_daily":7,"keep_monthly":6,"run_after_backup":false})");
}

// The two profile writers treat an absent namespace differently: this one writes
// `"namespace":null`, while the stored form drops the key. The other absent optional values are
// dropped here too. Both forms read back as no namespace, which the round trip confirms for this
// type.
TEST(ProfileJsonTest, NewProfileWriterWritesNullNamespaceOnly) {
    NewProfile n = sample_profile().to_new_profile();
    // Emptying the list shows that `paths` is written as `[]` and not dropped. The reader requires
    // the key, so dropping it would break the round trip below.
    n.paths.clear();
    std::string text = to_json(n);
    // Searching backwards from position 0 can match at index 0 alone, so this is a test for a
    // prefix. It fixes the start of the text, up to excludes, without repeating the nested records
    // that follow.
    EXPECT_EQ(text.rfind(R"({"name":"Home & <Docs>","enabled":true,"repository":"alice@pbs!nightly@backup-nas:8007:store1","namespace":null,"backup_id":"laptop","paths":[],"excludes":[],)", 0), 0u) << text;
    EXPECT_EQ(text.find("encryption_key_id"), std::string::npos);
    EXPECT_EQ(text.find("server_fingerprint"), std::string::npos);
    EXPECT_EQ(text.find("require_network"), std::string::npos);
    auto back = from_json<NewProfile>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, n);

    // This record writes null for both absent optionals, unlike the profile writers, which drop
    // the fingerprint. On reading, a missing key and a null mean the same, so the bare text below
    // equals this input.
    CredentialVerifyInput input{"r", std::nullopt, std::nullopt};
    EXPECT_EQ(to_json(input), R"({"repository":"r","namespace":null,"server_fingerprint":null})");
    EXPECT_EQ(to_json(CredentialVerifyInput{"r", "team", "ff"}), R"({"repository":"r","namespace":"team","server_fingerprint":"ff"})");
    auto bare = from_json<CredentialVerifyInput>(R"({"repository":"r"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, input);
    auto in = from_json<CredentialVerifyInput>(R"({"repository":"r","namespace":null,"server_fingerprint":"ff"})");
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->namespace_);
    EXPECT_EQ(in->server_fingerprint, "ff");
}

// Reads a sparse text and writes the result, so the output shows which defaults the reader filled
// in. Pre-backup hooks default to failing the run on an error and post-backup hooks do not. A
// weekly schedule without time or weekday gains neither. For retention counts, null vanishes but 0
// is kept and written, so zero must not be treated as unset.
TEST(ProfileJsonTest, SubRecordDefaultsAndForms) {
    const std::pair<std::string, std::string> defaults[] = {
        {to_json(*from_json<PreBackupConfig>("{}")),
         R"({"enabled":false,"timeout_secs":3600,"fail_on_error":true,"include_staging_in_backup":true,"steps":[]})"},
        {to_json(*from_json<PostBackupConfig>("{}")),
         R"({"enabled":false,"timeout_secs":3600,"fail_on_error":false,"when":"success","steps":[]})"},
        {to_json(*from_json<RetentionPolicy>("{}")), R"({"enabled":false,"run_after_backup":true})"},
        {to_json(*from_json<BackupVerification>("{}")),
         R"({"enabled":false,"depth":"quick","run_after_backup":true,"fail_on_error":false})"},
        {to_json(*from_json<HealthCheck>("{}")), R"({"warn_after_days":2,"critical_after_days":5})"},
        {to_json(*from_json<BackupConditions>("{}")),
         R"({"execution_context":"desktop","require_ac_power":false,"require_vpn":false,"require_server_reachable":true})"},
        {to_json(*from_json<Schedule>(R"({"type":"weekly"})")), R"({"type":"weekly"})"},
        {to_json(*from_json<RetentionPolicy>(R"({"enabled":true,"keep_daily":7,"keep_last":null})")),
         R"({"enabled":true,"keep_daily":7,"run_after_backup":true})"},
        {to_json(*from_json<RetentionPolicy>(R"({"enabled":true,"keep_last":0})")),
         R"({"enabled":true,"keep_last":0,"run_after_backup":true})"},
        {to_json(*from_json<HookStep>(R"({"command":"true","working_dir":null})")), R"({"name":"","command":"true"})"},
        {to_json(*from_json<PreBackupConfig>(R"({"enabled":true})")),
         R"({"enabled":true,"timeout_secs":3600,"fail_on_error":true,"include_staging_in_backup":true,"steps":[]})"},
    };
    for (const auto& [got, want] : defaults) EXPECT_EQ(got, want);
}

// Covers records the program reports rather than stores as settings. Some absent values are
// written as null and others are dropped, and the literals record which is which for each type.
TEST(RunJsonTest, RunsStatusesAndAnswers) {
    BackupRun run;
    run.id = 7;
    run.profile_id = 2;
    run.started_at = *time::parse_rfc3339("2024-05-01T10:00:00Z");
    run.status = RunStatus::Running;
    // The zero byte count is written because it is a plain number, not an absent value. The other
    // keys are just those assigned above.
    EXPECT_EQ(to_json(run), R"({"id":7,"profile_id":2,"started_at":"2024-05-01T10:00:00Z","status":"running","bytes_uploaded":0})");
    EXPECT_TRUE(run.is_active());

    // All three optionals are empty, yet `last_run` appears as null while the two at the end are
    // missing from the text. The status is then filled with a run and a day count, so that the
    // nested record goes through the reader as well.
    ProfileStatus status{2, "Docs", true, HealthState::Unknown, std::nullopt, false, std::nullopt, std::nullopt};
    EXPECT_EQ(to_json(status),
              R"({"profile_id":2,"profile_name":"Docs","enabled":true,"health":"unknown","last_run":null,"backup_in_progress":false})");
    status.last_run = run;
    status.days_since_last_success = 3;
    auto status_back = from_json<ProfileStatus>(to_json(status));
    ASSERT_TRUE(status_back) << status_back.error().text();
    EXPECT_EQ(*status_back, status);

    // The empty conflicts list is dropped from the text, unlike `steps` and `excludes`, which are
    // written as `[]`. The reader must therefore supply an empty list when the key is missing, as
    // the second check shows.
    RestoreStartResult restore{true, true, std::string("Restore started in the background."), {}};
    EXPECT_EQ(to_json(restore), R"({"started":true,"ok":true,"message":"Restore started in the background."})");
    EXPECT_TRUE(from_json<RestoreStartResult>(to_json(restore))->conflicts.empty());

    // The text carries three keys. Both flags checked here are absent from it and must read as
    // false instead of failing the read.
    auto start = from_json<BackupStartResult>(R"({"run_id":0,"started":false,"skipped":true})");
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->retryable);
    EXPECT_FALSE(start->already_running);

    // Run statuses are matched with their case too. 68 characters precede the value and
    // `"Success"` takes nine with its quotes, so the error stands at column 77.
    EXPECT_EQ(error_of<BackupRun>(R"({"id":1,"profile_id":1,"started_at":"2024-05-01T10:00:00Z","status":"Success"})"),
              "unknown variant `Success`, expected one of `pending`, `running`, `success`, `failed`, `skipped`, "
              "`cancelled` at line 1 column 77");

    // Sends an entry with an embedded run through writer and reader, so the nested record and the
    // optional text after it must both survive.
    ActivityLogEntry entry{0, "Backup client", run, true, std::string("pbs_client_install")};
    auto entry_back = from_json<ActivityLogEntry>(to_json(entry));
    ASSERT_TRUE(entry_back);
    EXPECT_EQ(*entry_back, entry);

    // A message that is present is written, and an absent one leaves no key, so a bare success is
    // just `{"ok":true}`.
    const std::pair<std::string, std::string> answers[] = {
        {to_json(VerifySnapshotResult{true, "host/a/2024-05-01T10:00:00Z", 2, std::nullopt}),
         R"({"ok":true,"snapshot":"host/a/2024-05-01T10:00:00Z","archives_checked":2})"},
        {to_json(PruneResult{true, true, 3, std::string("3 snapshots would be removed")}),
         R"({"ok":true,"dry_run":true,"removed_count":3,"message":"3 snapshots would be removed"})"},
        {to_json(PrunePermissionResult{false, std::string("no")}), R"({"allowed":false,"message":"no"})"},
        {to_json(CredentialVerifyResult{true, std::nullopt}), R"({"ok":true})"},
    };
    for (const auto& [got, want] : answers) EXPECT_EQ(got, want);
}

class DefaultBackupIdTest : public testing::SandboxTest {};

// The name is looked for in HOSTNAME, then hostname, then the given file, and ends at `localhost`.
// A set variable settles which one is used even when it is blank: with HOSTNAME as three spaces
// and hostname as box-b, the answer is box-c from the file. Surrounding white space is trimmed,
// and quotes around the file's content are removed.
TEST_F(DefaultBackupIdTest, FollowsTheChain) {
    auto& env = sandbox().env();
    const auto file = sandbox().root() / "hostname";
    // An empty optional means the variable is unset or the file is missing. That differs from a
    // blank string, which sets the variable or writes the file with nothing useful in it, and the
    // chain treats the two cases differently.
    struct Case {
        const char* what;
        std::optional<std::string> upper, lower, file_text;
        std::string expected;
    };
    // In the blank-file row the content trims down to a pair of quotes with nothing between them,
    // so it counts as blank. In the last row the byte 0xFF cannot occur in UTF-8, so the file is
    // passed over and the result is `localhost`, not a damaged name.
    const Case cases[] = {
        {"upper variable wins", std::string(" box-a \n"), std::string("box-b"), std::string("box-c"), "box-a"},
        {"lower variable next", std::nullopt, std::string("\tbox-b "), std::string("box-c"), "box-b"},
        {"blank upper skips the lower one", std::string("   "), std::string("box-b"), std::string("box-c"), "box-c"},
        {"file with quotes and line break", std::nullopt, std::nullopt, std::string("\"box-d\"\n"), "box-d"},
        {"blank file", std::nullopt, std::string(" "), std::string(" \n\"\"\n"), "localhost"},
        {"missing file", std::nullopt, std::nullopt, std::nullopt, "localhost"},
        {"file not UTF-8", std::nullopt, std::nullopt, std::string("bo\xffx"), "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both variables are set or unset on every pass, because the sandbox is shared by the
        // whole loop and a value left from the previous row would win over the sources behind it.
        if (c.upper) env.set("HOSTNAME", *c.upper); else env.unset("HOSTNAME");
        if (c.lower) env.set("hostname", *c.lower); else env.unset("hostname");
        // The file of the previous row is removed first, so a row without file text really sees a
        // missing file. Removing a file that does not exist is not an error, which the first pass
        // relies on.
        std::filesystem::remove(file);
        if (c.file_text) testing::Sandbox::write_file(file, *c.file_text);
        EXPECT_EQ(default_backup_id(file), c.expected);
    }
}

// An id of nothing but blanks is replaced by the default, here box-a from HOSTNAME. An id with
// content is kept exactly, outer blanks included. Normalizing does not trim or repair, so such an
// id is left to the id rule, which refuses leading and trailing blanks.
TEST_F(DefaultBackupIdTest, NormalizeReplacesOnlyBlankIds) {
    sandbox().env().set("HOSTNAME", "box-a");
    NewProfile p;
    p.backup_id = "   ";
    EXPECT_EQ(normalize_new_profile(p).backup_id, "box-a");
    p.backup_id = "  name  ";
    EXPECT_EQ(normalize_new_profile(p).backup_id, "  name  ");
}

// An id may begin with an ASCII letter, a digit or an underscore, and may go on with those plus
// dot and hyphen. So `a.b-c_d` passes while `.pc` and `-pc` fail on their first character. The `ü`
// in `Büro` is outside the set, and a line break at the very end is refused like one in the
// middle.
TEST(BackupIdRule, OnlyIdsTheServerTakes) {
    struct Case {
        const char* id;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"pc1", true},   {"_x", true},        {"9", true},     {"a.b-c_d", true}, {"Laptop-2024.old", true},
        {"", false},     {"-pc", false},      {".pc", false},  {"my pc", false},  {" pc1", false},
        {"pc1 ", false}, {"pc/1", false},     {"pc:1", false}, {"Büro", false},   {"pc\t1", false},
        {"pc\n", false}, {"host/pc1", false}, {"pc*", false},
    };
    for (const auto& c : cases) {
        // The yes-or-no check and the function that words the refusal must agree on each id.
        // Otherwise an id could be refused without a reason, or be accepted and still produce a
        // sentence.
        EXPECT_EQ(is_valid_backup_id(c.id), c.valid) << c.id;
        EXPECT_EQ(backup_id_problem(c.id).has_value(), !c.valid) << c.id;
    }
}

class BackupIdSentenceTest : public testing::SandboxTest {};

// The sentence is built in the language in force at the time of the call, and it quotes the
// refused id as entered. The expected texts are full literals, so a change to a translation has to
// be made here as well.
TEST_F(BackupIdSentenceTest, TheRefusalInEveryLanguage) {
    struct Case {
        i18n::UiLanguage language;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {i18n::UiLanguage::English,
         "The backup ID «my pc» cannot be used: it may contain only the letters A to Z and a to z, the digits 0 to 9, "
         "\"_\", \".\" and \"-\", and must begin with a letter, a digit or \"_\"."},
        {i18n::UiLanguage::German,
         "Die Sicherungs-ID «my pc» kann nicht verwendet werden: Sie darf nur die Buchstaben A bis Z und a bis z, die "
         "Ziffern 0 bis 9 sowie \"_\", \".\" und \"-\" enthalten und muss mit einem Buchstaben, einer Ziffer oder "
         "\"_\" beginnen."},
        {i18n::UiLanguage::French,
         "L’identifiant de sauvegarde «my pc» ne peut pas être utilisé : il ne peut contenir que les lettres A à Z et a "
         "à z, les chiffres 0 à 9, \"_\", \".\" et \"-\", et doit commencer par une lettre, un chiffre ou \"_\"."},
        {i18n::UiLanguage::Italian,
         "L’ID di backup «my pc» non può essere usato: può contenere solo le lettere dalla A alla Z e dalla a alla z, le "
         "cifre da 0 a 9, \"_\", \".\" e \"-\", e deve iniziare con una lettera, una cifra o \"_\"."},
    };
    for (const auto& c : cases) {
        // The scope is a named object, so it lasts until the end of the pass and covers the check
        // below. As an unnamed temporary it would be gone before the sentence is built.
        testing::LanguageScope language(sandbox(), c.language);
        EXPECT_EQ(backup_id_problem("my pc"), c.sentence);
    }
}

// The datastore and namespace a profile names, checked as the server names them: each refusal
// names its field and the name, in every language; the pinned fingerprint's target sentences too.
TEST_F(BackupIdSentenceTest, DatastoreNamespaceAndPinSentencesInEveryLanguage) {
    // The profile starts with acceptable names and is changed step by step. No namespace,
    // `team/alice` and an empty namespace all pass, so an empty text counts as none and not as a
    // name that is too short.
    NewProfile p;
    p.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly", "store1"});
    EXPECT_EQ(server_names_problem(p), std::nullopt);
    p.namespace_ = "team/alice";
    EXPECT_EQ(server_names_problem(p), std::nullopt);
    p.namespace_ = "";
    EXPECT_EQ(server_names_problem(p), std::nullopt);
    // A repository that cannot be read is left to its reader's sentence.
    p.repository = "garbage";
    EXPECT_EQ(server_names_problem(p), std::nullopt);

    // Both variants are copied from a profile whose repository is unreadable, so each gets a
    // readable one of its own. One has a bad datastore with an empty namespace, the other a good
    // datastore with a bad namespace, which leaves a single reason for refusal in each.
    // encode_repository is used because `s@x:1` contains `@` and `:`, which also separate the
    // parts of a repository text.
    NewProfile bad_store = p;
    bad_store.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly", "s@x:1"});
    NewProfile bad_ns = p;
    bad_ns.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly", "store1"});
    bad_ns.namespace_ = "a@x:1";
    struct Case {
        i18n::UiLanguage language;
        std::string datastore, ns, pin_set, pin_changed;
    };
    const std::vector<Case> cases = {
        {i18n::UiLanguage::English,
         "The datastore «s@x:1» cannot be used: a datastore name has 3 to 32 characters, only the letters A to Z and a "
         "to z, the digits 0 to 9, \"_\", \".\" and \"-\", and begins with a letter, a digit or \"_\".",
         "The namespace «a@x:1» cannot be used: a namespace has at most 7 levels joined by \"/\" and 255 characters "
         "in all, each level only the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", "
         "beginning with a letter, a digit or \"_\".",
         "The server's certificate fingerprint ab:cd was not pinned when the stored API token secret was saved.",
         "The certificate fingerprint ab:cd is not the fingerprint ab:ce the stored API token secret was saved with."},
        {i18n::UiLanguage::German,
         "Der Datastore «s@x:1» kann nicht verwendet werden: Ein Datastore-Name hat 3 bis 32 Zeichen, nur die "
         "Buchstaben A bis Z und a bis z, die Ziffern 0 bis 9 sowie \"_\", \".\" und \"-\", und beginnt mit einem "
         "Buchstaben, einer Ziffer oder \"_\".",
         "Der Namespace «a@x:1» kann nicht verwendet werden: Ein Namespace hat höchstens 7 durch \"/\" verbundene "
         "Ebenen und insgesamt 255 Zeichen, jede Ebene nur die Buchstaben A bis Z und a bis z, die Ziffern 0 bis 9 "
         "sowie \"_\", \".\" und \"-\", beginnend mit einem Buchstaben, einer Ziffer oder \"_\".",
         "Der Zertifikat-Fingerabdruck ab:cd des Servers war nicht festgelegt, als das gespeicherte Geheimnis des "
         "API-Tokens hinterlegt wurde.",
         "Der Zertifikat-Fingerabdruck ab:cd ist nicht der Fingerabdruck ab:ce, mit dem das gespeicherte Geheimnis "
         "des API-Tokens hinterlegt wurde."},
        {i18n::UiLanguage::French,
         "Le datastore «s@x:1» ne peut pas être utilisé : un nom de datastore a de 3 à 32 caractères, uniquement les "
         "lettres A à Z et a à z, les chiffres 0 à 9, \"_\", \".\" et \"-\", et commence par une lettre, un chiffre "
         "ou \"_\".",
         "L’espace de noms «a@x:1» ne peut pas être utilisé : un espace de noms a au plus 7 niveaux reliés par \"/\" "
         "et 255 caractères en tout, chaque niveau uniquement les lettres A à Z et a à z, les chiffres 0 à 9, \"_\", "
         "\".\" et \"-\", commençant par une lettre, un chiffre ou \"_\".",
         "L’empreinte de certificat ab:cd du serveur n’était pas épinglée lorsque le secret du jeton d’API a été "
         "enregistré.",
         "L’empreinte de certificat ab:cd n’est pas l’empreinte ab:ce avec laquelle le secret du jeton d’API a été "
         "enregistré."},
        {i18n::UiLanguage::Italian,
         "Il datastore «s@x:1» non può essere usato: un nome di datastore ha da 3 a 32 caratteri, solo le lettere "
         "dalla A alla Z e dalla a alla z, le cifre da 0 a 9, \"_\", \".\" e \"-\", e inizia con una lettera, una "
         "cifra o \"_\".",
         "Il namespace «a@x:1» non può essere usato: un namespace ha al massimo 7 livelli uniti da \"/\" e 255 "
         "caratteri in tutto, ogni livello solo le lettere dalla A alla Z e dalla a alla z, le cifre da 0 a 9, \"_\", "
         "\".\" e \"-\", e inizia con una lettera, una cifra o \"_\".",
         "L’impronta del certificato ab:cd del server non era fissata quando è stato salvato il segreto del token "
         "API.",
         "L’impronta del certificato ab:cd non è l’impronta ab:ce con cui è stato salvato il segreto del token API."},
    };
    using pbs_repository::TargetPart;
    for (const auto& c : cases) {
        testing::LanguageScope language(sandbox(), c.language);
        EXPECT_EQ(server_names_problem(bad_store), c.datastore);
        EXPECT_EQ(server_names_problem(bad_ns), c.ns);
        // The second value is the fingerprint the secret was saved with and the third is the
        // present one. An empty second value selects the "was not pinned" sentence, while `ab:ce`
        // selects the one that names both fingerprints.
        EXPECT_EQ(pbs_repository::target_change_sentence({TargetPart::Fingerprint, "", "ab:cd"}), c.pin_set);
        EXPECT_EQ(pbs_repository::target_change_sentence({TargetPart::Fingerprint, "ab:ce", "ab:cd"}), c.pin_changed);
    }
}

// The refusals of the texts the client is handed (repository, server address, fingerprint,
// folder names) in every language, each naming the text it refuses.
TEST_F(BackupIdSentenceTest, ServerTextAndFolderSentencesInEveryLanguage) {
    // Each profile below has one defect, so the sentence it gets is known. This first repository
    // stops after the server, with no datastore. The others have an underscore in the host name,
    // port 99999 above the limit of 65535, a text with no user or token, and a fingerprint of two
    // pairs where 32 are needed.
    NewProfile p;
    p.repository = "alice@pbs!nightly=0f3b9c1e-5a7d-4c2b-9e8f-1a2b3c4d5e6f@127.0.0.1";
    NewProfile host = p;
    host.repository = pbs_repository::encode_repository({"alice@pbs", "backup_nas", "nightly", "store1"});
    NewProfile port = p;
    port.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas:99999", "nightly", "store1"});
    NewProfile bare = p;
    bare.repository = "store1";
    NewProfile pin = p;
    // The repository is replaced by a good one first, because otherwise the missing datastore
    // inherited from the copied profile would be there to refuse as well as the short fingerprint.
    pin.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly", "store1"});
    pin.server_fingerprint = "ab:cd";
    // One expected sentence per defective profile, plus `folder` for the folder list. The folder
    // texts hold a backslash followed by the letter n: the line break in the name is shown in
    // escaped form, so the message itself stays on one line.
    struct Case {
        i18n::UiLanguage language;
        std::string ambiguous, host, port, bare, pin, folder;
    };
    const std::vector<Case> cases = {
        {i18n::UiLanguage::English,
         "The repository names no datastore after the server «127.0.0.1», or no realm with the user «alice»: write it "
         "as user@realm!token=SECRET@host:port:datastore.",
         "The server address «backup_nas» cannot be used: enter a host name (letters, digits and \"-\", parts joined "
         "by \".\", no \"_\" and no \".\" at the end), an IPv4 address or an IPv6 address, optionally followed by \":\" "
         "and the port.",
         "The port «99999» of the server address cannot be used: a port is a number from 1 to 65535 (the backup "
         "server's is 8007).",
         "The repository names no user and no API token: write it as user@realm!token=SECRET@host:port:datastore.",
         "The server TLS fingerprint cannot be used: it must be the SHA-256 fingerprint of the server's certificate, "
         "32 pairs of hexadecimal digits joined by \":\" (ab:cd:…), as \"proxmox-backup-manager cert info\" or the "
         "server's dashboard shows it.",
         "The backup folder «/home/a\\nb» cannot be backed up: its name holds a line break, which the backup client "
         "does not take. Rename the folder, or remove it from the list."},
        {i18n::UiLanguage::German,
         "Das Repository nennt nach dem Server «127.0.0.1» keinen Datastore oder beim Benutzer «alice» keinen Realm: "
         "Schreiben Sie es als user@realm!token=SECRET@host:port:datastore.",
         "Die Serveradresse «backup_nas» kann nicht verwendet werden: Geben Sie einen Hostnamen (Buchstaben, Ziffern "
         "und \"-\", Teile durch \".\" verbunden, kein \"_\" und kein \".\" am Ende), eine IPv4-Adresse oder eine "
         "IPv6-Adresse ein, wahlweise gefolgt von \":\" und dem Port.",
         "Der Port «99999» der Serveradresse kann nicht verwendet werden: Ein Port ist eine Zahl von 1 bis 65535 (der "
         "des Backup-Servers ist 8007).",
         "Das Repository nennt weder Benutzer noch API-Token: Schreiben Sie es als "
         "user@realm!token=SECRET@host:port:datastore.",
         "Der TLS-Fingerabdruck des Servers kann nicht verwendet werden: Er muss der SHA-256-Fingerabdruck des "
         "Serverzertifikats sein, 32 durch \":\" verbundene Paare hexadezimaler Ziffern (ab:cd:…), wie "
         "\"proxmox-backup-manager cert info\" oder das Dashboard des Servers ihn zeigt.",
         "Der Sicherungsordner «/home/a\\nb» kann nicht gesichert werden: Sein Name enthält einen Zeilenumbruch, den "
         "der Backup-Client nicht annimmt. Benennen Sie den Ordner um oder entfernen Sie ihn aus der Liste."},
        {i18n::UiLanguage::French,
         "Le dépôt n’indique aucun datastore après le serveur «127.0.0.1», ou aucun domaine pour l’utilisateur "
         "«alice» : écrivez-le sous la forme user@realm!token=SECRET@host:port:datastore.",
         "L’adresse du serveur «backup_nas» ne peut pas être utilisée : saisissez un nom d’hôte (lettres, chiffres et "
         "\"-\", parties reliées par \".\", sans \"_\" ni \".\" à la fin), une adresse IPv4 ou une adresse IPv6, "
         "éventuellement suivie de \":\" et du port.",
         "Le port «99999» de l’adresse du serveur ne peut pas être utilisé : un port est un nombre de 1 à 65535 "
         "(celui du serveur de sauvegarde est 8007).",
         "Le dépôt n’indique ni utilisateur ni jeton d’API : écrivez-le sous la forme "
         "user@realm!token=SECRET@host:port:datastore.",
         "L’empreinte TLS du serveur ne peut pas être utilisée : elle doit être l’empreinte SHA-256 du certificat du "
         "serveur, 32 paires de chiffres hexadécimaux reliées par \":\" (ab:cd:…), telle que \"proxmox-backup-manager "
         "cert info\" ou le tableau de bord du serveur l’affiche.",
         "Le dossier de sauvegarde «/home/a\\nb» ne peut pas être sauvegardé : son nom contient un saut de ligne, que "
         "le client de sauvegarde n’accepte pas. Renommez le dossier ou retirez-le de la liste."},
        {i18n::UiLanguage::Italian,
         "Il repository non indica alcun datastore dopo il server «127.0.0.1», o alcun realm per l’utente «alice»: "
         "scrivilo nella forma user@realm!token=SECRET@host:port:datastore.",
         "L’indirizzo del server «backup_nas» non può essere usato: inserisci un nome host (lettere, cifre e \"-\", "
         "parti unite da \".\", senza \"_\" né \".\" alla fine), un indirizzo IPv4 o un indirizzo IPv6, eventualmente "
         "seguito da \":\" e dalla porta.",
         "La porta «99999» dell’indirizzo del server non può essere usata: una porta è un numero da 1 a 65535 (quella "
         "del server di backup è 8007).",
         "Il repository non indica né utente né token API: scrivilo nella forma "
         "user@realm!token=SECRET@host:port:datastore.",
         "L’impronta TLS del server non può essere usata: deve essere l’impronta SHA-256 del certificato del server, "
         "32 coppie di cifre esadecimali unite da \":\" (ab:cd:…), come la mostra \"proxmox-backup-manager cert info\" "
         "o la dashboard del server.",
         "La cartella di backup «/home/a\\nb» non può essere salvata: il suo nome contiene un a capo, che il client di "
         "backup non accetta. Rinomina la cartella o rimuovila dall’elenco."},
    };
    for (const auto& c : cases) {
        testing::LanguageScope language(sandbox(), c.language);
        EXPECT_EQ(server_texts_problem(p), c.ambiguous);
        EXPECT_EQ(server_texts_problem(host), c.host);
        EXPECT_EQ(server_texts_problem(port), c.port);
        EXPECT_EQ(server_texts_problem(bare), c.bare);
        EXPECT_EQ(server_texts_problem(pin), c.pin);
        // The good folder comes first, so the check has to look past it to find the one with a
        // line break, and the sentence names that folder alone.
        EXPECT_EQ(folder_names_problem({"/home/ok", "/home/a\nb"}), c.folder);
        // No refusal quotes the secret the text carried.
        EXPECT_EQ(c.ambiguous.find("0f3b9c1e"), std::string::npos);
    }
    // Only the line feed is refused; a carriage return in a folder name passes. This stands
    // outside the loop because an accepted list yields no sentence and so nothing to translate.
    EXPECT_EQ(folder_names_problem({"/home/ok", "/home/a\rb"}), std::nullopt);
}

class StagingPathTest : public testing::SandboxTest {};

// The conditions are switched one at a time, so each check differs from the one before by a single
// cause. A path comes back when the hooks are enabled, at least one step has a command that is not
// blank, and staging is to be included in the backup.
TEST_F(StagingPathTest, OnlyForEnabledHooksWithACommandAndStagingIncluded) {
    BackupProfile p = sample_profile();
    p.id = 7;
    // The sample profile leaves its pre-backup hooks at the default, which is disabled, so there
    // is no path yet.
    EXPECT_FALSE(pre_backup::staging_path_for_backup(p));
    p.pre_backup.enabled = true;
    // A command of blanks and a tab counts as no command, so enabling the hooks is not enough. The
    // blank step stays in the list when the real one is added below, which shows that one usable
    // step suffices.
    p.pre_backup.steps = {{"blank", "  \t", std::nullopt}};
    EXPECT_FALSE(pre_backup::staging_path_for_backup(p));
    p.pre_backup.steps.push_back({"dump", "echo hi", std::nullopt});
    auto path = pre_backup::staging_path_for_backup(p);
    ASSERT_TRUE(path);
    // The profile's id is a directory level of its own, here 7, so profiles with different ids get
    // different staging folders. The path lies under the sandbox's data directory, which is why
    // this test needs the fixture.
    EXPECT_EQ(*path, (sandbox().data_home() / "corvanta" / "profiles" / "7" / "staging").string());
    p.pre_backup.include_staging_in_backup = false;
    EXPECT_FALSE(pre_backup::staging_path_for_backup(p));
}

// Either argument can mark a run as cancelled. With the number 1 the text decides: `backup
// cancelled by user` counts, while `Cancelled by user`, with a capital and without the first word,
// does not. With 130 or 143 an empty text is enough.
TEST(HealthTest, CancelledRuns) {
    EXPECT_TRUE(health::is_backup_cancelled("backup cancelled by user", 1));
    EXPECT_FALSE(health::is_backup_cancelled("Cancelled by user", 1));
    EXPECT_TRUE(health::is_backup_cancelled("", 130));
    EXPECT_TRUE(health::is_backup_cancelled("", 143));
    EXPECT_FALSE(health::is_backup_cancelled("failed", 1));
}

}  // namespace
}  // namespace corvanta::profile
