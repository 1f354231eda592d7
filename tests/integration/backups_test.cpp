// Backups end to end through the real service on a private bus: RunBackup, the progress text of
// ListStatuses, the stored run, refusals, cancelling, hooks around a run, finish notifications, and
// a service killed in the middle of a backup. The fake backup client is the server; its backup
// calls stall on a file the test creates, so nothing here depends on timing.
#include <gio/gio.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/json_value.hpp"
#include "core/base/paths.hpp"
#include "core/base/time.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/client/restore/restore.hpp"
#include "core/client/restore/restore_paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "i18n/i18n.hpp"
#include "tests/integration/backup_fixture.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/integration/notification_stub.hpp"
#include "tests/support/fake_pbs.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(BackupMethodsTest, ARunShowsItsProgressAndEndsWithBytesAndSnapshot) {
    change_settings([](app_settings::AppSettings& s) { s.notifications.notify_on_success = true; });
    const auto id = seed_profile("Laptop");
    fake().add_rule(kStalledBackup);
    start_daemon();

    const std::string reply = run_backup(id);
    auto runs = runs_of(id);
    ASSERT_EQ(runs.size(), 1u);
    const std::int64_t run_id = runs[0].id;
    EXPECT_EQ(reply, started_json(run_id));
    EXPECT_EQ(runs[0].status, profile::RunStatus::Running);

    // The client's last progress line is the profile's progress text while it runs.
    ASSERT_TRUE(wait_ready());
    EXPECT_TRUE(eventually([&] {
        const std::string s = client().call_string("ListStatuses");
        return s.find(R"("backup_in_progress":true,"progress_message":"Uploading chunk 2 of 3")") != std::string::npos;
    })) << client().call_string("ListStatuses");

    // A second start while it runs: already running, nothing stored.
    EXPECT_EQ(run_backup(id),
              fmt::format(R"({{"run_id":{},"started":false,"skipped":true,"retryable":false,)"
                          R"("message":"A backup for this profile is already running. Use Stop to cancel it first.",)"
                          R"("already_running":true}})",
                          run_id));
    EXPECT_EQ(runs_of(id).size(), 1u);

    let_go();
    const auto done = final_run(id);
    EXPECT_EQ(done.id, run_id);
    EXPECT_EQ(done.status, profile::RunStatus::Success);
    EXPECT_EQ(done.error_message, std::nullopt);
    EXPECT_EQ(done.bytes_uploaded, 1000u);
    EXPECT_EQ(done.snapshot_id, std::string(kSnapshotTime));
    EXPECT_TRUE(done.finished_at.has_value());
    EXPECT_TRUE(idle(id));

    // The client got the secret through its environment only.
    const auto backups = fake().calls_of("backup");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].env.at("PBS_PASSWORD"), kSecret);
    for (const auto& a : backups[0].args) EXPECT_EQ(a.find(kSecret), std::string::npos) << a;
    EXPECT_TRUE(eventually([&] { return process_gone(backups[0].pid); }));

    // The live notification, through the stand-in: started with the first progress text, then
    // replaced in place (id 1, the stand-in's first) by the final one. Updates in between depend
    // on how fast the machine is (one every two seconds at most). The run does not wait for its
    // notifications, so the final one may come just after.
    EXPECT_TRUE(eventually([&] {
        const auto shown = notifications();
        return !shown.empty() && shown.back().find("Backup completed: Laptop") != std::string::npos;
    })) << fmt::format("{}", fmt::join(notifications(), "\n"));
    const auto lines = notifications();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), R"({"argv": ["-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "0", "-p", )"
                             R"("Backup «Laptop»", "Running pre-backup hooks…"]})");
    EXPECT_EQ(lines.back(), R"({"argv": ["-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "10000", "-r", "1", )"
                            R"("Backup completed: Laptop", "The backup finished successfully."]})");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(R"("-r", "1")"), std::string::npos) << lines[i];
    }

    // Neither the log nor any reply carries the secret.
    EXPECT_EQ(daemon_log().find(kSecret), std::string::npos);
    EXPECT_NE(daemon_log().find("backup completed successfully"), std::string::npos);

    // After the finish the next start goes through.
    const std::string again = run_backup(id);
    EXPECT_EQ(again, started_json(latest_id(id)));
    EXPECT_EQ(final_run(id).status, profile::RunStatus::Success);
}

// ---- the live notification's end --------------------------------------------------------------

// One backup of "Laptop" with its live notification on, success notifications as given, the
// profile deleted while the client runs when asked; returns once the client has finished (the
// tests then wait for the live notification's last word). The stand-in server is on the bus.
class LiveNotificationTest : public BackupMethodsTest {
protected:
    void run_one(bool notify_success, bool delete_during_run) {
        change_settings([&](app_settings::AppSettings& s) { s.notifications.notify_on_success = notify_success; });
        const auto id = seed_profile("Laptop");
        fake().add_rule(kStalledBackup);
        start_daemon();
        EXPECT_EQ(run_backup(id), started_json(1));
        ASSERT_TRUE(wait_ready());
        if (delete_during_run) {
            CallReply deleted = client().call("DeleteProfile", g_variant_new("(x)", gint64{id}));
            ASSERT_TRUE(deleted.ok()) << deleted.error_message;
        }
        let_go();
        EXPECT_TRUE(eventually([&] { return daemon_log().find("backup completed successfully") != std::string::npos; }))
            << daemon_log();
    }
    // The stand-in owns its name before the service starts.
    void SetUp() override {
        BackupMethodsTest::SetUp();
        server_stub_.emplace(bus());
    }
    void TearDown() override {
        BackupMethodsTest::TearDown();
        server_stub_.reset();
    }
    NotificationServerStub& server() { return *server_stub_; }

    std::optional<NotificationServerStub> server_stub_;
};

using Shown = NotificationServerStub::Shown;
const std::string kLiveOpened = "Notify 0 -> 1: Backup «Laptop» | Running pre-backup hooks… (0)";

TEST_F(LiveNotificationTest, WithDefaultSettingsASuccessLeavesNothingOnScreen) {
    run_one(false, false);
    EXPECT_TRUE(eventually([&] { return !server().calls().empty() && server().calls().back() == "Close 1"; }))
        << fmt::format("{}", fmt::join(server().calls(), "\n"));
    EXPECT_TRUE(server().on_screen().empty());
    EXPECT_EQ(server().calls().front(), kLiveOpened);
    for (const auto& call : server().calls()) EXPECT_EQ(call.find("Backup completed"), std::string::npos) << call;
    // The server took everything: notify-send was never run.
    EXPECT_TRUE(notifications().empty());
}

TEST_F(LiveNotificationTest, WithSuccessNotificationsTheLiveOneBecomesTheCompletionNotice) {
    run_one(true, false);
    const std::map<std::uint32_t, Shown> notice = {
        {1, Shown{"Backup completed: Laptop", "The backup finished successfully.", 10000}}};
    EXPECT_TRUE(eventually([&] { return server().on_screen() == notice; }))
        << fmt::format("{}", fmt::join(server().calls(), "\n"));
    EXPECT_EQ(server().calls().front(), kLiveOpened);
    EXPECT_TRUE(notifications().empty());
}

// The service speaks its language setting: the completion notice comes in German.
TEST_F(LiveNotificationTest, TheCompletionNoticeSpeaksTheServicesLanguage) {
    change_settings([](app_settings::AppSettings& s) { s.appearance.language = i18n::UiLanguage::German; });
    run_one(true, false);
    const std::map<std::uint32_t, Shown> notice = {
        {1, Shown{"Sicherung abgeschlossen: Laptop", "Die Sicherung wurde erfolgreich abgeschlossen.", 10000}}};
    EXPECT_TRUE(eventually([&] { return server().on_screen() == notice; }))
        << fmt::format("{}", fmt::join(server().calls(), "\n"));
}

