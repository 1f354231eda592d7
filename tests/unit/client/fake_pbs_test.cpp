// The fake backup client itself: the server it models, its call log and its control rules. Other
// suites rely on it behaving like this.
#include "tests/support/fake_pbs.hpp"

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture drives the fake from two sides: client() starts it as a separate process, while
// fake() sets up and inspects the server it models. The server's state outlives a single run, so a
// snapshot uploaded by one client() call can be listed, browsed and restored by the next.
class FakePbsTest : public ClientTest {
protected:
    // Runs the fake with the given arguments and the login's secret in PBS_PASSWORD.
    process::Output client(std::vector<std::string> args, std::vector<process::EnvChange> env = {}) {
        process::Command cmd(FakePbs::client_path().string(), std::move(args));
        cmd.set_env("PBS_PASSWORD", kSecret);
        // These entries go after the secret set above. LoginRules passes PBS_PASSWORD a second
        // time with "nope" and expects a refused login, so the later of two entries with one name
        // has to win.
        for (auto& e : env) cmd.env.push_back(std::move(e));
        auto out = process::run(cmd);
        // The ASSERT macros need a function that returns void, so a client that can't be started
        // is recorded here as a failure and the caller gets a default Output to run its own checks
        // on.
        EXPECT_TRUE(out.has_value());
        return out ? *out : process::Output{};
    }

    // A small tree to back up: docs/a.txt, docs/sub/b.txt, docs/skip.log.
    fs::path make_source() {
        const fs::path src = sandbox().home() / "docs";
        // "alpha\n" and "bravo\n" are 6 bytes each, which gives the "12 B of 12 B" that the round
        // trip expects once "*.log" is excluded. A change to these texts has to be carried over to
        // that test.
        Sandbox::write_file(src / "a.txt", "alpha\n");
        Sandbox::write_file(src / "sub" / "b.txt", "bravo\n");
        Sandbox::write_file(src / "skip.log", "log\n");
        return src;
    }

    // The snapshot path of the only recorded snapshot, from "snapshot list".
    std::string only_snapshot() {
        // The group is fixed to host/pc1, so the backup must have been made with --backup-id=pc1
        // and must be the single one in that group.
        auto out = client({"snapshot", "list", "host/pc1", kRepositoryArg, "--output-format=json"});
        auto v = json::parse_value(out.stdout_text);
        EXPECT_TRUE(v && v->as_array() && v->as_array()->size() == 1) << out.stdout_text;
        // The expectation above doesn't leave the function, so this return keeps front() from
        // being called on a missing or empty array. The caller sees an empty string, on which the
        // round trip stops.
        if (!v || !v->as_array() || v->as_array()->size() != 1) return {};
        const auto& item = v->as_array()->front();
        const auto secs = item.get("backup-time")->as_i64().value_or(0);
        char buf[32];
        const std::time_t t = secs;
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        // A snapshot path carries its time in UTC with a trailing Z, hence gmtime_r and not local
        // time. 1714557600 becomes "2024-05-01T10:00:00Z", 20 characters that fit buf with their
        // terminator.
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return "host/pc1/" + std::string(buf);
    }
};

