#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "core/model/pbs_repository.hpp"
#include "daemon/bus/introspection.hpp"
#include "daemon/bus/method_table.hpp"
#include "daemon/bus/names.hpp"
#include "daemon/bus/object.hpp"
#include "glib/glib_ptr.hpp"
#include "tests/integration/bus_fixture.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

// Every method of the interface as "Name(in-args)->out", in the order clients see them.
const char* const kExpectedMethods[] = {
    "Version()->s", "PbsClientAvailable()->b", "HostCliAvailable()->b", "ListProfiles()->s",
    "GetProfile(profile_id:x)->s", "CreateProfile(profile_json:s)->s", "UpdateProfile(profile_id:x,profile_json:s)->s",
    "SetProfileEnabled(profile_id:x,enabled:b)->s", "CloneProfile(profile_id:x,name:s)->s", "DeleteProfile(profile_id:x)",
    "ListStatuses()->s", "ListRecentActivity(limit:u)->s", "RunBackup(profile_id:x)->s", "CancelBackup(profile_id:x)->b",
    "CancelAllRunningBackups()->u", "VerifyProfileCredentials(input_json:s)->s", "ListSnapshots(profile_id:x)->s",
    "ListCatalog(request_json:s)->s", "RestoreArchive(request_json:s)->s", "RunPreflight(profile_id:x)->s",
    "RunPreBackup(profile_id:x)->s", "RunPostBackup(profile_id:x)->s", "CheckPrunePermission(profile_id:x)->s",
    "RunPrune(profile_id:x,dry_run:b)->s", "VerifySnapshot(profile_id:x,snapshot:s)->s",
    "ListRunsForProfile(profile_id:x,limit:u)->s", "ApplyGlobalDefaultsToProfiles()->u", "ListEncryptionKeys()->s",
    "CreateEncryptionKey(input_json:s)->s", "ImportEncryptionKey(input_json:s)->s",
    "StoreEncryptionKeyPassword(key_id:x,password:s)->s", "DeleteEncryptionKey(key_id:x)",
    "MarkEncryptionKeyExported(key_id:x)", "ProfilesUsingEncryptionKey(key_id:x)->s", "ResetAllData()",
    "GetUpdateState()->s", "CheckForUpdates(channel:s)->s", "DismissAvailableUpdate()", "TogglePauseAllBackups()->b",
    "PauseAllBackups()->b", "CompleteOnboarding()", "IsOnboardingCompleted()->b", "ListActiveMounts()->s",
    "MountSnapshot(request_json:s)->s", "UnmountSnapshot(mount_id:s)->s",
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

class DaemonTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        sandbox().env().set("CORVANTA_FAKE_LOG_DIR", sandbox().root().string());
        bus_.emplace();
    }
    void TearDown() override {
        bus_.reset();
        SandboxTest::TearDown();
    }
    // Starts the service and waits until it owns its name.
    std::unique_ptr<DaemonProcess> start_daemon(BusClient& client) {
        auto d = std::make_unique<DaemonProcess>(*bus_);
        EXPECT_TRUE(eventually([&] { return client.name_has_owner(daemon::kBusName); })) << read_file(d->log_file());
        return d;
    }
    std::optional<PrivateBus> bus_;
};

TEST_F(DaemonTest, IntrospectionListsTheInterfaceExactly) {
    BusClient client(*bus_);
    auto d = start_daemon(client);
    CallReply r = client.call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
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
    CallReply root = client.call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable", "/ch/quillfern");
    ASSERT_TRUE(root.ok()) << root.error_message;
    g_variant_get(root.body.get(), "(&s)", &xml);
    EXPECT_NE(std::string(xml).find("<node name=\"corvanta\"/>"), std::string::npos);
}