TEST_F(LiveNotificationTest, AProfileDeletedDuringItsRunTakesItsLiveNotificationAlong) {
    run_one(true, true);
    EXPECT_TRUE(eventually([&] { return !server().calls().empty() && server().calls().back() == "Close 1"; }))
        << fmt::format("{}", fmt::join(server().calls(), "\n"));
    EXPECT_TRUE(server().on_screen().empty());
    EXPECT_TRUE(notifications().empty());
}

// The texts that came too soon after the start (no hooks, then the client's two lines) are not
// lost: the newest is shown once the limit allows, while the client is quiet and still running.
TEST_F(LiveNotificationTest, TheNewestProgressTextShowsWhileTheClientIsQuiet) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(kStalledBackup);
    start_daemon();
    EXPECT_EQ(run_backup(id), started_json(1));
    ASSERT_TRUE(wait_ready());
    const std::string newest = "Notify 1 -> 1: Backup «Laptop» | Uploading chunk 2 of 3 (0)";
    EXPECT_TRUE(eventually([&] {
        const auto calls = server().calls();
        return !calls.empty() && calls.back() == newest;
    })) << fmt::format("{}", fmt::join(server().calls(), "\n"));
    EXPECT_EQ(server().calls().front(), kLiveOpened);
    EXPECT_FALSE(fs::exists(fake().state_dir() / "go")) << "the client was still running";
    let_go();
    EXPECT_TRUE(eventually([&] { return daemon_log().find("backup completed successfully") != std::string::npos; }));
}

// A notification program that hangs holds neither the caller nor the run: the start answers, the
// run ends and is stored, and the notifications follow once the program answers. The client's
// version is asked once for the run, by the start's checks.
TEST_F(BackupMethodsTest, ANotificationProgramThatHangsHoldsNeitherTheStartNorTheRun) {
    change_settings([](app_settings::AppSettings& s) { s.notifications.notify_on_success = true; });
    const fs::path release = sandbox().root() / "notify-go";
    struct Release {
        fs::path file;
        ~Release() { std::ofstream(file).put('\n'); }
    } release_at_end{release};
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_WAIT_FOR", release.string());
    const auto id = seed_profile("Laptop");
    start_daemon();
    const std::size_t versions = fake().calls_of("version").size();

    const std::string reply = run_backup(id);
    EXPECT_EQ(reply, started_json(latest_id(id)));
    EXPECT_EQ(final_run(id).status, profile::RunStatus::Success);
    EXPECT_TRUE(idle(id));
    EXPECT_EQ(fake().calls_of("version").size() - versions, 1u);
    // Only the live notification has been asked for, and its program still hangs.
    ASSERT_TRUE(eventually([&] { return !notifications().empty(); }));
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_NE(notifications()[0].find(R"("-p", "Backup «Laptop»", "Running pre-backup hooks…"])"), std::string::npos)
        << notifications()[0];

    std::ofstream(release).put('\n');
    EXPECT_TRUE(eventually([&] {
        const auto lines = notifications();
        return lines.size() >= 2 &&
               lines.back().find(R"("-r", "1", "Backup completed: Laptop", "The backup finished successfully."])") !=
                   std::string::npos;
    })) << fmt::format("{}", fmt::join(notifications(), "\n"));
}

// Without a notification server on the bus, notify-send cannot close the live notification: it
// is replaced by its last text, set to expire at once.
TEST_F(BackupMethodsTest, WithoutANotificationServerTheLiveNotificationExpiresAtTheEnd) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(kStalledBackup);
    start_daemon();
    EXPECT_EQ(run_backup(id), started_json(1));
    ASSERT_TRUE(wait_ready());
    let_go();
    EXPECT_EQ(final_run(id).status, profile::RunStatus::Success);
    const std::string expired =
        R"({"argv": ["-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "1", "-r", "1", "Backup «Laptop»", )";
    EXPECT_TRUE(eventually([&] { return !notifications().empty() && notifications().back().starts_with(expired); }))
        << fmt::format("{}", fmt::join(notifications(), "\n"));
    const auto lines = notifications();
    for (const auto& line : lines) EXPECT_EQ(line.find("Backup completed"), std::string::npos) << line;
}

TEST_F(BackupMethodsTest, ABandwidthLimitNeverFailsABackup) {
    // 50 KiB/s: 51200 bytes per second, under the least that clients 3.2.0 to 3.2.7 take.
    struct Case {
        const char* generation;
        bool applied;
    };
    const std::vector<Case> cases = {{"4.x", true}, {"3.x", true}, {"3.2.7", false}};
    start_daemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generation);
        fake().set_generation(c.generation);
        fake().clear_calls();
        const auto id = seed_profile(std::string("Limited-") + c.generation, {}, {}, "pc1",
                                     [](profile::NewProfile& n) { n.conditions.bandwidth_limit_kib_s = 50; });
        const std::string started = run_backup(id);
        EXPECT_EQ(started, started_json(latest_id(id)));
        EXPECT_EQ(final_run(id).status, profile::RunStatus::Success);
        const auto backups = fake().calls_of("backup");
        ASSERT_FALSE(backups.empty());
        EXPECT_TRUE(backups.front().has_arg("--rate=51200"));
        if (c.applied) {
            EXPECT_EQ(backups.size(), 1u);
        } else {
            // Refused before anything was sent, then backed up without the limit.
            ASSERT_EQ(backups.size(), 2u);
            for (const auto& a : backups[1].args) EXPECT_FALSE(a.starts_with("--rate")) << a;
        }
        // The run's line in the service log says whether the limit was applied.
        std::string line;
        std::istringstream log(daemon_log());
        for (std::string l; std::getline(log, l);) {
            if (l.find("backup completed successfully") != std::string::npos &&
                l.find(fmt::format("profile_id={} ", id)) != std::string::npos) {
                line = l;
            }
        }
        ASSERT_FALSE(line.empty()) << daemon_log();
        EXPECT_EQ(line.find("bandwidth limit of 50 KiB/s not applied") != std::string::npos, !c.applied) << line;
    }
}

// The service follows the language setting while it runs: a switch, and a reset that brings back
// the system's language, change the next notification at once, without a restart.
TEST_F(BackupMethodsTest, ANewNotificationSpeaksTheLanguageTheSettingsNameNow) {
    struct Case {
        const char* name;
        std::optional<i18n::UiLanguage> language;  // none: all data reset
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        {"German at the start", i18n::UiLanguage::German, "Sicherung übersprungen: Laptop",
         "Alle geplanten Sicherungen sind in den Einstellungen pausiert"},
        {"switched to French", i18n::UiLanguage::French, "Sauvegarde ignorée : Laptop",
         "Toutes les sauvegardes planifiées sont suspendues dans les paramètres"},
        {"reset from French", std::nullopt, "Backup skipped: Laptop", "All scheduled backups are paused in settings"},
    };
    bool running = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.language) {
            const CallReply reset = client().call("ResetAllData");
            ASSERT_TRUE(reset.ok()) << reset.error_message;
        }
        change_settings([&](app_settings::AppSettings& s) {
            if (c.language) s.appearance.language = *c.language;
            s.tray.pause_all_backups = true;
            s.notifications.notify_on_skipped = true;
        });
        const auto id = seed_profile("Laptop");
        if (!running) start_daemon();
        running = true;
        const std::size_t before = notifications().size();
        (void)run_backup(id);
        ASSERT_TRUE(eventually([&] { return notifications().size() == before + 1; }));
        EXPECT_NE(notifications().back().find(fmt::format(R"("{}", "{}"])", c.title, c.body)), std::string::npos)
            << notifications().back();
    }
}

