// The client's environment, the client file, the parameter check and the error classifiers.
#include "core/client/pbs/client_env.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/client/pbs/pbs.hpp"
#include "tests/support/records.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::pbs {
namespace {

namespace fs = std::filesystem;
namespace pr = pbs_repository;
using corvanta::testing::env_of;
using corvanta::testing::parts;
using corvanta::testing::SandboxTest;

// A UUID-shaped token secret shared by the tests. It reaches the code joined to a token name, as
// in "nightly=" + S, and tests also search output for this exact text to prove that it did not
// leak.
const std::string S = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";

// Hex digits are lowercased and regrouped in pairs whatever the separators were: " 01 23-45 "
// becomes "01:23:45". An odd last digit stays alone, so "abc" gives "ab:c". Input that leaves no
// hex digit gives no value, which is different from an empty string.
TEST(PbsFingerprint, FormatsForTheClient) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"AB:CD:ef", "ab:cd:ef"},
        {"abc", "ab:c"},
        {" 01 23-45 ", "01:23:45"},
        {":: : ", std::nullopt},
        {"", std::nullopt},
        {"xyz", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(format_server_fingerprint_for_env(in), want) << in;
}

// The host text supplies PBS_HOST and PBS_PORT, while PBS_REPOSITORY is the repo argument as
// passed. That is why the second case expects port 8443 in PBS_PORT but still 8007 inside the
// repository string. The environment is compared as a vector, so a changed order fails too.
TEST(PbsClientEnv, SetsTheVariablesInOrder) {
    struct Case {
        std::string host;
        std::optional<std::string> fingerprint;
        std::vector<std::string> want;
    };
    const std::string repo = "alice@pbs!nightly@backup-nas:8007:store1";
    // Without a port the host gets 8007. A bracketed IPv6 address keeps its brackets and is split
    // only at the colon behind them, so "[fd00::5]:9000" gives host "[fd00::5]" and port 9000. The
    // fingerprint ": :" holds no digits, so PBS_FINGERPRINT is left out rather than set empty.
    const std::vector<Case> cases = {
        {"backup-nas", std::nullopt,
         {"PBS_PASSWORD=" + S, "PBS_REPOSITORY=" + repo, "PBS_HOST=backup-nas", "PBS_PORT=8007", "PBS_DATASTORE=store1"}},
        {"backup-nas:8443", std::string("AB:CD:ef"),
         {"PBS_PASSWORD=" + S, "PBS_REPOSITORY=" + repo, "PBS_HOST=backup-nas", "PBS_PORT=8443", "PBS_DATASTORE=store1",
          "PBS_FINGERPRINT=ab:cd:ef"}},
        {"[fd00::5]:9000", std::string(": :"),
         {"PBS_PASSWORD=" + S, "PBS_REPOSITORY=" + repo, "PBS_HOST=[fd00::5]", "PBS_PORT=9000", "PBS_DATASTORE=store1"}},
    };
    for (const auto& c : cases) {
        process::Command cmd("client");
        apply_pbs_client_env(cmd, parts("alice", c.host, "nightly=" + S, "store1"), repo, S, c.fingerprint);
        EXPECT_EQ(env_of(cmd), c.want) << c.host;
        // The values, the secret among them, travel only in the environment. Command arguments can
        // show up in process listings, so the argument list has to stay empty.
        EXPECT_TRUE(cmd.args.empty());
    }
}

// An empty string still sets its variable, so the client sees it defined but empty. Only the
// absent fingerprint produces no variable, and the port falls back to 8007 because "h" names none.
TEST(PbsClientEnv, PassesEmptyValuesUnchanged) {
    process::Command cmd("client");
    apply_pbs_client_env(cmd, parts("", "h", "", ""), "", "", std::nullopt);
    EXPECT_EQ(env_of(cmd), (std::vector<std::string>{"PBS_PASSWORD=", "PBS_REPOSITORY=", "PBS_HOST=h", "PBS_PORT=8007",
                                                     "PBS_DATASTORE="}));
}

class PbsClientFileTest : public SandboxTest {
protected:
    // Builds a profile whose encoded repository does contain the secret, so that the leak check in
    // the file test has something to find. The id 42 decides the folder name under the profiles
    // directory.
    profile::BackupProfile profile_with(std::optional<std::string> ns) {
        profile::BackupProfile p;
        p.id = 42;
        p.backup_id = "pc 1";
        p.namespace_ = std::move(ns);
        p.repository = pr::encode_repository(parts("alice", "backup-nas", "nightly=" + S, "store1"));
        return p;
    }
};

