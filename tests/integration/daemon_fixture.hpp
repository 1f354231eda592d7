// The service rung of the test fixtures: on top of a test's sandbox, a private dbus-daemon, the
// notify-send stand-in's log, the stand-ins' call logs, a client connection to the bus, the fake
// backup client when asked for, and the real corvanta-daemon started on the bus when the test
// says so.
//
//   class MountsTest : public DaemonTest {
//   protected:
//       MountsTest() : DaemonTest({.fake_client = true}) {}
//       // Asked at every start: environment the service gets on top of the sandbox's.
//       std::vector<process::EnvChange> extra_env() override { return {{"CORVANTA_FUSE_DEVICE", device_}}; }
//       std::string device_;
//   };
//
//   TEST_F(MountsTest, Something) {
//       fake().add_datastore("store1");              // prepare what the service finds at its start
//       start_daemon();                              // starts it and waits until it owns its name
//       EXPECT_EQ(client().call_string("Version"), "1.0.4");
//       EXPECT_TRUE(notifications().empty());
//   }
//
// Everything is stopped and removed in TearDown: the service first, then the bus, the fake and the
// sandbox.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "tests/integration/bus_fixture.hpp"
#include "tests/support/fake_pbs.hpp"
#include "tests/support/notify_log.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing {

class DaemonTest : public SandboxTest {
protected:
    // What SetUp prepares besides the bus, the client connection and the logs.
    struct Options {
        // The fake backup client, which the service then finds as its client; without it the
        // service runs as on a machine where none is installed.
        bool fake_client = false;
        // Makes the private bus this process's session bus (DBUS_SESSION_BUS_ADDRESS), for code
        // that finds the service the way the desktop program does.
        bool session_bus = false;
    };

    DaemonTest() = default;
    explicit DaemonTest(Options options) : options_(options) {}

    void SetUp() override;
    void TearDown() override;

    // The start hook: environment changes the service is started with on top of the sandbox's,
    // asked at every start_daemon().
    virtual std::vector<process::EnvChange> extra_env() { return {}; }

    // Starts the service with extra_env() and then `env`, and waits until it owns its name on the
    // bus; when it does not get there the test fails with the service's output. The service a
    // test started before is stopped first. `launcher` starts the service in turn (DaemonProcess).
    DaemonProcess& start_daemon(std::vector<process::EnvChange> env = {}, std::vector<std::string> launcher = {});
    // Stops the service started by start_daemon(), when there is one.
    void stop_daemon();
    [[nodiscard]] bool daemon_started() const { return daemon_.has_value(); }
    // The service start_daemon() started.
    DaemonProcess& daemon() { return *daemon_; }
    // Its output so far.
    [[nodiscard]] std::string daemon_log() const;
    // With the service started held at a point of a token change (CORVANTA_HOLD_TOKEN_CHANGE
    // "<point>:<held>"): sends UpdateProfile(id, profile_json), waits until the service holds there
    // (the file `held` shows), kills it with SIGKILL and sees that the call got no answer.
    void update_profile_killed_when_held(const std::filesystem::path& held, std::int64_t id,
                                         const std::string& profile_json);

    // Whether SetUp got as far as the bus.
    [[nodiscard]] bool bus_up() const { return bus_.has_value(); }
    [[nodiscard]] const PrivateBus& bus() const { return *bus_; }
    // Ends the private bus: the service's and the fixture's connections close.
    void stop_bus() { bus_->stop(); }
    // The fixture's own connection to the bus.
    BusClient& client() { return *client_; }
    // Only with Options::fake_client.
    FakePbs& fake() { return *fake_; }
    [[nodiscard]] const FakePbs& fake() const { return *fake_; }

    // The notifications sent so far, one line each as the stand-in logs them.
    [[nodiscard]] std::vector<std::string> notifications() const { return notify_log_->lines(); }
    [[nodiscard]] const std::filesystem::path& notify_log() const { return notify_log_->path(); }
    // Where the stand-ins of systemctl and nmcli log their calls (CORVANTA_FAKE_LOG_DIR).
    [[nodiscard]] const std::filesystem::path& fake_log_dir() const { return fake_log_dir_; }

private:
    Options options_;
    std::filesystem::path fake_log_dir_;
    std::optional<NotifyLog> notify_log_;
    std::optional<FakePbs> fake_;
    std::optional<PrivateBus> bus_;
    std::optional<BusClient> client_;
    std::optional<DaemonProcess> daemon_;
};

}  // namespace corvanta::testing