TEST_F(BackupMethodsTest, PausedStartsAreStoredAsSkipped) {
    change_settings([](app_settings::AppSettings& s) {
        s.tray.pause_all_backups = true;
        s.notifications.notify_on_skipped = true;
    });
    const auto id = seed_profile("Laptop");
    start_daemon();

    const std::string reply = run_backup(id);
    const auto runs = runs_of(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(reply, fmt::format(R"({{"run_id":{},"started":false,"skipped":true,"retryable":false,)"
                                 R"("message":"All scheduled backups are paused in settings","already_running":false}})",
                                 runs[0].id));
    EXPECT_EQ(runs[0].status, profile::RunStatus::Skipped);
    EXPECT_EQ(runs[0].error_message, std::string("All scheduled backups are paused in settings"));
    EXPECT_EQ(runs[0].bytes_uploaded, 0u);
    EXPECT_TRUE(runs[0].finished_at.has_value());
    EXPECT_TRUE(fake().calls_of("backup").empty());
    EXPECT_TRUE(eventually([&] { return notifications().size() == 1; }));
    EXPECT_NE(notifications()[0].find(R"("Backup skipped: Laptop", "All scheduled backups are paused in settings"])"),
              std::string::npos)
        << notifications()[0];

    // While paused an unknown id is still an unknown profile: no row, no notification.
    const CallReply unknown = client().call("RunBackup", g_variant_new("(x)", gint64{999}));
    EXPECT_EQ(unknown.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(unknown.error_message, "profile not found: 999");
    EXPECT_TRUE(runs_of(999).empty());
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(BackupMethodsTest, UnknownProfileIsAnErrorAndLeavesNoMark) {
    const auto id = seed_profile("Laptop");
    start_daemon();
    const CallReply unknown = client().call("RunBackup", g_variant_new("(x)", gint64{id + 50}));
    EXPECT_EQ(unknown.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(unknown.error_message, fmt::format("profile not found: {}", id + 50));
    EXPECT_TRUE(runs_of(id + 50).empty());
    // The id is not left marked: a cancel finds nothing.
    EXPECT_FALSE(cancel(id + 50));
    EXPECT_EQ(cancel_all(), 0u);
}

TEST_F(BackupMethodsTest, CancelEndsTheRunAsCancelled) {
    change_settings([](app_settings::AppSettings& s) { s.notifications.notify_on_backup_progress = false; });
    const auto id = seed_profile("Laptop");
    fake().add_rule(kStalledBackup);
    start_daemon();
    EXPECT_FALSE(cancel(id));  // nothing running
    EXPECT_EQ(cancel_all(), 0u);

    const std::string reply = run_backup(id);
    const std::int64_t run_id = latest_id(id);
    EXPECT_EQ(reply, started_json(run_id));
    ASSERT_TRUE(wait_ready());
    const pid_t client_pid = static_cast<pid_t>(std::stoi(read_file(fake().state_dir() / "ready")));

    EXPECT_TRUE(cancel(id));
    EXPECT_FALSE(cancel(id));  // the client is no longer registered
    const auto done = final_run(id);
    EXPECT_EQ(done.id, run_id);
    EXPECT_EQ(done.status, profile::RunStatus::Cancelled);
    EXPECT_EQ(done.error_message, std::string("Backup cancelled"));
    EXPECT_EQ(done.bytes_uploaded, 0u);
    EXPECT_EQ(done.snapshot_id, std::nullopt);
    EXPECT_TRUE(eventually([&] { return process_gone(client_pid); }));
    EXPECT_TRUE(idle(id));
    EXPECT_EQ(cancel_all(), 0u);
    // A cancelled run without a live notification sends none.
    EXPECT_TRUE(notifications().empty());
    EXPECT_NE(daemon_log().find("backup cancelled"), std::string::npos);
}

// A stop ends the backup in whichever phase it is: the client is never started for a stop before
// it, the hook step of the moment ends with its process group, CancelBackup answers true and the
// run is stored `cancelled` "Backup cancelled".
TEST_F(BackupMethodsTest, CancelStopsTheBackupInEveryPhase) {
    change_settings([](app_settings::AppSettings& s) { s.notifications.notify_on_backup_progress = false; });
    enum class Phase { Preflight, PreBackupHook, Client, PostBackupHook };
    struct Case {
        const char* name;
        Phase phase;
        bool client_runs;
    };
    const Case cases[] = {
        {"preflight", Phase::Preflight, false},
        {"pre-backup hook", Phase::PreBackupHook, false},
        {"client", Phase::Client, true},
        {"post-backup hook", Phase::PostBackupHook, true},
    };
    start_daemon();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const fs::path hook_started = sandbox().root() / fmt::format("hook-started-{}", n);
        const fs::path hook_pid = sandbox().root() / fmt::format("hook-pid-{}", n);
        // Writes its shell's pid (the group's leader) and waits far longer than any test.
        const profile::HookStep waiting{
            "wait", fmt::format("echo $$ > '{}'; touch '{}'; sleep 600", hook_pid.string(), hook_started.string()), {}};
        profile::PreBackupConfig pre;
        profile::PostBackupConfig post;
        if (c.phase == Phase::PreBackupHook) {
            pre.enabled = true;
            pre.steps = {waiting};
        }
        if (c.phase == Phase::PostBackupHook) {
            post.enabled = true;
            post.when = profile::PostBackupWhen::Always;
            post.steps = {waiting};
        }
        // The preflight asks the server only when the profile wants it reachable.
        const auto id = seed_profile(
            fmt::format("Phase{}", n), pre, post, fmt::format("pc-phase-{}", n),
            [&](profile::NewProfile& p) { p.conditions.require_server_reachable = c.phase == Phase::Preflight; });
        fake().clear_calls();
        fs::remove(fake().state_dir() / "ready");
        fs::remove(fake().state_dir() / "go");
        if (c.phase == Phase::Preflight) {
            fake().add_rule(R"({"command":"list","times":1,"ready_file":"ready","until_file":"go"})");
        }
        if (c.phase == Phase::Client) fake().add_rule(kStalledBackup);

        auto started = on_own_connection(
            bus(), [id](BusClient& b) { return b.call_string("RunBackup", g_variant_new("(x)", gint64{id})); });
        if (c.phase == Phase::Preflight || c.phase == Phase::Client) {
            ASSERT_TRUE(wait_ready());
        } else {
            ASSERT_TRUE(eventually([&] { return fs::exists(hook_started); }));
        }
        EXPECT_TRUE(cancel(id));
        if (c.phase == Phase::Preflight) let_go();
        const std::string reply = started.get();
        const auto done = final_run(id);
        EXPECT_EQ(done.status, profile::RunStatus::Cancelled) << reply;
        EXPECT_EQ(done.error_message, std::string("Backup cancelled"));
        EXPECT_EQ(runs_of(id).size(), 1u);
        EXPECT_EQ(fake().calls_of("backup").size(), c.client_runs ? 1u : 0u);
        if (c.phase == Phase::Preflight) {
            EXPECT_NE(reply.find(R"("skipped":true)"), std::string::npos) << reply;
            EXPECT_NE(reply.find("Backup cancelled"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(reply, started_json(done.id));
        }
        if (fs::exists(hook_pid)) {
            const pid_t pid = static_cast<pid_t>(std::stoi(read_file(hook_pid)));
            EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
        }
        EXPECT_TRUE(idle(id));
        EXPECT_FALSE(cancel(id));
    }
}

// A login the server refuses does not get right by waiting: the run fails with the server's
// reason, the user is told once, and no retry is left to repeat it every half hour.
TEST_F(BackupMethodsTest, AWrongTokenFailsOnceWithoutARetry) {
    const auto id = seed_profile("Laptop", {}, {}, "pc1", [&](profile::NewProfile& p) {
        p.conditions.require_server_reachable = true;
        p.repository =
            pbs_repository::encode_repository(parts("alice", "127.0.0.1:" + std::to_string(server_->port()),
                                                    "nightly=00000000-1111-2222-3333-444444444444", "store1"));
    });
    start_daemon();
    const std::string reply = run_backup(id);
    EXPECT_NE(reply.find(R"("retryable":false)"), std::string::npos) << reply;
    const auto runs = runs_of(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, profile::RunStatus::Failed);
    ASSERT_TRUE(runs[0].error_message.has_value());
    EXPECT_NE(runs[0].error_message->find("authentication failed"), std::string::npos) << *runs[0].error_message;
    EXPECT_EQ(runs[0].error_message->find("00000000-1111"), std::string::npos);
    {
        auto db = db::Database::open();
        auto due = db->list_due_pending_retries(time::plus(time::now(), std::chrono::hours(24)));
        ASSERT_TRUE(due);
        EXPECT_TRUE(due->empty());
    }
    // Told in the background, after the answer.
    EXPECT_TRUE(eventually([&] { return !notifications().empty(); }));
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(BackupMethodsTest, CancelAllEndsEveryRunningClient) {
    const auto a = seed_profile("Alpha");
    fake().add_rule(kStalledBackup);
    start_daemon();
    {
        const std::string reply = run_backup(a);
        EXPECT_EQ(reply, started_json(latest_id(a)));
    }
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(cancel_all(), 1u);
    EXPECT_EQ(final_run(a).status, profile::RunStatus::Cancelled);
    EXPECT_EQ(cancel_all(), 0u);
}

TEST_F(BackupMethodsTest, TwoProfilesOfOneBackupGroupNeverRunTogether) {
    const auto a = seed_profile("Alpha");
    const auto b = seed_profile("Beta");  // same server, store and backup id
    fake().add_rule(kStalledBackup);
    start_daemon();
    {
        const std::string reply = run_backup(a);
        EXPECT_EQ(reply, started_json(latest_id(a)));
    }
    ASSERT_TRUE(wait_ready());

    const std::string busy = run_backup(b);
    const auto b_runs = runs_of(b);
    ASSERT_EQ(b_runs.size(), 1u);
    const std::string text = "A backup for this backup target is already running on the server or in Corvanta.";
    EXPECT_EQ(busy, fmt::format(R"({{"run_id":{},"started":false,"skipped":true,"retryable":false,"message":"{}",)"
                                R"("already_running":true}})",
                                b_runs[0].id, text));
    EXPECT_EQ(b_runs[0].status, profile::RunStatus::Skipped);
    EXPECT_EQ(b_runs[0].error_message, text);
    // The refusal's log line names the group without the token secret.
    const std::string log = daemon_log();
    EXPECT_NE(log.find("backup skipped: backup group busy"), std::string::npos);
    EXPECT_NE(log.find("alice@pbs!nightly@127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos);

    let_go();
    EXPECT_EQ(final_run(a).status, profile::RunStatus::Success);
    EXPECT_TRUE(idle(a));
    // Once the first run is finished the other profile of the group starts.
    {
        const std::string reply = run_backup(b);
        EXPECT_EQ(reply, started_json(latest_id(b)));
    }
    EXPECT_EQ(final_run(b).status, profile::RunStatus::Success);
}

TEST_F(BackupMethodsTest, AFailingPreBackupHookStopsTheRunBeforeTheClient) {
    change_settings([](app_settings::AppSettings& s) { s.notifications.notify_on_backup_progress = false; });
    profile::PreBackupConfig pre;
    pre.enabled = true;
    pre.fail_on_error = true;
    pre.steps = {{"dump", "echo dump failed >&2; exit 3", {}}};
    const auto id = seed_profile("Laptop", pre);
    start_daemon();
    const std::string reply = run_backup(id);
    EXPECT_EQ(reply, started_json(latest_id(id)));
    const auto done = final_run(id);
    EXPECT_EQ(done.status, profile::RunStatus::Failed);
    // The message says it was the hook, not the backup client.
    EXPECT_EQ(done.error_message, "Pre-backup step «dump» failed: exit code 3; stderr: dump failed");
    EXPECT_TRUE(fake().calls_of("backup").empty());
    EXPECT_TRUE(idle(id));
    // The staging folder is left empty.
    EXPECT_TRUE(fs::is_empty(paths::profile_staging_dir(id)));
    // Without a live notification the failure is told once, as the settings ask (after the run
    // ended: it does not wait for its notifications).
    EXPECT_TRUE(eventually([&] { return !notifications().empty(); }));
    const auto lines = notifications();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with(R"({"argv": ["-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "10000", "-p", )"
                             R"("Backup «Laptop» failed", "Pre-backup step «dump» failed: exit code 3; )"))
        << lines[0];
}

// A pre-backup step that fails without fail_on_error lets the backup go on: the run stays a
// success and its message names the step (its name, or its command without one).
TEST_F(BackupMethodsTest, APreBackupStepThatFailsWithoutStoppingIsNamedInASuccess) {
    change_settings([](app_settings::AppSettings& s) { s.notifications.notify_on_backup_progress = false; });
    struct Case {
        const char* name;
        std::vector<profile::HookStep> steps;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"named step", {{"ok", "true", {}}, {" dump ", "exit 1", {}}}, "Pre-backup step «dump» failed: exit code 1"},
        {"unnamed step: its command",
         {{"", "   ", {}}, {"", "echo no disk >&2; exit 2", {}}},
         "Pre-backup step «echo no disk >&2; exit 2» failed: exit code 2; stderr: no disk"},
        {"the first failure of two",
         {{"a", "exit 3", {}}, {"b", "exit 4", {}}},
         "Pre-backup step «a» failed: exit code 3"},
        {"all steps pass", {{"a", "true", {}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        profile::PreBackupConfig pre;
        pre.enabled = true;
        pre.fail_on_error = false;
        pre.steps = c.steps;
        ids_.push_back(
            seed_profile(std::string("P-") + c.name, pre, {}, std::string("pc-") + std::to_string(ids_.size())));
    }
    start_daemon();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string reply = run_backup(ids_[i]);
        EXPECT_EQ(reply, started_json(latest_id(ids_[i])));
        const auto done = final_run(ids_[i]);
        EXPECT_EQ(done.status, profile::RunStatus::Success);
        EXPECT_EQ(done.error_message, cases[i].message);
        EXPECT_TRUE(done.snapshot_id.has_value());
        // The activity entry carries the message, as the desktop program shows it.
        const std::string activity = client().call_string("ListRecentActivity", g_variant_new("(u)", 50u));
        if (cases[i].message) {
            EXPECT_NE(activity.find(json::to_json(json::Value(*cases[i].message))), std::string::npos) << activity;
        }
    }
    EXPECT_EQ(fake().calls_of("backup").size(), std::size(cases));
}

// A failed run always stores a reason the user can act on, also when the client printed no
// "Error:" line.
TEST_F(BackupMethodsTest, AFailedRunAlwaysStoresAReason) {
    change_settings([](app_settings::AppSettings& s) { s.notifications.notify_on_backup_progress = false; });
    struct Case {
        const char* name;
        const char* rule;  // the fake's rule for this run's backup call
        const char* message;
    };
    const Case cases[] = {
        {"an Error: line",
         R"({"command":"backup","times":1,"stderr":["Starting backup: host/pc1","Error: disk full"],"exit":255})",
         "disk full"},
        {"the group lock",
         R"({"command":"backup","times":1,"stderr":["Starting backup: host/pc1",)"
         R"("Error: unable to acquire backup group lock - another backup is already running"],"exit":255})",
         "Another backup is already running for this backup target."},
        {"no Error: line: the last meaningful line",
         R"({"command":"backup","times":1,"stderr":["Starting backup: host/pc1","Client name: pc1",)"
         R"("thread 'main' panicked at 'out of memory'","processed 1.0 MiB in 2s, uploaded 512 KiB"],"exit":101})",
         "thread 'main' panicked at 'out of memory'"},
        {"only routine lines",
         R"({"command":"backup","times":1,"stderr":["Starting backup: host/pc1",)"
         R"("Client name: pc1","Starting backup protocol: Wed May  1 10:00:00 2024"],"exit":3})",
         "The backup client ended with exit code 3"},
        {"no output", R"({"command":"backup","times":1,"exit":2})", "The backup client ended with exit code 2"},
        {"ended by a signal", R"({"command":"backup","times":1,"stderr":["Client name: pc1"],"raise":"KILL"})",
         "The backup client was ended by signal 9 (SIGKILL) before the backup was complete."},
        // What the out-of-memory killer leaves: the client's last line is no reason.
        {"ended by a signal after a line of its own",
         R"({"command":"backup","times":1,"stderr":["Client name: pc1","No previous manifest available."],)"
         R"("raise":"KILL"})",
         "The backup client was ended by signal 9 (SIGKILL) before the backup was complete."},
    };
    const auto id = seed_profile("Laptop");
    start_daemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().add_rule(c.rule);
        const std::string reply = run_backup(id);
        EXPECT_EQ(reply, started_json(latest_id(id)));
        const auto done = final_run(id);
        EXPECT_EQ(done.status, profile::RunStatus::Failed);
        EXPECT_EQ(done.error_message, std::string(c.message));
    }
}

// Idle means free: a start made the moment ListStatuses reads the profile idle is accepted, run
// after run, while each run's end notification is being started beside its release.
TEST_F(BackupMethodsTest, AStartTheMomentTheProfileReadsIdleIsAccepted) {
    change_settings([](app_settings::AppSettings& s) {
        s.notifications.notify_on_success = true;
        s.notifications.notify_on_backup_progress = false;
    });
    const auto id = seed_profile("Laptop");
    start_daemon();
    constexpr int kRuns = 12;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(fmt::format("run {}", i + 1));
        // Odd runs fail, even ones succeed: both ends are tried.
        if (i % 2 == 1) fake().add_rule(R"({"command":"backup","times":1,"exit":2})");
        const std::string reply = run_backup(id);
        ASSERT_EQ(reply, started_json(latest_id(id)));
        ASSERT_TRUE(idle(id));
    }
    const auto runs = runs_of(id);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRuns));
    for (const auto& r : runs) {
        EXPECT_TRUE(r.status == profile::RunStatus::Success || r.status == profile::RunStatus::Failed)
            << db::run_status_text(r.status) << ": " << r.error_message.value_or("");
    }
    EXPECT_EQ(daemon_log().find("backup group busy"), std::string::npos);
}

TEST_F(BackupMethodsTest, APostBackupFailureFoldsIntoTheRunsMessage) {
    profile::PostBackupConfig post;
    post.enabled = true;
    post.fail_on_error = true;
    post.when = profile::PostBackupWhen::Always;
    post.steps = {{"report", "exit 4", {}}};
    const auto id = seed_profile("Laptop", {}, post);
    fake().add_rule(kStalledBackup);
    start_daemon();
    run_backup(id);
    ASSERT_TRUE(wait_ready());
    EXPECT_TRUE(cancel(id));
    const auto done = final_run(id);
    // The cancelled run became failed: its message, then the hooks' text.
    EXPECT_EQ(done.status, profile::RunStatus::Failed);
    ASSERT_TRUE(done.error_message.has_value());
    EXPECT_TRUE(done.error_message->starts_with("Backup cancelled; ")) << *done.error_message;
    EXPECT_NE(done.error_message->find("exit code 4"), std::string::npos) << *done.error_message;

    // After a success there is no earlier message: the hooks' text alone.
    fake().clear_calls();
    run_backup(id);
    const auto second = final_run(id);
    EXPECT_EQ(second.status, profile::RunStatus::Failed);
    ASSERT_TRUE(second.error_message.has_value());
    EXPECT_TRUE(second.error_message->starts_with("exit code 4")) << *second.error_message;
    EXPECT_EQ(second.bytes_uploaded, 1000u);
    EXPECT_EQ(second.snapshot_id, std::string(kSnapshotTime));
}

TEST_F(BackupMethodsTest, AServiceKilledMidBackupLeavesNoClientAndClosesTheRunOnRestart) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(kStalledBackup);
    start_daemon();
    const std::string reply = run_backup(id);
    const std::int64_t run_id = latest_id(id);
    EXPECT_EQ(reply, started_json(run_id));
    ASSERT_TRUE(wait_ready());
    const pid_t client_pid = static_cast<pid_t>(std::stoi(read_file(fake().state_dir() / "ready")));

    ASSERT_EQ(::kill(daemon().pid(), SIGKILL), 0);
    EXPECT_TRUE(daemon().wait_for_exit(std::chrono::seconds(10)).has_value());
    // The client dies with the service rather than uploading on unseen.
    EXPECT_TRUE(eventually([&] { return process_gone(client_pid); }));
    ASSERT_FALSE(runs_of(id).empty());
    EXPECT_EQ(runs_of(id).front().status, profile::RunStatus::Running);

    stop_daemon();
    start_daemon();
    auto runs = runs_of(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, profile::RunStatus::Failed);
    EXPECT_EQ(runs[0].error_message, std::string("Interrupted (application restarted)"));
    EXPECT_EQ(runs[0].bytes_uploaded, 0u);

    // A new start of the profile goes through and runs to its end.
    {
        const std::string reply = run_backup(id);
        EXPECT_EQ(reply, started_json(latest_id(id)));
    }
    EXPECT_EQ(final_run(id).status, profile::RunStatus::Success);
}

// A newer instance takes the name over while the older one still backs a group up: it leaves the
// older instance's run alone and starts no second backup of that group until the older one is gone.
TEST_F(BackupMethodsTest, ASecondInstanceLeavesTheRunningBackupOfTheFirstAlone) {
    const auto laptop = seed_profile("Laptop");
    const auto twin = seed_profile("Twin");  // the same backup id: the same group on the server
    fake().add_rule(kStalledBackup);
    auto& first = start_daemon();
    const std::string first_owner = client().name_owner(daemon::kBusName);
    const std::string started = run_backup(laptop);
    EXPECT_EQ(started, started_json(latest_id(laptop)));
    ASSERT_TRUE(wait_ready());

    DaemonProcess second(bus());
    ASSERT_TRUE(eventually([&] {
        const std::string owner = client().name_owner(daemon::kBusName);
        return !owner.empty() && owner != first_owner;
    }));
    ASSERT_FALSE(runs_of(laptop).empty());
    EXPECT_EQ(runs_of(laptop).front().status, profile::RunStatus::Running);
    const std::string busy = "A backup for this backup target is already running on the server or in Corvanta.";
    EXPECT_NE(run_backup(twin).find(R"("skipped":true)"), std::string::npos);
    ASSERT_FALSE(runs_of(twin).empty());
    EXPECT_EQ(runs_of(twin).front().error_message.value_or(""), busy);
    EXPECT_EQ(fake().calls_of("backup").size(), 1u);

    // The first finishes its backup and leaves; then the group is free for the second.
    let_go();
    EXPECT_EQ(first.wait_for_exit(std::chrono::seconds(20)), 0) << read_file(first.log_file());
    EXPECT_EQ(runs_of(laptop).front().status, profile::RunStatus::Success);
    const std::string again = run_backup(twin);
    EXPECT_EQ(again, started_json(latest_id(twin)));
    EXPECT_EQ(final_run(twin).status, profile::RunStatus::Success);
}

// A client whose `version` hangs is ended at the probe's limit (lowered here): the start answers
// with the reason, its run is closed and the profile is free again.
TEST_F(BackupMethodsTest, AHangingClientProbeEndsAtItsLimitAndTheStartAnswers) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(R"({"command":"version","ready_file":"version-ready","until_file":"go"})");
    // Long enough for the fake client (a Python program) to start and write its ready file on a
    // loaded machine before the limit ends it.
    start_daemon({{"CORVANTA_CLIENT_PROBE_SECONDS", "3"}});

    const std::string reply = run_backup(id);
    const auto runs = runs_of(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, profile::RunStatus::Skipped);
    EXPECT_TRUE(runs[0].finished_at.has_value());
    const std::string reason = "proxmox-backup-client did not answer within 3 seconds";
    EXPECT_NE(runs[0].error_message.value_or("").find(reason), std::string::npos) << runs[0].error_message.value_or("");
    EXPECT_NE(reply.find(R"("started":false,"skipped":true)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(reason), std::string::npos) << reply;
    // The hanging probe did not outlive its limit.
    ASSERT_TRUE(fs::exists(fake().state_dir() / "version-ready"));
    const pid_t probe = static_cast<pid_t>(std::stoi(read_file(fake().state_dir() / "version-ready")));
    EXPECT_TRUE(eventually([&] { return process_gone(probe); }));
    EXPECT_TRUE(idle(id));
    EXPECT_TRUE(fake().calls_of("backup").empty());
    EXPECT_FALSE(client().call_bool("PbsClientAvailable"));
}

// A pre-backup hook dies with a service killed while it runs, like the client does.
TEST_F(BackupMethodsTest, AServiceKilledDuringAPreBackupHookLeavesNoHook) {
    const fs::path hook_pid = sandbox().root() / "hook-pid";
    profile::PreBackupConfig pre;
    pre.enabled = true;
    pre.steps = {{"wait",
                  fmt::format("echo $$ > '{}.tmp'; mv '{}.tmp' '{}'; while :; do sleep 0.05; done", hook_pid.string(),
                              hook_pid.string(), hook_pid.string()),
                  {}}};
    const auto id = seed_profile("Laptop", pre);
    start_daemon();
    const std::string reply = run_backup(id);
    EXPECT_EQ(reply, started_json(latest_id(id)));
    ASSERT_TRUE(eventually([&] { return fs::exists(hook_pid); }));
    const pid_t hook = static_cast<pid_t>(std::stoi(read_file(hook_pid)));
    ASSERT_FALSE(process_gone(hook));

    ASSERT_EQ(::kill(daemon().pid(), SIGKILL), 0);
    EXPECT_TRUE(daemon().wait_for_exit(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(eventually([&] { return process_gone(hook); }));
    EXPECT_TRUE(fake().calls_of("backup").empty());
}

// ---- data reset ----------------------------------------------------------------------------------

// A reset stops a backup in its pre-backup hook as Stop does: the hook's process group ends with
// it, rather than working on to its end on data that is being deleted.
TEST_F(BackupMethodsTest, AResetDuringAPreBackupHookEndsTheHook) {
    const fs::path hook_pid = sandbox().root() / "hook-pid";
    const fs::path hook_go = sandbox().root() / "hook-go";
    const fs::path hook_done = sandbox().root() / "hook-done";
    profile::PreBackupConfig pre;
    pre.enabled = true;
    pre.timeout_secs = 120;
    // The step's shell and a child of it (the group's work): both must end.
    pre.steps = {{"wait",
                  fmt::format("sleep 600 & echo $$ $! > '{0}.tmp'; mv '{0}.tmp' '{0}'; "
                              "while [ ! -e '{1}' ]; do sleep 0.05; done; touch '{2}'",
                              hook_pid.string(), hook_go.string(), hook_done.string()),
                  {}}};
    const auto id = seed_profile("Laptop", pre);
    start_daemon();
    EXPECT_EQ(run_backup(id), started_json(1));
    ASSERT_TRUE(eventually([&] { return fs::exists(hook_pid); }));
    std::istringstream pids(read_file(hook_pid));
    pid_t shell = 0;
    pid_t worker = 0;
    pids >> shell >> worker;
    ASSERT_GT(shell, 0);
    ASSERT_GT(worker, 0);

    CallReply reset = client().call("ResetAllData");
    ASSERT_TRUE(reset.ok()) << reset.error_message << "\n" << daemon_log();
    EXPECT_TRUE(eventually([&] { return process_gone(shell) && process_gone(worker); })) << daemon_log();
    std::ofstream(hook_go).put('\n');
    EXPECT_TRUE(eventually([&] { return daemon_log().find("backup cancelled") != std::string::npos; })) << daemon_log();
    EXPECT_FALSE(fs::exists(hook_done));
    EXPECT_TRUE(fake().calls_of("backup").empty());
    EXPECT_EQ(client().call_string("ListRecentActivity", g_variant_new("(u)", 50u)), "[]");
}

// A run in its pre-backup hook when the data is reset must not reach the new data: it starts
// no client, writes nothing into the new database (where run ids start at 1 again) and does not
// release the mark of a newer run of a profile that got its id.
TEST_F(BackupMethodsTest, AResetDuringAPreBackupHookLeavesTheNewDataAlone) {
    const fs::path hook_ready = sandbox().root() / "hook-ready";
    const fs::path hook_go = sandbox().root() / "hook-go";
    profile::PreBackupConfig pre;
    pre.enabled = true;
    pre.timeout_secs = 120;
    pre.steps = {{"wait", fmt::format("touch '{}'; while [ ! -e '{}' ]; do sleep 0.05; done", hook_ready.string(),
                                      hook_go.string()),
                  {}}};
    const auto old_id = seed_profile("Old", pre);
    start_daemon();
    EXPECT_EQ(run_backup(old_id), started_json(1));
    ASSERT_TRUE(eventually([&] { return fs::exists(hook_ready); }));

    CallReply reset = client().call("ResetAllData");
    ASSERT_TRUE(reset.ok()) << reset.error_message << "\n" << daemon_log();
    EXPECT_EQ(client().call_string("ListProfiles"), "[]");
    EXPECT_EQ(client().call_string("ListRecentActivity", g_variant_new("(u)", 50u)), "[]");
    EXPECT_FALSE(fs::exists(paths::config_dir() / "app-settings.json"));

    // A new profile gets the old one's id, and its backup may start at once (the old run's mark is
    // gone); it stalls in the client while the old run ends. (Its backup id differs: the old run
    // keeps its claim on its backup group until it ends.)
    const auto new_id = seed_profile("New", {}, {}, "pc2");
    ASSERT_EQ(new_id, old_id);
    fake().add_rule(kStalledBackup);
    EXPECT_EQ(run_backup(new_id), started_json(1));
    ASSERT_TRUE(wait_ready());

    // The reset ended the old run's hook; the run ends stopped, before or after the database was
    // swapped, and either way writes nothing into the new one.
    std::ofstream(hook_go).put('\n');
    EXPECT_TRUE(eventually([&] {
        const std::string log = daemon_log();
        return log.find("backup run outlived a data reset") != std::string::npos ||
               log.find("backup cancelled profile_id=1 run_id=1") != std::string::npos;
    })) << daemon_log();
    // The new run still owns its profile: a second start is refused as already running.
    EXPECT_NE(run_backup(new_id).find(R"("already_running":true)"), std::string::npos);
    const auto during = runs_of(new_id);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].status, profile::RunStatus::Running);

    let_go();
    const auto done = final_run(new_id);
    EXPECT_EQ(done.id, 1);
    EXPECT_EQ(done.status, profile::RunStatus::Success);
    EXPECT_EQ(runs_of(new_id).size(), 1u);
    const std::string activity = client().call_string("ListRecentActivity", g_variant_new("(u)", 50u));
    EXPECT_EQ(activity.find("Old"), std::string::npos) << activity;
    // Only the new profile's backup ever reached the client.
    const auto backups = fake().calls_of("backup");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].has_arg("--backup-id=pc2") || backups[0].has_arg("pc2"));
}

// Two folders named alike back up as two archives of their own (the client refuses a backup that
// names one archive twice) and restore each to its own place; a snapshot made while only the first
// was listed, under the plain name, still browses and restores there.
TEST_F(BackupMethodsTest, FoldersWithTheSameNameBackUpAndRestoreEachToItsOwnPlace) {
    const fs::path home_docs = sandbox().home() / "docs";
    const fs::path nas_docs = sandbox().root() / "nas" / "docs";
    Sandbox::write_file(home_docs / "home.txt", "home");
    Sandbox::write_file(nas_docs / "nas.txt", "nas");
    const auto id = seed_profile("Twins", {}, {}, "pc1", [&](profile::NewProfile& n) {
        n.paths = {home_docs.string(), nas_docs.string()};
    });
    start_daemon();

    run_backup(id);
    const auto done = final_run(id);
    ASSERT_EQ(done.status, profile::RunStatus::Success) << done.error_message.value_or("");
    const auto backups = fake().calls_of("backup");
    ASSERT_EQ(backups.size(), 1u);
    const std::vector<std::string> paths = {home_docs.string(), nas_docs.string()};
    const auto names = pbs::backup_archive_names(paths);
    ASSERT_NE(names[0], names[1]);
    EXPECT_TRUE(backups[0].has_arg(names[0] + ":" + home_docs.string())) << names[0];
    EXPECT_TRUE(backups[0].has_arg(names[1] + ":" + nas_docs.string())) << names[1];

    // An earlier snapshot, from when only the home folder was listed: "docs.pxar".
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714471200,"archives":["docs.pxar"],
        "entries":{"docs.pxar":[{"path":"old.txt","type":"f"}]}})");
    const std::string earlier = "host/pc1/2024-04-30T10:00:00Z";
    const std::string listing = client().call_string(
        "ListCatalog",
        g_variant_new(
            "(s)",
            fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"docs.pxar"}})", id, earlier).c_str()));
    EXPECT_NE(listing.find(R"("path":"old.txt")"), std::string::npos) << listing;

    // Restores to the original place, as the Restore page asks for them.
    fs::remove_all(home_docs);
    fs::remove_all(nas_docs);
    struct Case {
        std::string snapshot;
        std::vector<std::string> archives;  // the snapshot's
        std::string archive;
        fs::path restored;
    };
    const Case cases[] = {{fmt::format("host/pc1/{}", kSnapshotTime), names, names[0], home_docs / "home.txt"},
                          {fmt::format("host/pc1/{}", kSnapshotTime), names, names[1], nas_docs / "nas.txt"},
                          {earlier, {"docs.pxar"}, "docs.pxar", home_docs / "old.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const auto target = restore_paths::archive_source_root(paths, c.archive, c.archives);
        ASSERT_TRUE(target.has_value());
        restore::RestoreArchiveRequest r;
        r.profile_id = id;
        r.snapshot = c.snapshot;
        r.archive_name = c.archive;
        r.target_dir = *target;
        r.preserve_metadata = true;
        EXPECT_NE(client()
                      .call_string("RestoreArchive", g_variant_new("(s)", json::to_json(r).c_str()))
                      .find(R"("started":true)"),
                  std::string::npos);
        EXPECT_TRUE(eventually([&] { return fs::exists(c.restored); }));
    }
    EXPECT_EQ(read_file(home_docs / "home.txt"), "home");
    EXPECT_EQ(read_file(nas_docs / "nas.txt"), "nas");
    EXPECT_FALSE(fs::exists(home_docs / "nas.txt"));
    EXPECT_FALSE(fs::exists(nas_docs / "home.txt"));
}