// The namespace has three states: no value leaves the key out, an empty string writes "namespace":
// "", and a name is written as it is. The text is compared byte for byte, including the two-space
// indent, the key order and the missing newline at the end.
TEST_F(PbsClientFileTest, WritesTheProfileFileWithoutTheSecret) {
    struct Case {
        std::optional<std::string> ns;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         "{\n  \"backup-id\": \"pc 1\",\n  \"repository\": \"alice@pbs!nightly@backup-nas:8007:store1\"\n}"},
        {std::string(""),
         "{\n  \"backup-id\": \"pc 1\",\n  \"namespace\": \"\",\n  \"repository\": "
         "\"alice@pbs!nightly@backup-nas:8007:store1\"\n}"},
        {std::string("team/a"),
         "{\n  \"backup-id\": \"pc 1\",\n  \"namespace\": \"team/a\",\n  \"repository\": "
         "\"alice@pbs!nightly@backup-nas:8007:store1\"\n}"},
    };
    const fs::path file = paths::runtime_profile_config_dir(42) / "backup-client.json";
    // Pins the location below the sandbox's data home. If the path helper resolved elsewhere, the
    // loop below would read and write outside the place this test expects.
    EXPECT_EQ(file, sandbox().data_home() / "corvanta" / "profiles" / "42" / "backup-client.json");
    for (const auto& c : cases) {
        // All cases write to the same path, so each write has to replace the previous text.
        // Appending would already break the second comparison.
        auto r = PbsClient::write_profile_config(profile_with(c.ns));
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds a value.
        ASSERT_TRUE(r.has_value()) << r.error().display();
        const std::string text = corvanta::testing::read_file(file);
        EXPECT_EQ(text, c.want);
        // Independent of the expected texts: this still catches a leaked secret if someone later
        // edits them to match new output.
        EXPECT_EQ(text.find(S), std::string::npos);
    }
}