TEST_F(DaemonTest, ErrorsOfTheFrame) {
    BusClient client(*bus_);
    auto d = start_daemon(client);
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
        {"method still to come", "CreateProfile", g_variant_new("(s)", "{"), iface, "org.freedesktop.DBus.Error.Failed",
         "not implemented"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallReply r = client.call(c.member, c.args, c.interface);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error_name, c.error_name);
        EXPECT_EQ(r.error_message, c.message);
    }
    // A stray argument to a method that takes none is not looked at.
    CallReply version = client.call("Version", g_variant_new("(s)", "stray"));
    ASSERT_TRUE(version.ok()) << version.error_message;
    const gchar* v = nullptr;
    g_variant_get(version.body.get(), "(&s)", &v);
    EXPECT_STREQ(v, "1.0.4");
    // No properties at all.
    CallReply all = client.call("GetAll", g_variant_new("(s)", iface), "org.freedesktop.DBus.Properties");
    ASSERT_TRUE(all.ok()) << all.error_message;
    glib::Ptr<GVariant> dict(g_variant_get_child_value(all.body.get(), 0));
    EXPECT_EQ(g_variant_n_children(dict.get()), 0u);
}

TEST_F(DaemonTest, PauseAndOnboardingFlagsLandInTheSettingsFile) {
    BusClient client(*bus_);
    auto d = start_daemon(client);
    EXPECT_FALSE(client.call_bool("PauseAllBackups"));
    EXPECT_TRUE(client.call_bool("TogglePauseAllBackups"));
    EXPECT_TRUE(client.call_bool("PauseAllBackups"));
    EXPECT_TRUE(app_settings::load_app_settings().tray.pause_all_backups);

    // Two toggles at once flip twice.
    auto a = std::async(std::launch::async, [&] { BusClient c(*bus_); return c.call_bool("TogglePauseAllBackups"); });
    auto b = std::async(std::launch::async, [&] { BusClient c(*bus_); return c.call_bool("TogglePauseAllBackups"); });
    const std::set<bool> answers{a.get(), b.get()};
    EXPECT_EQ(answers, (std::set<bool>{false, true}));
    EXPECT_TRUE(app_settings::load_app_settings().tray.pause_all_backups);

    EXPECT_FALSE(client.call_bool("IsOnboardingCompleted"));
    for (int i = 0; i < 2; ++i) {
        CallReply r = client.call("CompleteOnboarding");
        ASSERT_TRUE(r.ok()) << r.error_message;
        EXPECT_EQ(g_variant_n_children(r.body.get()), 0u);
    }
    EXPECT_TRUE(client.call_bool("IsOnboardingCompleted"));
    EXPECT_TRUE(app_settings::load_app_settings().onboarding.completed);
}

TEST_F(DaemonTest, QueriesLeaveABrokenSettingsFileAloneAndTogglesKeepItAside) {
    BusClient client(*bus_);
    auto d = start_daemon(client);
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

    EXPECT_FALSE(client.call_bool("PauseAllBackups"));
    EXPECT_FALSE(client.call_bool("IsOnboardingCompleted"));
    EXPECT_EQ(read_file(app_settings::settings_path()), broken);
    EXPECT_TRUE(copies().empty());

    EXPECT_TRUE(client.call_bool("TogglePauseAllBackups"));
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(read_file(copies()[0]), broken);
    EXPECT_TRUE(app_settings::load_app_settings_for_query().tray.pause_all_backups);
}

