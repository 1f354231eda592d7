// The desktop program's service link against the real service on a private bus: the proxy's
// error kinds, connections per body, run messages and refusals without the internal prefix, the
// call runner, and starting and restarting the service.
#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "tests/integration/daemon_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using dbus_client::DbusClientError;

// Counts matching lines, not occurrences, so a line holding the text twice adds one. A file that
// does not exist yields no lines and gives 0, so a log nobody wrote to can be checked the same way
// as a filled one.
int count_lines(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

// The link's functions take no bus argument and find the session bus by themselves, so the fixture
// is asked for one with `session_bus`. The tests either start the real service through the
// fixture, let the link start it, or run with none; the teardown has to cope with all three.
class LinkTest : public DaemonTest {
protected:
    LinkTest() : DaemonTest({.session_bus = true}) {}
    void SetUp() override {
        DaemonTest::SetUp();
        // The link remembers restarts for the whole process. Without this, a restart asked for in
        // one test could keep a later test in the same program from seeing its own.
        daemon_lifecycle::detail::reset_restart_memory();
    }
    void TearDown() override {
        // The owner is looked up over the bus, so this has to come before the base class takes its
        // part down.
        stop_bus_owner();
        DaemonTest::TearDown();
    }
    // Waits until the link itself can reach the service, so a test's first call does not race the
    // service's start. A failed assertion here returns from this helper only; the calling test is
    // marked failed but goes on.
    void start_service() {
        start_daemon();
        ASSERT_TRUE(eventually([] { return daemon_lifecycle::is_daemon_reachable(); }));
    }
    // A service the link started itself (detached) is ended here, found through the bus.
    void stop_bus_owner() {
        // A service the fixture started is left to the fixture. The lookups below return quietly
        // on failure, because a test that started nothing has no owner to stop.
        if (daemon_started() || !bus_up()) return;
        auto c = dbus_client::open_session_connection();
        if (!c) return;
        auto owner = dbus_client::get_name_owner(c->get(), dbus_client::kBusName);
        if (!owner) return;
        auto pid = dbus_client::get_connection_unix_process_id(c->get(), *owner);
        // The check for a positive id matters: kill() with 0 or a negative number signals whole
        // process groups, and 0 would hit the test's own.
        if (pid && *pid > 0) ::kill(static_cast<pid_t>(*pid), SIGTERM);
        // Gives the service up to ten seconds to leave the bus before the teardown goes on. The
        // result is not checked, so a slow exit alone does not fail the test.
        eventually([] { return !daemon_lifecycle::is_daemon_reachable(); }, std::chrono::seconds(10));
    }
    // Returns a fresh copy with only the wait pause changed, so a test may set further fields,
    // such as `own_version`, without touching another test's options.
    daemon_lifecycle::Options quick() {
        daemon_lifecycle::Options o;
        o.wait_pause = std::chrono::milliseconds(250);
        return o;
    }
};

// Bodies share the program's one connection: no connection set-up, and no check of a new caller in
// the service, per call. A connection the bus closed is replaced by the next body.
TEST_F(LinkTest, CallsDecodeRepliesAndBodiesShareOneConnectionOpenedAgainOnceClosed) {
    start_service();
    auto a = dbus_client::connect();
    auto b = dbus_client::connect();
    ASSERT_TRUE(a && b);
    // Compares the connection objects themselves, not their addresses on the bus: two bodies must
    // hold the very same one.
    EXPECT_EQ(a->connection(), b->connection());
    auto driver = dbus_client::open_session_connection();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->get(), a->connection());
    auto version = a->version();
    ASSERT_TRUE(version) << version.error().display();
    EXPECT_EQ(*version, CORVANTA_VERSION);
    auto keys = dbus_client::list_encryption_keys(*b);
    ASSERT_TRUE(keys) << keys.error().display();
    EXPECT_TRUE(keys->empty());
    // The first toggle on a fresh store turns the pause on. Reading it back with a second call
    // shows that the service kept the state and did not merely answer true.
    auto paused = dbus_client::toggle_pause_all_backups(*b);
    ASSERT_TRUE(paused);
    EXPECT_TRUE(*paused);
    EXPECT_EQ(b->pause_all_backups(), dbus_client::Result<bool>(true));

    // Closes the connection for every holder, `b` included, as if the bus had dropped it. A body
    // does not repair itself; only a new connect() notices the closed connection and opens
    // another.
    ASSERT_TRUE(g_dbus_connection_close_sync(a->connection(), nullptr, nullptr));
    EXPECT_FALSE(a->version()) << "a body holding the closed connection fails";
    auto c = dbus_client::connect();
    ASSERT_TRUE(c);
    EXPECT_NE(c->connection(), a->connection());
    EXPECT_FALSE(g_dbus_connection_is_closed(c->connection()));
    EXPECT_EQ(c->version(), dbus_client::Result<std::string>(CORVANTA_VERSION));
}