// One backup is followed through listing, catalog and restore. The four restores share a target
// folder and their order matters, because the later ones trip over, or replace, what the earlier
// ones left there.
TEST_F(FakePbsTest, BackupListBrowseRestoreRoundTrip) {
    const fs::path src = make_source();
    auto backup = client({"backup", "docs.pxar:" + src.string(), kRepositoryArg, "--backup-id=pc1", "--exclude=*.log"});
    ASSERT_EQ(backup.exit_code, 0) << backup.stderr_text;
    EXPECT_NE(backup.stderr_text.find("Starting backup: host/pc1/"), std::string::npos);
    // The leading "\n" in this search and the next pins the text to the start of a line, so the
    // same words in the middle of another line don't count.
    EXPECT_NE(backup.stderr_text.find("\nprocessed "), std::string::npos);
    EXPECT_NE(backup.stderr_text.find("\ndocs.pxar: had to backup 12 B of 12 B"), std::string::npos);

    const std::string snap = only_snapshot();
    ASSERT_FALSE(snap.empty());

    auto files = client({"snapshot", "files", snap, kRepositoryArg, "--output-format=json"});
    ASSERT_EQ(files.exit_code, 0) << files.stderr_text;
    // The server lists the archive with ".didx" added, and the catalog paths below carry that name
    // as their top folder, while restore is given the plain "docs.pxar".
    EXPECT_NE(files.stdout_text.find(R"("filename": "docs.pxar.didx")"), std::string::npos);

    // The dump comes through the client's logger, on standard error.
    auto catalog = client({"catalog", "dump", snap, kRepositoryArg});
    ASSERT_EQ(catalog.exit_code, 0) << catalog.stderr_text;
    EXPECT_NE(catalog.stderr_text.find("f \"./docs.pxar.didx/a.txt\""), std::string::npos);
    EXPECT_NE(catalog.stderr_text.find("d \"./docs.pxar.didx/sub\""), std::string::npos);
    EXPECT_NE(catalog.stderr_text.find("f \"./docs.pxar.didx/sub/b.txt\""), std::string::npos);
    EXPECT_EQ(catalog.stderr_text.find("skip.log"), std::string::npos);
    // A silenced log prints no dump at all, and the client still succeeds.
    auto silenced = client({"catalog", "dump", snap, kRepositoryArg}, {{"PBS_LOG", std::string("off")}});
    ASSERT_EQ(silenced.exit_code, 0) << silenced.stderr_text;
    EXPECT_EQ(silenced.stdout_text + silenced.stderr_text, "");

    const fs::path target = sandbox().tmp() / "restored";
    // Restoring just sub/b.txt creates the folder "sub" in the target but no a.txt. The next
    // restore depends on exactly that state.
    auto some = client({"restore", snap, "docs.pxar", target.string(), kRepositoryArg, "--pattern=sub/b.txt"});
    ASSERT_EQ(some.exit_code, 0) << some.stderr_text;
    EXPECT_EQ(read_file(target / "sub" / "b.txt"), "bravo\n");
    EXPECT_FALSE(fs::exists(target / "a.txt"));

    // A folder of the archive that is already there stops the client unless it may exist; a file
    // that is there stops it unless it may be overwritten.
    auto all = client({"restore", snap, "docs.pxar", target.string(), kRepositoryArg});
    EXPECT_NE(all.exit_code, 0);
    EXPECT_NE(all.stderr_text.find("failed to create directory \"sub\": File exists"), std::string::npos)
        << all.stderr_text;
    auto dirs = client({"restore", snap, "docs.pxar", target.string(), kRepositoryArg, "--allow-existing-dirs=true"});
    EXPECT_NE(dirs.exit_code, 0);
    EXPECT_NE(dirs.stderr_text.find("failed to create file \"a.txt\": File exists"), std::string::npos)
        << dirs.stderr_text;

    // The target now holds both the folder and a.txt, so this run needs the overwrite options and
    // the one for existing folders together.
    auto over = client({"restore", snap, "docs.pxar", target.string(), kRepositoryArg, "--overwrite=true",
                        "--overwrite-files=true", "--allow-existing-dirs=true"});
    ASSERT_EQ(over.exit_code, 0) << over.stderr_text;
    EXPECT_EQ(read_file(target / "a.txt"), "alpha\n");
}

