// The restore method and the restore job through the real service on a private bus: the fake
// backup client models the server and writes the restored files, the notify-send stand-in records
// the notifications, and the activity log is read back over the bus.
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json_value.hpp"
#include "core/client/restore/restore.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "daemon/service/service.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRestoreSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
constexpr std::int64_t kMay1 = 1714557600;  // 2024-05-01T10:00:00Z
const std::string kSnap = "host/pc1/2024-05-01T10:00:00Z";
const std::string kBlocked =
    R"({"started":false,"ok":false,"message":"Restore blocked to avoid overwriting existing files.","conflicts":)";
const std::string kStarted = R"({"started":true,"ok":true,"message":"Restore started in the background."})";

// One system event of the activity log, as ListRecentActivity gives it.
struct Event {
    std::string kind;
    std::string name;
    std::string status;
    std::string message;
    friend bool operator==(const Event&, const Event&) = default;
};

void PrintTo(const Event& e, std::ostream* os) {
    *os << "{" << e.kind << ", " << e.name << ", " << e.status << ", \"" << e.message << "\"}";
}

class RestoreMethodTest : public DaemonTest {
protected:
    RestoreMethodTest() : DaemonTest({.fake_client = true}) {}
    void SetUp() override {
        DaemonTest::SetUp();
        fake().add_datastore("store1");
        fake().set_server_member("host", R"("backup-nas")");
        fake().add_credential("alice@pbs!nightly", kRestoreSecret);
        fake().add_snapshot("store1", fmt::format(R"({{"backup-id":"pc1","backup-time":{},"archives":["root.pxar"],
            "entries":{{"root.pxar":[{{"path":"docs","type":"d"}},{{"path":"docs/a.txt","type":"f"}},
              {{"path":"docs/b.txt","type":"f"}},{{"path":"docs/sub","type":"d"}},{{"path":"docs/sub/c.txt","type":"f"}},
              {{"path":"readme.md","type":"f"}}]}}}})",
                                                  kMay1));
        target_ = sandbox().root() / "restore target";
    }

    std::int64_t seed_profile(const std::string& name) {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository =
            pbs_repository::encode_repository({"alice", "backup-nas", "nightly=" + kRestoreSecret, "store1"});
        n.backup_id = "pc1";
        n.paths = {"/home/alice"};
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? stored->id : 0;
    }

    std::string request(std::int64_t id, bool overwrite, const std::vector<std::string>& patterns = {},
                        const std::string& target = {}) const {
        restore::RestoreArchiveRequest r;
        r.profile_id = id;
        r.snapshot = kSnap;
        r.archive_name = "root.pxar";
        r.target_dir = target.empty() ? target_.string() : target;
        r.overwrite = overwrite;
        r.patterns = patterns;
        return json::to_json(r);
    }
    // ListCatalog's answer for the archive's top folder.
    std::string root_listing(std::int64_t id) {
        return client().call_string(
            "ListCatalog",
            g_variant_new(
                "(s)",
                fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"root.pxar"}})", id, kSnap).c_str()));
    }
    CallReply restore_call(const std::string& request_json) {
        return client().call("RestoreArchive", g_variant_new("(s)", request_json.c_str()));
    }
    // The JSON the method answered; a failed call fails the test.
    std::string restore_ok(const std::string& request_json) {
        CallReply r = restore_call(request_json);
        EXPECT_TRUE(r.ok()) << r.error_name << ": " << r.error_message;
        if (!r.ok()) return {};
        const gchar* s = nullptr;
        g_variant_get(r.body.get(), "(&s)", &s);
        return s;
    }
    // The message of a call that must fail with Failed.
    std::string restore_failed(const std::string& request_json) {
        CallReply r = restore_call(request_json);
        EXPECT_FALSE(r.ok()) << "answered";
        EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.Failed");
        return r.error_message;
    }

    // The system events of the activity log, oldest first.
    std::vector<Event> events() {
        const std::string text = client().call_string("ListRecentActivity", g_variant_new("(u)", 100u));
        auto entries = json::from_json<std::vector<profile::ActivityLogEntry>>(text);
        EXPECT_TRUE(entries) << text;
        std::vector<Event> out;
        if (!entries) return out;
        for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
            if (!it->is_system) continue;
            std::string status = json::to_json(it->run.status);  // a JSON text: "success"
            status = status.substr(1, status.size() - 2);
            out.push_back(Event{it->system_kind.value_or(""), it->profile_name, status, it->run.error_message.value_or("")});
        }
        return out;
    }
    // Waits until the log holds `n` "restore_finished" events and returns all events.
    std::vector<Event> events_when_finished(std::size_t n) {
        std::vector<Event> seen;
        eventually([&] {
            seen = events();
            std::size_t finished = 0;
            for (const auto& e : seen) finished += e.kind == "restore_finished" ? 1 : 0;
            return finished >= n;
        });
        return seen;
    }
    std::string started_text(std::size_t items, const std::string& target = {}) const {
        return fmt::format("Restore to {} started ({} item(s), snapshot {}, archive root.pxar)",
                           target.empty() ? target_.string() : target, items, kSnap);
    }
    static std::string notification(const std::string& summary, const std::string& body) {
        std::vector<json::Value> argv;
        for (const char* a : {"-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "10000", "-p"}) argv.emplace_back(a);
        argv.emplace_back(summary);
        argv.emplace_back(body);
        // The stand-in's own line format: ", " between arguments.
        std::string line = R"({"argv": [)";
        for (std::size_t i = 0; i < argv.size(); ++i) line += (i ? ", " : "") + json::to_json(argv[i]);
        return line + "]}";
    }
    // The restores the client was asked for.
    std::vector<FakePbsCall> restores() const { return fake().calls_of("restore"); }
    void no_secret_anywhere(const std::vector<std::string>& replies) {
        for (const auto& r : replies) {
            EXPECT_EQ(r.find(kRestoreSecret), std::string::npos) << r;
        }
        EXPECT_EQ(read_file(notify_log()).find(kRestoreSecret), std::string::npos);
        if (daemon_started()) {
            EXPECT_EQ(daemon_log().find(kRestoreSecret), std::string::npos);
        }
    }

    fs::path target_;
};

// ---- the method ---------------------------------------------------------------------------------

TEST_F(RestoreMethodTest, ExistingFilesBlockTheRestoreUntilOverwriteIsAllowed) {
    const auto id = seed_profile("Laptop");
    Sandbox::write_file(target_ / "docs" / "a.txt", "mine");
    Sandbox::write_file(target_ / "readme.md", "mine too");
    start_daemon();

    const std::string blocked = restore_ok(request(id, false));
    EXPECT_EQ(blocked, kBlocked + fmt::format(R"(["{}","{}"]}})", (target_ / "docs/a.txt").string(),
                                              (target_ / "readme.md").string()));
    // Refused before the client restores anything, and nothing is recorded.
    EXPECT_TRUE(restores().empty());
    EXPECT_EQ(read_file(target_ / "docs" / "a.txt"), "mine");
    EXPECT_TRUE(events().empty());

    const std::string started = restore_ok(request(id, true));
    EXPECT_EQ(started, kStarted);
    const auto seen = events_when_finished(1);
    EXPECT_EQ(seen, (std::vector<Event>{
                        {"restore_started", "Laptop", "success", started_text(1)},
                        {"restore_finished", "Laptop", "success", "Files restored to " + target_.string()},
                    }));
    ASSERT_EQ(restores().size(), 1u);
    const auto call = restores()[0];
    EXPECT_EQ(std::vector<std::string>(call.args.begin(), call.args.begin() + 4),
              (std::vector<std::string>{"restore", kSnap, "root.pxar", target_.string()}));
    EXPECT_TRUE(call.has_arg("--overwrite=true"));
    EXPECT_TRUE(fs::exists(target_ / "docs" / "sub" / "c.txt"));
    EXPECT_EQ(read_file(target_ / "docs" / "a.txt"), "");  // replaced, as asked

    ASSERT_TRUE(eventually([&] { return notifications().size() == 1; }));
    EXPECT_EQ(notifications()[0],
              notification("Restore completed: Laptop", "Files were restored to " + target_.string() + "."));
    no_secret_anywhere({blocked, started, client().call_string("ListRecentActivity", g_variant_new("(u)", 100u))});
}

TEST_F(RestoreMethodTest, AWholeArchiveIntoAMissingFolderStartsWithOneItem) {
    const auto id = seed_profile("Laptop");
    start_daemon();
    EXPECT_EQ(restore_ok(request(id, false)), kStarted);
    const auto seen = events_when_finished(1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, started_text(1));
    EXPECT_EQ(seen[1], (Event{"restore_finished", "Laptop", "success", "Files restored to " + target_.string()}));
    for (const char* f : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "readme.md"}) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(fs::exists(target_ / f));
    }
    ASSERT_EQ(restores().size(), 1u);
    EXPECT_FALSE(restores()[0].has_arg("--overwrite=true"));
}