TEST_F(DaemonTest, StartRemovesOldTemporariesOfInterruptedWrites) {
    const std::filesystem::path vault = app_settings::settings_path().parent_path() / "vault";
    const auto old_temp = Sandbox::write_file(vault / ".profile-3.enc.tmp-00000000000000aa", "CVX2...");
    const auto fresh_temp = Sandbox::write_file(vault / ".profile-4.enc.tmp-00000000000000bb", "CVX2...");
    age_file(old_temp, std::chrono::seconds(3600));

    BusClient client(*bus_);
    auto d = start_daemon(client);
    EXPECT_FALSE(std::filesystem::exists(old_temp));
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
    BusClient client(*bus_);
    auto d = start_daemon(client);
    // Static: a filter may still run briefly on the connection's thread after it is removed.
    static ReplyCollector collector;
    const guint filter = g_dbus_connection_add_filter(client.connection(), &ReplyCollector::filter, &collector, nullptr);
    auto send_no_reply = [&](const char* member, GVariant* body) {
        glib::Ptr<GDBusMessage> m(
            g_dbus_message_new_method_call(daemon::kBusName, daemon::kObjectPath, daemon::kInterfaceName, member));
        if (body) g_dbus_message_set_body(m.get(), body);
        g_dbus_message_set_flags(m.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        guint32 serial = 0;
        EXPECT_TRUE(
            g_dbus_connection_send_message(client.connection(), m.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, nullptr));
        return serial;
    };
    // The call still runs.
    send_no_reply("TogglePauseAllBackups", nullptr);
    EXPECT_TRUE(eventually([] { return app_settings::load_app_settings().tray.pause_all_backups; }));
    // A body that does not fit is answered all the same.
    const guint32 mismatch = send_no_reply("GetProfile", g_variant_new("(s)", "1"));
    EXPECT_TRUE(eventually([&] { return collector.has(mismatch, "org.freedesktop.DBus.Error.InvalidArgs"); }));
    g_dbus_connection_remove_filter(client.connection(), filter);
}

TEST_F(DaemonTest, ToolProbesAndSlowCallsDoNotBlockOthers) {
    BusClient client(*bus_);
    // A host tool that answers only once the test lets it.
    const auto release = sandbox().root() / "release";
    sandbox().add_script("corvanta-cli", "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\nexit 0\n");
    auto d = start_daemon(client);
    auto slow1 = std::async(std::launch::async, [&] { BusClient c(*bus_); return c.call_bool("HostCliAvailable"); });
    auto slow2 = std::async(std::launch::async, [&] { BusClient c(*bus_); return c.call_bool("HostCliAvailable"); });
    EXPECT_EQ(client.call_string("Version"), "1.0.4");
    EXPECT_EQ(slow1.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Sandbox::write_file(release, "");
    EXPECT_TRUE(slow1.get());
    EXPECT_TRUE(slow2.get());

    std::filesystem::remove(sandbox().bin() / "corvanta-cli");
    sandbox().add_script("flatpak-spawn", "#!/bin/sh\necho called >> '" + (sandbox().root() / "flatpak.log").string() + "'\n");
    EXPECT_FALSE(client.call_bool("HostCliAvailable"));  // outside Flatpak no host call is made
    EXPECT_FALSE(std::filesystem::exists(sandbox().root() / "flatpak.log"));
}

TEST_F(DaemonTest, BackupClientProbe) {
    BusClient client(*bus_);
    {
        sandbox().env().set("CORVANTA_PBS_CLIENT", (sandbox().root() / "missing-client").string());
        auto d = start_daemon(client);
        EXPECT_FALSE(client.call_bool("PbsClientAvailable"));
    }
    ASSERT_TRUE(eventually([&] { return !client.name_has_owner(daemon::kBusName); }));
    FakePbs fake(sandbox());
    auto d = start_daemon(client);
    EXPECT_TRUE(client.call_bool("PbsClientAvailable"));
}

TEST_F(DaemonTest, InterruptedRunsAreClosedAtStart) {
    std::int64_t a = 0, b = 0, interrupted = 0, older = 0;
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        profile::NewProfile n;
        n.name = "A";
        n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", "", "store"});
        n.backup_id = "x";
        a = db->insert_profile(n)->id;
        n.name = "B";
        b = db->insert_profile(n)->id;
        interrupted = db->insert_run(a, profile::RunStatus::Running)->id;
        older = db->insert_run(b, profile::RunStatus::Running)->id;
        ASSERT_TRUE(db->connection().execute_batch(
            "INSERT INTO runs (profile_id, started_at, status) VALUES (" + std::to_string(b) +
            ", '2999-01-01T00:00:00+00:00', 'success')"));
    }
    BusClient client(*bus_);
    auto d = start_daemon(client);
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    auto closed = db->get_run(interrupted);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, profile::RunStatus::Failed);
    EXPECT_EQ(closed->error_message, "Interrupted (application restarted)");
    EXPECT_EQ(closed->bytes_uploaded, 0u);
    EXPECT_FALSE(closed->snapshot_id);
    EXPECT_TRUE(closed->finished_at);
    auto untouched = db->get_run(older);
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->status, profile::RunStatus::Running);
    EXPECT_FALSE(untouched->finished_at);
    EXPECT_NE(read_file(d->log_file()).find("reconciled interrupted backup run"), std::string::npos);
}