TEST_F(FakePbsTest, RestorePatternsReadAsTheRealClientReadsThem) {
    // notes.txt at the top and below, a folder with files below it, and names with glob characters.
    fake().add_snapshot("store1",
                        R"({"backup-id":"pc1","backup-time":1714557600,"archives":["root.pxar"],"entries":{"root.pxar":[
        {"path":"notes.txt","type":"f"},{"path":"sub","type":"d"},{"path":"sub/notes.txt","type":"f"},
        {"path":"docs","type":"d"},{"path":"docs/deep","type":"d"},{"path":"docs/deep/x","type":"f"},
        {"path":"a","type":"f"},{"path":"b[1]*","type":"f"},{"path":"b1x","type":"f"}]}})");
    // This is the backup-time above, 1714557600, written in UTC. The two have to change together.
    const std::string snap = "host/pc1/2024-05-01T10:00:00Z";
    // When ok is false the client must refuse the pattern before it restores anything, so restored
    // is empty. Otherwise restored names the files expected in the target, in the order of the
    // list `all` below, because the two vectors are compared whole.
    struct Case {
        std::vector<std::string> patterns;
        bool ok;
        std::vector<std::string> restored;
    };
    // The two "b" cases are a pair. Unescaped, "[1]" is a set that stands for the single character
    // 1 and "*" for any rest, so "/b[1]*" takes b1x but not the file literally named "b[1]*". With
    // backslashes before the brackets and the star it is the other way round.
    const std::vector<Case> cases = {
        // Without a leading "/" a pattern matches every path that ends with it.
        {{"notes.txt"}, true, {"notes.txt", "sub/notes.txt"}},
        {{"/notes.txt"}, true, {"notes.txt"}},
        {{"/sub/notes.txt"}, true, {"sub/notes.txt"}},
        // A matched folder brings everything below it; a trailing "/" matches folders only.
        {{"/docs"}, true, {"docs/deep/x"}},
        {{"deep/"}, true, {"docs/deep/x"}},
        {{"/notes.txt/"}, true, {}},
        {{R"(/b\[1\]\*)"}, true, {"b[1]*"}},
        {{"/b[1]*"}, true, {"b1x"}},
        {{"/a"}, true, {"a"}},
        // The schema wants two characters at least, the last not a backslash.
        {{"a"}, false, {}},
        {{R"(/b\)"}, false, {}},
    };
    // These are the six files of the snapshot. Folders are left out, so a case that restored
    // nothing but an empty folder would still read as an empty result.
    const std::vector<std::string> all = {"a", "b1x", "b[1]*", "docs/deep/x", "notes.txt", "sub/notes.txt"};
    int n = 0;
    for (const auto& c : cases) {
        // A new folder for each case, t0, t1 and so on. With a shared one, a file from an earlier
        // case would be taken for a match, or would stop the client as already existing.
        const fs::path target = sandbox().tmp() / ("t" + std::to_string(n++));
        std::vector<std::string> args = {"restore", snap, "root.pxar", target.string(), kRepositoryArg};
        for (const auto& p : c.patterns) args.push_back("--pattern=" + p);
        auto out = client(args);
        EXPECT_EQ(out.exit_code, c.ok ? 0 : 255) << c.patterns[0] << ": " << out.stderr_text;
        if (!c.ok) {
            // The exit code alone would also fit other failures, such as a refused login, so the
            // message has to show that the pattern was what the client objected to.
            EXPECT_NE(out.stderr_text.find("'pattern': value does not match the regex pattern"), std::string::npos);
        }
        std::vector<std::string> restored;
        for (const auto& f : all) {
            if (fs::exists(target / f)) restored.push_back(f);
        }
        EXPECT_EQ(restored, c.restored) << c.patterns[0];
    }
}

// The first half runs the same calls against several client generations and checks which options
// each one takes. The second half is about the default key file and uses a generation that is set
// again for it.
TEST_F(FakePbsTest, GenerationsDifferInOptionsAndTheDefaultKeyEncrypts) {
    const fs::path src = make_source();
    // This names the login, server and datastore by separate flags instead of --repository, so its
    // exit code tells whether the generation knows those flags for `list`.
    const std::vector<std::string> flags = {"list", "--auth-id=alice@pbs!nightly", "--server=backup-nas",
                                            "--datastore=store1"};
    struct Case {
        const char* generation;
        bool list_flags;
        bool pattern;
        bool small_rate;  // "--rate=51200"
        bool sized_rate;  // "--rate=50KiB"
    };
    // The generations differ step by step. 4.1.8 takes everything, "4.x" and "3.x" lack the
    // component flags of `list`, and 3.2.7 also refuses the pattern "/a.txt" and both spellings of
    // the low rate, where 50KiB is 50 * 1024 = 51200.
    const std::vector<Case> cases = {
        {"4.1.8", true, true, true, true},
        {"4.x", false, true, true, true},
        {"3.x", false, true, true, true},
        {"3.2.7", false, false, false, false},
    };
    // The snapshot to restore is in a group of its own, pc0, so the backups made into pc1 inside
    // the loop can't change it.
    fake().add_snapshot("store1", R"({"backup-id":"pc0","backup-time":1714557600,"archives":["root.pxar"],
        "entries":{"root.pxar":[{"path":"a.txt","type":"f"}]}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generation);
        fake().set_generation(c.generation);
        EXPECT_EQ(client(flags).exit_code == 0, c.list_flags);
        // The lambda reduces a backup to whether it succeeded, with the rate as the one thing that
        // varies between calls.
        auto backup = [&](const char* rate) {
            return client({"backup", "docs.pxar:" + src.string(), kRepositoryArg, "--backup-id=pc1", rate}).exit_code ==
                   0;
        };
        EXPECT_EQ(backup("--rate=51200"), c.small_rate);
        EXPECT_EQ(backup("--rate=50KiB"), c.sized_rate);
        // 102400, which is 100 * 1024, has to work in each generation listed. This shows that
        // 3.2.7 refuses the two rates above for their values and not because it lacks the option.
        EXPECT_TRUE(backup("--rate=102400"));
        // The target folder is named after the generation, so no restore meets files from an
        // earlier pass of the loop.
        auto restore = client({"restore", "host/pc0/2024-05-01T10:00:00Z", "root.pxar",
                               (sandbox().tmp() / c.generation).string(), kRepositoryArg, "--pattern=/a.txt"});
        EXPECT_EQ(restore.exit_code == 0, c.pattern) << restore.stderr_text;
    }

    // An archive argument that starts with "-" is read as an option.
    auto dashed = client({"backup", "-docs.pxar:" + src.string(), kRepositoryArg, "--backup-id=pc1"});
    // The message quotes the argument without its dash, which shows that the client took the dash
    // as the start of an option and not as part of the archive's name.
    EXPECT_NE(dashed.stderr_text.find("'docs.pxar:"), std::string::npos) << dashed.stderr_text;
    EXPECT_EQ(dashed.exit_code, 255);

    // The user's default key file encrypts a backup that names neither a key nor a crypt mode.
    fs::create_directories(sandbox().config_home() / "proxmox-backup");
    FakePbs::make_key(sandbox().config_home() / "proxmox-backup" / "encryption-key.json", "default-pw");
    // The password goes to both backups below. The one with --crypt-mode=none therefore stays
    // unencrypted because of the option and not because the key couldn't be unlocked.
    const std::vector<process::EnvChange> pw = {{"PBS_ENCRYPTION_PASSWORD", "default-pw"}};
    // The loop above ends with 3.2.7 in place, so the generation has to be set again here.
    fake().set_generation("4.x");
    // The mode is read from the server's record and not from what the client printed. "(none)" in
    // brackets means that no snapshot has this id, which keeps it apart from the real mode "none".
    auto crypt_mode_of = [&](const std::string& id) {
        for (const auto& snap : fake().snapshots("store1")) {
            if (snap.get("backup-id")->as_str() == id)
                return std::string(snap.get("crypt-mode")->as_str().value_or(""));
        }
        return std::string("(none)");
    };
    ASSERT_EQ(client({"backup", "docs.pxar:" + src.string(), kRepositoryArg, "--backup-id=pc2"}, pw).exit_code, 0);
    EXPECT_EQ(crypt_mode_of("pc2"), "encrypt");
    auto plain =
        client({"backup", "docs.pxar:" + src.string(), kRepositoryArg, "--backup-id=pc3", "--crypt-mode=none"}, pw);
    ASSERT_EQ(plain.exit_code, 0) << plain.stderr_text;
    EXPECT_EQ(crypt_mode_of("pc3"), "none");
}