TEST_F(RestoreMethodTest, SelectionsAreCheckedAndRestoredAsSelected) {
    const auto id = seed_profile("Laptop");
    start_daemon();
    // A folder and a file: only they are restored.
    EXPECT_EQ(restore_ok(request(id, false, {"docs/sub/", "readme.md"})), kStarted);
    auto seen = events_when_finished(1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, started_text(2));
    EXPECT_EQ(seen[1].status, "success") << seen[1].message;
    EXPECT_TRUE(fs::exists(target_ / "docs" / "sub" / "c.txt"));
    EXPECT_TRUE(fs::exists(target_ / "readme.md"));
    EXPECT_FALSE(fs::exists(target_ / "docs" / "a.txt"));
    ASSERT_EQ(restores().size(), 1u);
    // One anchored pattern each: the folder brings what lies below it.
    const std::vector<std::string> args = restores()[0].args;
    EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--pattern="); }),
              2);
    EXPECT_TRUE(restores()[0].has_arg("--pattern=/docs/sub"));
    EXPECT_TRUE(restores()[0].has_arg("--pattern=/readme.md"));

    // The same file twice and a file within a selected folder: each conflict once, sorted.
    const std::string blocked = restore_ok(request(id, false, {"readme.md", "docs/", "readme.md", "docs/sub/c.txt"}));
    EXPECT_EQ(blocked, kBlocked + fmt::format(R"(["{}","{}"]}})", (target_ / "docs/sub/c.txt").string(),
                                              (target_ / "readme.md").string()));

    struct Case {
        const char* what;
        std::vector<std::string> selection;
        std::string answer;
    };
    // A dangling link at a restored file's place is no conflict; a folder there is.
    fs::create_symlink(sandbox().root() / "nowhere", target_ / "docs" / "a.txt");
    fs::create_directories(target_ / "docs" / "b.txt");
    const Case cases[] = {
        {"dangling link", {"docs/a.txt"}, kStarted},
        {"folder in a file's place", {"docs/b.txt"}, kBlocked + fmt::format(R"(["{}"]}})", (target_ / "docs/b.txt").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(restore_ok(request(id, false, c.selection)), c.answer);
    }
}

TEST_F(RestoreMethodTest, RequestsThatCannotBeServed) {
    const auto id = seed_profile("Laptop");
    start_daemon();
    struct Case {
        const char* what;
        std::string request_json;
        std::string message;
    };
    const std::string not_json = "{";
    const std::string no_target = fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"root.pxar","overwrite":false}})", id, kSnap);
    const std::string wrong_type = fmt::format(R"({{"profile_id":"{}","snapshot":"{}","archive_name":"root.pxar","target_dir":"/t","overwrite":false}})", id, kSnap);
    auto with = [&](const std::function<void(restore::RestoreArchiveRequest&)>& edit) {
        auto r = json::from_json<restore::RestoreArchiveRequest>(request(id, true));
        edit(*r);
        return json::to_json(*r);
    };
    const Case cases[] = {
        {"not JSON", not_json, json::from_json<restore::RestoreArchiveRequest>(not_json).error().text()},
        {"missing target", no_target, json::from_json<restore::RestoreArchiveRequest>(no_target).error().text()},
        {"text for an id", wrong_type, json::from_json<restore::RestoreArchiveRequest>(wrong_type).error().text()},
        {"unknown profile", request(999, false), "profile not found: 999"},
        {"unknown profile with overwrite", request(999, true), "profile not found: 999"},
        // Overwriting skips the conflict check, not the checks of the request's texts.
        {"relative target", request(id, true, {}, "restored/here"),
         "pbs command failed: restore target must be an absolute path"},
        {"empty target", request(id, false, {}, " "), "pbs command failed: restore target must be an absolute path"},
        {"snapshot as an option", with([](auto& r) { r.snapshot = "--repository=evil"; }),
         "pbs command failed: snapshot must not start with '-'"},
        {"archive as an option", with([](auto& r) { r.archive_name = "-x"; }),
         "pbs command failed: archive name must not start with '-'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(restore_failed(c.request_json), c.message);
    }
    EXPECT_EQ(fake().calls().size(), 0u);  // the client never ran
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(RestoreMethodTest, AnUnreadableCatalogFailsTheCheckButNotAnOverwrite) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(R"({"command":"catalog dump","exit":0})");
    start_daemon();
    EXPECT_EQ(restore_failed(request(id, false)),
              "pbs command failed: catalog dump returned no data (snapshot may have no file catalog)");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(restore_ok(request(id, true)), kStarted);
    const auto seen = events_when_finished(1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].status, "success") << seen[1].message;
}

