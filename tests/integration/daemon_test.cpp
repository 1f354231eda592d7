#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/sqlite.hpp"
#include "core/base/text.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/introspection.hpp"
#include "daemon/bus/method_table.hpp"
#include "daemon/bus/names.hpp"
#include "daemon/bus/object.hpp"
#include "glib/glib_ptr.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/integration/slow_calls.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

// Every method of the interface as "Name(in-args)->out", in the order clients see them.
const char* const kExpectedMethods[] = {
    "Version()->s",
    "PbsClientAvailable()->b",
    "HostCliAvailable()->b",
    "ListProfiles()->s",
    "GetProfile(profile_id:x)->s",
    "CreateProfile(profile_json:s)->s",
    "UpdateProfile(profile_id:x,profile_json:s)->s",
    "SetProfileEnabled(profile_id:x,enabled:b)->s",
    "CloneProfile(profile_id:x,name:s)->s",
    "DeleteProfile(profile_id:x)",
    "ListStatuses()->s",
    "ListRecentActivity(limit:u)->s",
    "RunBackup(profile_id:x)->s",
    "CancelBackup(profile_id:x)->b",
    "CancelAllRunningBackups()->u",
    "VerifyProfileCredentials(input_json:s)->s",
    "ListSnapshots(profile_id:x)->s",
    "ListCatalog(request_json:s)->s",
    "RestoreArchive(request_json:s)->s",
    "RunPreflight(profile_id:x)->s",
    "RunPreBackup(profile_id:x)->s",
    "RunPostBackup(profile_id:x)->s",
    "CheckPrunePermission(profile_id:x)->s",
    "RunPrune(profile_id:x,dry_run:b)->s",
    "VerifySnapshot(profile_id:x,snapshot:s)->s",
    "ListRunsForProfile(profile_id:x,limit:u)->s",
    "ApplyGlobalDefaultsToProfiles()->u",
    "ListEncryptionKeys()->s",
    "ListEncryptionKeyRecords()->s",
    "CreateEncryptionKey(input_json:s)->s",
    "ImportEncryptionKey(input_json:s)->s",
    "StoreEncryptionKeyPassword(key_id:x,password:s)->s",
    "DeleteEncryptionKey(key_id:x)",
    "MarkEncryptionKeyExported(key_id:x)",
    "ProfilesUsingEncryptionKey(key_id:x)->s",
    "ResetAllData()",
    "GetUpdateState()->s",
    "CheckForUpdates(channel:s)->s",
    "DismissAvailableUpdate()",
    "TogglePauseAllBackups()->b",
    "PauseAllBackups()->b",
    "CompleteOnboarding()",
    "IsOnboardingCompleted()->b",
    "ListActiveMounts()->s",
    "MountSnapshot(request_json:s)->s",
    "UnmountSnapshot(mount_id:s)->s",
};

// The interface block as the introspection document must show it, built from the list above.
std::string expected_interface_block() {
    std::string out = "  <interface name=\"ch.quillfern.corvanta.daemon\">\n";
    for (std::string m : kExpectedMethods) {
        const auto open = m.find('(');
        const auto close = m.find(')');
        out += "    <method name=\"" + m.substr(0, open) + "\">\n";
        std::string args = m.substr(open + 1, close - open - 1);
        while (!args.empty()) {
            const auto comma = args.find(',');
            const std::string arg = args.substr(0, comma);
            out += "      <arg name=\"" + arg.substr(0, arg.find(':')) + "\" type=\"" + arg.substr(arg.find(':') + 1) +
                   "\" direction=\"in\"/>\n";
            args = comma == std::string::npos ? "" : args.substr(comma + 1);
        }
        if (m.size() > close + 1) out += "      <arg type=\"" + m.substr(close + 3) + "\" direction=\"out\"/>\n";
        out += "    </method>\n";
    }
    out += "  </interface>\n";
    return out;
}

TEST_F(DaemonTest, IntrospectionListsTheInterfaceExactly) {
    start_daemon();
    CallReply r = client().call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
    ASSERT_TRUE(r.ok()) << r.error_message;
    const gchar* xml = nullptr;
    g_variant_get(r.body.get(), "(&s)", &xml);
    const std::string doc(xml);
    const std::string block = expected_interface_block();
    EXPECT_NE(doc.find(block), std::string::npos) << doc;
    EXPECT_EQ(doc.find("<property"), std::string::npos);
    EXPECT_EQ(doc.find("<signal", doc.find("ch.quillfern.corvanta.daemon")), std::string::npos);
    // A method without arguments or result is a start line followed by an end line.
    EXPECT_NE(doc.find("    <method name=\"ResetAllData\">\n    </method>\n"), std::string::npos);
    EXPECT_EQ(daemon::interface_introspection(2), block);

    // Parents of the object path lead the way down to it.
    CallReply root = client().call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable", "/ch/quillfern");
    ASSERT_TRUE(root.ok()) << root.error_message;
    g_variant_get(root.body.get(), "(&s)", &xml);
    EXPECT_NE(std::string(xml).find("<node name=\"corvanta\"/>"), std::string::npos);
}

// The document Introspect answers when called without an interface name (GDBus's call helpers
// insist on one, so the message is built by hand); the error's text when it fails.
std::string introspect_without_interface(BusClient& client, const char* path) {
    glib::Ptr<GDBusMessage> m(g_dbus_message_new_method_call(daemon::kBusName, path, nullptr, "Introspect"));
    glib::Ptr<GError> error;
    glib::Ptr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        client.connection(), m.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, glib::out(error)));
    if (!reply) return std::string("<no reply: ") + (error ? error->message : "?") + ">";
    if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
        return std::string("<error ") + g_dbus_message_get_error_name(reply.get()) + ">";
    }
    GVariant* body = g_dbus_message_get_body(reply.get());
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) return "<unexpected body>";
    const gchar* xml = nullptr;
    g_variant_get(body, "(&s)", &xml);
    return xml;
}