// Each case is one `list` call that differs from a working one in its form or in a single detail.
// The expected text then shows which check turned it down, so the order of the checks is tested as
// well.
TEST_F(FakePbsTest, LoginRules) {
    // The component flags of `list` came with 4.1.8.
    fake().set_generation("4.1.8");
    // The server's fingerprint is in capitals while the cases pass it in lower case, so a login
    // that succeeds also shows that case is ignored.
    fake().set_server_member("fingerprint", R"("AB:CD:EF:01")");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<process::EnvChange> env;
        bool ok;
        const char* stderr_part;
    };
    // The arguments of a case are complete, but its environment is added to the right secret that
    // client() sets. A case without PBS_PASSWORD therefore logs in with a valid secret.
    const std::vector<Case> cases = {
        {"repository form", {"list", kRepositoryArg}, {{"PBS_FINGERPRINT", "ab:cd:ef:01"}}, true, ""},
        {"component flags",
         {"list", "--auth-id=alice@pbs!nightly", "--server=backup-nas", "--datastore=store1"},
         {{"PBS_FINGERPRINT", "ab:cd:ef:01"}},
         true,
         ""},
        {"wrong port",
         {"list", "--auth-id=alice@pbs!nightly", "--server=backup-nas", "--port=8443", "--datastore=store1"},
         {{"PBS_FINGERPRINT", "ab:cd:ef:01"}},
         false,
         "Connection refused"},
        {"wrong secret",
         {"list", kRepositoryArg},
         {{"PBS_PASSWORD", "nope"}, {"PBS_FINGERPRINT", "ab:cd:ef:01"}},
         false,
         "authentication failed"},
        // The certificate is checked before the login.
        {"wrong secret, no fingerprint",
         {"list", kRepositoryArg},
         {{"PBS_PASSWORD", "nope"}},
         false,
         "Certificate fingerprint was not confirmed"},
        {"no fingerprint", {"list", kRepositoryArg}, {}, false, "Certificate fingerprint was not confirmed"},
        {"unknown datastore",
         {"list", "--repository=alice@pbs!nightly@backup-nas:8007:other"},
         {{"PBS_FINGERPRINT", "ab:cd:ef:01"}},
         false,
         "does not exist"},
        {"bad namespace", {"list", kRepositoryArg, "--ns=a b"}, {{"PBS_FINGERPRINT", "ab:cd:ef:01"}}, false, "regex"},
        {"unknown option",
         {"list", kRepositoryArg, "--frobnicate=1"},
         {{"PBS_FINGERPRINT", "ab:cd:ef:01"}},
         false,
         "parameter verification failed"},
    };
    for (const auto& c : cases) {
        auto out = client(c.args, c.env);
        EXPECT_EQ(out.exit_code == 0, c.ok) << c.name << ": " << out.stderr_text;
        // Cases that succeed have an empty stderr_part. An empty string is found at position 0 of
        // any text, so this check passes for them whatever the client printed.
        EXPECT_NE(out.stderr_text.find(c.stderr_part), std::string::npos) << c.name << ": " << out.stderr_text;
    }
}