// ---- the job ------------------------------------------------------------------------------------

TEST_F(RestoreMethodTest, AFailedRestoreIsRecordedAndNotifiedWithItsText) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(R"({"command":"restore","stderr":["Error: datastore is locked"],"exit":255})");
    start_daemon();
    EXPECT_EQ(restore_ok(request(id, true)), kStarted);
    const auto seen = events_when_finished(1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Event{"restore_finished", "Laptop", "failed", "Error: datastore is locked"}));
    ASSERT_TRUE(eventually([&] { return notifications().size() == 1; }));
    EXPECT_EQ(notifications()[0], notification("Restore failed: Laptop", "Error: datastore is locked"));
}

TEST_F(RestoreMethodTest, RestoreNotificationsFollowTheSettings) {
    const auto id = seed_profile("Laptop");
    start_daemon();
    struct Case {
        const char* what;
        bool enabled;
        bool on_restore;
        bool notified;
    };
    const Case cases[] = {
        {"restore notifications off", true, false, false},
        {"all notifications off", false, true, false},
        {"both on", true, true, true},
    };
    std::size_t finished = 0;
    std::size_t wanted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read by the job at its end, so a change between restores counts.
        ASSERT_TRUE(app_settings::update_app_settings([&](app_settings::AppSettings& s) {
            s.notifications.enabled = c.enabled;
            s.notifications.notify_on_restore = c.on_restore;
        }));
        const std::size_t before = notifications().size();
        EXPECT_EQ(restore_ok(request(id, true)), kStarted);
        events_when_finished(++finished);
        EXPECT_EQ(events().back().status, "success");
        if (c.notified) {
            ++wanted;
            EXPECT_TRUE(eventually([&] { return notifications().size() == before + 1; }));
        } else {
            EXPECT_EQ(notifications().size(), before);
        }
    }
    // The case that notifies comes last, after any stray notification of the others.
    EXPECT_EQ(notifications().size(), wanted);
}