// The interface name of a call is optional: Introspect without one answers the same, on the
// object and on every path above it, the root included.
TEST_F(DaemonTest, IntrospectionWithoutAnInterfaceNameAnswersTheSame) {
    start_daemon();
    for (const char* path : {"/", "/ch", "/ch/quillfern/corvanta", daemon::kObjectPath}) {
        SCOPED_TRACE(path);
        CallReply with = client().call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable", path);
        ASSERT_TRUE(with.ok()) << with.error_message;
        const gchar* a = nullptr;
        g_variant_get(with.body.get(), "(&s)", &a);
        EXPECT_EQ(introspect_without_interface(client(), path), a);
    }
    EXPECT_NE(introspect_without_interface(client(), "/").find("<node name=\"ch\"/>"), std::string::npos);
}

TEST_F(DaemonTest, ErrorsOfTheFrame) {
    start_daemon();
    struct Case {
        const char* what;
        const char* member;
        GVariant* args;
        const char* interface;
        std::string error_name;
        std::string message;
    };
    const char* iface = daemon::kInterfaceName;
    Case cases[] = {
        {"lower-case member", "version", nullptr, iface, "org.freedesktop.DBus.Error.UnknownMethod",
         "Unknown method 'version'"},
        {"no such member", "Explode", nullptr, iface, "org.freedesktop.DBus.Error.UnknownMethod",
         "Unknown method 'Explode'"},
        {"string for an id", "GetProfile", g_variant_new("(s)", "1"), iface, "org.freedesktop.DBus.Error.InvalidArgs",
         "Signature mismatch: got `s`, expected x"},
        {"missing argument", "UpdateProfile", g_variant_new("(x)", gint64{1}), iface,
         "org.freedesktop.DBus.Error.InvalidArgs", "Signature mismatch: got `x`, expected xs"},
        {"property read", "Get", g_variant_new("(ss)", iface, "Version"), "org.freedesktop.DBus.Properties",
         "org.freedesktop.DBus.Error.UnknownProperty", "Unknown property 'Version'"},
        {"property write", "Set", g_variant_new("(ssv)", iface, "Paused", g_variant_new_boolean(TRUE)),
         "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Error.UnknownProperty", "Unknown property 'Paused'"},
        {"argument that is not JSON", "CreateProfile", g_variant_new("(s)", "{"), iface,
         "org.freedesktop.DBus.Error.Failed", json::from_json<profile::NewProfile>("{").error().text()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallReply r = client().call(c.member, c.args, c.interface);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error_name, c.error_name);
        EXPECT_EQ(r.error_message, c.message);
    }
    // A stray argument to a method that takes none is not looked at.
    CallReply version = client().call("Version", g_variant_new("(s)", "stray"));
    ASSERT_TRUE(version.ok()) << version.error_message;
    const gchar* v = nullptr;
    g_variant_get(version.body.get(), "(&s)", &v);
    EXPECT_STREQ(v, "1.0.4");
    // No properties at all.
    CallReply all = client().call("GetAll", g_variant_new("(s)", iface), "org.freedesktop.DBus.Properties");
    ASSERT_TRUE(all.ok()) << all.error_message;
    glib::Ptr<GVariant> dict(g_variant_get_child_value(all.body.get(), 0));
    EXPECT_EQ(g_variant_n_children(dict.get()), 0u);
}

TEST_F(DaemonTest, PauseAndOnboardingFlagsLandInTheSettingsFile) {
    start_daemon();
    EXPECT_FALSE(client().call_bool("PauseAllBackups"));
    EXPECT_TRUE(client().call_bool("TogglePauseAllBackups"));
    EXPECT_TRUE(client().call_bool("PauseAllBackups"));
    EXPECT_TRUE(app_settings::load_app_settings().tray.pause_all_backups);

    // Two toggles at once flip twice.
    auto a = on_own_connection(bus(), [](BusClient& c) { return c.call_bool("TogglePauseAllBackups"); });
    auto b = on_own_connection(bus(), [](BusClient& c) { return c.call_bool("TogglePauseAllBackups"); });
    const std::set<bool> answers{a.get(), b.get()};
    EXPECT_EQ(answers, (std::set<bool>{false, true}));
    EXPECT_TRUE(app_settings::load_app_settings().tray.pause_all_backups);

    EXPECT_FALSE(client().call_bool("IsOnboardingCompleted"));
    for (int i = 0; i < 2; ++i) {
        CallReply r = client().call("CompleteOnboarding");
        ASSERT_TRUE(r.ok()) << r.error_message;
        EXPECT_EQ(g_variant_n_children(r.body.get()), 0u);
    }
    EXPECT_TRUE(client().call_bool("IsOnboardingCompleted"));
    EXPECT_TRUE(app_settings::load_app_settings().onboarding.completed);
}

TEST_F(DaemonTest, QueriesLeaveABrokenSettingsFileAloneAndTogglesKeepItAside) {
    start_daemon();
    const std::string broken = R"({"tray":{"pause_all_backups":true},"appearance":{"language":"spanish"}})";
    Sandbox::write_file(app_settings::settings_path(), broken);
    const std::filesystem::path folder = app_settings::settings_path().parent_path();
    auto copies = [&] {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            if (e.path().filename().string().starts_with("app-settings.json.broken-")) out.push_back(e.path());
        }
        return out;
    };

    EXPECT_FALSE(client().call_bool("PauseAllBackups"));
    EXPECT_FALSE(client().call_bool("IsOnboardingCompleted"));
    EXPECT_EQ(read_file(app_settings::settings_path()), broken);
    EXPECT_TRUE(copies().empty());

    EXPECT_TRUE(client().call_bool("TogglePauseAllBackups"));
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(read_file(copies()[0]), broken);
    EXPECT_TRUE(app_settings::load_app_settings_for_query().tray.pause_all_backups);
}

TEST_F(DaemonTest, StartRemovesOldTemporariesOfInterruptedWrites) {
    const std::filesystem::path vault = app_settings::settings_path().parent_path() / "vault";
    const auto old_temp = Sandbox::write_file(vault / ".profile-3.enc.tmp-00000000000000aa", "CVX2...");
    const auto fresh_temp = Sandbox::write_file(vault / ".profile-4.enc.tmp-00000000000000bb", "CVX2...");
    age_file(old_temp, std::chrono::seconds(3600));

    start_daemon();
    // Once the service owns its name, on a thread of its own.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(old_temp); }));
    EXPECT_TRUE(std::filesystem::exists(fresh_temp));  // may belong to a write still running
}