// The service of another instance answers the next call on the same connection, as a new one would.
TEST_F(LinkTest, ARestartedServiceAnswersOnTheSharedConnection) {
    start_service();
    auto before = dbus_client::connect();
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->version());
    stop_daemon();
    // The name must be off the bus before the next call, or that call could still reach the
    // service that is stopping.
    ASSERT_TRUE(eventually([] { return !daemon_lifecycle::is_daemon_reachable(); }));
    auto gone = before->version();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(dbus_client::is_service_unreachable(gone.error())) << gone.error().display();
    start_service();
    auto after = dbus_client::connect();
    ASSERT_TRUE(after);
    // The connection leads to the bus, not to the service, so it survives the service's exit.
    // Calls are addressed to the service's bus name, which the new process now owns.
    EXPECT_EQ(after->connection(), before->connection());
    EXPECT_EQ(after->version(), dbus_client::Result<std::string>(CORVANTA_VERSION));
}

// Both calls name ids that were never stored, so the service itself refuses them. That must stay
// distinguishable from an unreachable service or a reply that cannot be decoded.
TEST_F(LinkTest, AServiceFailureIsAnErrorReplyWithTheServiceText) {
    start_service();
    auto proxy = dbus_client::connect();
    ASSERT_TRUE(proxy);
    auto profile = dbus_client::get_profile(*proxy, 4711);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().kind(), DbusClientError::Kind::ErrorReply);
    EXPECT_EQ(profile.error().error_name(), "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(profile.error().display(), "profile not found: 4711");
    // A secret-bearing call passes the owner check and reaches the service (its own error here).
    auto key = dbus_client::store_encryption_key_password(*proxy, 99, "pw-secret-1");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), DbusClientError::Kind::ErrorReply);
    // The refused password must not come back in the text a user would see.
    EXPECT_EQ(key.error().display().find("pw-secret-1"), std::string::npos);
}

// Runs stored by an earlier service say "pbs command failed: " in their messages, and the service's
// refusals carry it too: what the link hands the pages has it nowhere.
TEST_F(LinkTest, StoredRunMessagesAndRefusalsComeWithoutTheInternalPrefix) {
    const std::string shown = "Error: datastore is in maintenance mode";
    std::int64_t profile_id = 0;
    {
        // The block closes this database handle before the service starts and opens the same
        // store.
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        profile::NewProfile n;
        n.name = "Docs";
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "127.0.0.1", "tok", "store"});
        n.backup_id = "pc";
        auto stored = db->insert_profile(n);
        ASSERT_TRUE(stored);
        profile_id = stored->id;
        auto run = db->insert_run(profile_id, profile::RunStatus::Running);
        ASSERT_TRUE(run);
        ASSERT_TRUE(
            db->finish_run(run->id, profile::RunStatus::Failed, "pbs command failed: " + shown, 0, std::nullopt));
    }
    start_service();
    auto proxy = dbus_client::connect();
    ASSERT_TRUE(proxy);
    // The same stored run is fetched through three separate calls, since each reply carries the
    // message in a different structure: inside a status, inside an activity entry, and as a plain
    // run.
    auto statuses = dbus_client::list_statuses(*proxy);
    ASSERT_TRUE(statuses) << statuses.error().display();
    ASSERT_EQ(statuses->size(), 1u);
    ASSERT_TRUE(statuses->front().last_run);
    EXPECT_EQ(statuses->front().last_run->error_message, shown);
    auto activity = dbus_client::list_recent_activity(*proxy, 10);
    ASSERT_TRUE(activity) << activity.error().display();
    ASSERT_EQ(activity->size(), 1u);
    EXPECT_EQ(activity->front().run.error_message, shown);
    auto runs = dbus_client::list_runs_for_profile(*proxy, profile_id, 10);
    ASSERT_TRUE(runs) << runs.error().display();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().error_message, shown);

    auto key = dbus_client::store_encryption_key_password(*proxy, 99, "pw-secret-1");
    ASSERT_FALSE(key);
    // message() keeps the reply as the service sent it, while display() drops the prefix. Code
    // that shows an error to the user needs the latter.
    EXPECT_EQ(key.error().message(), "pbs command failed: encryption key not found: 99") << "the service's own text";
    EXPECT_EQ(key.error().display(), "encryption key not found: 99");
}