TEST_F(RestoreMethodTest, TwoRestoresBackToBackEachRecordTheirEnd) {
    const auto id = seed_profile("Laptop");
    const fs::path other = sandbox().root() / "second";
    start_daemon();
    EXPECT_EQ(restore_ok(request(id, false)), kStarted);
    EXPECT_EQ(restore_ok(request(id, false, {}, other.string())), kStarted);
    const auto seen = events_when_finished(2);
    std::vector<std::string> finished;
    for (const auto& e : seen) {
        if (e.kind == "restore_finished") finished.push_back(e.message);
    }
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<std::string>{"Files restored to " + target_.string(),
                                                  "Files restored to " + other.string()}));
}

// A newer instance takes the name while a restore runs: the old one leaves at once and cleanly
// (the sanitizers report into its log), and the restore leaves only its start in the log.
TEST_F(RestoreMethodTest, TheServiceLeavesCleanlyWithARestoreInFlight) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(R"({"command":"restore","ready_file":"restoring","until_file":"go-on","exit":255})");
    auto& first = start_daemon();
    EXPECT_EQ(restore_ok(request(id, true)), kStarted);
    ASSERT_TRUE(eventually([&] { return fs::exists(fake().state_dir() / "restoring"); }));

    DaemonProcess second(bus());
    EXPECT_EQ(first.wait_for_exit(std::chrono::seconds(20)), 0) << read_file(first.log_file());
    const std::string log = read_file(first.log_file());
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    Sandbox::write_file(fake().state_dir() / "go-on", "");
    ASSERT_TRUE(eventually([&] { return client().name_has_owner(daemon::kBusName); }));
    EXPECT_EQ(events(), (std::vector<Event>{{"restore_started", "Laptop", "success", started_text(1)}}));
}

// A restore that was running when the data was reset ends unseen by the new, wiped activity log:
// neither its end nor anything else of the old data shows up there.
TEST_F(RestoreMethodTest, ARestoreRunningAtADataResetLeavesTheNewLogAlone) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(R"({"command":"restore","ready_file":"restoring","until_file":"go-on"})");
    start_daemon();
    EXPECT_EQ(restore_ok(request(id, true)), kStarted);
    ASSERT_TRUE(eventually([&] { return fs::exists(fake().state_dir() / "restoring"); }));

    CallReply reset = client().call("ResetAllData");
    ASSERT_TRUE(reset.ok()) << reset.error_message;
    EXPECT_TRUE(events().empty());

    Sandbox::write_file(fake().state_dir() / "go-on", "");
    EXPECT_TRUE(eventually([&] { return daemon_log().find("restore outlived a data reset") != std::string::npos; }))
        << daemon_log();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(client().call_string("ListRecentActivity", g_variant_new("(u)", 50u)), "[]");
}

// ---- what the real client refuses or gets wrong -------------------------------------------------

// As anyone but root the client writes a file, then fails to give it to its owner. Such a service
// restores without ownership from the start; as root a failed first attempt is retried over the
// files it wrote. Either way every file is restored.
TEST_F(RestoreMethodTest, FilesOfAnotherUserRestoreCompletely) {
    const auto id = seed_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
        "foreign_owner":true,"entries":{"root.pxar":[{"path":"a.txt","type":"f"},{"path":"b.txt","type":"f"},
        {"path":"sub","type":"d"},{"path":"sub/c.txt","type":"f"}]}})");
    struct Case {
        const char* as_root;
        std::vector<std::vector<std::string>> metadata_flags;  // of each attempt
    };
    const Case cases[] = {
        {"0", {{"--ignore-ownership=true"}}},
        {"1", {{}, {"--ignore-ownership=true", "--ignore-permissions=true", "--ignore-acls=true"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.as_root);
        fake().clear_calls();
        const fs::path target = sandbox().root() / (std::string("owned-") + c.as_root);
        start_daemon({{"CORVANTA_RESTORE_AS_ROOT", c.as_root}});
        auto r = json::from_json<restore::RestoreArchiveRequest>(request(id, false, {}, target.string()));
        r->snapshot = "host/pc1/2024-05-02T10:00:00Z";
        r->preserve_metadata = true;  // restore to the original place
        const std::size_t before = events().size();
        EXPECT_EQ(restore_ok(json::to_json(*r)), kStarted);
        ASSERT_TRUE(eventually([&] { return events().size() == before + 2; }));
        EXPECT_EQ(events().back().status, "success") << events().back().message;
        for (const char* f : {"a.txt", "b.txt", "sub/c.txt"}) EXPECT_TRUE(fs::exists(target / f)) << f;
        const auto calls = restores();
        ASSERT_EQ(calls.size(), c.metadata_flags.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            std::vector<std::string> flags;
            for (const auto& a : calls[i].args) {
                if (a.starts_with("--ignore-")) flags.push_back(a);
            }
            EXPECT_EQ(flags, c.metadata_flags[i]) << i;
        }
        // The retry overwrites what the first attempt wrote, and nothing else existed before.
        if (calls.size() == 2) {
            EXPECT_TRUE(calls[1].has_arg("--overwrite-files=true"));
        }
        stop_daemon();
    }
}

// A link that leads nowhere at a restored file's place is no conflict; when a restore to the
// original place fails on ownership, the retry that would overwrite the first attempt's files
// would replace that link too, so the restore ends failed with the client's reason and the link
// stays as it was.
TEST_F(RestoreMethodTest, ARetryNeverReplacesALinkThatStoodInTheTarget) {
    const auto id = seed_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
        "foreign_owner":true,"entries":{"root.pxar":[{"path":"a.txt","type":"f"},{"path":"b.txt","type":"f"}]}})");
    fs::create_directories(target_);
    fs::create_symlink(sandbox().root() / "nowhere", target_ / "b.txt");
    start_daemon({{"CORVANTA_RESTORE_AS_ROOT", "1"}});
    auto r = json::from_json<restore::RestoreArchiveRequest>(request(id, false));
    r->snapshot = "host/pc1/2024-05-02T10:00:00Z";
    r->preserve_metadata = true;
    EXPECT_EQ(restore_ok(json::to_json(*r)), kStarted);
    const auto seen = events_when_finished(1);
    EXPECT_EQ(seen.back().status, "failed");
    EXPECT_EQ(seen.back().message,
              R"(Error: error extracting archive - error at entry "a.txt": failed to set ownership: Operation not )"
              "permitted (os error 1)");
    EXPECT_EQ(restores().size(), 1u);
    EXPECT_TRUE(fs::is_symlink(target_ / "b.txt"));
    EXPECT_EQ(fs::read_symlink(target_ / "b.txt"), sandbox().root() / "nowhere");
}

