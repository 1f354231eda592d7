// The runner of profile commands: argument order, environment, client file, time limit and the
// failure text of an unsuccessful client.
#include "core/client/restore/command.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "tests/support/client_fixture.hpp"
#include "tests/support/processes.hpp"

namespace corvanta::restore {
namespace {

namespace fs = std::filesystem;
namespace pr = pbs_repository;
using namespace std::chrono_literals;
using corvanta::testing::FakePbs;

// Builds commands for the backup client from a profile, runs them against the fake client of the
// fixture and checks what comes back. prepare_pbs_command is checked alone for the order of
// arguments and variables; run_pbs_command is judged by the calls the fake recorded and by the
// result it returns. That result then goes through pbs_stderr and require_success, which turn an
// unsuccessful end into text. Rules given to the fake shape its answers, so a test adds them
// before the run they are meant for. The RunnerTexts cases need no client at all.
class RunnerTest : public corvanta::testing::ClientTest {};

// Compares whole vectors, so an argument or variable that moves, disappears or is added fails the
// test, not just a wrong value.
TEST_F(RunnerTest, PreparesArgumentsInTheirFixedOrder) {
    // Both keys must be stored first: a row that uses one expects its key password in the
    // environment, and a key without a stored password is refused, as key 77 is in the next test.
    store_key(4);
    store_key(5);
    const std::string key4 = (paths::data_dir() / "encryption-keys" / "4.json").string();
    const std::string key5 = (paths::data_dir() / "encryption-keys" / "5.json").string();
    // The four parts land in different places: the command words come first, the options follow
    // the repository argument, the trailing argument goes behind the namespace and key arguments,
    // and PBS_LOG follows the repository variables but stays ahead of the key password.
    const PbsInvocation inv{{"catalog", "dump", "host/pc1/2024-05-01T10:00:00Z"},
                            {"--output-format=json"},
                            {"--verbose=true"},
                            {{"PBS_LOG", std::string("off")}}};
    struct Case {
        std::optional<std::string> ns;
        std::optional<std::int64_t> profile_key;
        std::optional<std::int64_t> override_key;
        encryption::KeyMode mode;
        std::vector<std::string> middle;  // between the options and the trailing argument
        bool key_password;
    };
    // An empty namespace counts as none. Mode None drops even the profile's key 4, together with
    // its password. With profile key 4 and override 5 the override wins and 5.json is the one key
    // file passed. The Backup row also expects --crypt-mode=encrypt right after the key file.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, encryption::KeyMode::Read, {}, false},
        {std::string(""), 4, std::nullopt, encryption::KeyMode::None, {}, false},
        {std::string("team"), 4, std::nullopt, encryption::KeyMode::Read, {"--ns=team", "--keyfile=" + key4}, true},
        {std::string("team"), 4, 5, encryption::KeyMode::Read, {"--ns=team", "--keyfile=" + key5}, true},
        {std::nullopt, std::nullopt, 5, encryption::KeyMode::Backup, {"--keyfile=" + key5, "--crypt-mode=encrypt"},
         true},
    };
    for (const auto& c : cases) {
        auto p = make_profile();
        p.namespace_ = c.ns;
        p.encryption_key_id = c.profile_key;
        auto cmd = prepare_pbs_command(p, inv, c.override_key, c.mode);
        ASSERT_TRUE(cmd.has_value()) << cmd.error().display();
        // For the third row the full order is: catalog, dump, the snapshot, the repository,
        // --output-format=json, --ns=team, --keyfile with 4.json, --verbose=true.
        std::vector<std::string> want = {"catalog", "dump", "host/pc1/2024-05-01T10:00:00Z", kRepositoryArg,
                                         "--output-format=json"};
        want.insert(want.end(), c.middle.begin(), c.middle.end());
        want.push_back("--verbose=true");
        EXPECT_EQ(cmd->args, want);
        EXPECT_EQ(cmd->program, FakePbs::client_path().string());
        std::vector<std::string> names;
        for (const auto& e : cmd->env) names.push_back(e.name);
        std::vector<std::string> want_names = {"PBS_PASSWORD", "PBS_REPOSITORY", "PBS_HOST", "PBS_PORT", "PBS_DATASTORE",
                                               "PBS_LOG"};
        if (c.key_password) want_names.push_back("PBS_ENCRYPTION_PASSWORD");
        // Read mode without a key: the client's default key is kept out of its sight.
        if (c.mode == encryption::KeyMode::Read && !c.profile_key && !c.override_key) {
            // Just the first row gets here: the second is mode None, the third and fourth have a
            // profile key, and the last is Backup with an override.
            want_names.insert(want_names.end(), {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"});
        }
        EXPECT_EQ(names, want_names);
    }
    // Preparing a command rewrites the profile's client file.
    EXPECT_NE(corvanta::testing::read_file(paths::runtime_profile_config_dir(9) / "backup-client.json")
                  .find("\"repository\": \"alice@pbs!nightly@backup-nas:8007:store1\""),
              std::string::npos);
}

// A refusal has to come back as an error, and the empty call list at the end shows that it came
// before the client was started.
TEST_F(RunnerTest, RefusesBeforeStartingAnything) {
    struct Case {
        std::string repository;
        std::optional<std::int64_t> key;
        std::string error;
    };
    // Each row gets one step further than the one before: no repository text, then no host, then
    // no token secret, then no key password. The last row carries the secret inside its token
    // part, so it passes the token check and fails on key 77, which was never stored.
    const std::vector<Case> cases = {
        {"", std::nullopt, "pbs command failed: repository string is empty"},
        {"{\"user\":\"a\",\"host\":\"\",\"token\":\"t\",\"datastore\":\"d\"}", std::nullopt,
         "pbs command failed: missing PBS hostname"},
        {pr::encode_repository({"alice", "backup-nas", "", "store1"}), std::nullopt,
         "No API token secret is stored for this profile: open the profile, enter the secret of its API token "
         "and save it."},
        {pr::encode_repository({"alice", "backup-nas", "nightly=" + kSecret, "store1"}), 77,
         "pbs command failed: encryption password not stored for this key"},
    };
    for (const auto& c : cases) {
        auto p = make_profile();
        p.repository = c.repository;
        p.encryption_key_id = c.key;
        // Read mode is needed for the last row: mode None leaves the profile's key aside, so its
        // absent password would not matter.
        auto r = run_pbs_command(p, PbsInvocation{{"snapshot", "list"}, {}, {}, {}}, std::nullopt,
                                 encryption::KeyMode::Read, 10s);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_TRUE(fake().calls().empty());
}

TEST_F(RunnerTest, RunsTheClientAndHandsBackItsOutput) {
    auto p = make_profile();
    p.namespace_ = "team";
    auto r = run_pbs_command(p, PbsInvocation{{"snapshot", "list", "host/pc1"}, {"--output-format=json"}, {}, {}},
                             std::nullopt, encryption::KeyMode::None, 10s);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // require_success hands back the standard output unchanged, with its final line break.
    EXPECT_EQ(require_success(*r), std::string("[]\n"));
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"snapshot", "list", "host/pc1", kRepositoryArg, "--output-format=json",
                                                       "--ns=team"}));
    // Without a terminal on its input, the client cannot stop and wait for someone to answer a
    // prompt.
    EXPECT_FALSE(calls[0].stdin_tty);
    EXPECT_EQ(calls[0].env.at("PBS_PASSWORD"), kSecret);
}

TEST_F(RunnerTest, FailureTextsOfUnsuccessfulClients) {
    struct Case {
        const char* rule;
        std::string text;
    };
    // The client's error output is trimmed, and when nothing but blanks remains the exit code
    // takes its place; standard output such as "partial" is not used. For a signal, the sentence
    // naming it comes first and the trimmed error output follows on a new line.
    const std::vector<Case> cases = {
        {R"({"stderr":["  Error: no such snapshot  ",""],"exit":1})", "Error: no such snapshot"},
        {R"({"exit":2})", "exit code 2"},
        {R"({"raise":"KILL"})", "The backup client was ended by signal 9 (SIGKILL)."},
        {R"({"stderr":["  Client name: pc1",""],"raise":"KILL"})",
         "The backup client was ended by signal 9 (SIGKILL).\nClient name: pc1"},
        {R"({"stderr":["Error: out of memory"],"raise":"TERM"})",
         "The backup client was ended by signal 15 (SIGTERM).\nError: out of memory"},
        {R"({"stdout":["partial"],"stderr":["  "],"exit":3})", "exit code 3"},
    };
    for (const auto& c : cases) {
        // These rules have no "times" limit, so the previous row's rule is removed before the next
        // one is added.
        fake().clear_rules();
        fake().add_rule(c.rule);
        auto r = run_pbs_command(make_profile(), PbsInvocation{{"snapshot", "list"}, {}, {}, {}}, std::nullopt,
                                 encryption::KeyMode::None, 10s);
        // A client that ran and failed is still a result here, not an error; require_success is
        // the step that makes an error of it and puts "pbs command failed: " in front of the same
        // text.
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_FALSE(r->success());
        EXPECT_EQ(pbs_stderr(*r), c.text) << c.rule;
        auto checked = require_success(*r);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().display(), "pbs command failed: " + c.text);
    }
}