// Two failures are told apart. With a bus but no service, connect() succeeds and the first call
// fails as unreachable; without a bus, connect() itself fails.
TEST_F(LinkTest, NoBusIsAConnectionErrorAndNoOwnerIsUnreachable) {
    auto proxy = dbus_client::connect();
    ASSERT_TRUE(proxy);
    auto v = proxy->version();
    ASSERT_FALSE(v);
    EXPECT_TRUE(dbus_client::is_service_unreachable(v.error())) << v.error().display();
    EXPECT_FALSE(daemon_lifecycle::is_daemon_reachable());

    // The connection to the first bus has not been closed, so the expected error also shows that
    // connect() does not hand it out once the address has changed.
    sandbox().env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox().root() / "no-bus").string());
    auto none = dbus_client::connect();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), DbusClientError::Kind::Connection);
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(none.error().display().rfind("I/O error: ", 0), 0u) << none.error().display();
}

// A stand-in owning the service's name whose Version answers a boolean: the one answer the real
// service cannot be made to give.
TEST_F(LinkTest, AReplyOfAnotherTypeIsAProtocolError) {
    static const char* kXml =
        "<node><interface name='ch.quillfern.corvanta.daemon'><method name='Version'><arg type='b' direction='out'/>"
        "</method></interface></node>";
    auto server = bus().connect();
    glib::Ptr<GError> error;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, glib::out(error));
    ASSERT_NE(info, nullptr);
    GDBusInterfaceVTable vtable{};
    // Answers whatever method is called with a boolean, in place of the string that version()
    // expects.
    vtable.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
    };
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers calls to an object in the context that was the thread's default when the
    // object was registered. With its own context, the `serve` thread can answer while this thread
    // blocks in version(); nothing here runs the global default context.
    g_main_context_push_thread_default(ctx);
    const guint id = g_dbus_connection_register_object(server.get(), dbus_client::kObjectPath, info->interfaces[0],
                                                       &vtable, nullptr, nullptr, nullptr);
    g_main_context_pop_thread_default(ctx);
    ASSERT_NE(id, 0u);
    // The name is requested after the object is registered, so a caller that finds the name also
    // finds the object behind it.
    glib::Ptr<GVariant> owned(g_dbus_connection_call_sync(
        server.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", dbus_client::kBusName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    ASSERT_TRUE(owned);
    std::atomic<bool> stop{false};
    // Polls without blocking and sleeps a millisecond between rounds, so the loop notices `stop`
    // even when no further event arrives.
    std::thread serve([&] {
        while (!stop) g_main_context_iteration(ctx, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto proxy = dbus_client::connect();
    ASSERT_TRUE(proxy);
    auto v = proxy->version();
    stop = true;
    // The thread iterates `ctx`, so it has to end before the object is unregistered and the
    // context released.
    serve.join();
    g_dbus_connection_unregister_object(server.get(), id);
    g_dbus_node_info_unref(info);
    g_main_context_unref(ctx);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), DbusClientError::Kind::Protocol) << v.error().display();
}

TEST_F(LinkTest, ResetWithTheServiceStoppedWipesLocallyAndRunnerDeliversIt) {
    // Any file in the data directory would do as a marker; its content is no real database. Its
    // disappearance proves the local wipe, as no service runs to do it.
    const fs::path marker = paths::data_dir() / "corvanta.db";
    Sandbox::write_file(marker, "x");
    GMainContext* ctx = g_main_context_new();
    // The context is this thread's default when spawn() is called, and the loop below iterates
    // that context alone. The result therefore arrives only if the runner posts it back to its
    // caller's context, and the callback can set `got` on this thread without a lock.
    g_main_context_push_thread_default(ctx);
    std::optional<dbus_client::Result<void>> got;
    dbus_runtime::spawn<void>([] { return dbus_client::reset_all_data_or_wipe(); },
                              [&](dbus_client::Result<void> r) { got = std::move(r); });
    // The outcome of the wait is not used here; after a timeout `got` is still empty and the
    // assertion below fails, once the context has been released.
    eventually([&] {
        g_main_context_iteration(ctx, FALSE);
        return got.has_value();
    });
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got) << got->error().display();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::is_directory(paths::data_dir()));
}