// 100,000 files in one folder (all but one ticked) and a folder whose every file is ticked: the
// folder goes as one pattern, the files in several client runs that each stay far inside the
// system's argument limit, and the restore has one outcome.
TEST_F(RestoreMethodTest, AHugeSelectionRestoresInSeveralRuns) {
    const auto id = seed_profile("Laptop");
    constexpr int kFiles = 100'001;
    std::string entries = R"({"path":"big","type":"d"},{"path":"whole","type":"d"},{"path":"whole/x","type":"f"},)"
                          R"({"path":"whole/y","type":"f"})";
    std::vector<std::string> selection = {"whole/x", "whole/y"};
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = fmt::format("big/file-{:06d}", i);
        entries += R"(,{"path":")" + path + R"(","type":"f"})";
        if (i + 1 < kFiles) selection.push_back(path);
    }
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],)"
                                  R"("entries":{"root.pxar":[)" +
                                      entries + "]}}");
    start_daemon();
    auto r = json::from_json<restore::RestoreArchiveRequest>(request(id, false, selection));
    r->snapshot = "host/pc1/2024-05-02T10:00:00Z";
    // Browsing fetches the catalog, as the page does before anything is ticked; on a loaded machine
    // that may outlast the test's call time-out, and a later call finds it cached.
    const std::string browse =
        fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"root.pxar"}})", id, r->snapshot);
    ASSERT_TRUE(eventually([&] { return client().call("ListCatalog", g_variant_new("(s)", browse.c_str())).ok(); },
                           std::chrono::seconds(120)));
    EXPECT_EQ(restore_ok(json::to_json(*r)), kStarted);
    // Several client runs over 100,000 entries take a while on a loaded machine (over 170 s of a
    // sanitizer build at a load of 30): the bound only ends a hang.
    ASSERT_TRUE(eventually([&] { return events().size() == 2; }, std::chrono::seconds(600)));
    EXPECT_EQ(events().back().status, "success") << events().back().message;

    const auto calls = restores();
    EXPECT_GT(calls.size(), 1u);
    std::size_t patterns = 0;
    for (const auto& call : calls) {
        std::size_t bytes = 0;
        for (const auto& a : call.args) {
            bytes += a.size() + 1 + sizeof(char*);
            if (a.starts_with("--pattern=")) ++patterns;
        }
        EXPECT_LT(bytes, 600u * 1024u);
    }
    EXPECT_EQ(patterns, static_cast<std::size_t>(kFiles - 1) + 1);
    EXPECT_TRUE(calls.front().has_arg("--pattern=/big/file-000000"));
    bool whole_as_folder = false;
    for (const auto& call : calls) whole_as_folder = whole_as_folder || call.has_arg("--pattern=/whole");
    EXPECT_TRUE(whole_as_folder);
    EXPECT_TRUE(fs::exists(target_ / "big" / "file-099999"));
    EXPECT_FALSE(fs::exists(target_ / "big" / "file-100000"));
    EXPECT_TRUE(fs::exists(target_ / "whole" / "y"));
}

// Entries ticked in one snapshot and restored from another that lacks them: refused by name,
// whether or not the restore may overwrite, before anything is recorded.
TEST_F(RestoreMethodTest, ASelectionTheSnapshotLacksIsRefusedByName) {
    const auto id = seed_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714471200,"archives":["root.pxar"],
        "entries":{"root.pxar":[{"path":"readme.md","type":"f"}]}})");
    start_daemon();
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        auto r = json::from_json<restore::RestoreArchiveRequest>(
            request(id, overwrite, {"docs/a.txt", "readme.md", "docs/sub/"}));
        r->snapshot = "host/pc1/2024-04-30T10:00:00Z";
        EXPECT_EQ(restore_failed(json::to_json(*r)),
                  "pbs command failed: The snapshot does not hold 2 of the selected entries; choose the snapshot they "
                  "were selected in, or select them again:\ndocs/a.txt\ndocs/sub");
    }
    EXPECT_TRUE(restores().empty());
    EXPECT_TRUE(events().empty());
}