// Folders without a plain name (accented, hidden, with a dot) keep their archive names from one
// backup to the next, whatever is removed from or moved in the list: the client finds each
// folder's previous archive (and its chunks) under the same name, and no name passes to another
// folder, so the snapshots before and after hold the same folder under each name.
TEST_F(BackupMethodsTest, EachFolderKeepsItsArchiveNameWhenTheListChanges) {
    const fs::path docs = sandbox().home() / "Documents";
    const fs::path downloads = sandbox().home() /
                               "T\xC3\xA9l\xC3\xA9"
                               "chargements";
    const fs::path videos = sandbox().home() / "Vid\xC3\xA9os";
    const fs::path config = sandbox().home() / ".config";
    const fs::path notes = sandbox().home() / "my.notes";
    const fs::path mail = sandbox().home() / "old.mail";
    const std::vector<fs::path> folders = {docs, downloads, videos, config, notes, mail};
    for (const auto& f : folders) Sandbox::write_file(f / (f.filename().string() + ".txt"), f.filename().string());
    const auto id = seed_profile("Moving", {}, {}, "pc1", [&](profile::NewProfile& n) {
        for (const auto& f : folders) n.paths.push_back(f.string());
    });
    start_daemon();
    run_backup(id);
    const auto first = final_run(id);
    ASSERT_EQ(first.status, profile::RunStatus::Success) << first.error_message.value_or("");

    // The downloads removed, the two dotted folders swapped, the hidden one moved to the front.
    profile::NewProfile edit;
    edit.name = "Moving";
    edit.enabled = true;
    edit.repository = pbs_repository::encode_repository(
        parts("alice", "127.0.0.1:" + std::to_string(server_->port()), std::string("nightly=") + kSecret, "store1"));
    edit.backup_id = "pc1";
    edit.paths = {config.string(), docs.string(), videos.string(), mail.string(), notes.string()};
    const CallReply updated = client().call("UpdateProfile", g_variant_new("(xs)", id, json::to_json(edit).c_str()));
    ASSERT_TRUE(updated.ok()) << updated.error_message;
    run_backup(id);
    const auto second = final_run(id);
    ASSERT_EQ(second.status, profile::RunStatus::Success) << second.error_message.value_or("");

    const auto backups = fake().calls_of("backup");
    ASSERT_EQ(backups.size(), 2u);
    // The archive a backup's command line gives a folder.
    auto archive_of = [](const auto& call, const fs::path& folder) -> std::optional<std::string> {
        const std::string tail = ":" + folder.string();
        for (const auto& arg : call.args) {
            if (arg.ends_with(tail) && arg.find(':') == arg.size() - tail.size()) {
                return arg.substr(0, arg.size() - tail.size());
            }
        }
        return std::nullopt;
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.string());
        const auto before = archive_of(backups[0], f);
        ASSERT_TRUE(before.has_value());
        if (f == downloads) {
            EXPECT_FALSE(archive_of(backups[1], f).has_value());
            continue;
        }
        EXPECT_EQ(archive_of(backups[1], f), before);
        // Both snapshots hold this folder's file under that name.
        for (const char* snapshot : {"host/pc1/2024-05-01T10:00:00Z", "host/pc1/2024-05-01T10:00:01Z"}) {
            const std::string listing = client().call_string(
                "ListCatalog",
                g_variant_new("(s)", fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"{}"}})", id,
                                                 snapshot, *before)
                                         .c_str()));
            EXPECT_NE(listing.find(R"("name":")" + f.filename().string() + ".txt\""), std::string::npos)
                << snapshot << " " << listing;
        }
    }
    // No name of the second backup is one the first gave another folder.
    for (const auto& f : folders) {
        for (const auto& g : folders) {
            if (f != g && archive_of(backups[1], f)) {
                EXPECT_NE(archive_of(backups[1], f), archive_of(backups[0], g));
            }
        }
    }
}