TEST_F(LinkTest, EnsureRunningStartsTheProgramFromLocalBinOnceForTwoCallers) {
    const fs::path log = sandbox().root() / "starts.log";
    const fs::path program = sandbox().home() / ".local/bin/corvanta-daemon";
    // The script logs one line per launch and then becomes the real service through exec, so the
    // process owning the bus name is the service and not a shell waiting for it.
    Sandbox::write_file(program, "#!/bin/sh\necho start >>'" + log.string() + "'\nexec '" + daemon_program().string() +
                                     "' >/dev/null 2>&1\n");
    fs::permissions(program, fs::perms::owner_all);
    // Makes sure the link would pick this script; otherwise the count of launches would say
    // nothing.
    ASSERT_EQ(paths::resolve_daemon_executable(), program);
    const auto options = quick();
    // Both callers may find the service missing at the same moment. One line in the log means that
    // one launched it and the other relied on that launch.
    std::thread other([&] { daemon_lifecycle::ensure_daemon_running(options); });
    daemon_lifecycle::ensure_daemon_running(options);
    other.join();
    EXPECT_TRUE(daemon_lifecycle::is_daemon_reachable());
    EXPECT_EQ(count_lines(log, "start"), 1);
    // The program answered, so the user unit was never asked to start.
    EXPECT_EQ(count_lines(fake_log_dir() / "systemctl.log", "start"), 0);
}

TEST_F(LinkTest, AnOlderServiceIsRestartedThroughTheUnitOncePerVersion) {
    start_service();
    auto options = quick();
    // Has to be higher than CORVANTA_VERSION, because the running service must count as the older
    // side for a restart to be asked for.
    options.own_version = "1.0.5";
    const fs::path systemctl_log = fake_log_dir() / "systemctl.log";
    daemon_lifecycle::reload_session_daemon_if_outdated(options);
    EXPECT_EQ(count_lines(systemctl_log, "--user try-restart corvanta-daemon.service"), 1);
    // The stand-in restarts nothing: the same service answers the same version, and is left alone.
    daemon_lifecycle::reload_session_daemon_if_outdated(options);
    EXPECT_EQ(count_lines(systemctl_log, "--user try-restart corvanta-daemon.service"), 1);
    // Same or newer version: current.
    options.own_version = CORVANTA_VERSION;
    // With the memory cleared, the unchanged count can come only from the version comparison, not
    // from a restart already remembered.
    daemon_lifecycle::detail::reset_restart_memory();
    daemon_lifecycle::reload_session_daemon_if_outdated(options);
    EXPECT_EQ(count_lines(systemctl_log, "try-restart"), 1);
}

TEST_F(LinkTest, AProgramFileNewerThanTheRunningProcessIsDetected) {
    start_service();
    // This file is never run here. The running service comes from the fixture, and only this
    // file's modification time is compared with that process's start.
    const fs::path program = sandbox().home() / ".local/bin/corvanta-daemon";
    Sandbox::write_file(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    // The unit's main process is the running service.
    sandbox().add_script("systemctl", "#!/bin/sh\necho \"$*\" >>'" + (fake_log_dir() / "systemctl.log").string() +
                                          "'\necho " + std::to_string(daemon().pid()) + "\n");
    // Modified an hour after the process started (the boot time in /proc/stat may be a little off).
    age_file(program, std::chrono::seconds(-3600));
    EXPECT_TRUE(paths::session_daemon_binary_is_newer_than_running_process());
    // 24 * 365 * 30 hours is 262,800 hours, so the file now looks about thirty years old and
    // clearly predates the process. The negative age above did the opposite and put its time an
    // hour ahead.
    age_file(program, std::chrono::hours(24 * 365 * 30));
    EXPECT_FALSE(paths::session_daemon_binary_is_newer_than_running_process());
    // The stop inside Flatpak signals only a process that is the service.
    EXPECT_TRUE(daemon_lifecycle::process_is_daemon("/proc", static_cast<std::uint32_t>(daemon().pid())));
    // The test's own process is alive too, so the check must look at what a process is and not
    // merely whether its id exists.
    EXPECT_FALSE(daemon_lifecycle::process_is_daemon("/proc", static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace corvanta::testing
