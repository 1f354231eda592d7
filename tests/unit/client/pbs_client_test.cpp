// Running the backup client for real (the fake one): backups with progress and cancel, the
// availability probe, the credential check and the preflight's server check.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/client/encryption.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/client/pbs/credentials.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/model/auth_id.hpp"
#include "core/secrets/vault.hpp"
#include "tests/support/client_fixture.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/records.hpp"

namespace corvanta::pbs {
namespace {

namespace fs = std::filesystem;
namespace pr = pbs_repository;
using namespace std::chrono_literals;
using corvanta::testing::Listener;
using corvanta::testing::eventually;
using corvanta::testing::FakePbs;
using corvanta::testing::parts;
using corvanta::testing::Sandbox;

// Logs are captured at debug level, and the client's language is German.
class PbsClientTest : public corvanta::testing::ClientTest {
protected:
    void SetUp() override {
        // The base class goes first because it sets up the sandbox that the next line uses.
        ClientTest::SetUp();
        // The language chosen in the settings reaches the client through the inherited environment.
        sandbox().env().set("LANGUAGE", "de");
        log::init(log::Filter::parse("corvanta=debug"), log::Output::CaptureOnly);
    }
    void TearDown() override {
        // The logger goes back to "warn" on standard output, so the debug capture chosen in SetUp
        // doesn't stay in force for tests that run later in the same process.
        log::init(log::Filter::parse("warn"), log::Output::Stdout);
        ClientTest::TearDown();
    }

    // This hides the base class's make_profile() and builds on it. The id 7 matters: the cancel
    // tests, the log checks and the runtime folder all refer to the profile by that number.
    static profile::BackupProfile make_profile(std::vector<std::string> paths) {
        profile::BackupProfile p = ClientTest::make_profile();
        p.id = 7;
        p.name = "Home";
        p.paths = std::move(paths);
        return p;
    }