// Collects the replies and errors that reach a client connection.
struct ReplyCollector {
    std::mutex mutex;
    std::vector<std::pair<guint32, std::string>> seen;  // reply serial, error name ("" for a reply)
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (incoming) {
            auto* c = static_cast<ReplyCollector*>(self);
            const auto type = g_dbus_message_get_message_type(message);
            if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
                std::lock_guard lock(c->mutex);
                const char* name = g_dbus_message_get_error_name(message);
                c->seen.emplace_back(g_dbus_message_get_reply_serial(message), name ? name : "");
            }
        }
        return message;
    }
    bool has(guint32 serial, const std::string& error) {
        std::lock_guard lock(mutex);
        for (const auto& [s, e] : seen) {
            if (s == serial && e == error) return true;
        }
        return false;
    }
};

TEST_F(DaemonTest, CallsThatAskForNoReply) {
    start_daemon();
    // Static: a filter may still run briefly on the connection's thread after it is removed.
    static ReplyCollector collector;
    const guint filter =
        g_dbus_connection_add_filter(client().connection(), &ReplyCollector::filter, &collector, nullptr);
    auto send_no_reply = [&](const char* member, GVariant* body) {
        glib::Ptr<GDBusMessage> m(
            g_dbus_message_new_method_call(daemon::kBusName, daemon::kObjectPath, daemon::kInterfaceName, member));
        if (body) g_dbus_message_set_body(m.get(), body);
        g_dbus_message_set_flags(m.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        guint32 serial = 0;
        EXPECT_TRUE(g_dbus_connection_send_message(client().connection(), m.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                   &serial, nullptr));
        return serial;
    };
    // The call still runs.
    send_no_reply("TogglePauseAllBackups", nullptr);
    EXPECT_TRUE(eventually([] { return app_settings::load_app_settings().tray.pause_all_backups; }));
    // A body that does not fit is answered all the same.
    const guint32 mismatch = send_no_reply("GetProfile", g_variant_new("(s)", "1"));
    EXPECT_TRUE(eventually([&] { return collector.has(mismatch, "org.freedesktop.DBus.Error.InvalidArgs"); }));
    g_dbus_connection_remove_filter(client().connection(), filter);
}

TEST_F(DaemonTest, ToolProbesAndSlowCallsDoNotBlockOthers) {
    // A host tool that answers only once the test lets it.
    const auto release = sandbox().root() / "release";
    sandbox().add_script("corvanta-cli", "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\nexit 0\n");
    start_daemon();
    auto slow1 = on_own_connection(bus(), [](BusClient& c) { return c.call_bool("HostCliAvailable"); });
    auto slow2 = on_own_connection(bus(), [](BusClient& c) { return c.call_bool("HostCliAvailable"); });
    EXPECT_EQ(client().call_string("Version"), "1.0.4");
    EXPECT_EQ(slow1.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Sandbox::write_file(release, "");
    EXPECT_TRUE(slow1.get());
    EXPECT_TRUE(slow2.get());

    std::filesystem::remove(sandbox().bin() / "corvanta-cli");
    sandbox().add_script("flatpak-spawn", "#!/bin/sh\necho called >> '" + (sandbox().root() / "flatpak.log").string() + "'\n");
    EXPECT_FALSE(client().call_bool("HostCliAvailable"));  // outside Flatpak no host call is made
    EXPECT_FALSE(std::filesystem::exists(sandbox().root() / "flatpak.log"));
}

TEST_F(DaemonTest, BackupClientProbe) {
    sandbox().env().set("CORVANTA_PBS_CLIENT", (sandbox().root() / "missing-client").string());
    start_daemon();
    EXPECT_FALSE(client().call_bool("PbsClientAvailable"));
    stop_daemon();
    ASSERT_TRUE(eventually([&] { return !client().name_has_owner(daemon::kBusName); }));
    FakePbs fake(sandbox());
    start_daemon();
    EXPECT_TRUE(client().call_bool("PbsClientAvailable"));
}

// A profile with a login and nothing else.
profile::NewProfile plain_profile(std::string name) {
    profile::NewProfile n;
    n.name = std::move(name);
    n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "", "store"});
    // A whole string moved in: the literal assigned in place reads to GCC 12 at -O3 as a copy of any
    // length (-Wstringop-overflow).
    n.backup_id = std::string("x");
    return n;
}

// A database another program keeps locked for writing: calls that write answer "database is
// busy" after one wait of the busy limit, even when several arrive at once and queue for the
// database one after the other: the first waits, and those queued behind it give up as soon as
// they reach the database, so the six answers come within one busy wait of each other (queued
// calls each waiting in turn would spread over five). Readers are not held up (the database keeps
// a write-ahead log).
TEST_F(DaemonTest, ADatabaseLockedByAnotherProgramAnswersBusyAfterOneWait) {
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        for (const char* name : {"A", "B", "C", "D"}) ASSERT_TRUE(db->insert_profile(plain_profile(name)));
    }
    start_daemon();
    auto locker = sqlite::Connection::open((paths::data_dir() / "corvanta.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(locker);
    ASSERT_TRUE(locker->execute_batch("BEGIN EXCLUSIVE"));
    EXPECT_NE(client().call_string("ListProfiles").find(R"("name":"D")"), std::string::npos);
    struct Answer {
        std::string text;
        std::chrono::steady_clock::time_point at;  // when it arrived
    };
    std::vector<std::future<Answer>> calls;
    for (const gint64 id : {1, 2, 3, 4, 1, 2}) {
        calls.push_back(on_own_connection(bus(), [id](BusClient& c) {
            glib::Ptr<GError> error;
            glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
                c.connection(), daemon::kBusName, daemon::kObjectPath, daemon::kInterfaceName, "SetProfileEnabled",
                g_variant_new("(xb)", id, FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, glib::out(error)));
            return Answer{"SetProfileEnabled " + std::to_string(id) + ": " + (error ? error->message : "answered"),
                          std::chrono::steady_clock::now()};
        }));
    }
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (auto& call : calls) {
        const Answer answer = call.get();
        EXPECT_NE(answer.text.find("database error: database is busy"), std::string::npos) << answer.text;
        arrivals.push_back(answer.at);
    }
    // Measured against the service's own busy wait, not a guess of this machine's speed.
    const auto [first, last] = std::minmax_element(arrivals.begin(), arrivals.end());
    EXPECT_LT(*last - *first, db::kBusyWait)
        << "the answers spread over " << std::chrono::duration_cast<std::chrono::milliseconds>(*last - *first).count()
        << " ms";
    ASSERT_TRUE(locker->execute_batch("ROLLBACK"));
    EXPECT_NE(client().call_string("ListProfiles").find(R"("name":"D")"), std::string::npos);
}