// A server with a self-signed certificate, as it comes: like the real client, the fake takes it
// only when PBS_FINGERPRINT (when set, even empty) or else the user's list of accepted servers
// ("proxmox-backup/fingerprints" in the configuration home, one "HOST FINGERPRINT" line each) names
// its fingerprint, written as the client writes it (pairs and colons, any case). Nobody can be asked
// without a terminal: anything else is refused before the login, with the client's log lines
// (which PBS_LOG=off silences) and its connection error, the one of each generation.
TEST_F(FakePbsTest, ASelfSignedCertificateNeedsAnAcceptedFingerprint) {
    // These are the same six bytes as the server's value on the next line, which has capitals and
    // no colons. The server's side may be written either way, but "pinned without colons" below
    // shows that the user's side may not.
    const std::string fp = "3a:4b:5c:6d:7e:8f";
    fake().set_server_member("fingerprint", R"("3A4B5C6D7E8F")");
    const fs::path list = sandbox().config_home() / "proxmox-backup" / "fingerprints";
    // This line is common to both generations. The connection error after it differs, so "4.x" and
    // "3.x" each add their own last line.
    const std::string refused = "certificate validation failed - Certificate fingerprint was not confirmed.\n";
    const std::string refused_4x = refused + "Error: client error (Connect)\n";
    // The warning is expected when there was a fingerprint to compare with, from PBS_FINGERPRINT
    // or from the list. With no entry for this server the client goes straight to the refusal.
    const std::string mismatch = "WARNING: certificate fingerprint does not match expected fingerprint!\n";
    struct Case {
        const char* what;
        std::optional<std::string> list_text;  // the user's list; none: no file
        std::vector<process::EnvChange> env;
        const char* generation;
        std::string stderr_text;                               // empty: connects
        std::optional<std::string> list_after = std::nullopt;  // when the client rewrote the list
    };
    // The expected text is built from the parts above in the order the client prints them: the
    // warning, the "expected:" line, the refusal, the error. An empty PBS_FINGERPRINT still counts
    // as set and leaves the "expected:" line blank, while a list line of three words counts as no
    // entry and so brings no warning.
    const std::vector<Case> cases = {
        {"pinned", std::nullopt, {{"PBS_FINGERPRINT", fp}}, "4.x", ""},
        {"pinned in capitals", std::nullopt, {{"PBS_FINGERPRINT", "3A:4B:5C:6D:7E:8F"}}, "4.x", ""},
        {"pinned without colons",
         std::nullopt,
         {{"PBS_FINGERPRINT", "3a4b5c6d7e8f"}},
         "4.x",
         mismatch + "expected:    3a4b5c6d7e8f\n" + refused_4x},
        {"no list", std::nullopt, {}, "4.x", refused_4x},
        {"no list, log off", std::nullopt, {{"PBS_LOG", "off"}}, "4.x", "Error: client error (Connect)\n"},
        {"no list, older client",
         std::nullopt,
         {},
         "3.x",
         refused + "Error: error trying to connect: error:0A000086:SSL routines:tls_post_process_server_certificate:"
                   "certificate verify failed:../ssl/statem/statem_clnt.c:1889:\n"},
        {"accepted", "other 01:02\nbackup-nas " + fp + "\n", {}, "4.x", "", "other 01:02\nbackup-nas " + fp + "\n"},
        {"accepted, rewritten with this server last",
         "backup-nas " + fp + "\n# a note\nother 01:02\n",
         {},
         "3.x",
         "",
         "other 01:02\nbackup-nas " + fp + "\n"},
        {"accepted, but a set PBS_FINGERPRINT wins",
         "backup-nas " + fp + "\n",
         {{"PBS_FINGERPRINT", ""}},
         "4.x",
         mismatch + "expected:    \n" + refused_4x},
        {"another server only", "other " + fp + "\n", {}, "4.x", refused_4x},
        {"an older certificate", "backup-nas 01:02\n", {}, "4.x", mismatch + "expected:    01:02\n" + refused_4x},
        {"a line of three words", "backup-nas " + fp + " x\n", {}, "4.x", refused_4x},
        {"a relative XDG_CONFIG_HOME is not read",
         "backup-nas " + fp + "\n",
         {{"XDG_CONFIG_HOME", "config"}},
         "4.x",
         refused_4x},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake().set_generation(c.generation);
        // The list of the previous case must not carry over. The cases with no list_text rely on
        // the file being absent, and the error code keeps a failed removal from throwing.
        std::error_code ec;
        fs::remove(list, ec);
        if (c.list_text) Sandbox::write_file(list, *c.list_text);
        auto out = client({"list", kRepositoryArg}, c.env);
        // The whole output is compared, so an extra or missing log line fails the case, and a
        // connection that succeeds must leave standard error empty.
        EXPECT_EQ(out.stderr_text, c.stderr_text);
        EXPECT_EQ(out.exit_code, c.stderr_text.empty() ? 0 : 255);
        if (c.list_text) {
            // Without a list_after the file must be unchanged byte for byte. This covers the
            // refused cases, in which the client must not add the server to the list by itself.
            EXPECT_EQ(read_file(list), c.list_after.value_or(*c.list_text));
        }
    }
    // A certificate that an authority the system trusts signed needs no fingerprint at all.
    fake().set_server_member("fingerprint", "null");
    // The last case left a list that names this server. It is removed so that the success below
    // can't come from that entry.
    fs::remove(list);
    EXPECT_EQ(client({"list", kRepositoryArg}).exit_code, 0);
}