// Names that begin or end with a blank are listed as they are and restore selectively as they are,
// byte for byte: the names a listing gave are never trimmed on the way to the client, in the
// conflict check or in browsing, and their trimmed twins are left alone.
TEST_F(RestoreMethodTest, NamesWithBlanksAtTheirEndsRestoreSelectivelyAsTheyAre) {
    const auto id = seed_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"]})");
    const std::string snap = "host/pc1/2024-05-02T10:00:00Z";
    const fs::path data = fake().archive_dir("store1", "", "pc1", "2024-05-02T10:00:00Z", "root.pxar");
    const std::string lead_bytes = std::string("lead\0\xff\r\n end ", 13);
    const std::string trail_bytes = std::string("\x01trail\n\0", 8);
    Sandbox::write_file(data / " lead.txt", lead_bytes);
    Sandbox::write_file(data / "trail.txt ", trail_bytes);
    Sandbox::write_file(data / "lead.txt", "the trimmed twin");
    Sandbox::write_file(data / "trail.txt", "the other twin");
    Sandbox::write_file(data / " dir " / "inner.txt", "inner");
    start_daemon();

    auto browse = [&](const std::string& parent) {
        restore::ListCatalogRequest req{id, snap, "root.pxar", parent, std::nullopt, false};
        const std::string reply = client().call_string("ListCatalog", g_variant_new("(s)", json::to_json(req).c_str()));
        auto listed = json::from_json<restore::ListCatalogResponse>(reply);
        EXPECT_TRUE(listed) << reply;
        return listed ? listed->entries : std::vector<restore::CatalogEntry>{};
    };
    // The page's selection: the listed paths, a folder with "/**".
    std::vector<std::string> selection;
    for (const auto& e : browse("")) {
        if (e.name == " lead.txt" || e.name == "trail.txt ") selection.push_back(e.path);
        if (e.name == " dir ") selection.push_back(e.path + "/**");
    }
    ASSERT_EQ(selection, (std::vector<std::string>{" dir /**", " lead.txt", "trail.txt "}));
    const auto inner = browse(" dir ");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].path, " dir /inner.txt");

    auto r = json::from_json<restore::RestoreArchiveRequest>(request(id, false, selection));
    r->snapshot = snap;
    EXPECT_EQ(restore_ok(json::to_json(*r)), kStarted);
    const auto seen = events_when_finished(1);
    EXPECT_EQ(seen.back().status, "success") << seen.back().message;
    EXPECT_EQ(read_file(target_ / " lead.txt"), lead_bytes);
    EXPECT_EQ(read_file(target_ / "trail.txt "), trail_bytes);
    EXPECT_EQ(read_file(target_ / " dir " / "inner.txt"), "inner");
    EXPECT_FALSE(fs::exists(target_ / "lead.txt"));
    EXPECT_FALSE(fs::exists(target_ / "trail.txt"));
    ASSERT_EQ(restores().size(), 1u);
    for (const char* p : {"--pattern=/ dir ", "--pattern=/ lead.txt", "--pattern=/trail.txt "}) {
        EXPECT_TRUE(restores()[0].has_arg(p)) << p;
    }

    // The conflict check looks at the very same names.
    EXPECT_EQ(restore_ok(json::to_json(*r)),
              kBlocked + fmt::format(R"(["{}","{}","{}"]}})", (target_ / " dir /inner.txt").string(),
                                     (target_ / " lead.txt").string(), (target_ / "trail.txt ").string()));
}

// A name with a line break before its end would fail the client's whole run before it restores
// anything: a selection that sends it is refused by that name, with the way to get it back,
// before any restore runs, whether or not the restore may overwrite. What is checked is what would
// be sent: ticking every entry of the folder, or of the archive, sends the folder or the whole
// archive, which restores the name.
TEST_F(RestoreMethodTest, ASelectionWithALineBreakInANameIsRefusedByNameBeforeAnyRestoreRuns) {
    const auto id = seed_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
        "entries":{"root.pxar":[{"path":"notes","type":"d"},{"path":"notes/to do\nlist.txt","type":"f"},
          {"path":"notes/ok.txt","type":"f"},{"path":"notes/other.txt","type":"f"},{"path":"top.txt","type":"f"}]}})");
    start_daemon();
    auto in_snapshot = [](std::string json) {
        auto r = json::from_json<restore::RestoreArchiveRequest>(json);
        r->snapshot = "host/pc1/2024-05-02T10:00:00Z";
        return json::to_json(*r);
    };
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        EXPECT_EQ(restore_failed(in_snapshot(request(id, overwrite, {"notes/ok.txt", "notes/to do\nlist.txt"}))),
                  "pbs command failed: The backup client cannot restore 1 of the selected entries on their own: it "
                  "takes no name with a line break before its end. Restore the folder that holds them, or the whole "
                  "archive:\n\"notes/to do\\nlist.txt\"");
    }
    EXPECT_TRUE(restores().empty());
    EXPECT_TRUE(events().empty());

    struct Case {
        const char* what;
        std::vector<std::string> selection;
        std::vector<std::string> patterns;  // the client's
    };
    const Case cases[] = {
        {"every entry of the folder",
         {"notes/ok.txt", "notes/other.txt", "notes/to do\nlist.txt"},
         {"--pattern=/notes"}},
        {"the folder", {"notes/**"}, {"--pattern=/notes"}},
    };
    std::size_t finished = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target_);
        EXPECT_EQ(restore_ok(in_snapshot(request(id, false, c.selection))), kStarted);
        const auto seen = events_when_finished(++finished);
        EXPECT_EQ(seen.back().status, "success") << seen.back().message;
        EXPECT_TRUE(fs::exists(target_ / "notes" / "to do\nlist.txt"));
        EXPECT_TRUE(fs::exists(target_ / "notes" / "ok.txt"));
        EXPECT_EQ(fs::exists(target_ / "top.txt"), c.patterns.empty());
        const auto calls = restores();
        ASSERT_EQ(calls.size(), finished);
        std::vector<std::string> sent;
        for (const auto& a : calls.back().args) {
            if (a.starts_with("--pattern=")) sent.push_back(a);
        }
        EXPECT_EQ(sent, c.patterns);
    }
}