// Secrets pass through the service's memory: it writes no core file, and no other program of the
// user may read it (a process that is not dumpable has its /proc files owned by root).
TEST_F(DaemonTest, TheServiceIsNotDumpable) {
    start_daemon();
    const std::filesystem::path proc = "/proc/" + std::to_string(daemon().pid());
    const std::string limits = read_file(proc / "limits");
    const auto at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos) << limits;
    const std::string core_line = limits.substr(at, limits.find('\n', at) - at);
    const auto words = text::split_whitespace(core_line);
    ASSERT_GE(words.size(), 6u) << core_line;
    EXPECT_EQ(words[4], "0") << core_line;  // soft
    EXPECT_EQ(words[5], "0") << core_line;  // hard
    struct stat st {};
    ASSERT_EQ(::stat((proc / "status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);  // telling only when the tests run as another user
}

// The release check's access tokens are the service's own: neither a hook nor the backup client
// sees them.
TEST_F(DaemonTest, ForgeTokensReachNoChild) {
    FakePbs fake(sandbox());
    std::int64_t id = 0;
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        profile::NewProfile n = plain_profile("Env");
        n.post_backup.enabled = true;
        n.post_backup.steps = {{"", "env; exit 1", {}}};
        id = db->insert_profile(n)->id;
    }
    sandbox().env().set("CORVANTA_FORGEJO_TOKEN", "forgejo-7f3a");
    sandbox().env().set("CORVANTA_GITLAB_TOKEN", "gitlab-91c2");
    sandbox().env().set("CORVANTA_OTHER_TOKEN", "other-5d0e");
    start_daemon();

    EXPECT_TRUE(client().call_bool("PbsClientAvailable"));
    const auto version = fake.calls_of("version");
    ASSERT_FALSE(version.empty());
    for (const auto& call : version) {
        EXPECT_EQ(call.env.count("CORVANTA_FORGEJO_TOKEN"), 0u);
        EXPECT_EQ(call.env.count("CORVANTA_GITLAB_TOKEN"), 0u);
        EXPECT_EQ(call.env.count("CORVANTA_OTHER_TOKEN"), 0u);
    }
    CallReply r = client().call("RunPostBackup", g_variant_new("(x)", gint64{id}));
    ASSERT_TRUE(r.ok()) << r.error_message;
    const gchar* text = nullptr;
    g_variant_get(r.body.get(), "(&s)", &text);
    const std::string reply = text;
    // The step printed its whole environment.
    EXPECT_NE(reply.find("CORVANTA_PROFILE_NAME=Env"), std::string::npos) << reply;
    for (const char* secret : {"forgejo-7f3a", "gitlab-91c2", "other-5d0e", "_TOKEN="}) {
        EXPECT_EQ(reply.find(secret), std::string::npos) << secret;
    }
}

// No backup of the new process runs yet: every `running` row is closed, also one under a newer
// row (a refusal stored after the run, as a scheduled slot or a second start leaves).
TEST_F(DaemonTest, InterruptedRunsAreClosedAtStart) {
    std::int64_t a = 0, b = 0, interrupted = 0, under_success = 0, under_skipped = 0, skipped = 0;
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        profile::NewProfile n = plain_profile("A");
        a = db->insert_profile(n)->id;
        n.name = "B";
        b = db->insert_profile(n)->id;
        interrupted = db->insert_run(a, profile::RunStatus::Running)->id;
        under_success = db->insert_run(b, profile::RunStatus::Running)->id;
        ASSERT_TRUE(db->connection().execute_batch(
            "INSERT INTO runs (profile_id, started_at, status) VALUES (" + std::to_string(b) +
            ", '2999-01-01T00:00:00+00:00', 'success')"));
        under_skipped = db->insert_run(a, profile::RunStatus::Running)->id;
        skipped = db->insert_run(a, profile::RunStatus::Skipped)->id;
        ASSERT_TRUE(db->finish_run(skipped, profile::RunStatus::Skipped, std::string("paused"), 0, std::nullopt));
        ASSERT_TRUE(db->connection().execute_batch(
            "UPDATE runs SET started_at = '2999-01-02T00:00:00+00:00' WHERE id = " + std::to_string(skipped)));
    }
    start_daemon();
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    for (const auto id : {interrupted, under_success, under_skipped}) {
        SCOPED_TRACE(id);
        auto closed = db->get_run(id);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->status, profile::RunStatus::Failed);
        EXPECT_EQ(closed->error_message, "Interrupted (application restarted)");
        EXPECT_EQ(closed->bytes_uploaded, 0u);
        EXPECT_FALSE(closed->snapshot_id);
        EXPECT_TRUE(closed->finished_at);
    }
    auto kept = db->get_run(skipped);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, profile::RunStatus::Skipped);
    EXPECT_EQ(kept->error_message, "paused");
    EXPECT_NE(daemon_log().find("reconciled interrupted backup run"), std::string::npos);
}

// A warnings-only filter keeps the service's own info events (the filter's other cases are unit
// tests of the log module).
TEST_F(DaemonTest, AWarningsOnlyLogFilterKeepsTheServicesInfoEvents) {
    for (const char* filter : {"warn", "ERROR"}) {
        SCOPED_TRACE(filter);
        start_daemon({{"CORVANTA_LOG", std::string(filter)}});
        EXPECT_TRUE(eventually([&] {
            return daemon_log().find("INFO corvanta::daemon: Corvanta daemon running") != std::string::npos;
        })) << daemon_log();
        stop_daemon();
        ASSERT_TRUE(eventually([&] { return !client().name_has_owner(daemon::kBusName); }));
    }
}