TEST_F(FakePbsTest, NamespacePermissionRefusal) {
    // bob gets the same secret that client() sends, so the login itself succeeds and the refusal
    // can come from the namespace alone.
    fake().add_credential("bob@pbs!t", kSecret, R"({"denied_namespaces":["team"]})");
    auto out = client({"list", "--repository=bob@pbs!t@backup-nas:8007:store1", "--ns=team"});
    EXPECT_NE(out.exit_code, 0);
    EXPECT_NE(out.stderr_text.find("permission check failed - missing Datastore.Audit on /datastore/store1/team"),
              std::string::npos);
    // The same login without --ns works, which shows that the rule denies the one namespace and
    // not the datastore.
    EXPECT_EQ(client({"list", "--repository=bob@pbs!t@backup-nas:8007:store1"}).exit_code, 0);
}

// The command is built by hand instead of through client(), so the environment holds just the
// variables set here and the working directory can be chosen.
TEST_F(FakePbsTest, CallLogRecordsArgvCwdTerminalAndClientEnvironment) {
    process::Command cmd(FakePbs::client_path().string(), {"version"});
    cmd.set_env("PBS_REPOSITORY", "r").set_env("LANGUAGE", "de").set_env("UNRELATED", "x");
    cmd.cwd = sandbox().tmp();
    ASSERT_TRUE(process::run(cmd));
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"version"});
    EXPECT_EQ(calls[0].command(), "version");
    // Two fs::path values are equal when their text is, not when they lead to the same folder, so
    // the logged directory has to be spelled like the sandbox's.
    EXPECT_EQ(fs::path(calls[0].cwd), sandbox().tmp());
    EXPECT_FALSE(calls[0].stdin_tty);
    EXPECT_EQ(calls[0].env.at("PBS_REPOSITORY"), "r");
    EXPECT_EQ(calls[0].env.at("LANGUAGE"), "de");
    // The log keeps the variables that matter to the client, here PBS_REPOSITORY and LANGUAGE, and
    // drops others. Tests in other suites compare the whole map and depend on this.
    EXPECT_EQ(calls[0].env.count("UNRELATED"), 0u);
}