// A second folder of the same last name added to a profile that has backed up the first: the first
// goes on as "docs.pxar" (its earlier snapshots, and the chunks the client reuses only from an
// archive of the same name, are under that name); only the new one is named by its digest.
// Snapshots of either form (the plain name, and both folders by digest as an earlier version named
// them) browse, and restore to each folder's own place as the Restore page asks for it.
TEST_F(BackupMethodsTest, AddingATwinFolderKeepsTheFirstFoldersArchiveName) {
    const fs::path home_docs = sandbox().home() / "docs";
    const fs::path nas_docs = sandbox().root() / "nas" / "docs";
    Sandbox::write_file(home_docs / "home.txt", "home 1");
    Sandbox::write_file(nas_docs / "nas.txt", "nas");
    const auto id =
        seed_profile("Twins", {}, {}, "pc1", [&](profile::NewProfile& n) { n.paths = {home_docs.string()}; });
    start_daemon();
    run_backup(id);
    ASSERT_EQ(final_run(id).status, profile::RunStatus::Success);

    profile::NewProfile edit;
    edit.name = "Twins";
    edit.enabled = true;
    edit.repository = pbs_repository::encode_repository(
        parts("alice", "127.0.0.1:" + std::to_string(server_->port()), std::string("nightly=") + kSecret, "store1"));
    edit.backup_id = "pc1";
    edit.paths = {home_docs.string(), nas_docs.string()};
    const CallReply updated = client().call("UpdateProfile", g_variant_new("(xs)", id, json::to_json(edit).c_str()));
    ASSERT_TRUE(updated.ok()) << updated.error_message;
    Sandbox::write_file(home_docs / "home.txt", "home 2");
    run_backup(id);
    const auto second = final_run(id);
    ASSERT_EQ(second.status, profile::RunStatus::Success) << second.error_message.value_or("");

    const std::string nas_name = pbs::colliding_archive_name(nas_docs.string());
    const std::string home_digest = pbs::colliding_archive_name(home_docs.string());
    const auto backups = fake().calls_of("backup");
    ASSERT_EQ(backups.size(), 2u);
    for (const auto& b : backups) EXPECT_TRUE(b.has_arg("docs.pxar:" + home_docs.string()));
    EXPECT_TRUE(backups[1].has_arg(nas_name + ":" + nas_docs.string())) << nas_name;
    EXPECT_FALSE(backups[1].has_arg(home_digest + ":" + home_docs.string()));

    // A snapshot of an earlier version, which named both folders by their digests.
    fake().add_snapshot("store1", fmt::format(R"({{"backup-id":"pc1","backup-time":1714471200,"archives":["{0}","{1}"],
        "entries":{{"{0}":[{{"path":"digest-home.txt","type":"f"}}],"{1}":[{{"path":"digest-nas.txt","type":"f"}}]}}}})",
                                              home_digest, nas_name));
    const std::string older = "host/pc1/2024-04-30T10:00:00Z";
    const std::string first = "host/pc1/2024-05-01T10:00:00Z";
    const std::string latest = "host/pc1/2024-05-01T10:00:01Z";
    struct Case {
        std::string snapshot;
        std::string archive;
        fs::path place;
        std::string file;
        std::string content;
    };
    const Case cases[] = {
        {first, "docs.pxar", home_docs, "home.txt", "home 1"}, {latest, "docs.pxar", home_docs, "home.txt", "home 2"},
        {latest, nas_name, nas_docs, "nas.txt", "nas"},        {older, home_digest, home_docs, "digest-home.txt", ""},
        {older, nas_name, nas_docs, "digest-nas.txt", ""},
    };
    const std::vector<std::string> paths = {home_docs.string(), nas_docs.string()};
    auto finished = [&] {
        const std::string activity = client().call_string("ListRecentActivity", g_variant_new("(u)", 100u));
        std::size_t n = 0;
        for (auto at = activity.find("\"restore_finished\""); at != std::string::npos;
             at = activity.find("\"restore_finished\"", at + 1)) {
            ++n;
        }
        return n;
    };
    std::size_t restores = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snapshot + " " + c.archive);
        const std::string listing = client().call_string(
            "ListCatalog",
            g_variant_new("(s)", fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"{}"}})", id,
                                             c.snapshot, c.archive)
                                     .c_str()));
        EXPECT_NE(listing.find(R"("path":")" + c.file + "\""), std::string::npos) << listing;
        // The original place, as the Restore page finds it for the archive of that snapshot.
        const std::vector<std::string> held = c.snapshot == older   ? std::vector<std::string>{home_digest, nas_name}
                                              : c.snapshot == first ? std::vector<std::string>{"docs.pxar"}
                                                                    : std::vector<std::string>{"docs.pxar", nas_name};
        const auto target = restore_paths::archive_source_root(paths, c.archive, held);
        ASSERT_EQ(target, c.place.string());
        fs::remove_all(home_docs);
        fs::remove_all(nas_docs);
        restore::RestoreArchiveRequest r;
        r.profile_id = id;
        r.snapshot = c.snapshot;
        r.archive_name = c.archive;
        r.target_dir = *target;
        r.patterns = {c.file};
        r.preserve_metadata = true;
        EXPECT_NE(client()
                      .call_string("RestoreArchive", g_variant_new("(s)", json::to_json(r).c_str()))
                      .find(R"("started":true)"),
                  std::string::npos);
        ++restores;
        ASSERT_TRUE(eventually([&] { return finished() == restores; }));
        EXPECT_EQ(read_file(c.place / c.file), c.content);
        const fs::path other = c.place == home_docs ? nas_docs : home_docs;
        EXPECT_FALSE(fs::exists(other / c.file));
    }
}