TEST_F(DaemonTest, DatabaseThatCannotBeOpenedEndsTheStart) {
    Sandbox::write_file(sandbox().root() / "not-a-folder", "x");
    process::Command cmd(daemon_program().string());
    cmd.set_env("XDG_DATA_HOME", (sandbox().root() / "not-a-folder").string());
    cmd.set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    auto out = process::run(cmd);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_EQ(out->stderr_text,
              "Error: failed to open database\n\nCaused by:\n    0: io error: Not a directory (os error 20)\n"
              "    1: Not a directory (os error 20)\n");
    BusClient client(*bus_);
    EXPECT_FALSE(client.name_has_owner(daemon::kBusName));
}

TEST_F(DaemonTest, ASecondInstanceTakesTheNameAndTheFirstLeaves) {
    BusClient client(*bus_);
    auto first = start_daemon(client);
    const std::string first_owner = client.name_owner(daemon::kBusName);
    DaemonProcess second(*bus_);
    EXPECT_TRUE(eventually([&] {
        const std::string owner = client.name_owner(daemon::kBusName);
        return !owner.empty() && owner != first_owner;
    }));
    EXPECT_EQ(first->wait_for_exit(std::chrono::seconds(20)), 0) << read_file(first->log_file());
    EXPECT_EQ(client.call_string("Version"), "1.0.4");
}

TEST_F(DaemonTest, CallsFromAnotherUserAreRefused) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/gdbus")) {
        GTEST_SKIP() << "needs root, setpriv and gdbus to act as another user";
    }
    BusClient client(*bus_);
    auto d = start_daemon(client);
    process::Command cmd("/usr/bin/setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/gdbus", "call", "--address",
                          bus_->address(), "--dest", daemon::kBusName, "--object-path", daemon::kObjectPath, "--method",
                          std::string(daemon::kInterfaceName) + ".TogglePauseAllBackups"});
    cmd.set_env("HOME", "/nonexistent");
    auto out = process::run(cmd);
    ASSERT_TRUE(out);
    EXPECT_NE(out->exit_code, 0);
    EXPECT_NE(out->stderr_text.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out->stderr_text;
    EXPECT_FALSE(client.call_bool("PauseAllBackups"));  // nothing ran

    // The same call from our own user through the same tool works.
    process::Command own("/usr/bin/gdbus", {"call", "--address", bus_->address(), "--dest", daemon::kBusName,
                                            "--object-path", daemon::kObjectPath, "--method",
                                            std::string(daemon::kInterfaceName) + ".Version"});
    auto own_out = process::run(own);
    ASSERT_TRUE(own_out);
    EXPECT_EQ(own_out->stdout_text, "('1.0.4',)\n");
}

TEST_F(DaemonTest, SenderCheckUsesTheCallersUserId) {
    auto db = db::Database::open_in_memory();
    ASSERT_TRUE(db);
    glib::Ptr<GDBusConnection> connection = bus_->connect();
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

// A row without a handler answers "not implemented" only while methods are still being built;
// once the last handler exists the switch must be on, so that a missing one stops the start.
TEST(MethodTable, EveryHandlerSwitch) {
    EXPECT_EQ(daemon::kEveryMethodHasAHandler, daemon::missing_handlers().empty())
        << "set kEveryMethodHasAHandler to whether every row of the method table has its handler";
}

}  // namespace
}  // namespace corvanta::testing