TEST_F(FakePbsTest, PruneHonoursKeepRulesAndDryRun) {
    // Four snapshots one day (86400 seconds) apart, from 1 to 4 May 2024 at 10:00 UTC. The dry run
    // and the real prune below both work on them.
    for (int i = 0; i < 4; ++i) {
        fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":)" + std::to_string(1714557600 + i * 86400) +
                                          R"(,"archives":["root.pxar"]})");
    }
    auto dry = client({"prune", "host/pc1", kRepositoryArg, "--output-format=json", "--dry-run=true", "--keep-last=1"});
    ASSERT_EQ(dry.exit_code, 0) << dry.stderr_text;
    // The whole group comes back, each snapshot marked kept or not.
    auto listed = json::parse_value(dry.stdout_text);
    ASSERT_TRUE(listed && listed->as_array());
    EXPECT_EQ(listed->as_array()->size(), 4u);
    std::size_t removed = 0;
    for (const auto& item : *listed->as_array()) removed += item.get("keep")->as_bool() == false ? 1 : 0;
    EXPECT_EQ(removed, 3u);
    // After the dry run the server still has its four snapshots. The real prune below counts on
    // that: with --keep-last=2 it has to bring them from four down to two.
    EXPECT_EQ(fake().snapshots("store1").size(), 4u);

    auto real = client({"prune", "host/pc1", kRepositoryArg, "--output-format=json", "--keep-last=2"});
    ASSERT_EQ(real.exit_code, 0) << real.stderr_text;
    EXPECT_EQ(fake().snapshots("store1").size(), 2u);

    // eve's secret is right and `prune` is denied to her by name, so the failure is one of
    // permission and not of login.
    fake().add_credential("eve@pbs!t", kSecret, R"({"deny":["prune"]})");
    auto denied = client({"prune", "host/pc1", "--repository=eve@pbs!t@h:8007:store1", "--keep-last=1"});
    EXPECT_NE(denied.stderr_text.find("permission check failed"), std::string::npos);
}

TEST_F(FakePbsTest, KeysEncryptBackupsAndGuardReads) {
    const fs::path key = sandbox().tmp() / "k.json";
    // A new key's password comes only from a terminal, never from the environment.
    auto create = client({"key", "create", key.string(), "--hint=blue"}, {{"PBS_ENCRYPTION_PASSWORD", "secret-pw"}});
    EXPECT_EQ(create.exit_code, 255);
    EXPECT_EQ(create.stderr_text, "Error: unable to read passphrase - no tty\n");
    EXPECT_FALSE(fs::exists(key));
    // As the client can't create a key without a terminal, the tests get theirs from this helper.
    FakePbs::make_key(key, "secret-pw");
    auto show = client({"key", "show", key.string(), "--output-format=json"});
    auto info = json::parse_value(show.stdout_text);
    ASSERT_TRUE(info && info->get("fingerprint")) << show.stdout_text;
    const std::string fingerprint(info->get("fingerprint")->as_str().value_or(""));
    // The fingerprint is 32 bytes written as pairs with colons between them: 64 hex digits and 31
    // colons make 95 characters.
    EXPECT_EQ(fingerprint.size(), 95u);
    EXPECT_NE(client({"key", "show", key.string()}).stdout_text.find("Fingerprint: " + fingerprint),
              std::string::npos);

    // Changing the passphrase reads the old one from the environment and the new one twice from stdin.
    process::Command change(FakePbs::client_path().string(), {"key", "change-passphrase", key.string()});
    change.set_env("PBS_ENCRYPTION_PASSWORD", "wrong-pw");
    change.stdin_mode = process::Stdio::Pipe;
    change.stdin_data = "new-pw-1\nnew-pw-1\n";
    auto bad = process::run(change);
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->stderr_text.find("Unable to decrypt key"), std::string::npos);
    // PBS_ENCRYPTION_PASSWORD is the last variable that was set on this command, so back() is its
    // entry. A variable added after it would make this line change the wrong one.
    change.env.back().value = "secret-pw";
    auto good = process::run(change);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->exit_code, 0) << good->stderr_text;
    EXPECT_NE(good->stdout_text.find("New Password:"), std::string::npos);

    const fs::path src = make_source();
    // Using the new passphrase here checks that the change really reached the key file and not
    // just the client's output.
    auto backup = client({"backup", "docs.pxar:" + src.string(), kRepositoryArg, "--backup-id=pc1", "--keyfile=" + key.string(),
                          "--crypt-mode=encrypt"},
                         {{"PBS_ENCRYPTION_PASSWORD", "new-pw-1"}});
    ASSERT_EQ(backup.exit_code, 0) << backup.stderr_text;
    const std::string snap = only_snapshot();
    auto listing = client({"snapshot", "list", kRepositoryArg, "--output-format=json"});
    // The fingerprint was read before the passphrase changed and must still match, so a new
    // passphrase leaves the key itself as it was.
    EXPECT_NE(listing.stdout_text.find(R"("fingerprint": ")" + fingerprint), std::string::npos);

    // The first dump names no key and must fail. The second differs just in the key file and its
    // password, so those are what opens the snapshot.
    EXPECT_NE(client({"catalog", "dump", snap, kRepositoryArg}).exit_code, 0);
    EXPECT_EQ(client({"catalog", "dump", snap, kRepositoryArg, "--keyfile=" + key.string()},
                     {{"PBS_ENCRYPTION_PASSWORD", "new-pw-1"}})
                  .exit_code,
              0);
}