TEST_F(DaemonTest, DatabaseThatCannotBeOpenedEndsTheStart) {
    Sandbox::write_file(sandbox().root() / "not-a-folder", "x");
    process::Command cmd(daemon_program().string());
    cmd.set_env("XDG_DATA_HOME", (sandbox().root() / "not-a-folder").string());
    cmd.set_env("DBUS_SESSION_BUS_ADDRESS", bus().address());
    auto out = process::run(cmd);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_EQ(out->stderr_text,
              "Error: failed to open database\n\nCaused by:\n    0: io error: Not a directory (os error 20)\n"
              "    1: Not a directory (os error 20)\n");
    EXPECT_FALSE(client().name_has_owner(daemon::kBusName));
}

TEST_F(DaemonTest, ASecondInstanceTakesTheNameAndTheFirstLeaves) {
    const auto release = sandbox().root() / "release";
    const auto starts = install_slow_host_tool(sandbox(), release);
    auto& first = start_daemon();
    const std::string first_owner = client().name_owner(daemon::kBusName);
    // A slow call in flight on the first instance when the second takes over.
    auto slow = on_own_connection(bus(), [](BusClient& c) { return c.call_bool("HostCliAvailable"); });
    const ReleaseAtEnd release_at_end{release};
    ASSERT_TRUE(eventually([&] { return lines_in(starts) == 1; }));
    DaemonProcess second(bus());
    EXPECT_TRUE(eventually([&] {
        const std::string owner = client().name_owner(daemon::kBusName);
        return !owner.empty() && owner != first_owner;
    }));
    // Once it has heard that, the first takes no new call, even one sent to it by its unique name...
    ASSERT_TRUE(eventually([&] {
        return read_file(first.log_file()).find("bus name taken over by a newer instance") != std::string::npos;
    })) << read_file(first.log_file());
    glib::Ptr<GError> error;
    glib::Ptr<GVariant> refused(g_dbus_connection_call_sync(
        client().connection(), first_owner.c_str(), daemon::kObjectPath, daemon::kInterfaceName, "Version", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
    EXPECT_FALSE(refused);
    ASSERT_TRUE(error);
    glib::Ptr<char> remote(g_dbus_error_get_remote_error(error.get()));
    EXPECT_STREQ(remote.get(), "org.freedesktop.DBus.Error.NoServer");
    // ...but stays until its call in flight has answered.
    EXPECT_FALSE(first.wait_for_exit(std::chrono::milliseconds(0)));
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Sandbox::write_file(release, "");
    EXPECT_TRUE(slow.get());
    EXPECT_EQ(first.wait_for_exit(std::chrono::seconds(20)), 0) << read_file(first.log_file());
    // Its scheduler and monitors were stopped before it left.
    EXPECT_NE(read_file(first.log_file()).find("background tasks stopped"), std::string::npos);
    EXPECT_EQ(client().call_string("Version"), "1.0.4");
}

// A call that outlasts the time limit does not keep a retired instance alive.
TEST_F(DaemonTest, ARetiredInstanceLeavesAtTheLimitOfItsCalls) {
    const auto release = sandbox().root() / "release";
    const auto starts = install_slow_host_tool(sandbox(), release);
    sandbox().env().set("CORVANTA_CALLS_FINISH_SECONDS", "1");
    auto& first = start_daemon();
    const std::string first_owner = client().name_owner(daemon::kBusName);
    auto slow = on_own_connection(bus(), [](BusClient& c) { return c.call("HostCliAvailable"); });
    const ReleaseAtEnd release_at_end{release};
    ASSERT_TRUE(eventually([&] { return lines_in(starts) == 1; }));
    DaemonProcess second(bus());
    EXPECT_EQ(first.wait_for_exit(std::chrono::seconds(20)), 0) << read_file(first.log_file());
    EXPECT_FALSE(slow.get().ok());  // its connection ended without an answer
    EXPECT_NE(read_file(first.log_file()).find("calls still running at the time limit are dropped"), std::string::npos);
}

TEST_F(DaemonTest, CallsFromAnotherUserAreRefused) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/gdbus")) {
        GTEST_SKIP() << "needs root, setpriv and gdbus to act as another user";
    }
    start_daemon();
    process::Command cmd("/usr/bin/setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/gdbus", "call", "--address",
                          bus().address(), "--dest", daemon::kBusName, "--object-path", daemon::kObjectPath, "--method",
                          std::string(daemon::kInterfaceName) + ".TogglePauseAllBackups"});
    cmd.set_env("HOME", "/nonexistent");
    auto out = process::run(cmd);
    ASSERT_TRUE(out);
    EXPECT_NE(out->exit_code, 0);
    EXPECT_NE(out->stderr_text.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out->stderr_text;
    EXPECT_FALSE(client().call_bool("PauseAllBackups"));  // nothing ran

    // The same call from our own user through the same tool works.
    process::Command own("/usr/bin/gdbus",
                         {"call", "--address", bus().address(), "--dest", daemon::kBusName, "--object-path",
                          daemon::kObjectPath, "--method", std::string(daemon::kInterfaceName) + ".Version"});
    auto own_out = process::run(own);
    ASSERT_TRUE(own_out);
    EXPECT_EQ(own_out->stdout_text, "('1.0.4',)\n");
}