    fs::path make_source() {
        const fs::path src = sandbox().home() / "Documents";
        // 3000 bytes and the 6 of "bravo\n" make 3006, which the client prints as 2.936 KiB. The
        // first backup test depends on these sizes.
        Sandbox::write_file(src / "a.txt", std::string(3000, 'a'));
        Sandbox::write_file(src / "sub" / "b.txt", "bravo\n");
        return src;
    }
};

// ---- backups -----------------------------------------------------------------------------------

TEST_F(PbsClientTest, BackupRunsTheClientWithTheProfilesArgumentsAndEnvironment) {
    const fs::path src = make_source();
    // The space in "my data" means that the folder's name can't be used for the archive as it is,
    // so the expected name comes from colliding_archive_name.
    const fs::path other = sandbox().home() / "my data";
    Sandbox::write_file(other / "c.txt", "c");
    auto p = make_profile({src.string(), other.string()});
    p.namespace_ = "team";
    p.excludes = {"*.tmp", "cache/"};
    // The limit is in KiB per second and the client's --rate takes bytes: 5000 * 1024 = 5120000,
    // the value expected below.
    p.conditions.bandwidth_limit_kib_s = 5000;
    p.server_fingerprint = "AB:CD";
    // The fake refuses a server whose fingerprint it wasn't given, so this backup succeeds only if
    // the profile's fingerprint reaches the client.
    fake().set_server_member("fingerprint", R"("abcd")");

    std::vector<std::string> progress;
    auto r = PbsClient::run_backup_inner(p, [&](const std::string& t) { progress.push_back(t); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;

    const auto backups = fake().calls_of("backup");
    ASSERT_EQ(backups.size(), 1u);
    // The whole argument list is compared, order included. An option added to the backup, or
    // moved, has to be entered here.
    EXPECT_EQ(backups[0].args,
              (std::vector<std::string>{"backup", kRepositoryArg, "--backup-id=pc1", "--ns=team",
                                        "Documents.pxar:" + src.string(),
                                        colliding_archive_name(other.string()) + ":" + other.string(),
                                        "--exclude=*.tmp", "--exclude=cache/", "--rate=5120000", "--crypt-mode=none"}));
    // The map is compared whole as well, so an additional client variable fails the test. The
    // secret belongs here and not among the arguments, and the profile's "AB:CD" arrives in lower
    // case.
    EXPECT_EQ(backups[0].env, (std::map<std::string, std::string>{{"PBS_PASSWORD", kSecret},
                                                                   {"PBS_REPOSITORY", kRepository},
                                                                   {"PBS_HOST", "backup-nas"},
                                                                   {"PBS_PORT", "8007"},
                                                                   {"PBS_DATASTORE", "store1"},
                                                                   {"PBS_FINGERPRINT", "ab:cd"},
                                                                   {"LANGUAGE", "de"}}));
    EXPECT_FALSE(backups[0].stdin_tty);
    // The backup does not write the profile's client file.
    EXPECT_FALSE(fs::exists(paths::runtime_profile_config_dir(7) / "backup-client.json"));

    // Progress, bytes and snapshot id come from what the client printed.
    const auto snaps = fake().snapshots("store1");
    ASSERT_EQ(snaps.size(), 1u);
    const auto time = snaps[0].get("backup-time")->as_i64().value_or(0);
    char iso[32];
    const std::time_t t = time;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The id taken from the output is just the time. The namespace and the group in front of it,
    // as seen in the first progress line below, are not part of it.
    EXPECT_EQ(parse_snapshot_id_from_stderr(r->stderr_text, p.backup_id), std::string(iso));
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), std::string("Create new backup snapshot team/host/pc1/") + iso);
    EXPECT_EQ(progress[1].rfind("processed 2.936 KiB in", 0), 0u) << ::testing::PrintToString(progress);
    // 2.936 * 1024 is about 3006.5 and counts as 3006; with the 1 byte of c.txt that gives 3007.
    // The figure comes from the rounded text, so for larger archives it is an approximation.
    EXPECT_EQ(r->bytes_uploaded, 3007u);  // the archives summed: "had to backup 2.936 KiB" and "1 B"
    EXPECT_FALSE(backup_process_running(7));
}

// The test's own environment is what a client would inherit. Variables the profile has a value for
// must be replaced, and the others must be taken out.
TEST_F(PbsClientTest, InheritedClientVariablesDoNotReachTheBackup) {
    auto& env = sandbox().env();
    env.set("PBS_FINGERPRINT", "ee:ee");
    env.set("PBS_PASSWORD_FD", "3");
    env.set("PBS_ENCRYPTION_PASSWORD", "inherited");
    env.set("PBS_REPOSITORY", "mallory@pbs@elsewhere:store9");
    auto r = PbsClient::run_backup_inner(make_profile({make_source().string()}), nullptr);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    const auto calls = fake().calls_of("backup");
    ASSERT_EQ(calls.size(), 1u);
    // The profile has no fingerprint of its own, so the inherited one has nothing to replace it
    // and has to be gone altogether.
    EXPECT_EQ(calls[0].env.count("PBS_FINGERPRINT"), 0u);
    EXPECT_EQ(calls[0].env.count("PBS_PASSWORD_FD"), 0u);
    EXPECT_EQ(calls[0].env.count("PBS_ENCRYPTION_PASSWORD"), 0u);
    EXPECT_EQ(calls[0].env.at("PBS_REPOSITORY"), kRepository);
}

TEST_F(PbsClientTest, BackupOmitsEmptyOptions) {
    const fs::path src = make_source();
    // "/" has no last part that could name the archive, so it gets a generated name that starts
    // with "path_".
    auto p = make_profile({src.string(), "/"});
    p.namespace_ = "";
    p.conditions.bandwidth_limit_kib_s = 0;
    // backup_command only builds the command, so arguments and process settings can be checked
    // without starting a client.
    auto cmd = backup_command(p);
    ASSERT_TRUE(cmd.has_value()) << cmd.error().display();
    EXPECT_EQ(cmd->args,
              (std::vector<std::string>{"backup", kRepositoryArg, "--backup-id=pc1", "Documents.pxar:" + src.string(),
                                        "path_29622bb2.pxar:/", "--crypt-mode=none"}));
    // Cancelling ends the client together with its helpers, which requires the client to lead a
    // process group of its own.
    EXPECT_TRUE(cmd->new_process_group);
    EXPECT_EQ(cmd->stdin_mode, process::Stdio::Null);
}

TEST_F(PbsClientTest, AProfileWithoutAKeyIsNotEncryptedByTheDefaultKeyFile) {
    // The client's default key would encrypt a backup that names no crypt mode.
    fs::create_directories(sandbox().config_home() / "proxmox-backup");
    FakePbs::make_key(sandbox().config_home() / "proxmox-backup" / "encryption-key.json", "default-pw");
    // The default key's password is present as well, so nothing but the explicit crypt mode stands
    // between this backup and encryption.
    sandbox().env().set("PBS_ENCRYPTION_PASSWORD", "default-pw");
    auto p = make_profile({make_source().string()});
    auto r = PbsClient::run_backup_inner(p, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
    const auto backups = fake().calls_of("backup");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].has_arg("--crypt-mode=none"));
    const auto snaps = fake().snapshots("store1");
    ASSERT_EQ(snaps.size(), 1u);
    // The argument alone would not prove the outcome, so the mode is also read from what the
    // server recorded.
    EXPECT_EQ(snaps[0].get("crypt-mode")->as_str(), "none");
}

TEST_F(PbsClientTest, BackupAddsTheKeyArgumentsLast) {
    auto p = make_profile({"/srv"});
    p.encryption_key_id = 3;
    // Without a stored password the backup fails before any client starts.
    auto missing = PbsClient::run_backup_inner(p, nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "pbs command failed: encryption password not stored for this key");
    EXPECT_TRUE(fake().calls_of("backup").empty());

    ASSERT_TRUE(vault::vault_store(vault::SecretKind::EncryptionPassword, 3, "key pw").has_value());
    const fs::path key = paths::data_dir() / "encryption-keys" / "3.json";
    // The content doesn't matter: the command below is built but not run, so no client reads this
    // file.
    Sandbox::write_file(key, "{}");
    auto cmd = backup_command(p);
    ASSERT_TRUE(cmd.has_value()) << cmd.error().display();
    // The two key arguments are expected at the very end, so taking the last two elements checks
    // their position along with their text.
    const std::vector<std::string> tail(cmd->args.end() - 2, cmd->args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--keyfile=" + key.string(), "--crypt-mode=encrypt"}));
    ASSERT_FALSE(cmd->env.empty());
    EXPECT_EQ(cmd->env.back().name, "PBS_ENCRYPTION_PASSWORD");
    EXPECT_EQ(cmd->env.back().value, "key pw");
    // Command lines can be read by other processes on the machine, so the password may travel in
    // the environment but must not appear in an argument.
    for (const auto& a : cmd->args) EXPECT_EQ(a.find("key pw"), std::string::npos);
}

TEST_F(PbsClientTest, BackupRefusesProfilesThatCannotLogIn) {
    struct Case {
        std::string repository;
        std::string error;
    };
    const std::vector<Case> cases = {
        {pr::encode_repository(parts("alice", "backup-nas", "", "store1")), "pbs command failed: missing API token"},
        {"", "pbs command failed: repository string is empty"},
        {"no-at-sign", "pbs command failed: missing datastore after '@'"},
        // A secret with no token name to log in with.
        {pr::encode_repository(parts("alice", "backup-nas", kSecret, "store1")),
         "pbs command failed: " + auth_id::token_name_required_sentence()},
    };
    // Each repository fails for a reason of its own, and the exact text is compared because it is
    // what tells the user which part of the login is missing.
    for (const auto& c : cases) {
        auto p = make_profile({"/srv"});
        p.repository = c.repository;
        auto r = PbsClient::run_backup_inner(p, nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_TRUE(fake().calls_of("backup").empty());

    // The profile is now a complete one, so the missing client is the only thing left to fail. It
    // is reported as a type of its own and not as a failed command.
    sandbox().env().unset("CORVANTA_PBS_CLIENT");
    auto r = PbsClient::run_backup_inner(make_profile({"/srv"}), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<CoreError::PbsClientMissing>());
}

TEST_F(PbsClientTest, ProgressArrivesWhileTheClientRunsAndBadBytesDoNotStopReading) {
    // A line that is not UTF-8 in the middle: it is kept with a replacement character and the
    // lines after it are still read and reported.
    fake().add_rule(R"({"command":"backup","pause":0.05,"stderr_b64":"YmFkIP8gYnl0ZQo=",
        "stderr":["Starting backup: host/pc1/2024-05-01T10:00:00Z","root.pxar: processed 1 MiB in 1s, uploaded 512 KiB",
                  "Uploading index","Uploaded 3 MiB in 2s"],"exit":0})");
    std::vector<std::string> progress;
    auto r = PbsClient::run_backup_inner(make_profile({"/srv"}), [&](const std::string& t) { progress.push_back(t); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->exit_code, 0);
    // The undecodable line comes first in the text, so the lines expected after it show that
    // reading went on.
    EXPECT_EQ(r->stderr_text,
              "bad \xEF\xBF\xBD byte\nStarting backup: host/pc1/2024-05-01T10:00:00Z\n"
              "root.pxar: processed 1 MiB in 1s, uploaded 512 KiB\nUploading index\nUploaded 3 MiB in 2s\n");
    // Two of the five lines are progress. The archive's name is cut from the front of the first
    // one, and neither the "Starting backup" line nor the final "Uploaded" line is reported.
    EXPECT_EQ(progress, (std::vector<std::string>{"processed 1 MiB in 1s, uploaded 512 KiB", "Uploading index"}));
    // The total comes from the closing "Uploaded 3 MiB", which is 3145728 bytes, and not from the
    // 512 KiB of the line before.
    EXPECT_EQ(r->bytes_uploaded, 3u * 1024 * 1024);
    EXPECT_EQ(parse_snapshot_id_from_stderr(r->stderr_text, "pc1"), "2024-05-01T10:00:00Z");
}

TEST_F(PbsClientTest, AClientThatFillsItsOutputPipeStillFinishes) {
    // Two million bytes are far more than a pipe holds. If standard output were not read while the
    // client runs, the client would block on writing and the backup would not end.
    fake().add_rule(R"({"command":"backup","fill_stdout":2000000,"stderr":["Uploaded 2 KiB"],"exit":0})");
    auto r = PbsClient::run_backup_inner(make_profile({"/srv"}), nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->bytes_uploaded, 2048u);
}

TEST_F(PbsClientTest, FailedBackupsComeBackWithTheirCodeAndAreLoggedUnlessCancelled) {
    struct Case {
        const char* rule;
        std::int32_t code;
        std::string stderr_text;
        bool warned;
    };
    // Exit code 130 and a message about a cancel are the two signs that the user stopped the
    // backup, and neither is logged as a failure. A client ended by a signal has no exit code and
    // is reported as -1.
    const std::vector<Case> cases = {
        {R"({"command":"backup","stderr":["Error: boom"],"exit":2})", 2, "Error: boom\n", true},
        {R"({"command":"backup","stderr":["interrupted"],"exit":130})", 130, "interrupted\n", false},
        {R"({"command":"backup","stderr":["Error: cancelled by user"],"exit":1})", 1, "Error: cancelled by user\n", false},
        {R"({"command":"backup","raise":"KILL"})", -1, "", true},
    };
    for (const auto& c : cases) {
        // Without this the rule of the previous case would still match the next backup.
        fake().clear_rules();
        fake().add_rule(c.rule);
        log::CaptureSink sink;
        auto r = PbsClient::run_backup_inner(make_profile({"/srv"}), nullptr);
        // A client that ran and failed is still a value here. The error side is for backups that
        // could not be carried out, as in the tests on logins and time limits.
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->exit_code, c.code) << c.rule;
        EXPECT_EQ(r->stderr_text, c.stderr_text) << c.rule;
        EXPECT_EQ(sink.contains("pbs backup failed profile_id=7 exit_code=" + std::to_string(c.code)), c.warned)
            << c.rule;
    }
}

TEST_F(PbsClientTest, CancelEndsTheWholeProcessGroup) {
    // The client ignores TERM and has a helper in its group that holds the output pipes.
    fake().add_rule(R"({"command":"backup","ignore_term":true,"spawn_helper":true,"ready_file":"ready",
                        "stderr":["Create new backup snapshot host/pc1/2024-05-01T10:00:00Z"],"sleep":60,"exit":0})");
    EXPECT_FALSE(cancel_running_backup(7));  // nothing registered: nothing is sent
    // run_backup_inner blocks until the client has ended, so it runs on another thread while this
    // one cancels it.
    auto run = std::async(std::launch::async, [&] { return PbsClient::run_backup_inner(make_profile({"/srv"}), nullptr); });
    // Both conditions are needed. The ready file shows that the client is already ignoring TERM,
    // and the registry entry is what cancel_running_backup looks up.
    ASSERT_TRUE(eventually([&] { return fs::exists(fake().state_dir() / "ready") && backup_process_running(7); }));
    const auto helpers = fake().helper_pids();
    ASSERT_EQ(helpers.size(), 1u);

    EXPECT_TRUE(cancel_running_backup(7));
    // 20 seconds is well below the client's sleep of 60, so a result in time means that the client
    // was ended and didn't just finish.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    auto r = run.get();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // A cancelled run gives this fixed result. The "Create new backup snapshot" line that the
    // client had printed is not passed on.
    EXPECT_EQ(*r, (BackupResult{130, "Backup cancelled by user.", 0}));
    // The helper is polled for, because its end may come slightly after the client's. If TERM or
    // KILL went to the client alone, the helper would live on.
    EXPECT_TRUE(eventually([&] { return corvanta::testing::process_gone(helpers[0]); }));
    EXPECT_FALSE(backup_process_running(7));
    EXPECT_FALSE(cancel_running_backup(7));
}

TEST_F(PbsClientTest, ACancelTakesTheEntrySoTheRunReportsACancel) {
    // The client stays alive after its lines, so the cancel certainly finds it running.
    fake().add_rule(R"({"command":"backup","stderr":["Uploading a","Uploading b"],"sleep":30,"exit":0})");
    // Each flag starts with the opposite of what is expected, so the test also fails if the
    // callback is never called.
    bool running_after_cancel = true;
    bool cancelled = false;
    bool cancelled_again = true;
    auto r = PbsClient::run_backup_inner(make_profile({"/srv"}), [&](const std::string&) {
        // The client prints two progress lines. Once the cancel has worked, a second call must not
        // repeat it and overwrite the recorded flags.
        if (cancelled) return;
        cancelled = cancel_running_backup(7);
        // The entry must be gone as soon as the cancel returns, while the run is still in
        // progress. This is what makes the second cancel answer false.
        running_after_cancel = backup_process_running(7);
        cancelled_again = cancel_running_backup(7);
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(running_after_cancel);
    EXPECT_FALSE(cancelled_again);
    EXPECT_EQ(*r, (BackupResult{130, "Backup cancelled by user.", 0}));

    // Someone else took the entry: the run reports a cancel and still reaps its client.
    fake().clear_rules();
    fake().add_rule(R"({"command":"backup","pause":0.05,"stderr":["Uploading a","Uploaded 5 KiB"],"exit":0})");
    // Taking the entry sends no signal, so this client runs to its end with exit code 0. The
    // result is a cancel all the same, and the 5 KiB it reported are not counted.
    r = PbsClient::run_backup_inner(make_profile({"/srv"}), [&](const std::string&) { (void)take_running_backup(7); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (BackupResult{130, "Backup cancelled by user.", 0}));
}

TEST_F(PbsClientTest, AClientThatLingersAfterItsOutputIsEndedAtTheWaitLimit) {
    // "detach_output" lets the client give up its output while it stays alive. Reading then ends
    // at once, and it is the wait for the process that needs a limit.
    fake().add_rule(R"({"command":"backup","stderr":["Uploading x"],"detach_output":true,
                        "sleep":60,"exit":0})");
    const auto started = std::chrono::steady_clock::now();
    // The limit of 300 ms stands in for the usual one, so the test doesn't have to wait for the
    // client's 60 seconds.
    auto r = PbsClient::run_backup_inner(make_profile({"/srv"}), nullptr, BackupLimits{300ms});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: backup timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const auto calls = fake().calls_of("backup");
    ASSERT_EQ(calls.size(), 1u);
    // Giving up on the client is not enough: it must have been ended as well, or it would go on in
    // the background after the error.
    EXPECT_TRUE(corvanta::testing::process_gone(calls[0].pid));
    EXPECT_FALSE(backup_process_running(7));
}

// ---- availability ------------------------------------------------------------------------------

TEST_F(PbsClientTest, AvailabilityProbesTheClientThenTheFlatpakHost) {
    EXPECT_TRUE(PbsClient::is_available());
    EXPECT_EQ(fake().calls_of("version").size(), 1u);

    const fs::path host_bin = sandbox().root() / "host-bin";
    const fs::path log = sandbox().root() / "flatpak.log";
    fs::create_directories(host_bin);
    corvanta::testing::install_fake_flatpak_spawn(sandbox(), host_bin, log);

    // Not a regular file, outside Flatpak: no, and nothing is started.
    sandbox().env().set("CORVANTA_PBS_CLIENT", (sandbox().root() / "nowhere").string());
    fake().clear_calls();
    EXPECT_FALSE(PbsClient::is_available());
    EXPECT_TRUE(fake().calls().empty());
    EXPECT_FALSE(fs::exists(log));

    // Inside Flatpak the host's client answers.
    sandbox().env().set("FLATPAK_ID", "ch.quillfern.corvanta");
    EXPECT_FALSE(PbsClient::is_available());  // the host has no client
    fs::create_symlink(FakePbs::client_path(), host_bin / "proxmox-backup-client");
    EXPECT_TRUE(PbsClient::is_available());
    // Two entries for two probes: the first found no client on the host, the second found the one
    // linked in between.
    EXPECT_EQ(corvanta::testing::read_file(log),
              "--host proxmox-backup-client version\n--host proxmox-backup-client version\n");

    // A client whose version fails counts as missing, and inside Flatpak the host is asked next.
    sandbox().env().set("CORVANTA_PBS_CLIENT", FakePbs::client_path().string());
    // The rule fails two `version` calls. The first is the probe outside Flatpak, the second is
    // the direct attempt of the probe inside it; after that the host's client, the same fake,
    // answers normally.
    fake().add_rule(R"({"command":"version","times":2,"exit":1})");
    sandbox().env().unset("FLATPAK_ID");
    EXPECT_FALSE(PbsClient::is_available());
    // An empty FLATPAK_ID counts as being inside Flatpak: what matters is that the variable is
    // set.
    sandbox().env().set("FLATPAK_ID", "");
    EXPECT_TRUE(PbsClient::is_available());
    // The four calls since the log was cleared are the host's answer at the first success, the
    // failed probe outside Flatpak, and then the direct and the host attempt of the last probe.
    EXPECT_EQ(fake().calls_of("version").size(), 4u);
}

// ---- credential check --------------------------------------------------------------------------

TEST_F(PbsClientTest, CredentialProbeTriesRepositoryThenComponentFlags) {
    struct Case {
        std::string host;
        std::vector<std::vector<std::string>> want;
    };
    // The repository form spells out port 8007 even when the host names none. The flag form adds
    // --port only when the host came with a port, as in the second case.
    const std::vector<Case> cases = {
        {"backup-nas",
         {{"list", "--repository=alice@pbs!nightly@backup-nas:8007:store1"},
          {"list", "--auth-id=alice@pbs!nightly", "--server=backup-nas", "--datastore=store1"}}},
        {"backup-nas:8443",
         {{"list", "--repository=alice@pbs!nightly@backup-nas:8443:store1"},
          {"list", "--auth-id=alice@pbs!nightly", "--server=backup-nas", "--datastore=store1", "--port=8443"}}},
        // The option takes the bare IPv6 address; the client refuses the bracketed form outright, which
        // would hide the refused secret behind a parameter error.
        {"[2001:db8::1]",
         {{"list", "--repository=alice@pbs!nightly@[2001:db8::1]:8007:store1"},
          {"list", "--auth-id=alice@pbs!nightly", "--server=2001:db8::1", "--datastore=store1"}}},
    };
    for (const auto& c : cases) {
        fake().clear_calls();
        // A wrong secret: every attempt is refused.
        auto out = run_credential_list_check(parts("alice", c.host, "nightly=not-the-secret-0000000000000000000", "store1"),
                                             std::nullopt, std::nullopt);
        ASSERT_FALSE(out.has_value());
        const auto calls = fake().calls_of("list");
        // The sizes have to match before the loop, because it uses one index for both lists.
        ASSERT_EQ(calls.size(), c.want.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].args, c.want[i]) << c.host;
            // The token is given as "nightly=secret". The name goes into the login, and the part
            // after "=" is passed as the password in the environment.
            EXPECT_EQ(calls[i].env.at("PBS_PASSWORD"), "not-the-secret-0000000000000000000");
            EXPECT_FALSE(calls[i].stdin_tty);
        }
    }
}

TEST_F(PbsClientTest, VerifyCredentialsAnswers) {
    const std::string ns_text =
        "The namespace contains invalid characters. Allowed: letters (A-Z/a-z), digits, '-' and '/'. Please remove "
        "'\\' and spaces.";
    // bob may log in but not list the namespace "team". He is needed for the case in which the
    // check is retried without the namespace.
    fake().add_credential("bob@pbs!t1", kSecret, R"({"denied_namespaces":["team"]})");
    // `lists` holds the `list` calls a case must cause, in order. An empty one means that the
    // answer was found from the input alone and no client was started.
    struct Case {
        const char* name;
        std::string repository;
        std::optional<std::string> ns;
        profile::CredentialVerifyResult want;
        std::vector<std::vector<std::string>> lists;
    };
    const std::string alice = pr::encode_repository(parts("alice", "backup-nas", "nightly=" + kSecret, "store1"));
    const std::string bob = pr::encode_repository(parts("bob", "backup-nas", "t1=" + kSecret, "store1"));
    // The number of calls follows from the answers. A success stops at the first call, a refusal
    // costs two, one per form, and a refused namespace adds a third without --ns that decides the
    // result. The datastore "ab" has two characters, one short of the minimum, and so reaches no
    // client.
    const std::vector<Case> cases = {
        {"accepted at once", alice, std::nullopt, {true, std::nullopt},
         {{"list", kRepositoryArg}}},
        {"empty namespace counts as none", alice, std::string(""), {true, std::nullopt},
         {{"list", kRepositoryArg}}},
        {"token name typed into the user field", pr::encode_repository(parts("alice!nightly", "backup-nas", kSecret, "store1")),
         std::nullopt, {true, std::nullopt}, {{"list", kRepositoryArg}}},
        {"refused", pr::encode_repository(parts("carol", "backup-nas", "x=" + kSecret, "store1")), std::nullopt,
         {false, std::string("authentication failed - invalid credentials")},
         {{"list", "--repository=carol@pbs!x@backup-nas:8007:store1"},
          {"list", "--auth-id=carol@pbs!x", "--server=backup-nas", "--datastore=store1"}}},
        {"namespace name rejected", alice, std::string("a b"), {false, ns_text},
         {{"list", kRepositoryArg, "--ns=a b"},
          {"list", "--auth-id=alice@pbs!nightly", "--server=backup-nas", "--datastore=store1", "--ns=a b"}}},
        {"namespace listing refused, retried without it", bob, std::string("team"), {true, std::nullopt},
         {{"list", "--repository=bob@pbs!t1@backup-nas:8007:store1", "--ns=team"},
          {"list", "--auth-id=bob@pbs!t1", "--server=backup-nas", "--datastore=store1", "--ns=team"},
          {"list", "--repository=bob@pbs!t1@backup-nas:8007:store1"}}},
        {"parameter rule", pr::encode_repository(parts("alice", "backup-nas", "nightly=" + kSecret, "ab")), std::nullopt,
         {false, std::string("datastore name must be at least 3 characters (PBS requirement)")}, {}},
        {"namespace rule", alice, std::string("/team"),
         {false, std::string("namespace must not start or end with '/' (or leave the field empty)")}, {}},
        {"unreadable repository", "{", std::nullopt, {false, std::string("repository string is empty")}, {}},
    };
    // The answers are the same with an older client, which refuses the component-flag attempts as
    // unknown options: a wrong secret still reads as such, and a namespace it may not list is
    // still retried without it.
    for (const char* generation : {"4.x", "3.x"}) {
        SCOPED_TRACE(generation);
        fake().set_generation(generation);
        for (const auto& c : cases) {
            fake().clear_calls();
            log::CaptureSink sink;
            const auto got = PbsClient::verify_credentials(c.repository, c.ns, std::nullopt);
            EXPECT_EQ(got, c.want) << c.name << ": " << got.message.value_or("");
            const auto lists = fake().calls_of("list");
            ASSERT_EQ(lists.size(), c.lists.size()) << c.name;
            for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(lists[i].args, c.lists[i]) << c.name;
            // The check writes the repository and the login to the debug log, so this looks for
            // the secret in each captured line.
            for (const auto& line : sink.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        }
    }
}

TEST_F(PbsClientTest, AnAttemptTheClientDoesNotSupportIsNotTheAnswer) {
    fake().set_generation("3.x");
    log::CaptureSink sink;
    const auto carol = parts("carol", "backup-nas", "x=" + kSecret, "store1");
    // The first attempt is refused for the login, the second because this generation doesn't know
    // the flags. The refusal has to survive, or the user would read about a parameter instead of a
    // wrong secret.
    auto out = run_credential_list_check(carol, std::nullopt, std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "authentication failed - invalid credentials");
    EXPECT_TRUE(sink.contains("DEBUG corvanta::pbs: pbs credential attempt not supported by this client mode=auth-id "
                              "message=\"parameter verification failed - 'auth-id': schema does not allow additional "
                              "properties.\""))
        << ::testing::PrintToString(sink.lines());
    EXPECT_FALSE(sink.contains("pbs auth attempt failed"));

    // When every attempt went unsupported there is no refusal to report.
    fake().add_rule(R"({"command":"list","stderr":["Error: parameter verification failed - 'repository': schema does not allow additional properties."],"exit":255})");
    out = run_credential_list_check(carol, std::nullopt, std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "pbs authentication failed");
}

TEST_F(PbsClientTest, VerifyCredentialsLogsItsAttemptsAndWarnings) {
    fake().set_generation("4.1.8");  // a client that knows the component flags of `list`
    log::CaptureSink sink;
    // carol isn't known to the server, so both attempts fail and both forms leave their lines in
    // the log. The expected repo_arg shows the token's name but not its secret.
    const std::string repo = pr::encode_repository(parts("carol", "backup-nas", "x=" + kSecret, "store1"));
    (void)PbsClient::verify_credentials(repo, std::string("team"), std::nullopt);
    EXPECT_TRUE(sink.contains(
        "DEBUG corvanta::pbs: verifying pbs credentials (--repository) mode=bash-repository "
        "repo_arg=carol@pbs!x@backup-nas:8007:store1 ns=team"));
    EXPECT_TRUE(sink.contains("DEBUG corvanta::pbs: pbs --repository auth failed mode=bash-repository"));
    EXPECT_TRUE(sink.contains(
        "DEBUG corvanta::pbs: verifying pbs credentials (component flags) mode=auth-id auth_id=carol@pbs!x ns=team"));
    EXPECT_TRUE(sink.contains("DEBUG corvanta::pbs: pbs auth attempt failed mode=auth-id"));
    EXPECT_TRUE(sink.contains("WARN corvanta::pbs: pbs credential verification failed message="));
}

TEST_F(PbsClientTest, AnAttemptThatHangsEndsTheWholeCheck) {
    fake().add_rule(R"({"command":"list","sleep":60,"exit":0})");
    const auto started = std::chrono::steady_clock::now();
    // The limits are set far below the client's sleep of 60 seconds, so the answer can only come
    // from the check giving up.
    auto got = PbsClient::verify_credentials(pr::encode_repository(parts("alice", "backup-nas", "nightly=" + kSecret, "store1")),
                                             std::nullopt, std::nullopt, CheckLimits{3s, 1s});
    EXPECT_EQ(got, (profile::CredentialVerifyResult{false, std::string("credential check timed out")}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const auto lists = fake().calls_of("list");
    // One call means that the flag form wasn't tried after the timeout. A second attempt would
    // make the user wait again for a server that doesn't answer.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(corvanta::testing::process_gone(lists[0].pid));
}

TEST_F(PbsClientTest, MissingClientIsReportedBeforeAnyCheck) {
    sandbox().env().unset("CORVANTA_PBS_CLIENT");
    // The address points to a port on this machine where a connection attempt would be expected to
    // fail. Seeing "not found" instead shows that the client is looked for first.
    const std::string repo = pr::encode_repository(parts("alice", "127.0.0.1:1", "nightly=" + kSecret, "store1"));
    EXPECT_EQ(PbsClient::verify_credentials(repo, std::nullopt, std::nullopt),
              (profile::CredentialVerifyResult{false, std::string("proxmox-backup-client not found")}));
    EXPECT_EQ(PbsClient::check_repository_accessible(repo, std::nullopt, std::nullopt).error(),
              "proxmox-backup-client not found");
    // A blank repository is reported even though the client is missing too, so the settings are
    // read before the client is looked for.
    EXPECT_EQ(PbsClient::check_repository_accessible("  ", std::nullopt, std::nullopt).error(),
              "invalid PBS connection settings: repository string is empty");
}

// ---- preflight ---------------------------------------------------------------------------------

TEST_F(PbsClientTest, PreflightServerCheck) {
    // The preflight opens a connection of its own before it runs a client, and the fake has no
    // real socket. This listener gives that connection something to reach.
    Listener open;
    ASSERT_NE(open.port(), 0);
    const int closed_port = Listener::closed_port();
    fake().set_server_member("host", R"("127.0.0.1")");
    // The modelled server takes on the listener's address, because the fake refuses a port that
    // isn't its server's.
    fake().set_server_member("port", std::to_string(open.port()));
    const std::string open_addr = "127.0.0.1:" + std::to_string(open.port());
    const std::string closed_addr = "127.0.0.1:" + std::to_string(closed_port);

    struct Case {
        std::string host;
        std::string token;
        std::optional<std::string> error;
        std::size_t lists;
    };
    // The number of `list` calls shows how far a check got: one for a login that works, none when
    // the address can't be reached, and two when the secret is refused in both forms.
    const std::vector<Case> cases = {
        {open_addr, "nightly=" + kSecret, std::nullopt, 1},
        {closed_addr, "nightly=" + kSecret,
         "cannot reach " + closed_addr + " (network or firewall); PBS port is usually 8007", 0},
        {open_addr, "nightly=wrong-secret-00000000000000000000000",
         "PBS at " + open_addr + " rejected the connection: authentication failed - invalid credentials", 2},
    };
    for (const auto& c : cases) {
        fake().clear_calls();
        const std::string repo = pr::encode_repository(parts("alice", c.host, c.token, "store1"));
        // The production limits: the time a check may take is not what this test is about, and a
        // busy machine takes seconds to start the (Python) fake client.
        const auto got = PbsClient::check_repository_accessible(repo, std::nullopt, std::nullopt);
        if (c.error) {
            // error() below may be read only when there is one, so a check that passed against
            // expectation ends the test here.
            ASSERT_FALSE(got.has_value()) << c.host;
            EXPECT_EQ(got.error(), *c.error);
        } else {
            EXPECT_TRUE(got.has_value()) << got.error();
        }
        EXPECT_EQ(fake().calls_of("list").size(), c.lists) << c.host;
    }
}

}  // namespace
}  // namespace corvanta::pbs