// Rules are the way other suites script the fake. One rule here replaces a command's outcome for a
// limited number of calls, and the other adds output to a command that otherwise runs as usual.
TEST_F(FakePbsTest, RulesScriptFailuresOutputAndCounts) {
    // "times":1 lets the rule act on one matching call. Both conditions have to fit, the command
    // and the argument, so a `list` of another namespace wouldn't use it up.
    fake().add_rule(R"({"command":"list","args_contain":["--ns=team"],"times":1,
                        "stderr":["Error: scripted failure","Usage: x"],"exit":3})");
    auto first = client({"list", kRepositoryArg, "--ns=team"});
    EXPECT_EQ(first.exit_code, 3);
    EXPECT_EQ(first.stderr_text, "Error: scripted failure\nUsage: x\n");
    EXPECT_EQ(client({"list", kRepositoryArg, "--ns=team"}).exit_code, 0);  // the rule is spent

    // This rule has no "exit", so `version` still does its own work and ends with 0.
    fake().add_rule(R"({"command":"version","stdout":["extra"],"stderr_b64":"/w=="})");
    auto version = client({"version"});
    EXPECT_EQ(version.exit_code, 0);
    // rfind with position 0 can match at the start alone, so this asks for "extra" to come before
    // the client's usual output.
    EXPECT_EQ(version.stdout_text.rfind("extra\n", 0), 0u);
    EXPECT_EQ(version.stderr_text, "\xEF\xBF\xBD");  // the byte 0xFF, decoded with a replacement
}

TEST_F(FakePbsTest, MountRunsUntilSignalledAndIgnoreTermNeedsKill) {
    // A backup-time of 0 is the start of Unix time, hence the 1970-01-01T00:00:00Z in the path
    // below.
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":0,"archives":["root.pxar"]})");
    const fs::path mp = sandbox().tmp() / "mnt";
    fs::create_directories(mp);
    process::Command cmd(FakePbs::client_path().string(),
                         {"mount", "host/pc1/1970-01-01T00:00:00Z", "root.pxar", mp.string(), kRepositoryArg, "--verbose=true"});
    cmd.set_env("PBS_PASSWORD", kSecret);
    // A mount stays in the foreground until it is signalled, so it is spawned here and not run to
    // its end.
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child);
    // The signal has to wait until the fake has recorded its mount. Sent earlier, it could end the
    // process before the mount is set up, and exit code 0 would not be reached.
    ASSERT_TRUE(eventually([&] { return !read_file(fake().state_dir() / "mounts.txt").empty(); }));
    ASSERT_TRUE(child->signal(SIGTERM));
    // The deadline turns a mount that ignores the signal into a failed test after 10 seconds
    // instead of one that hangs.
    auto out = child->wait(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_NE(out->stderr_text.find("mounted on"), std::string::npos);

    fake().add_rule(R"({"command":"version","ignore_term":true,"ready_file":"ready","sleep":30})");
    process::Command stubborn(FakePbs::client_path().string(), {"version"});
    stubborn.timeout = 5s;
    stubborn.kill_grace = 100ms;
    auto sc = process::Child::spawn(stubborn);
    ASSERT_TRUE(sc);
    // The ready file shows that the rule is in force. Without this wait the TERM below might
    // arrive before the fake has begun to ignore it.
    ASSERT_TRUE(eventually([&] { return fs::exists(fake().state_dir() / "ready"); }));
    ASSERT_TRUE(sc->signal(SIGTERM));
    std::this_thread::sleep_for(50ms);  // not for correctness: only gives a wrong TERM a chance to land
    auto still = sc->try_wait();
    ASSERT_TRUE(still);
    // try_wait answers on two levels: the outer result says that the query worked, and the empty
    // inner one says that the process hasn't ended yet.
    EXPECT_FALSE(still->has_value());
    ASSERT_TRUE(sc->signal(SIGKILL));
    auto killed = sc->wait();
    ASSERT_TRUE(killed);
    // SIGKILL can't be ignored, and the end is reported as a signal and not as an exit code.
    EXPECT_EQ(killed->signal, SIGKILL);
}

}  // namespace
}  // namespace corvanta::testing