// Two different failures: a repository that decodes but carries no token secret gets a sentence
// telling the user what to do, while one that cannot be decoded is reported with the "pbs command
// failed:" prefix and the decoding reason.
TEST_F(PbsClientFileTest, RefusesProfilesWithoutALogin) {
    auto no_token = profile_with(std::nullopt);
    no_token.repository = pr::encode_repository(parts("alice", "backup-nas", "", "store1"));
    auto r = PbsClient::write_profile_config(no_token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "No API token secret is stored for this profile: open the profile, enter the secret of its API token "
              "and save it.");

    auto unreadable = profile_with(std::nullopt);
    // Blanks only count as empty, which the expected error text shows.
    unreadable.repository = "   ";
    r = PbsClient::write_profile_config(unreadable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: repository string is empty");
    // Checked after both refusals, so it covers both: the refusal has to come before anything is
    // written, or a client file would exist for a profile that cannot log in.
    EXPECT_FALSE(fs::exists(paths::runtime_profile_config_dir(42) / "backup-client.json"));
}

// The check returns one message, and the order of the rules decides which. The first case breaks
// three rules at once (store "ab" has 2 characters, no user, no secret) and must name the
// datastore; the second has a valid store and must name the user.
TEST(PbsParams, FirstBrokenRuleWins) {
    const std::string ds_rule = "datastore name must be at least 3 characters (PBS requirement)";
    const std::string user_rule = "PBS username is required (e.g. backup@pbs)";
    const std::string secret_rule = "API token secret is required (UUID from PBS)";
    const std::string auth_rule =
        "could not build PBS authentication from profile: use the API token PBS shows once (e.g. 153-Test@pbs!uuid) "
        "or tokenname=uuid";
    // What the server refuses in the user field: the save's sentences, naming the field.
    const std::string user_name_rule =
        "The user field cannot be used: the user name before \"@\" must not be empty or hold blanks, control "
        "characters, \":\" or \"/\". Write it as user@realm, for example alice@pbs, or user@realm!tokenname.";
    const std::string realm_rule =
        "The user field cannot be used: the realm after \"@\" has 2 to 32 letters, digits, \".\", \"_\" and "
        "\"-\" and begins with a letter, a digit or \"_\". Write it as user@realm, for example alice@pbs.";
    const std::string long_rule =
        "The user and the API token name are too long together: the backup server takes at most 64 characters for "
        "user@realm!tokenname. Use a shorter user name or a token with a shorter name.";
    const std::string ns_rule = "namespace must not start or end with '/' (or leave the field empty)";
    const std::string secret_form =
        "The API token secret is not in the form PBS gives it: enter the secret PBS showed once when the token was "
        "created, a UUID such as 0d2f5c3a-1b4e-4c6d-8e9f-0a1b2c3d4e5f.";
    const std::string user60(55, 'u');  // "u...u@pbs" is 59 bytes
    // An empty "want" means that the parameters are accepted; otherwise it is the full sentence
    // shown to the user.
    struct Case {
        pr::PbsRepositoryParts parts;
        std::optional<std::string> ns;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {parts("", "h", "", "ab"), std::nullopt, ds_rule},
        {parts("", "h", "nightly=" + S, "store1"), std::nullopt, user_rule},
        {parts("alice", "h", "nightly", "store1"), std::nullopt, secret_rule},
        {parts("alice", "h", "", "store1"), std::nullopt, secret_rule},
        // A token name with a blank leaves the whole text as the secret, which no profile keeps.
        {parts("alice", "h", "a b=" + S, "store1"), std::nullopt, secret_form},
        // A bare secret is tried as a token name only while the auth id stays within 64 bytes.
        {parts(std::string(30, 'u'), "h", S, "store1"), std::nullopt, auth_rule},
        // A user field is read as the server reads an auth id; what it refuses is named before any client runs.
        {parts("al ice!nightly", "h", "nightly=" + S, "store1"), std::nullopt, user_name_rule},
        {parts("al:ice!nightly", "h", "nightly=" + S, "store1"), std::nullopt, user_name_rule},
        {parts(std::string(57, 'u') + "@pbs!abc", "h", "abc=" + S, "store1"), std::nullopt, long_rule},     // 65 bytes
        {parts(std::string(56, 'u') + "@pbs!abc", "h", "abc=" + S, "store1"), std::nullopt, std::nullopt},  // 64
        // The server's own rule for user names: any characters but blanks, ":", "/" and control
        // characters, then a realm of 2 to 32 letters, digits, "_", "." and "-".
        {parts("jörg", "h", "nightly=" + S, "store1"), std::nullopt, std::nullopt},
        {parts("müller@ad", "h", "nightly=" + S, "store1"), std::nullopt, std::nullopt},
        {parts("a+b@pbs!nightly", "h", "nightly=" + S, "store1"), std::nullopt, std::nullopt},
        {parts("mail@example.com@ldap-1", "h", "nightly=" + S, "store1"), std::nullopt, std::nullopt},
        {parts(std::string(60, 'u') + "!abc", "h", "abc=" + S, "store1"), std::nullopt, long_rule},  // no realm
        {parts("jörg@p", "h", "nightly=" + S, "store1"), std::nullopt, realm_rule},
        {parts("jörg@" + std::string(33, 'r'), "h", "nightly=" + S, "store1"), std::nullopt, realm_rule},
        {parts("jörg@-pbs", "h", "nightly=" + S, "store1"), std::nullopt, realm_rule},
        {parts("jö\u00a0rg@pbs!nightly", "h", "nightly=" + S, "store1"), std::nullopt, user_name_rule},
        {parts("jö/rg@pbs!nightly", "h", "nightly=" + S, "store1"), std::nullopt, user_name_rule},
        {parts("jö\trg@pbs!nightly", "h", "nightly=" + S, "store1"), std::nullopt, user_name_rule},
        {parts("j\xc3rg@pbs!nightly", "h", "nightly=" + S, "store1"), std::nullopt, user_name_rule},  // not UTF-8
        // A secret the stored profile would not hand on as typed.
        {parts("alice", "h", "nightly=newsecret-1234", "store1"), std::nullopt, secret_form},
        {parts("alice@pbs!nightly", "h", "nightly=" + S + ".x", "store1"), std::nullopt, secret_form},
        {parts("alice", "h", "nightly=" + S, "store1"), std::string("a/b"), std::nullopt},
        {parts("alice", "h", "nightly=" + S, "store1"), std::string(""), std::nullopt},
        {parts("alice", "h", "nightly=" + S, "store1"), std::string("/a"), ns_rule},
        {parts("alice", "h", "nightly=" + S, "store1"), std::string("a/"), ns_rule},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index is printed with the user because many cases share the same user text.
        EXPECT_EQ(validate_pbs_client_params(cases[i].parts, cases[i].ns), cases[i].want)
            << "case " << i << " " << cases[i].parts.user;
    }
}

// Recognised lines are joined with a dash. "Error:" is cut off the front but "Caused by:" stays,
// and carriage returns are removed. If no line is recognised, the first non-blank line is used,
// trimmed.
TEST(PbsErrorMessage, PicksTheMeaningfulLines) {
    // An "Error:" line with nothing behind it still counts as recognised: alone it gives an empty
    // string, and after "- 'ns': bad value" it leaves the dash at the end. Only text made of
    // blanks gives no value. The "Error:" line below the usage text must not be picked up.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Error: parameter verification failed\n\nUsage: proxmox-backup-client list\n  Error: not this\n",
         "parameter verification failed"},
        {"Error: unable to connect\r\nCaused by: tls handshake\n", "unable to connect \u2014 Caused by: tls handshake"},
        {"  noise\n- 'ns': bad value\nError:\n", "- 'ns': bad value \u2014 "},
        {"Error:\n", ""},
        {"\n  \n\t\n", std::nullopt},
        {"", std::nullopt},
        {"\n  connection refused  \nsecond line\n", "connection refused"},
        {"ok\nError: x", "x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(pbs_client_error_message(in), want) << in;
}

// Neither half is enough alone: the text needs the verification failure, or the "invalid
// parameter" form, together with a complaint about the value of ns. Letter case does not matter.
// The same regex complaint about 'store' must not be blamed on the namespace.
TEST(PbsClassifiers, NamespaceInvalid) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"parameter verification failed - 'ns': value does not match the regex pattern", true},
        {"Error: Parameter Verification Failed - bad ns: value does not match", true},
        {"Error: parameter verification failed\n\nns: value does not match", false},  // no blank before ns
        {"invalid parameter \"ns\" (pattern)", true},
        {"parameter verification failed - 'store': value does not match the regex pattern", false},
        {"'ns': value does not match the regex pattern", false},
        {"parameter verification failed - 'ns': missing", false},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(looks_like_namespace_invalid(in), want) << in;
}