// A name that ends in a backslash (or in a line break) is sent as a pattern of exactly that name:
// the class "[\\]" for the final backslash, as the client takes no pattern ending in one.
TEST_F(RestoreMethodTest, NamesEndingInABackslashOrALineBreakRestoreExactlyThatFile) {
    const auto id = seed_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
        "entries":{"root.pxar":[{"path":"dir","type":"d"},{"path":"dir/ends\\","type":"f"},
          {"path":"dir/ends","type":"f"},{"path":"dir/endsx","type":"f"},{"path":"dir/ends\\\\","type":"f"},
          {"path":"dir/line\n","type":"f"},{"path":"dir/line","type":"f"}]}})");
    start_daemon();
    auto r = json::from_json<restore::RestoreArchiveRequest>(request(id, false, {"dir/ends\\", "dir/line\n"}));
    r->snapshot = "host/pc1/2024-05-02T10:00:00Z";
    EXPECT_EQ(restore_ok(json::to_json(*r)), kStarted);
    const auto seen = events_when_finished(1);
    EXPECT_EQ(seen.back().status, "success") << seen.back().message;
    ASSERT_EQ(restores().size(), 1u);
    EXPECT_TRUE(restores()[0].has_arg(R"(--pattern=/dir/ends[\\])"));
    EXPECT_TRUE(restores()[0].has_arg("--pattern=/dir/line\n"));
    EXPECT_TRUE(fs::exists(target_ / "dir" / "ends\\"));
    EXPECT_TRUE(fs::exists(target_ / "dir" / "line\n"));
    for (const char* other : {"ends", "endsx", "ends\\\\", "line"}) {
        EXPECT_FALSE(fs::exists(target_ / "dir" / other)) << other;
    }
}

// Every entry of an archive ticked, one of them a name no pattern can carry (a line break inside
// it): what goes to the client is the whole archive, with no pattern at all, so nothing is refused.
TEST_F(RestoreMethodTest, EveryEntryOfAnArchiveTickedRestoresTheWholeArchiveWhateverItsNames) {
    const auto id = seed_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714644000,"archives":["root.pxar"],
        "entries":{"root.pxar":[{"path":"notes","type":"d"},{"path":"notes/a.txt","type":"f"},
          {"path":"two\nlines","type":"f"},{"path":"top.txt","type":"f"}]}})");
    start_daemon();
    auto r = json::from_json<restore::RestoreArchiveRequest>(request(id, false, {"notes/", "two\nlines", "top.txt"}));
    ASSERT_TRUE(r.has_value());
    r->snapshot = "host/pc1/2024-05-02T10:00:00Z";
    ASSERT_EQ(restore_ok(json::to_json(*r)), kStarted);
    const auto seen = events_when_finished(1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().status, "success") << seen.back().message;
    const auto recorded = restores();
    ASSERT_EQ(recorded.size(), 1u);
    for (const auto& arg : recorded[0].args) EXPECT_FALSE(arg.starts_with("--pattern")) << arg;
    EXPECT_TRUE(fs::exists(target_ / "two\nlines"));
    EXPECT_TRUE(fs::exists(target_ / "notes" / "a.txt"));
    EXPECT_TRUE(fs::exists(target_ / "top.txt"));
}

// A profile without a key, for a user whose backup client has a default key: the client would take
// that key and ask for its password. Browsing, restoring and the restore's conflict check work.
TEST_F(RestoreMethodTest, AProfileWithoutAKeyIgnoresTheClientsDefaultKey) {
    const auto id = seed_profile("Laptop");
    fs::create_directories(sandbox().config_home() / "proxmox-backup");
    FakePbs::make_key(sandbox().config_home() / "proxmox-backup" / "encryption-key.json", "default-secret");
    start_daemon();
    const std::string listing = root_listing(id);
    EXPECT_NE(listing.find(R"("name":"docs")"), std::string::npos) << listing;
    EXPECT_EQ(restore_ok(request(id, false, {"readme.md"})), kStarted);
    const auto seen = events_when_finished(1);
    EXPECT_EQ(seen.back().status, "success") << seen.back().message;
    EXPECT_TRUE(fs::exists(target_ / "readme.md"));
    ASSERT_EQ(restores().size(), 1u);
    EXPECT_TRUE(restores()[0].has_arg("--crypt-mode=none"));
}

