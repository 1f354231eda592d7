// Profiles as YAML documents: the written text (key order, what is left out, no token secret), the
// reading rules (defaults, the two exact field messages and their precedence, strict scalars), a
// round trip of awkward texts through our reader and a YAML 1.1 one, the checks before a create,
// the key-name lookup and the repository merge of an update, on a real database and vault.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "core/base/text.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/profile_redact.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "core/store/profile_yaml/profile_yaml.hpp"
#include "core/store/profile_yaml/profile_yaml_db.hpp"
#include "tests/support/language.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::profile_yaml {
namespace {

namespace fs = std::filesystem;
using profile::ScheduleType;

// A made-up 36-character token secret in UUID notation.
const std::string kSecret = "0f3b9c1e-5a7d-4c2b-9e8f-1a2b3c4d5e6f";
// The compact form: user and realm, host, token name, datastore. The secret, where there is one,
// follows the token name after "=", as in the next line.
const std::string kLine = "alice@pbs@backup-nas!nightly@store1";
const std::string kLineWithSecret = "alice@pbs@backup-nas!nightly=" + kSecret + "@store1";

// The smallest useful record. Its repository has no secret, so it can be written and read, but
// validate_for_create refuses it until a test puts kLineWithSecret in.
ProfileYaml minimal_record() {
    ProfileYaml r;
    r.name = "Laptop";
    r.repository = kLine;
    r.backup_id = "pc1";
    r.paths = {"/home/alice"};
    r.schedule.type = ScheduleType::Daily;
    r.schedule.time = "21:00";
    return r;
}

// Records a failure and returns an empty text instead of ending the test, because the fatal gtest
// checks cannot be used in a function that returns a value.
std::string write(const ProfileYaml& r) {
    auto text = write_profile_yaml(r);
    EXPECT_TRUE(text) << text.error().display();
    return text ? *text : std::string();
}

// ---- writing ----------------------------------------------------------------------------------

TEST(ProfileYamlWrite, KeysInOrderAndOmissions) {
    // An empty excludes list and a conditions group with default values are still written, while
    // an unset namespace, key name and fingerprint are not. The time is quoted because a YAML 1.1
    // reader would take 21:00 as a number in base 60: 21 * 60 + 0 = 1260.
    const std::string minimal_text =
        "name: Laptop\n"
        "enabled: true\n"
        "repository: alice@pbs@backup-nas!nightly@store1\n"
        "backup_id: pc1\n"
        "paths:\n"
        "- /home/alice\n"
        "excludes: []\n"
        "schedule:\n"
        "  type: daily\n"
        "  time: \"21:00\"\n"
        "conditions:\n"
        "  execution_context: desktop\n"
        "  require_ac_power: false\n"
        "  require_vpn: false\n"
        "  require_server_reachable: false\n"
        "health_check:\n"
        "  warn_after_days: 2\n"
        "  critical_after_days: 5\n";

    // Sets the optional keys and switches the groups on or fills them, so that the order of keys
    // across the whole document is fixed by one text.
    ProfileYaml full = minimal_record();
    full.enabled = false;
    full.namespace_ = "team/a";
    full.paths.push_back("/srv/data");
    full.excludes = {"*.tmp"};
    // The last member of the schedule stays unset and has no line in the text.
    full.schedule = {ScheduleType::Weekly, "08:30", std::uint8_t{5}, std::nullopt};
    full.conditions = {profile::ExecutionContext::HostCli, true, {"Home WiFi"}, false, true, 2048u};
    full.health_check = {3, 9};
    full.encryption_key_name = "office";
    full.server_fingerprint = "aa:bb";
    // Disabled but with a step: still written.
    full.pre_backup.timeout_secs = 600;
    full.pre_backup.steps = {{"dump", "pg_dump -f /tmp/db.sql", "/srv"}};
    // Enabled but without steps, the other way round from pre_backup: either one is enough for the
    // group to be written, here with an empty list of steps.
    full.post_backup.enabled = true;
    full.post_backup.when = profile::PostBackupWhen::Always;
    // Keeps the last 3 and 7 daily. The three rules left unset have no line, which is different
    // from a written zero.
    full.retention = {true, 3u, 7u, std::nullopt, std::nullopt, std::nullopt, true};
    full.verification = {true, profile::VerificationDepth::Full, true, false};
    // "*.tmp" needs quotes since a leading * would start an alias, and the texts with a colon are
    // quoted too. The command stays plain, as nothing in it has a meaning in YAML.
    const std::string full_text =
        "name: Laptop\n"
        "enabled: false\n"
        "repository: alice@pbs@backup-nas!nightly@store1\n"
        "namespace: team/a\n"
        "backup_id: pc1\n"
        "paths:\n"
        "- /home/alice\n"
        "- /srv/data\n"
        "excludes:\n"
        "- \"*.tmp\"\n"
        "schedule:\n"
        "  type: weekly\n"
        "  time: \"08:30\"\n"
        "  weekday: 5\n"
        "conditions:\n"
        "  execution_context: host_cli\n"
        "  require_ac_power: true\n"
        "  require_network:\n"
        "  - Home WiFi\n"
        "  require_vpn: false\n"
        "  require_server_reachable: true\n"
        "  bandwidth_limit_kib_s: 2048\n"
        "health_check:\n"
        "  warn_after_days: 3\n"
        "  critical_after_days: 9\n"
        "encryption_key_name: office\n"
        "server_fingerprint: \"aa:bb\"\n"
        "pre_backup:\n"
        "  enabled: false\n"
        "  timeout_secs: 600\n"
        "  fail_on_error: true\n"
        "  include_staging_in_backup: true\n"
        "  steps:\n"
        "  - name: dump\n"
        "    command: pg_dump -f /tmp/db.sql\n"
        "    working_dir: /srv\n"
        "post_backup:\n"
        "  enabled: true\n"
        "  timeout_secs: 3600\n"
        "  fail_on_error: false\n"
        "  when: always\n"
        "  steps: []\n"
        "retention:\n"
        "  enabled: true\n"
        "  keep_last: 3\n"
        "  keep_daily: 7\n"
        "  run_after_backup: true\n"
        "verification:\n"
        "  enabled: true\n"
        "  depth: full\n"
        "  run_after_backup: true\n"
        "  fail_on_error: false\n";

    // Switched off and empty: left out, their other settings with them.
    ProfileYaml off = minimal_record();
    // These values differ from the defaults, yet the text has to equal the minimal one. Settings
    // of a group that is off and has no steps are therefore lost on export.
    off.pre_backup.timeout_secs = 99;
    off.retention.keep_last = 4;
    off.verification.depth = profile::VerificationDepth::Full;

    // Each row gives a record and its exact text; "off" shares its text with "minimal".
    const struct {
        const char* what;
        ProfileYaml record;
        std::string text;
    } rows[] = {{"minimal", minimal_record(), minimal_text}, {"full", full, full_text}, {"off", off, minimal_text}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(write(row.record), row.text);
    }
    // Everything written reads back; the groups left out come back with their defaults.
    auto back = parse_profile_yaml(full_text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, full);
    auto off_back = parse_profile_yaml(minimal_text);
    // The minimal text is also what "off" was written as, so the timeout of 99 comes back as 3600
    // and the keep rule of 4 as unset.
    ASSERT_TRUE(off_back);
    EXPECT_EQ(off_back->pre_backup.timeout_secs, 3600u);
    EXPECT_EQ(off_back->retention.keep_last, std::nullopt);
}

TEST(ProfileYamlWrite, TextThatIsNotUtf8IsAYamlFailure) {
    ProfileYaml r = minimal_record();
    // The byte FF cannot occur in UTF-8, so the text has no valid YAML form.
    r.name = "bad\xff";
    auto text = write_profile_yaml(r);
    ASSERT_FALSE(text);
    // Checks the kind of the error: bad text is reported as an ordinary YAML failure and not
    // written with replaced characters.
    EXPECT_TRUE(text.error().is<CoreError::Yaml>());
}

// ---- reading ----------------------------------------------------------------------------------

const std::string kRequired = "name: a\nrepository: u@h!t@d\nbackup_id: ''\npaths: [/x]\nschedule: {type: daily}\n";

// Each row parses a complete document and checks only the fields that its rule is about. Most rows
// add lines to kRequired, which itself must stay acceptable.
TEST(ProfileYamlRead, DefaultsAndValues) {
    const struct {
        const char* what;
        std::string text;
        std::function<void(const ProfileYaml&)> check;
    } rows[] = {
        {"required keys only", kRequired,
         [](const ProfileYaml& r) {
             EXPECT_TRUE(r.enabled);
             // An empty text is a value for a required key. Reading asks only that the key is
             // there; a blank id is filled in later, by into_new_profile.
             EXPECT_EQ(r.backup_id, "");
             EXPECT_TRUE(r.excludes.empty());
             // With the conditions key absent the whole group takes the defaults of the struct, in
             // which a reachable server is not required.
             EXPECT_EQ(r.conditions, profile::BackupConditions{});
             EXPECT_FALSE(r.conditions.require_server_reachable);
             EXPECT_EQ(r.health_check, profile::HealthCheck{});
             EXPECT_EQ(r.pre_backup, profile::PreBackupConfig{});
             EXPECT_EQ(r.post_backup, profile::PostBackupConfig{});
             EXPECT_EQ(r.retention, profile::RetentionPolicy{});
             EXPECT_EQ(r.verification, profile::BackupVerification{});
             EXPECT_EQ(r.namespace_, std::nullopt);
         }},
        {"enabled false", kRequired + "enabled: false\n", [](const ProfileYaml& r) { EXPECT_FALSE(r.enabled); }},
        {"conditions empty mapping", kRequired + "conditions: {}\n",
         [](const ProfileYaml& r) {
             // An empty group is not the same as an absent one: the defaults of the single keys
             // apply, and there a reachable server is required. That explains why the writer
             // spells the value out even when it is false.
             EXPECT_TRUE(r.conditions.require_server_reachable);
             EXPECT_EQ(r.conditions.execution_context, profile::ExecutionContext::Desktop);
             EXPECT_TRUE(r.conditions.require_network.empty());
         }},
        {"empty values of groups", kRequired + "pre_backup:\npost_backup:\nhealth_check:\nverification:\n",
         [](const ProfileYaml& r) {
             // For these four groups a key without a value means the same as leaving the key out.
             EXPECT_EQ(r.pre_backup, profile::PreBackupConfig{});
             EXPECT_EQ(r.post_backup, profile::PostBackupConfig{});
             EXPECT_EQ(r.health_check, profile::HealthCheck{});
             EXPECT_EQ(r.verification, profile::BackupVerification{});
         }},
        {"unknown keys skipped",
         "id: 7\ncreated_at: x\napi_token_configured: true\nextra: {a: [1, {b: 2}]}\n" + kRequired,
         [](const ProfileYaml& r) { EXPECT_EQ(r.name, "a"); }},
        {"nulls", kRequired + "namespace: ~\nencryption_key_name: null\nserver_fingerprint:\n",
         [](const ProfileYaml& r) {
             // Three spellings of null: ~, the word, and nothing after the colon. Quoted, as in
             // the next row, the word is a text.
             EXPECT_EQ(r.namespace_, std::nullopt);
             EXPECT_EQ(r.encryption_key_name, std::nullopt);
             EXPECT_EQ(r.server_fingerprint, std::nullopt);
         }},
        {"quoted null is a text", kRequired + "namespace: 'null'\n",
         [](const ProfileYaml& r) { EXPECT_EQ(r.namespace_, "null"); }},
        {"integers by the core schema",
         kRequired + "health_check: {warn_after_days: 017, critical_after_days: 0x1F}\n"
                     "pre_backup: {timeout_secs: 0o17}\n",
         [](const ProfileYaml& r) {
             // A leading zero does not mean octal here: 017 is 17. Octal needs 0o, so 0o17 is 1 *
             // 8 + 7 = 15, and 0x1F is 1 * 16 + 15 = 31.
             EXPECT_EQ(r.health_check.warn_after_days, 17u);
             EXPECT_EQ(r.health_check.critical_after_days, 31u);
             EXPECT_EQ(r.pre_backup.timeout_secs, 15u);
         }},
        {"weekday as a number",
         "name: a\nrepository: r\nbackup_id: b\npaths: []\nschedule: {type: weekly, weekday: 7}\n",
         [](const ProfileYaml& r) { EXPECT_EQ(r.schedule.weekday, std::uint8_t{7}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = parse_profile_yaml(row.text);
        ASSERT_TRUE(r) << r.error().display();
        // Reached only after a successful parse, so the checks can use the record directly.
        row.check(*r);
    }
}

TEST(ProfileYamlRead, Errors) {
    // The order of the messages is part of the contract. A repeated key is reported when it is
    // met, so paths given twice is named although the name is missing too. Missing keys are looked
    // for afterwards, name first, then repository. Numbers are checked against their type: 300 is
    // above the 255 of a u8, and 4294967296 is 2^32, one above the largest u32. Quoted scalars
    // stay texts and are not converted.
    const struct {
        const char* what;
        std::string text;
        std::string error;  // the display text, or its beginning when it ends with "…"
    } rows[] = {
        {"empty document", "", "yaml error: missing field `name`"},
        {"empty mapping", "{}", "yaml error: missing field `name`"},
        {"name only", "name: a\nbackup_id: b\nschedule: {type: daily}\n", "yaml error: missing field `repository`"},
        {"no backup_id", "name: a\nrepository: r\npaths: []\nschedule: {type: daily}\n",
         "yaml error: missing field `backup_id`"},
        {"duplicate name", "name: a\nname: b\n", "yaml error: duplicate field `name`"},
        {"duplicate before missing", "paths: []\npaths: []\n", "yaml error: duplicate field `paths`"},
        {"duplicate nested", "name: a\nschedule: {type: daily, type: hourly}\n", "yaml error: duplicate field `type`"},
        {"schedule twice", kRequired + "schedule:\n", "yaml error: duplicate field `schedule`"},
        {"schedule without type", "name: a\nrepository: r\nbackup_id: b\npaths: []\nschedule:\n",
         "yaml error: missing field `type`"},
        {"empty step", kRequired + "pre_backup:\n  steps:\n  -\n", "yaml error: missing field `command`"},
        {"null name", "name:\n", "yaml error: invalid type: null, expected a string…"},
        {"boolean words", kRequired + "enabled: yes\n",
         "yaml error: invalid type: string \"yes\", expected a boolean…"},
        {"quoted boolean", kRequired + "enabled: 'true'\n",
         "yaml error: invalid type: string \"true\", expected a boolean…"},
        {"unknown variant", "name: a\nschedule: {type: monthly}\n",
         "yaml error: unknown variant `monthly`, expected one of `daily`, `hourly`, `weekly`, `custom`, `on_login`…"},
        {"u8 out of range", "name: a\nschedule: {type: weekly, weekday: 300}\n",
         "yaml error: invalid value: integer `300`, expected u8…"},
        {"quoted number", "name: a\nschedule: {type: weekly, weekday: \"5\"}\n",
         "yaml error: invalid type: string \"5\", expected u8…"},
        {"negative u32", kRequired + "pre_backup: {timeout_secs: -1}\n",
         "yaml error: invalid value: integer `-1`, expected u32…"},
        {"u32 overflow", kRequired + "health_check: {warn_after_days: 4294967296}\n",
         "yaml error: invalid value: integer `4294967296`, expected u32…"},
        {"not a number", kRequired + "health_check: {warn_after_days: 1.5}\n",
         "yaml error: invalid type: string \"1.5\", expected u32…"},
        {"scalar for a list", "name: a\npaths: /x\n", "yaml error: invalid type: string \"/x\", expected a sequence…"},
        {"list at the top", "- a\n", "yaml error: invalid type: sequence, expected struct ProfileYaml…"},
        {"syntax", "name: [a\n", "yaml error: …"},
        // Nesting deeper than the reader's limit is a failure, not a crash.
        {"deep nesting", "name: " + std::string(100000, '['), "yaml error: …"},
        // The writer never emits aliases or merge keys; each use of an alias would be a full copy.
        {"alias", "name: &n a\nrepository: *n\n",
         "yaml error: aliases are not supported in a profile file at line 2 column 13"},
        {"alias of a list", "x: &l [a, b]\npaths: *l\n",
         "yaml error: aliases are not supported in a profile file at line 2 column 8"},
        {"merge key", "base: {name: a}\nschedule:\n  <<: {type: daily}\n",
         "yaml error: merge keys (<<) are not supported in a profile file at line 3 column 3"},
        {"tagged merge key", kRequired + "retention: {!!merge <<: {}}\n",
         "yaml error: merge keys (<<) are not supported in a profile file…"},
        {"too many values",
         "paths: [" +
             [] {
                 // As many list entries as a document may have values. The list around them adds
                 // to the count, so the limit is passed. The message spells the limit out as a
                 // number and has to change together with the constant.
                 std::string many;
                 for (std::size_t i = 0; i < kMaxDocumentNodes; ++i) many += "a,";
                 return many;
             }() +
             "]\n",
         "yaml error: more than 24096 values in a profile file at line 1 column …"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = parse_profile_yaml(row.text);
        ASSERT_FALSE(r);
        // Whatever the cause, syntax or content, the caller sees the same kind of error.
        EXPECT_TRUE(r.error().is<CoreError::Yaml>());
        const std::string shown = r.error().display();
        // The mark at the end is one character but three bytes in UTF-8, hence the 3 taken off
        // before the beginnings are compared.
        if (row.error.ends_with("…")) {
            EXPECT_TRUE(shown.starts_with(row.error.substr(0, row.error.size() - 3))) << shown;
        } else {
            EXPECT_EQ(shown, row.error);
        }
    }
}

// A file of 1 MiB whose aliases would expand to 64 GiB of paths: refused at its first alias, before
// a single copy is made, so the reader's peak memory stays near the size of the text.
TEST(ProfileYamlRead, AnAliasBombIsRefusedBeforeItExpands) {
    std::string text = kRequired.substr(0, kRequired.find("paths:")) + "schedule: {type: daily}\nnote: &a \"" +
                       std::string(512 * 1024, 'x') + "\"\npaths: [";
    // With the last one added below, 130001 aliases of 512 KiB each make about 63.5 GiB if they
    // are copied.
    for (int i = 0; i < 130000; ++i) text += "*a,";
    text += "*a]\n";
    // The peak memory of the process only grows, so the difference is what parsing added to the
    // earlier peak. The text is built before the first reading and does not count.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto r = parse_profile_yaml(text);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "yaml error: aliases are not supported in a profile file at line 6 column 9");
    // On Linux ru_maxrss is in KiB, so 64 * 1024 is 64 MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak grew by more than 64 MiB (KiB)";
}

// ---- round trip -------------------------------------------------------------------------------

const std::vector<std::string> kTrickyTexts = {"*.tmp",
                                               "**/node_modules",
                                               "~",
                                               "null",
                                               "",
                                               "12:00",
                                               "yes",
                                               "a: b",
                                               "x #y",
                                               "tab\there",
                                               "cr\rhere",
                                               "line\nbreak",
                                               "Büro-Ä 2",
                                               "日本語",
                                               " lead",
                                               "trail ",
                                               "-dash",
                                               "0o17",
                                               "017",
                                               "1e3",
                                               "true",
                                               ".inf",
                                               "'q'",
                                               "\"dq\"",
                                               "back\\slash",
                                               "@at",
                                               "!tag",
                                               "&anchor",
                                               "%pct",
                                               "{x}",
                                               "[y]",
                                               "?",
                                               "=",
                                               "NEL\xc2\x85",
                                               "ls\xe2\x80\xa8",
                                               "bom\xef\xbb\xbf",
                                               "del\x7f",
                                               "C:\\path",
                                               "y",
                                               "No",
                                               "-",
                                               "- item",
                                               "/home/alice/My Docs"};

// The backup client writes the host after the token, as in user@realm!token@host:port:datastore.
// Such a line is rearranged into the compact form, and a line already in that form stays the same.
TEST(ProfileYamlRead, RepositoryInTheClientsOwnFormIsReadAsTheClientReadsIt) {
    const std::string secret = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    struct Case {
        std::string line;
        std::optional<std::string> stored;  // none: refused
    };
    const std::vector<Case> cases{
        {"alice@pbs@nas!nightly@store1", "alice@pbs@nas!nightly@store1"},
        {"alice@pbs!nightly=" + secret + "@127.0.0.1:8007:store1",
         "alice@pbs@127.0.0.1:8007!nightly=" + secret + "@store1"},
        {"alice@pbs!nightly@nas.lan:store1", "alice@pbs@nas.lan!nightly@store1"},
        {"alice@pbs!nightly@[fd00::1]:8007:store1", "alice@pbs@[fd00::1]:8007!nightly@store1"},
        {"alice@pbs!nightly@nas:8007:", std::nullopt},
        // What follows the port is the datastore, which the compact form cannot hold: as written.
        {"alice@pbs!nightly@nas:8007::store1", "alice@pbs!nightly@nas:8007::store1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = document_repository(c.line);
        if (!c.stored) {
            ASSERT_FALSE(read);
            // Reported as a YAML error, like other faults in the document, so the caller needs no
            // separate case for it.
            EXPECT_TRUE(read.error().is<CoreError::Yaml>());
            continue;
        }
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(*read, *c.stored);
        auto parts = pbs_repository::decode_repository(*read);
        ASSERT_TRUE(parts);
        // Read as the compact form, alice@pbs!nightly@... would give the realm "pbs" as the host.
        // This check catches a line that was passed on without being recognized.
        EXPECT_NE(parts->host, "pbs");
        // Read again, the line is what it was: a file written from it reads back.
        auto again = document_repository(*read);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(*again, *read);
    }
    // Through the whole reader.
    auto record = parse_profile_yaml("name: a\nrepository: alice@pbs!nightly=" + secret +
                                     "@127.0.0.1:8007:store1\nbackup_id: b\npaths: [/x]\nschedule: {type: daily}\n");
    ASSERT_TRUE(record) << record.error().display();
    auto parts = pbs_repository::decode_repository(record->repository);
    ASSERT_TRUE(parts);
    // The port is part of the decoded host and is not split off.
    EXPECT_EQ(parts->host, "127.0.0.1:8007");
    EXPECT_EQ(parts->datastore, "store1");
    // The secret has to move along with the token name when the line is rearranged.
    EXPECT_EQ(parts->api_token_secret(), secret);
}

TEST(ProfileYamlRoundTrip, TrickyTextsComeBackUnchanged) {
    ProfileYaml r = minimal_record();
    // Texts that a YAML reader could take for something else: nulls, booleans, numbers and times,
    // comments and indicators, line breaks of several kinds, and leading or trailing blanks. One
    // missing pair of quotes changes a value or breaks the document.
    r.excludes = kTrickyTexts;
    r.name = "Laptop home/docs";
    // Empty but set. It must not come back as an unset namespace, which is checked separately
    // below.
    r.namespace_ = "";
    // The same traps inside a mapping within a list, where the writer has to quote just as it does
    // at the top.
    r.pre_backup.steps = {{"~", "echo 'a: b' # c", "12:00"}};
    const std::string text = write(r);
    auto back = parse_profile_yaml(text);
    ASSERT_TRUE(back) << back.error().display() << "\n" << text;
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->namespace_, std::optional<std::string>(""));

    // The same document through a YAML 1.1 reader (python3-yaml), when this machine has one.
    if (std::system("python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-yaml not installed";
    // Made only here, since the first half of the test needs no files and the second may be
    // skipped.
    testing::Sandbox sandbox;
    const fs::path doc = testing::Sandbox::write_file(sandbox.tmp() / "doc.yaml", text);
    const fs::path out = sandbox.tmp() / "out.json";
    // Loads the document and writes its texts as one flat JSON list: name, namespace, the
    // excludes, then the three texts of the step. The paths are passed as arguments, so they are
    // not part of the Python source.
    const std::string command =
        "python3 -c 'import json, sys, yaml; d = yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\")); "
        "json.dump([d[\"name\"], d[\"namespace\"]] + d[\"excludes\"] + "
        "[d[\"pre_backup\"][\"steps\"][0][k] for k in (\"name\", \"command\", \"working_dir\")], "
        "open(sys.argv[2], \"w\"))' '" +
        doc.string() + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Only texts are accepted. A "yes" that Python read as a boolean, or a "12:00" read as a
    // number, fails here before the values are compared.
    auto texts = json::from_json<std::vector<std::string>>(testing::read_file(out));
    ASSERT_TRUE(texts) << texts.error().text();
    // Built in the same order as the list in the Python command; the two have to be changed
    // together.
    std::vector<std::string> expected = {r.name, ""};
    expected.insert(expected.end(), kTrickyTexts.begin(), kTrickyTexts.end());
    expected.insert(expected.end(), {"~", "echo 'a: b' # c", "12:00"});
    EXPECT_EQ(*texts, expected);
}

// ---- checks before a create ---------------------------------------------------------------------

TEST(ProfileYamlValidate, ChecksInOrder) {
    // Starts from a record that passes, with the secret in its repository, because the minimal
    // record would be refused for lacking it.
    auto valid = [] {
        ProfileYaml r = minimal_record();
        r.repository = kLineWithSecret;
        return r;
    };
    // Several rows break two rules at once, so that the message shows which check comes first. The
    // order is name, paths, repository, its secret, pre-backup, post-backup, retention.
    const struct {
        const char* what;
        std::function<void(ProfileYaml&)> change;
        std::string error;  // empty: passes
    } rows[] = {
        {"valid", [](ProfileYaml&) {}, ""},
        {"blank name and no paths",
         [](ProfileYaml& r) {
             // A name of blanks and tabs counts as missing.
             r.name = " \t";
             r.paths.clear();
         },
         "profile name is required"},
        {"no paths",
         [](ProfileYaml& r) {
             r.paths.clear();
             // An empty repository would be refused as well, but the missing paths are reported
             // first.
             r.repository = "";
         },
         "at least one backup path is required"},
        {"one blank path passes",
         [](ProfileYaml& r) {
             // The check counts the entries and does not look into them, so one empty path is
             // enough to get on to the repository.
             r.paths = {""};
             r.repository = "";
         },
         "repository string is empty"},
        {"no datastore", [](ProfileYaml& r) { r.repository = "alice@pbs@nas!"; }, "missing datastore after '@'"},
        {"no secret",
         [](ProfileYaml& r) {
             r.repository = kLine;
             // Enabled without steps is an error too; that the secret is named instead places its
             // check before the commands.
             r.pre_backup.enabled = true;
         },
         "repository lacks the API token's secret: add it after the token name, as in "
         "user@realm!token=SECRET@host:port:datastore"},
        {"pre-backup without commands",
         [](ProfileYaml& r) {
             r.pre_backup.enabled = true;
             // Post-backup has no commands either, and the message names pre-backup.
             r.post_backup.enabled = true;
         },
         "pre-backup is enabled but no commands are configured"},
        {"post-backup NUL",
         [](ProfileYaml& r) {
             r.post_backup.enabled = true;
             // The length is given because a string made from the literal alone would end at the
             // NUL and hold just "a".
             r.post_backup.steps = {{"", std::string("a\0b", 3), {}}};
             // Retention without a keep rule is refused too, but only after the commands have
             // passed.
             r.retention.enabled = true;
         },
         "post-backup command contains invalid characters"},
        {"retention without rule", [](ProfileYaml& r) { r.retention.enabled = true; },
         "retention is enabled but no keep rule is set (e.g. keep-last or keep-daily)"},
        {"retention zero", [](ProfileYaml& r) { r.retention = {true, 2u, 0u, 0u, std::nullopt, std::nullopt, true}; },
         "keep-daily must be at least 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new record for each row, so that no change carries over to the next. In the last row
        // both the daily and the weekly rule are zero, and the daily one is the first to be
        // reported.
        ProfileYaml r = valid();
        row.change(r);
        auto ok = r.validate_for_create();
        if (row.error.empty()) {
            EXPECT_TRUE(ok) << ok.error().display();
        } else {
            ASSERT_FALSE(ok);
            // Compares the whole error, so the kind has to match as well as the sentence.
            EXPECT_EQ(ok.error(), CoreError::pbs_command(row.error));
        }
    }
}

// A file whose repository names the token without its secret, as an export writes it or in the
// client's own form: the refusal says what is missing and where it goes, in every language.
class ProfileYamlMissingSecretTest : public testing::SandboxTest {};

TEST_F(ProfileYamlMissingSecretTest, TheRefusalNamesTheSecretAndWhereItGoes) {
    // The example user@realm!token=SECRET@host:port:datastore is the same in the four languages;
    // only the sentence around it is translated.
    const struct {
        i18n::UiLanguage language;
        std::string sentence;
    } languages[] = {
        {i18n::UiLanguage::English,
         "repository lacks the API token's secret: add it after the token name, as in "
         "user@realm!token=SECRET@host:port:datastore"},
        {i18n::UiLanguage::German,
         "dem Repository fehlt das Geheimnis des API-Tokens: Fügen Sie es nach dem Token-Namen ein, wie in "
         "user@realm!token=SECRET@host:port:datastore"},
        {i18n::UiLanguage::French,
         "il manque au dépôt le secret du jeton d’API : ajoutez-le après le nom du jeton, comme dans "
         "user@realm!token=SECRET@host:port:datastore"},
        {i18n::UiLanguage::Italian,
         "al repository manca il segreto del token API: aggiungilo dopo il nome del token, come in "
         "user@realm!token=SECRET@host:port:datastore"},
    };
    // Both forms have to lead to the same sentence, which shows the client's form even where the
    // file used the compact one.
    const struct {
        const char* form;
        std::string repository;
    } forms[] = {
        {"as an export writes it", kLine},
        {"the client's own form", "alice@pbs!nightly@backup-nas:8007:store1"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.form);
        // Reading succeeds without the secret, so an exported file can be opened and changed. The
        // secret is asked for only when a profile is to be created.
        auto record = parse_profile_yaml("name: Laptop\nrepository: " + form.repository +
                                         "\nbackup_id: pc1\npaths: [/home/alice]\nschedule: {type: daily}\n");
        ASSERT_TRUE(record) << record.error().display();
        for (const auto& l : languages) {
            SCOPED_TRACE(l.sentence);
            // Set before the check runs, because the sentence is chosen in the language of that
            // moment. The scope ends with the round, so the languages do not overlap.
            testing::LanguageScope language(sandbox(), l.language);
            // Checks a copy, so the record is the same for the next language.
            auto ok = ProfileYaml(*record).validate_for_create();
            ASSERT_FALSE(ok);
            EXPECT_EQ(ok.error(), CoreError::pbs_command(l.sentence));
        }
        // The same line with the secret where the sentence says passes.
        const std::string::size_type name_end = form.repository.find("nightly") + 7;
        // Puts "=" and the secret directly behind "nightly", whose 7 letters were added to its
        // position. That is the place the sentence describes, and it is right in both forms.
        auto with_secret = parse_profile_yaml(
            "name: Laptop\nrepository: " + std::string(form.repository).insert(name_end, "=" + kSecret) +
            "\nbackup_id: pc1\npaths: [/home/alice]\nschedule: {type: daily}\n");
        ASSERT_TRUE(with_secret) << with_secret.error().display();
        EXPECT_TRUE(ProfileYaml(*with_secret).validate_for_create());
    }
}

// ---- with a database and a vault ----------------------------------------------------------------

class ProfileYamlDbTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // Opened only after the base class has set up its sandbox, which is why the member is an
        // optional and not built with the fixture.
        auto opened = db::Database::open();
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
    }
    void TearDown() override {
        // Closes the database first, while the sandbox it was opened in still exists.
        db_.reset();
        SandboxTest::TearDown();
    }
    db::Database& db() { return *db_; }

    // Inserts the row by SQL so that the test can choose the id. The name goes into the statement
    // as it is and must not contain a single quote. No key file is made; these tests only need the
    // row.
    void add_key(std::int64_t id, const std::string& name) {
        auto r = db().connection().execute_batch(
            "INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES (" + std::to_string(id) + ", '" +
            name + "', 'k.json', '2024-01-01T00:00:00+00:00')");
        ASSERT_TRUE(r) << r.error().text();
    }
    // Takes a repository through the whole way: conversion, insert and reading back. The result is
    // what the service would hold, with the id given by the database. The key id is set after the
    // conversion, since the record names no key. Failures are recorded without stopping, as the
    // function returns a value.
    profile::BackupProfile stored_profile(const std::string& repository, std::optional<std::int64_t> key_id = {}) {
        ProfileYaml r = minimal_record();
        r.repository = repository;
        auto input = std::move(r).into_new_profile(db());
        EXPECT_TRUE(input) << input.error().display();
        input->encryption_key_id = key_id;
        auto inserted = db().insert_profile(*input);
        EXPECT_TRUE(inserted) << inserted.error().display();
        auto read = db().get_profile(inserted->id);
        EXPECT_TRUE(read);
        return *read;
    }

private:
    std::optional<db::Database> db_;
};

TEST_F(ProfileYamlDbTest, ExportNamesTheTokenAndTheKeyButNeverASecret) {
    add_key(3, "office");
    const auto stored = stored_profile(kLineWithSecret, 3);
    // Makes sure the input really holds the secret; without this the later check that the export
    // lacks it would prove nothing.
    ASSERT_NE(stored.repository.find(kSecret), std::string::npos);  // in memory, hydrated from the vault
    auto text = profile_to_yaml(db(), stored);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_NE(text->find("repository: alice@pbs@backup-nas!nightly@store1\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("encryption_key_name: office\n"), std::string::npos);
    // Searches the whole document and not just the repository line, so the secret may not turn up
    // under another key either.
    EXPECT_EQ(text->find(kSecret), std::string::npos);

    // A key id without a key row: no name, and no failure.
    auto lost = stored;
    lost.encryption_key_id = 99;
    auto lost_text = profile_to_yaml(db(), lost);
    ASSERT_TRUE(lost_text);
    // The key line is left out altogether. An empty name or the bare number would be wrong for
    // whoever reads the file back.
    EXPECT_EQ(lost_text->find("encryption_key_name"), std::string::npos);

    // A token field holding a bare secret (no token id to keep) and nothing in the vault: the
    // document names no token rather than carrying the secret.
    profile::BackupProfile bare = stored;
    // An id under which nothing was stored, so the token name cannot be looked up.
    bare.id = 77;
    bare.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", kSecret, "store1"});
    auto bare_text = profile_to_yaml(db(), bare);
    ASSERT_TRUE(bare_text) << bare_text.error().display();
    EXPECT_EQ(bare_text->find(kSecret), std::string::npos) << *bare_text;
    // The place between "!" and "@" is empty. Such a line does not decode again, so the token has
    // to be filled in before the file can be used.
    EXPECT_NE(bare_text->find("repository: alice@pbs@backup-nas!@store1\n"), std::string::npos) << *bare_text;

    // A repository that does not decode fails with the decode message.
    auto broken = stored;
    broken.repository = "";
    auto broken_text = profile_to_yaml(db(), broken);
    ASSERT_FALSE(broken_text);
    // The export stops with the error instead of writing a document with an empty repository.
    EXPECT_EQ(broken_text.error(), CoreError::pbs_command("repository string is empty"));
}

TEST_F(ProfileYamlDbTest, KeyNamesResolveTrimmedAndAsciiCaseBlind) {
    // Keys 4 and 5 differ only in ASCII case and therefore match the same names.
    add_key(4, "office key");
    add_key(5, "OFFICE KEY");
    add_key(6, "BÜRO");
    auto keys = db().list_encryption_keys();
    ASSERT_TRUE(keys);
    // Which of the two is meant depends on the order of the listing, so the test takes the first
    // one listed instead of fixing an order itself.
    std::int64_t first_office = 0;
    for (const auto& k : *keys) {
        if (k.id == 4 || k.id == 5) {
            first_office = k.id;
            break;
        }
    }
    // Turns a failure into -1, so that it cannot be mistaken for "no key", which is an unset
    // result.
    auto id_of = [this](const std::optional<std::string>& name) -> std::optional<std::int64_t> {
        auto r = resolve_encryption_key_name(db(), name);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : std::optional<std::int64_t>(-1);
    };
    EXPECT_EQ(id_of(" Office KEY "), first_office);
    EXPECT_EQ(id_of("BÜRO"), 6);
    // An empty name means that the profile uses no key, the same as an absent one. Only a name
    // that matches nothing is an error.
    EXPECT_EQ(id_of(""), std::nullopt);
    EXPECT_EQ(id_of(std::nullopt), std::nullopt);
    // Trimmed this is "Büro", which still differs from "BÜRO" in its second letter. The message
    // repeats the name as it was given, with the blank at the end.
    auto missing = resolve_encryption_key_name(db(), std::string("Büro "));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "pbs command failed: encryption key not found: Büro ");

    // The conversion resolves the name and fills a blank backup id.
    ProfileYaml r = minimal_record();
    r.repository = kLineWithSecret;
    // Only blanks, which counts as not given; the conversion then takes the default id.
    r.backup_id = "  ";
    r.encryption_key_name = "büro";  // ASCII letters only fold: Ü does not match ü
    // Converts a copy, because the conversion consumes the record and it is needed again below.
    EXPECT_FALSE(ProfileYaml(r).into_new_profile(db()));
    // The b folds to B and the Ü is already the same character, so this spelling matches.
    r.encryption_key_name = "bÜro";
    auto input = std::move(r).into_new_profile(db());
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_EQ(input->encryption_key_id, std::optional<std::int64_t>(6));
    EXPECT_EQ(input->backup_id, profile::default_backup_id());
    // The secret is still in the input at this point; storing the profile comes later.
    EXPECT_EQ(input->repository, kLineWithSecret);
}

// A document within the file limit can still hold more than the service takes: it is refused with
// the service's own sentence before anything is sent.
TEST_F(ProfileYamlDbTest, ListsAndTextsPastTheServiceLimitsAreRefusedBeforeSending) {
    // Each row goes just one step past a limit: 10001 entries, a path of "/" and 4096 letters,
    // which makes 4097 characters, and a name of 257. The sentences contain the limits as numbers
    // and have to follow the constants.
    const struct {
        const char* what;
        std::function<void(ProfileYaml&)> change;
        std::string error;
    } rows[] = {
        {"too many paths", [](ProfileYaml& r) { r.paths.assign(profile::kMaxPathEntries + 1, "/p"); },
         "Too many backup paths or exclude patterns: at most 10000 of each are allowed."},
        {"too many excludes", [](ProfileYaml& r) { r.excludes.assign(profile::kMaxPathEntries + 1, "*.o"); },
         "Too many backup paths or exclude patterns: at most 10000 of each are allowed."},
        {"a long path", [](ProfileYaml& r) { r.paths.emplace_back("/").append(profile::kMaxPathChars, 'p'); },
         "A backup path or exclude pattern is too long: at most 4096 characters are allowed."},
        {"a long name", [](ProfileYaml& r) { r.name = std::string(profile::kMaxProfileNameChars + 1, 'n'); },
         "The profile name is too long: at most 256 characters are allowed."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ProfileYaml r = minimal_record();
        // With a complete repository the record would pass, so the limit is the only thing left to
        // refuse.
        r.repository = kLineWithSecret;
        row.change(r);
        auto input = std::move(r).into_new_profile(db());
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error(), CoreError::pbs_command(row.error));
    }
    // The largest list of paths that is allowed: 10000 entries of 4096 characters, about 41
    // million in total. The limits are inclusive, and reaching both at once is accepted.
    ProfileYaml full = minimal_record();
    full.repository = kLineWithSecret;
    full.paths.assign(profile::kMaxPathEntries, std::string(profile::kMaxPathChars, 'p'));
    EXPECT_TRUE(std::move(full).into_new_profile(db()));
}

TEST_F(ProfileYamlDbTest, MergeForUpdateTakesTheStoredToken) {
    const auto stored = stored_profile(kLineWithSecret);
    // The repository as a client sees it, without the secret. The merge compares the file's line
    // with this one to decide whether the stored secret may be used.
    const std::string row = profile::redact_profile_for_client(stored).repository;  // as ListProfiles has it
    ASSERT_EQ(row.find(kSecret), std::string::npos);
    // A text with its own secret comes back as it is, blanks included.
    EXPECT_EQ(merge_repository_for_update(stored.id, row, "  " + kLineWithSecret + " ", std::nullopt, std::nullopt),
              "  " + kLineWithSecret + " ");

    // Without a secret: the stored one joins the token id.
    auto merged = merge_repository_for_update(stored.id, row, kLine, std::nullopt, std::nullopt);
    // Both repository lines name the same server, user and token, so the stored secret may be
    // added.
    ASSERT_TRUE(merged) << merged.error().display();
    auto parts = pbs_repository::decode_repository(*merged);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->api_token_secret(), kSecret);
    // The token name comes from the file's line and the secret from the store, joined by "=".
    EXPECT_EQ(parts->token, "nightly=" + kSecret);

    // Nothing stored for that profile.
    auto none = merge_repository_for_update(stored.id + 1, row, kLine, std::nullopt, std::nullopt);
    // The lines still match, so the refusal is due to the missing secret alone, and it has its own
    // sentence for that.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              CoreError::pbs_command("repository lacks the API token's secret and none is stored for this profile: add "
                                     "it after the token name, as in user@realm!token=SECRET@host:port:datastore"));
    // A line with an empty token does not decode. The decode message is passed on, and no attempt
    // is made to fill in the stored token.
    auto undecodable =
        merge_repository_for_update(stored.id, row, "alice@pbs@backup-nas!@store1", std::nullopt, std::nullopt);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error(), CoreError::pbs_command("missing datastore after '@'"));

    // The exported document updates the profile once merged.
    auto text = profile_to_yaml(db(), stored);
    ASSERT_TRUE(text);
    auto record = parse_profile_yaml(*text);
    ASSERT_TRUE(record);
    // The export has no secret, so on its own it cannot create a profile. The merge in the next
    // step supplies what is missing.
    EXPECT_EQ(ProfileYaml(*record).validate_for_create().error(),
              CoreError::pbs_command("repository lacks the API token's secret: add it after the token name, as in "
                                     "user@realm!token=SECRET@host:port:datastore"));
    auto repo = merge_repository_for_update(stored.id, row, record->repository, std::nullopt, std::nullopt);
    ASSERT_TRUE(repo);
    // The merged line replaces the one from the file before the conversion, which runs the checks
    // that just failed.
    record->repository = *repo;
    EXPECT_TRUE(std::move(*record).into_new_profile(db()));
}

// The stored secret is merged only into a file's repository that names the server, port, user and
// token it was saved for; any other must bring its own secret, and is taken as it stands then.
TEST_F(ProfileYamlDbTest, MergeForUpdateKeepsTheStoredSecretToItsServerUserAndToken) {
    const auto stored = stored_profile(kLineWithSecret);
    const std::string row = profile::redact_profile_for_client(stored).repository;
    // A secret that differs from the stored one, so the test can tell which of the two ended up in
    // the result.
    const std::string other_secret = "5e6f7a8b-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    // The second half of each refusal. It is shared by the messages about server, port, user,
    // token and fingerprint.
    const std::string add =
        " Add the token's secret to the file's repository, as in user@realm!token=SECRET@host:port:datastore: a "
        "stored secret is only ever sent to the server, user and token it was saved for.";
    // The datastore is not part of the comparison, so another one keeps the stored secret.
    // Different spellings of the same target are equal: no port means 8007, the case of the host
    // does not count, and a user without a realm is taken as one of pbs. Where several parts
    // differ, the server is named first, as the last row shows.
    const struct {
        const char* what;
        std::string line;
        std::string error;  // empty: merged with the stored secret
    } rows[] = {
        {"another datastore", "alice@pbs@backup-nas!nightly@store9", ""},
        {"the default port written", "alice@pbs@backup-nas:8007!nightly@store1", ""},
        {"the host in capitals", "alice@pbs@BACKUP-NAS!nightly@store1", ""},
        {"the realm left out", "alice@backup-nas!nightly@store1", ""},
        {"the client's form of the same", "alice@pbs!nightly@backup-nas:8007:store1", ""},
        {"another host", "alice@pbs@198.51.100.7!nightly@store1",
         "The server 198.51.100.7 is not the server backup-nas the stored API token secret was saved for." + add},
        {"another port", "alice@pbs@backup-nas:8008!nightly@store1",
         "The port 8008 is not the port 8007 the stored API token secret was saved for." + add},
        {"another user", "mallory@pbs@backup-nas!nightly@store1",
         "The user mallory@pbs is not the user alice@pbs the stored API token secret was saved for." + add},
        {"another token", "alice@pbs@backup-nas!evil@store1",
         "The API token evil is not the token nightly the stored secret was saved for." + add},
        {"all of it in the client's form", "mallory@pbs!evil@198.51.100.7:8007:store9",
         "The server 198.51.100.7 is not the server backup-nas the stored API token secret was saved for." + add},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Brings the line into the form that the document reader would hand over, so the rows in
        // the client's form are compared like the others.
        auto line = document_repository(r.line);
        ASSERT_TRUE(line);
        auto merged = merge_repository_for_update(stored.id, row, *line, std::nullopt, std::nullopt);
        if (!r.error.empty()) {
            ASSERT_FALSE(merged);
            EXPECT_EQ(merged.error(), CoreError::pbs_command(r.error));
            // The refusal names both sides of the mismatch but must not give away the secret it
            // protects.
            EXPECT_EQ(merged.error().display().find(kSecret), std::string::npos);
            // With its own secret the same line is taken as it stands, and that secret goes on.
            auto parts = pbs_repository::decode_repository(*line);
            ASSERT_TRUE(parts);
            // Takes the token name from the refused line and adds the other secret, so only the
            // origin of the secret changes.
            parts->token = pbs_repository::token_id_for_storage(*parts) + "=" + other_secret;
            const std::string own = repository_line(parts->user, parts->host, parts->token, parts->datastore);
            // The same target is accepted once the file brings its own secret. The line comes back
            // unchanged, so the stored secret is not mixed in.
            EXPECT_EQ(merge_repository_for_update(stored.id, row, own, std::nullopt, std::nullopt), own);
            continue;
        }
        ASSERT_TRUE(merged) << merged.error().display();
        auto parts = pbs_repository::decode_repository(*merged);
        ASSERT_TRUE(parts);
        // The equivalent spellings still receive the stored secret.
        EXPECT_EQ(parts->api_token_secret(), kSecret);
    }

    // The certificate fingerprint pinned for the server, the same line otherwise: a pin set or
    // changed needs the secret in the file, one taken away or written otherwise does not.
    const std::string pin =
        "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
    // Changes only the first pair, from AA to 01, so the comparison has to cover the value and not
    // just its length.
    const std::string other_pin = "01" + pin.substr(2);
    // The first value is the pin stored with the profile, the second the one the file asks for.
    // They are compared without regard to case and colons, so the 64 plain digits equal the 32
    // pairs. The messages show the fingerprints in lower case with their colons.
    const struct {
        const char* what;
        std::optional<std::string> stored_pin;
        std::optional<std::string> pin;
        std::string error;  // empty: merged with the stored secret
    } pins[] = {
        {"none before or after", std::nullopt, std::nullopt, ""},
        {"the same pin", pin, pin, ""},
        {"the same pin in lower case without colons", pin,
         "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899", ""},
        {"the pin removed", pin, std::nullopt, ""},
        {"a pin set", std::nullopt, pin,
         "The server's certificate fingerprint " + text::lower_ascii(pin) +
             " was not pinned when the stored API token secret was saved." + add},
        {"the pin changed", pin, other_pin,
         "The certificate fingerprint " + text::lower_ascii(other_pin) + " is not the fingerprint " +
             text::lower_ascii(pin) + " the stored API token secret was saved with." + add},
    };
    for (const auto& r : pins) {
        SCOPED_TRACE(r.what);
        // The repository line is the same in each row, so only the two pins can change the
        // outcome.
        auto merged = merge_repository_for_update(stored.id, row, kLine, r.stored_pin, r.pin);
        if (r.error.empty()) {
            ASSERT_TRUE(merged) << merged.error().display();
            // Also holds where the pin is removed: leaving a pin out does not ask for the secret
            // again.
            EXPECT_EQ(pbs_repository::decode_repository(*merged)->api_token_secret(), kSecret);
            continue;
        }
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error(), CoreError::pbs_command(r.error));
        // With the secret in the file the new pin is taken.
        EXPECT_EQ(merge_repository_for_update(stored.id, row, kLineWithSecret, r.stored_pin, r.pin), kLineWithSecret);
    }
}

// The backup client's own form without a token names its datastore: the sentence says what is
// missing (the token and its secret) and where it goes, in the creation check and in the merge.
TEST_F(ProfileYamlDbTest, ClientFormWithoutATokenSaysTheTokenIsMissing) {
    const auto stored = stored_profile(kLineWithSecret);
    const std::string row = profile::redact_profile_for_client(stored).repository;
    // Three lengths of the client's form: with user and port, with the host only, and the
    // datastore alone with blanks around it. In each the datastore can be told, so the sentence
    // names store1.
    for (const std::string line : {"alice@pbs@backup-nas:8007:store1", "backup-nas:store1", " store1 "}) {
        SCOPED_TRACE(line);
        // One sentence for both the token and its secret, since asking only for the secret would
        // leave the user without a place to put it.
        const CoreError want = CoreError::pbs_command(
            "repository names the datastore store1 but no API token: add the token and its secret, as in "
            "user@realm!token=SECRET@host:port:datastore");
        // The quotes keep the blanks around " store1 "; a plain YAML scalar would lose them before
        // the check sees the line.
        auto doc = parse_profile_yaml("name: Laptop\nrepository: '" + line +
                                      "'\nbackup_id: pc1\npaths: [/home/alice]\nschedule: {type: daily}\n");
        ASSERT_TRUE(doc) << doc.error().display();
        EXPECT_EQ(doc->validate_for_create().error(), want);
        // The profile has a stored secret, but with no token in the line it is not used.
        auto merged = merge_repository_for_update(stored.id, row, doc->repository, std::nullopt, std::nullopt);
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error(), want);
    }
    // Translated like every sentence of its kind.
    testing::LanguageScope german(sandbox(), i18n::UiLanguage::German);
    ProfileYaml r = minimal_record();
    r.repository = "backup-nas:store1";
    // Built and shown while the German scope is in force; both have to happen before it ends.
    const std::string text = r.validate_for_create().error().display();
    // Checks that the English words are gone and that the datastore is still named, without fixing
    // the German wording here.
    EXPECT_EQ(text.find("but no API token"), std::string::npos) << text;
    EXPECT_NE(text.find("store1"), std::string::npos) << text;
}

// A file of several profiles reads as one record each, in order; empty documents hold none.
TEST(ProfileYamlRead, SeveralDocumentsInOneFile) {
    const std::string one = write(minimal_record());
    ProfileYaml second = minimal_record();
    second.name = "Home";
    // Three documents, the last with only a comment. It yields no record and no error, so the
    // count below is 2.
    auto records = parse_profile_yaml_documents(one + "---\n" + write(second) + "---\n# nothing here\n");
    ASSERT_TRUE(records) << records.error().display();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0], minimal_record());
    EXPECT_EQ((*records)[1], second);
    auto single = parse_profile_yaml_documents(one);
    ASSERT_TRUE(single);
    // A file with one document gives a list of one, so callers can use this reader for both kinds
    // of file.
    EXPECT_EQ(*single, std::vector<ProfileYaml>{minimal_record()});
    // The failing profile is named by its place; a single one as before.
    auto broken = parse_profile_yaml_documents(one + "---\nname: Home\n");
    ASSERT_FALSE(broken);
    // The place counts from 1, so the second document is profile 2. One failing document fails the
    // whole file; the first record is not returned.
    EXPECT_EQ(broken.error().display(), "yaml error: profile 2: missing field `repository`");
    auto empty = parse_profile_yaml_documents("");
    ASSERT_FALSE(empty);
    // A file with no profile at all is an error and not an empty list. The message is that of a
    // single empty document, without a place.
    EXPECT_EQ(empty.error().display(), "yaml error: missing field `name`");
}

}  // namespace
}  // namespace corvanta::profile_yaml
