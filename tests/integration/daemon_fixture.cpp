#include "tests/integration/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <utility>

#include "daemon/bus/names.hpp"

namespace corvanta::testing {

void DaemonTest::SetUp() {
    SandboxTest::SetUp();
    fake_log_dir_ = sandbox().root() / "fake-log";
    sandbox().env().set("CORVANTA_FAKE_LOG_DIR", fake_log_dir_.string());
    notify_log_.emplace(sandbox());
    if (options_.fake_client) fake_.emplace(sandbox());
    bus_.emplace();
    if (options_.session_bus) sandbox().env().set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    client_.emplace(*bus_);
}

void DaemonTest::TearDown() {
    daemon_.reset();
    client_.reset();
    bus_.reset();
    fake_.reset();
    notify_log_.reset();
    SandboxTest::TearDown();
}

DaemonProcess& DaemonTest::start_daemon(std::vector<process::EnvChange> env, std::vector<std::string> launcher) {
    // Stopping the old service here, not at emplace, means extra_env() is asked while none runs.
    daemon_.reset();
    std::vector<process::EnvChange> all = extra_env();
    for (auto& e : env) all.push_back(std::move(e));
    daemon_.emplace(*bus_, std::move(all), std::move(launcher));
    // A non-void function cannot use ASSERT, so after a timeout the test continues with this
    // failure recorded.
    EXPECT_TRUE(eventually([&] { return client_->name_has_owner(daemon::kBusName); })) << daemon_log();
    return *daemon_;
}

void DaemonTest::stop_daemon() { daemon_.reset(); }

// Empty after stop_daemon(), so read the log first.
std::string DaemonTest::daemon_log() const { return daemon_ ? read_file(daemon_->log_file()) : std::string(); }

void DaemonTest::update_profile_killed_when_held(const std::filesystem::path& held, std::int64_t id,
                                                 const std::string& profile_json) {
    // The call blocks until the service dies, so it waits elsewhere while this thread watches for
    // the file.
    auto call = on_own_connection(bus(), [id, profile_json](BusClient& bc) {
        return bc.call("UpdateProfile", g_variant_new("(xs)", gint64{id}, profile_json.c_str())).ok();
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held); })) << daemon_log();
    ASSERT_EQ(::kill(daemon().pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon().wait_for_exit(std::chrono::seconds(10)).has_value());
    EXPECT_FALSE(call.get());
    stop_daemon();
}

}  // namespace corvanta::testing