// A call that asks for no reply from a client that disconnects at once cannot be checked by its
// name. On a bus that runs as this user (a session bus admits only its own user) it is served; on
// a bus of another user it is refused, and the log says the caller left rather than blaming
// another user.
TEST_F(DaemonTest, ACallerThatLeftBeforeItsCheckIsServedOnlyWhenTheBusIsOfThisUser) {
    const auto own = static_cast<std::uint32_t>(::getuid());
    for (const bool bus_of_this_user : {true, false}) {
        SCOPED_TRACE(bus_of_this_user ? "bus of this user" : "bus of another user");
        auto db = db::Database::open_in_memory();
        ASSERT_TRUE(db);
        glib::Ptr<GDBusConnection> connection = bus().connect();
        const std::string server = g_dbus_connection_get_unique_name(connection.get());
        auto object = daemon::ServiceObject::create(daemon::DaemonService(std::move(*db)), connection.get());
        BusClient gone(bus());
        BusClient other(bus());
        const std::string gone_name = g_dbus_connection_get_unique_name(gone.connection());
        const std::string other_name = g_dbus_connection_get_unique_name(other.connection());
        // As the bus answers: no user for a name that has left, another user for the other caller.
        object->set_uid_lookup([&](const std::string& name) -> std::optional<std::uint32_t> {
            if (name == gone_name) return std::nullopt;
            if (name == other_name) return own + 1;
            if (name == "org.freedesktop.DBus") return bus_of_this_user ? own : own + 1;
            return own;
        });
        object->attach();
        const log::CaptureSink log;
        auto send_quietly = [&](BusClient& from) {
            glib::Ptr<GDBusMessage> m(
                g_dbus_message_new_method_call(server.c_str(), daemon::kObjectPath, daemon::kInterfaceName, "Version"));
            g_dbus_message_set_flags(m.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
            ASSERT_TRUE(g_dbus_connection_send_message(from.connection(), m.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                       nullptr, nullptr));
        };
        send_quietly(gone);
        if (bus_of_this_user) {
            EXPECT_TRUE(eventually([&] { return log.contains("serving a call whose caller left before its check"); }));
            EXPECT_FALSE(log.contains("refused"));
        } else {
            EXPECT_TRUE(eventually(
                [&] { return log.contains("refused a call from a caller that left before it could be checked"); }));
            EXPECT_FALSE(log.contains("another user"));
        }
        // Another user's caller is refused on either bus.
        send_quietly(other);
        EXPECT_TRUE(eventually([&] { return log.contains("refused a call from another user"); }));
        object.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {}
    }
}

// The real service on a bus of this user: a pause toggle that asks for no reply, from a caller that
// disconnects the moment it is sent, takes effect every time (however the race with the service's
// check of the caller goes).
TEST_F(DaemonTest, ANoReplyToggleFromACallerThatLeftAtOnceTakesEffect) {
    start_daemon();
    bool paused = false;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        {
            BusClient quick(bus());
            glib::Ptr<GDBusMessage> m(g_dbus_message_new_method_call(daemon::kBusName, daemon::kObjectPath,
                                                                     daemon::kInterfaceName, "TogglePauseAllBackups"));
            g_dbus_message_set_flags(m.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
            ASSERT_TRUE(g_dbus_connection_send_message(quick.connection(), m.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                       nullptr, nullptr));
            ASSERT_TRUE(g_dbus_connection_flush_sync(quick.connection(), nullptr, nullptr));
            ASSERT_TRUE(g_dbus_connection_close_sync(quick.connection(), nullptr, nullptr));
        }
        paused = !paused;
        EXPECT_TRUE(eventually([&] { return app_settings::load_app_settings().tray.pause_all_backups == paused; }));
    }
}

TEST_F(DaemonTest, SenderCheckUsesTheCallersUserId) {
    auto db = db::Database::open_in_memory();
    ASSERT_TRUE(db);
    glib::Ptr<GDBusConnection> connection = bus().connect();
    auto object = daemon::ServiceObject::create(daemon::DaemonService(std::move(*db)), connection.get());
    int lookups = 0;
    object->set_uid_lookup([&](const std::string& name) -> std::optional<std::uint32_t> {
        ++lookups;
        if (name == ":1.own") return static_cast<std::uint32_t>(::getuid());
        if (name == ":1.other") return static_cast<std::uint32_t>(::getuid()) + 1;
        return std::nullopt;
    });
    EXPECT_TRUE(object->sender_allowed(":1.own"));
    EXPECT_TRUE(object->sender_allowed(":1.own"));
    EXPECT_FALSE(object->sender_allowed(":1.other"));
    EXPECT_FALSE(object->sender_allowed(":1.gone"));
    EXPECT_FALSE(object->sender_allowed(nullptr));
    EXPECT_EQ(lookups, 3);  // answers are kept per unique name
}

TEST_F(DaemonTest, CallsBeyondTheCapAreRefusedAndTheServiceGoesOn) {
    const auto release = sandbox().root() / "release";
    const auto starts = install_slow_host_tool(sandbox(), release);
    sandbox().env().set("CORVANTA_MAX_CALLS_IN_FLIGHT", "2");
    start_daemon();
    auto slow1 = on_own_connection(bus(), [](BusClient& c) { return c.call_bool("HostCliAvailable"); });
    auto slow2 = on_own_connection(bus(), [](BusClient& c) { return c.call_bool("HostCliAvailable"); });
    const ReleaseAtEnd release_at_end{release};
    ASSERT_TRUE(eventually([&] { return lines_in(starts) == 2; }));

    // Static: a filter may still run briefly on the connection's thread after it is removed.
    static ReplyCollector collector;
    const guint filter =
        g_dbus_connection_add_filter(client().connection(), &ReplyCollector::filter, &collector, nullptr);
    // Refused at once while the two slow calls hold every place: a burst of slow ones...
    std::vector<std::future<CallReply>> burst;
    for (int i = 0; i < 4; ++i) {
        burst.push_back(on_own_connection(bus(), [](BusClient& c) { return c.call("HostCliAvailable"); }));
    }
    for (auto& f : burst) {
        CallReply r = f.get();
        EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.LimitsExceeded");
        EXPECT_EQ(r.error_message, "too many calls in flight");
    }
    // ...and a quick one, which asked for no reply: it gets none.
    glib::Ptr<GDBusMessage> quiet(
        g_dbus_message_new_method_call(daemon::kBusName, daemon::kObjectPath, daemon::kInterfaceName, "Version"));
    g_dbus_message_set_flags(quiet.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    guint32 quiet_serial = 0;
    ASSERT_TRUE(g_dbus_connection_send_message(client().connection(), quiet.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                               &quiet_serial, nullptr));
    CallReply quick = client().call("Version");
    EXPECT_EQ(quick.error_name, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_FALSE(collector.has(quiet_serial, "org.freedesktop.DBus.Error.LimitsExceeded"));  // refused in order
    EXPECT_FALSE(collector.has(quiet_serial, ""));
    g_dbus_connection_remove_filter(client().connection(), filter);

    // None of that touched the calls in flight, and the service answers once they are done.
    EXPECT_EQ(lines_in(starts), 2u);
    EXPECT_EQ(slow1.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Sandbox::write_file(release, "");
    EXPECT_TRUE(slow1.get());
    EXPECT_TRUE(slow2.get());
    EXPECT_TRUE(eventually([&] { return client().call_string("Version") == "1.0.4"; }));
    EXPECT_TRUE(client().call_bool("HostCliAvailable"));
}

// Collects the error replies that reach a client connection, with their texts.
struct ErrorCollector {
    std::mutex mutex;
    std::map<guint32, std::pair<std::string, std::string>> errors;  // reply serial -> name, text
    std::set<guint32> replies;
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (!incoming) return message;
        auto* c = static_cast<ErrorCollector*>(self);
        std::lock_guard lock(c->mutex);
        const auto type = g_dbus_message_get_message_type(message);
        if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
            std::string text;
            GVariant* body = g_dbus_message_get_body(message);
            if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
                const gchar* t = nullptr;
                g_variant_get(body, "(&s)", &t);
                text = t;
            }
            c->errors[g_dbus_message_get_reply_serial(message)] = {g_dbus_message_get_error_name(message), text};
        } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            c->replies.insert(g_dbus_message_get_reply_serial(message));
        }
        return message;
    }
    std::optional<std::pair<std::string, std::string>> error(guint32 serial) {
        std::lock_guard lock(mutex);
        auto it = errors.find(serial);
        if (it == errors.end()) return std::nullopt;
        return it->second;
    }
    bool answered(guint32 serial) {
        std::lock_guard lock(mutex);
        return replies.count(serial) != 0 || errors.count(serial) != 0;
    }
};

