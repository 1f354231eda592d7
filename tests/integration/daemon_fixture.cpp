#include "tests/integration/daemon_fixture.hpp"

#include <gtest/gtest.h>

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
    daemon_.reset();
    std::vector<process::EnvChange> all = extra_env();
    for (auto& e : env) all.push_back(std::move(e));
    daemon_.emplace(*bus_, std::move(all), std::move(launcher));
    EXPECT_TRUE(eventually([&] { return client_->name_has_owner(daemon::kBusName); })) << daemon_log();
    return *daemon_;
}

void DaemonTest::stop_daemon() { daemon_.reset(); }

std::string DaemonTest::daemon_log() const { return daemon_ ? read_file(daemon_->log_file()) : std::string(); }

}  // namespace corvanta::testing