TEST_F(RunnerTest, TimeLimitEndsAndReapsTheClient) {
    // The client ignores the polite request to end and has a helper process of its own, so the
    // runner passes only if it ends the client by force and takes the helper along.
    fake().add_rule(R"({"command":"snapshot list","ignore_term":true,"spawn_helper":true,"sleep":60,"exit":0})");
    const auto started = std::chrono::steady_clock::now();
    auto r = run_pbs_command(make_profile(), PbsInvocation{{"snapshot", "list"}, {}, {}, {}}, std::nullopt,
                             encryption::KeyMode::None, 3s);
    ASSERT_FALSE(r.has_value());
    // Minutes are whole numbers rounded down, so the 3 second limit reads as 0 minutes.
    EXPECT_EQ(r.error().display(), "pbs command failed: pbs command timed out after 0 minutes");
    // 15 seconds leaves room for the 3 second limit and the forced end, yet stays far below the
    // fake's 60 second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(corvanta::testing::process_gone(calls[0].pid));
    for (pid_t helper : fake().helper_pids()) EXPECT_TRUE(corvanta::testing::process_gone(helper));
}

TEST_F(RunnerTest, StartFailureIsAnIoError) {
    // Goes straight to run_pbs_with_timeout, because a prepared command would name the fake
    // client, which does exist.
    process::Command cmd((sandbox().root() / "no-such-client").string());
    auto r = run_pbs_with_timeout(cmd, 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<CoreError::Io>());
}