// A backup path that is a file: the client refuses the whole backup for it, so saving refuses it
// and the preflight checks name it.
TEST_F(BackupMethodsTest, ABackupPathThatIsAFileIsRefusedAtSaveAndInThePreflight) {
    const fs::path file = Sandbox::write_file(sandbox().home() / "notes.txt", "x");
    const auto id =
        seed_profile("Filed", {}, {}, "pc1", [&](profile::NewProfile& n) { n.paths.push_back(file.string()); });
    start_daemon();
    profile::NewProfile edited;
    edited.name = "Filed";
    edited.enabled = true;
    edited.repository = pbs_repository::encode_repository(
        parts("alice", "127.0.0.1:" + std::to_string(server_->port()), std::string("nightly=") + kSecret, "store1"));
    edited.backup_id = "pc1";
    edited.paths = {file.string()};
    CallReply saved = client().call("CreateProfile", g_variant_new("(s)", json::to_json(edited).c_str()));
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(saved.error_message,
              "pbs command failed: The backup path " + file.string() +
                  " is not a folder. Only folders can be backed up: add the folder that holds it.");

    run_backup(id);
    const auto done = final_run(id);
    EXPECT_EQ(done.status, profile::RunStatus::Skipped);
    EXPECT_NE(done.error_message.value_or("").find("not a folder, only folders can be backed up: " + file.string()),
              std::string::npos)
        << done.error_message.value_or("");
    EXPECT_TRUE(fake().calls_of("backup").empty());
}

}  // namespace
}  // namespace corvanta::testing