// A server with the self-signed certificate it comes with, accepted once at a terminal (so it is in
// the client's list of accepted servers) and not pinned in the profile; the user also has a default
// key. The key stays out of the client's sight while the list reaches it: the profile browses and
// restores a selection as it backs up, and the default key's password is never asked for.
TEST_F(RestoreMethodTest, AnAcceptedUnpinnedSelfSignedServerBrowsesAndRestoresASelection) {
    const std::string fp =
        "1f:2e:3d:4c:5b:6a:79:88:97:a6:b5:c4:d3:e2:f1:00:0f:1e:2d:3c:4b:5a:69:78:87:96:a5:b4:c3:d2:e1:f0";
    fake().set_server_member("fingerprint", "\"" + fp + "\"");
    const fs::path client_folder = sandbox().config_home() / "proxmox-backup";
    Sandbox::write_file(client_folder / "fingerprints", "backup-nas " + fp + "\n");
    FakePbs::make_key(client_folder / "encryption-key.json", "default-secret");
    Sandbox::write_file(fake().archive_dir("store1", "", "pc1", "2024-05-01T10:00:00Z", "root.pxar") / "docs" / "a.txt",
                        "alpha \x01\xff\n");
    const auto id = seed_profile("Laptop");
    start_daemon();

    const std::string listing = root_listing(id);
    EXPECT_NE(listing.find(R"("name":"docs")"), std::string::npos) << listing;
    ASSERT_EQ(restore_ok(request(id, false, {"docs/a.txt"})), kStarted);
    const auto seen = events_when_finished(1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().status, "success") << seen.back().message;
    EXPECT_EQ(read_file(target_ / "docs" / "a.txt"), "alpha \x01\xff\n");
    EXPECT_FALSE(fs::exists(target_ / "docs" / "b.txt"));
    // Nothing was pinned: the client found the server in the list.
    for (const auto& call : fake().calls()) EXPECT_EQ(call.env.count("PBS_FINGERPRINT"), 0u) << call.command();
    EXPECT_FALSE(fake().calls_of("catalog dump").empty());
}

// A client that ends without a word: the stored reason says what failed.
TEST_F(RestoreMethodTest, ASilentFailureNamesTheRestoreAndTheExitCode) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(R"({"command":"restore","exit":2})");
    start_daemon();
    EXPECT_EQ(restore_ok(request(id, true)), kStarted);
    const auto seen = events_when_finished(1);
    EXPECT_EQ(seen.back(), (Event{"restore_finished", "Laptop", "failed", "Restore failed (exit code 2)"}));
}

// A client killed from outside (out of memory, a shutdown) is no exit code -1: the user learns it was
// ended, by what, and that what it wrote stays.
TEST_F(RestoreMethodTest, AKilledClientIsToldAsEndedBySignal) {
    const auto id = seed_profile("Laptop");
    fake().add_rule(R"json({"command":"restore","stderr":["progress 10% (read 1 MiB of 10 MiB)"],"raise":"KILL"})json");
    start_daemon();
    EXPECT_EQ(restore_ok(request(id, true)), kStarted);
    const auto seen = events_when_finished(1);
    const std::string text =
        "The backup client was ended by signal 9 (SIGKILL) before the restore was complete. The files it restored "
        "before that stay in the target folder.";
    EXPECT_EQ(seen.back(), (Event{"restore_finished", "Laptop", "failed", text}));
    ASSERT_TRUE(eventually([&] { return notifications().size() == 1; }));
    EXPECT_EQ(notifications()[0], notification("Restore failed: Laptop", text));
}

// ---- the outcome texts --------------------------------------------------------------------------

TEST(RestoreJobOutcome, TextsOfEachEnd) {
    using restore::RestoreArchiveResult;
    using S = profile::RunStatus;
    const std::vector<std::string> many = {"/t/1", "/t/2", "/t/3", "/t/4", "/t/5", "/t/6"};
    struct Case {
        const char* what;
        Result<RestoreArchiveResult> result;
        daemon::RestoreOutcome outcome;
    };
    const Case cases[] = {
        {"success ignores the result's own text",
         RestoreArchiveResult{true, std::string("client chatter"), {}},
         {S::Success, "Files restored to /home/a/My Files/"}},
        {"client failure", RestoreArchiveResult{false, std::string("Error: boom"), {}}, {S::Failed, "Error: boom"}},
        {"failure without a text", RestoreArchiveResult{false, std::nullopt, {}}, {S::Failed, "Restore failed"}},
        {"files appeared meanwhile",
         RestoreArchiveResult{false, restore::format_restore_conflicts(many), many},
         {S::Failed,
          "6 file(s) already exist at the restore target. Enable overwrite or choose another folder.\n"
          "/t/1\n/t/2\n/t/3\n/t/4\n/t/5\n\u2026"}},
        {"time-out",
         fail(CoreError::pbs_command("pbs command timed out after 1440 minutes")),
         {S::Failed, "pbs command timed out after 1440 minutes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(daemon::DaemonService::restore_outcome(c.result, "/home/a/My Files/"), c.outcome);
    }
}

}  // namespace
}  // namespace corvanta::testing