// Seconds are divided by 60 without rounding up, so 119 seconds give 1, and the word stays
// "minutes" even then.
TEST(RunnerTexts, TimeoutText) {
    EXPECT_EQ(timeout_text(300s), "pbs command timed out after 5 minutes");
    EXPECT_EQ(timeout_text(600s), "pbs command timed out after 10 minutes");
    EXPECT_EQ(timeout_text(86400s), "pbs command timed out after 1440 minutes");
    EXPECT_EQ(timeout_text(119s), "pbs command timed out after 1 minutes");
}

// The namespace becomes a single list element, so the blank in "a b/c" needs no quoting; an empty
// namespace and an absent one both add nothing.
TEST(RunnerTexts, NamespaceArgument) {
    struct Case {
        std::optional<std::string> ns;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}}, {std::string(""), {}}, {std::string("a b/c"), {"--ns=a b/c"}}};
    for (const auto& c : cases) {
        profile::BackupProfile p;
        p.namespace_ = c.ns;
        process::Command cmd("x");
        apply_namespace(cmd, p);
        EXPECT_EQ(cmd.args, c.args);
    }
}

// A key-less read runs with the client's configuration folders at a private one, so the user's
// default key stays out; the user's list of accepted servers goes along, as it stands before each
// run. Each row changes the user's folder and then runs "catalog dump" against a server with a
// self-signed certificate that the profile does not pin.
TEST_F(RunnerTest, AKeylessReadCarriesTheAcceptedServersButNeverTheDefaultKey) {
    const std::string first = "3a:4b:5c:6d";
    const std::string renewed = "7e:8f:90:a1";
    // 1714557600 is 2024-05-01T10:00:00Z, the time in the snapshot path of the dump below, so a
    // run that gets past the certificate finds its snapshot.
    add_snapshot(1714557600, R"(["root.pxar"])", R"({"entries":{"root.pxar":[{"path":"etc","type":"d"}]}})");
    const fs::path user_folder = sandbox().config_home() / "proxmox-backup";
    const fs::path user_list = user_folder / "fingerprints";
    const fs::path elsewhere = sandbox().root() / "dotfiles" / "fingerprints";
    fs::create_directories(user_folder);
    // This key has a password. If the client saw it, it would have to ask for that password
    // without a terminal, and the check for "no password input mechanism" below would notice.
    FakePbs::make_key(user_folder / "encryption-key.json", "default-secret");
    const fs::path copy = paths::data_dir() / "client-config" / "proxmox-backup" / "fingerprints";
    const PbsInvocation dump{{"catalog", "dump", "host/pc1/2024-05-01T10:00:00Z"}, {}, {}, {}};
    fake().set_server_member("fingerprint", "\"" + first + "\"");
    // The rows build on one another and must stay in this order: the renewed certificate of the
    // third row is still the server's in the rows after it, and each change starts from the folder
    // the previous row left.
    const struct {
        const char* what;
        std::function<void()> change;
        std::optional<std::string> copied;  // the private copy after the run; none: no copy
        bool connects;
    } rows[] = {
        {"no list: refused as the client refuses an unknown certificate", [] {}, std::nullopt, false},
        {"the server accepted once",
         [&] { corvanta::testing::Sandbox::write_file(user_list, "other-nas 01:02\nbackup-nas " + first + "\n"); },
         "other-nas 01:02\nbackup-nas " + first + "\n", true},
        {"a renewed certificate accepted again",
         [&] {
             // Server and list change together. A private copy left over from the previous row
             // would still name the first fingerprint, and the run would be refused.
             fake().set_server_member("fingerprint", "\"" + renewed + "\"");
             corvanta::testing::Sandbox::write_file(user_list, "backup-nas " + renewed + "\n");
         },
         "backup-nas " + renewed + "\n", true},
        {"the list kept elsewhere behind a link",
         [&] {
             // The line kept by hand is a marker: the client drops it when it rewrites a list, so
             // finding it here after the loop shows that the rewrite did not go through the link.
             corvanta::testing::Sandbox::write_file(elsewhere, "backup-nas " + renewed + "\n# kept by hand\n");
             // The old list has to go first, since a link cannot be created where a file already
             // exists.
             fs::remove(user_list);
             fs::create_symlink(elsewhere, user_list);
         },
         // The client rewrites the list it verified a server through, keeping only its own lines.
         "backup-nas " + renewed + "\n", true},
        {"the server taken out of the list", [&] { fs::remove(user_list); }, std::nullopt, false},
        {"a list that is not a file", [&] { fs::create_directories(user_list); }, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.change();
        // Forgetting earlier calls lets the count of 1 below stand for this row alone.
        fake().clear_calls();
        auto r = run_pbs_command(make_profile(), dump, std::nullopt, encryption::KeyMode::Read, 10s);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->success(), row.connects) << r->stderr_text;
        if (!row.connects) {
            EXPECT_NE(r->stderr_text.find("certificate validation failed - Certificate fingerprint was not confirmed."),
                      std::string::npos)
                << r->stderr_text;
        }
        if (row.copied) {
            EXPECT_EQ(corvanta::testing::read_file(copy), *row.copied);
        } else {
            // This also covers a copy that an earlier row left behind: once the user's list is
            // gone, the private copy must go too, or the server would stay accepted.
            EXPECT_FALSE(fs::exists(copy));
        }
        // The default key never reaches the private folder: the client asked for no password.
        EXPECT_FALSE(fs::exists(copy.parent_path() / "encryption-key.json"));
        EXPECT_EQ(r->stderr_text.find("no password input mechanism"), std::string::npos) << r->stderr_text;
        ASSERT_EQ(fake().calls().size(), 1u);
        // The profile pins no certificate, so the server is accepted through the copied list and
        // not through a fingerprint in the environment.
        EXPECT_EQ(fake().calls()[0].env.count("PBS_FINGERPRINT"), 0u);
    }
    // The user's own list is read, never written: the client rewrote only the private copy.
    EXPECT_EQ(corvanta::testing::read_file(elsewhere), "backup-nas " + renewed + "\n# kept by hand\n");
}

}  // namespace
}  // namespace corvanta::restore