// A service object on the database `db` and a bus connection of its own that answers only the
// methods of `table`. Its calls are handed to it directly, as if sent by `client` (serials from
// `first_serial` on), so that the answers travel back to the client over the bus, where `collector`
// sees them for as long as this lives.
class TableService {
public:
    TableService(const PrivateBus& bus, BusClient& client, db::Database db,
                 const std::vector<daemon::MethodSpec>& table, ErrorCollector& collector, guint32 first_serial)
        : client_(client), connection_(bus.connect()), serial_(first_serial) {
        object_ = daemon::ServiceObject::create(daemon::DaemonService(std::move(db)), connection_.get());
        object_->set_uid_lookup([](const std::string&) { return std::optional<std::uint32_t>(::getuid()); });
        object_->set_methods(table);
        filter_ = g_dbus_connection_add_filter(client_.connection(), &ErrorCollector::filter, &collector, nullptr);
    }
    TableService(const TableService&) = delete;
    TableService& operator=(const TableService&) = delete;
    ~TableService() { g_dbus_connection_remove_filter(client_.connection(), filter_); }

    GDBusConnection* connection() const { return connection_.get(); }

    // Hands the object a call of `member` without arguments; its serial.
    guint32 call(const char* member, bool no_reply = false) {
        glib::Ptr<GDBusMessage> m(
            g_dbus_message_new_method_call(daemon::kBusName, daemon::kObjectPath, daemon::kInterfaceName, member));
        g_dbus_message_set_sender(m.get(), g_dbus_connection_get_unique_name(client_.connection()));
        g_dbus_message_set_serial(m.get(), ++serial_);
        if (no_reply) g_dbus_message_set_flags(m.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        object_->handle_call(m.get());
        return serial_;
    }

private:
    BusClient& client_;
    glib::Ptr<GDBusConnection> connection_;
    std::shared_ptr<daemon::ServiceObject> object_;
    guint32 serial_;
    guint filter_ = 0;
};

TEST_F(DaemonTest, AHandlerThatThrowsIsAnsweredFailed) {
    static const std::vector<daemon::MethodSpec> table = {
        {"Explode", {}, daemon::OutType::String,
         [](daemon::DaemonService&, const daemon::CallArgs&) -> daemon::CallResult {
             throw std::runtime_error("the handler broke");
         }},
        {"Starve", {}, daemon::OutType::String,
         [](daemon::DaemonService&, const daemon::CallArgs&) -> daemon::CallResult { throw std::bad_alloc(); }},
        {"Odd", {}, daemon::OutType::String,
         [](daemon::DaemonService&, const daemon::CallArgs&) -> daemon::CallResult { throw 7; }},
        {"Fine", {}, daemon::OutType::Bool,
         [](daemon::DaemonService&, const daemon::CallArgs&) -> daemon::CallResult { return daemon::CallValue(true); }},
    };
    auto db = db::Database::open_in_memory();
    ASSERT_TRUE(db);
    // The calls come "from" a real client so that the answers travel back to it over the bus.
    // Static: a filter may still run briefly on the connection's thread after it is removed.
    static ErrorCollector collector;
    TableService service(bus(), client(), std::move(*db), table, collector, 4000);
    struct Case {
        const char* member;
        const char* text;
    };
    for (const Case& c : {Case{"Explode", "the handler broke"}, Case{"Starve", "std::bad_alloc"},
                          Case{"Odd", "unknown error"}}) {
        SCOPED_TRACE(c.member);
        const guint32 s = service.call(c.member);
        ASSERT_TRUE(eventually([&] { return collector.error(s).has_value(); }));
        EXPECT_EQ(collector.error(s)->first, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(collector.error(s)->second, c.text);
    }
    // Under the no-reply flag nothing is sent; the answer to the next call comes after it.
    const guint32 quiet = service.call("Explode", true);
    const guint32 fine = service.call("Fine");
    ASSERT_TRUE(eventually([&] { return collector.answered(fine); }));
    EXPECT_FALSE(collector.answered(quiet));
}

// An answer longer than the bus carries would have the bus cut the service off for good: it is
// answered Failed instead, and the connection goes on serving.
TEST_F(DaemonTest, AnAnswerTooLargeForTheBusIsAnErrorAndTheConnectionStays) {
    // One byte more than a whole message may hold.
    static constexpr std::size_t kHuge = (std::size_t{128} << 20) + 1;
    static const std::vector<daemon::MethodSpec> table = {
        {"Huge",
         {},
         daemon::OutType::String,
         [](daemon::DaemonService&, const daemon::CallArgs&) -> daemon::CallResult {
             return daemon::CallValue(std::string(kHuge, 'x'));
         }},
        {"Fine",
         {},
         daemon::OutType::Bool,
         [](daemon::DaemonService&, const daemon::CallArgs&) -> daemon::CallResult { return daemon::CallValue(true); }},
    };
    auto db = db::Database::open_in_memory();
    ASSERT_TRUE(db);
    static ErrorCollector collector;
    TableService service(bus(), client(), std::move(*db), table, collector, 5000);
    const guint32 huge = service.call("Huge");
    ASSERT_TRUE(eventually([&] { return collector.answered(huge); }));
    ASSERT_TRUE(collector.error(huge).has_value());
    EXPECT_EQ(collector.error(huge)->first, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(collector.error(huge)->second, "the answer is too large to send over the bus (" + std::to_string(kHuge) +
                                                 " bytes, at most " + std::to_string(daemon::kMaxAnswerBytes) + ")");
    const guint32 fine = service.call("Fine");
    EXPECT_TRUE(eventually([&] { return collector.answered(fine); }));
    EXPECT_FALSE(g_dbus_connection_is_closed(service.connection()));
}

// A service whose bus connection closes (the bus ended, or cut it off) stops its background work
// and leaves, as one that lost its name does: it cannot be reached any more, and it must not go on
// scheduling beside the next instance.
TEST_F(DaemonTest, AClosedBusConnectionEndsTheService) {
    auto& service = start_daemon();
    stop_bus();
    EXPECT_EQ(service.wait_for_exit(std::chrono::seconds(20)), 0) << daemon_log();
    const std::string log = daemon_log();
    EXPECT_NE(log.find("bus connection lost"), std::string::npos) << log;
    EXPECT_NE(log.find("background tasks stopped"), std::string::npos) << log;
    EXPECT_NE(log.find("exiting after losing the bus connection"), std::string::npos) << log;
}

TEST_F(DaemonTest, ACallWithoutAThreadIsRefusedNotFatal) {
    auto db = db::Database::open_in_memory();
    ASSERT_TRUE(db);
    glib::Ptr<GDBusConnection> connection = bus().connect();
    const std::string server = g_dbus_connection_get_unique_name(connection.get());
    static std::atomic<bool> out_of_threads{true};
    out_of_threads = true;
    daemon::ServiceObject::Options options;
    options.max_calls_in_flight = 1;
    options.start_thread = [](std::function<void()> work) {
        if (out_of_threads) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        std::thread(std::move(work)).detach();
    };
    auto object = daemon::ServiceObject::create(daemon::DaemonService(std::move(*db)), connection.get(), options);
    object->attach();
    auto version = [&] {
        CallReply reply;
        glib::Ptr<GError> error;
        reply.body.reset(g_dbus_connection_call_sync(client().connection(), server.c_str(), daemon::kObjectPath,
                                                     daemon::kInterfaceName, "Version", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
        if (error) {
            glib::Ptr<char> remote(g_dbus_error_get_remote_error(error.get()));
            reply.error_name = remote ? remote.get() : "";
            g_dbus_error_strip_remote_error(error.get());
            reply.error_message = error->message;
        }
        return reply;
    };
    for (int i = 0; i < 3; ++i) {
        CallReply r = version();
        EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.LimitsExceeded");
        EXPECT_EQ(r.error_message.rfind("cannot start a thread for the call: thread: ", 0), 0u) << r.error_message;
    }
    // The refused calls gave their places back.
    EXPECT_EQ(object->calls_in_flight(), 0u);
    out_of_threads = false;
    EXPECT_TRUE(version().ok());
    object.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST_F(DaemonTest, CallersUserIdsLeaveWithTheirConnections) {
    auto db = db::Database::open_in_memory();
    ASSERT_TRUE(db);
    glib::Ptr<GDBusConnection> connection = bus().connect();
    const std::string server = g_dbus_connection_get_unique_name(connection.get());
    {
        auto object = daemon::ServiceObject::create(daemon::DaemonService(std::move(*db)), connection.get());
        object->attach();  // departures arrive through this thread's main context
        auto drain = [] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        };
        for (int i = 0; i < 20; ++i) {
            BusClient c(bus());
            glib::Ptr<GError> error;
            glib::Ptr<GVariant> r(g_dbus_connection_call_sync(c.connection(), server.c_str(), daemon::kObjectPath,
                                                              daemon::kInterfaceName, "Version", nullptr, nullptr,
                                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
            ASSERT_TRUE(r) << (error ? error->message : "");
            EXPECT_GE(object->uid_cache_size(), 1u);
            drain();
        }
        EXPECT_TRUE(eventually([&] {
            drain();
            return object->uid_cache_size() == 0;
        })) << object->uid_cache_size();
    }
    // Let the main context release what the subscription held.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    // Departures never heard of cannot grow the cache past its limit.
    auto db2 = db::Database::open_in_memory();
    ASSERT_TRUE(db2);
    daemon::ServiceObject::Options options;
    options.uid_cache_limit = 4;
    auto bounded = daemon::ServiceObject::create(daemon::DaemonService(std::move(*db2)), connection.get(), options);
    bounded->set_uid_lookup([](const std::string&) { return std::optional<std::uint32_t>(::getuid()); });
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(bounded->sender_allowed((":1.gone" + std::to_string(i)).c_str()));
        EXPECT_LE(bounded->uid_cache_size(), 4u);
    }
}

// Every row has its handler, and the switch that makes a missing one stop the start is on.
TEST(MethodTable, EveryHandlerSwitch) {
    EXPECT_EQ(daemon::kEveryMethodHasAHandler, daemon::missing_handlers().empty())
        << "set kEveryMethodHasAHandler to whether every row of the method table has its handler";
}

}  // namespace
}  // namespace corvanta::testing