// Each name is read from the quotes directly before the "additional properties" text. A repeated
// option is returned once: pattern, server, pattern gives two names.
TEST(PbsClassifiers, UnknownOptions) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    // The fifth text begins with a closing quote that has no partner, and the sixth has no quote
    // at all. Both must give an empty list instead of a search running past the start of the text.
    const std::vector<Case> cases = {
        {"Error: parameter verification failed - 'auth-id': schema does not allow additional properties.\n\n"
         "Usage: proxmox-backup-client list [OPTIONS]\n",
         {"auth-id"}},
        {"Error: parameter verification failed\n- 'pattern': schema does not allow additional properties.\n"
         "- 'server': schema does not allow additional properties.\n- 'pattern': schema does not allow additional "
         "properties.\n",
         {"pattern", "server"}},
        {"Error: parameter verification failed - 'ns': value does not match the regex pattern", {}},
        {"Error: authentication failed - invalid credentials", {}},
        {"': schema does not allow additional properties", {}},
        {"no quote: schema does not allow additional properties", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(unknown_client_options(c.text), c.names) << c.text;
}

// A permission phrase must come with evidence that it concerns the datastore: the Audit or Backup
// privilege, or a /datastore/ path. Another named privilege such as Datastore.Prune outweighs the
// path, and an authentication failure outweighs everything else, because there the login is the
// problem.
TEST(PbsClassifiers, NamespaceListPermissionDenied) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"permission check failed - missing Datastore.Audit on /datastore/store1/team", true},
        {"Permission denied: Datastore.Backup", true},
        {"permission check failed for /datastore/store1", true},
        {"authentication failed and permission denied on /datastore/x", false},
        {"permission check failed - missing Datastore.Prune on /datastore/x", false},
        {"permission check failed", false},
        {"missing Datastore.Audit", false},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(looks_like_namespace_list_permission_denied(in), want) << in;
}

}  // namespace
}  // namespace corvanta::pbs
