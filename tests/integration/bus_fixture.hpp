// A private dbus-daemon and a real corvanta-daemon started on it, for tests that talk to the
// service the way clients do.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "glib/glib_ptr.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing {

// A dbus-daemon of our own, listening on a socket in a folder every user may enter (so a test can
// also connect as another user).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    const std::string& address() const { return address_; }
    // A new client connection to the bus.
    glib::Ptr<GDBusConnection> connect() const;
    // Ends the bus daemon: every connection to it closes.
    void stop();

private:
    std::filesystem::path dir_;
    std::optional<process::Child> daemon_;
    std::string address_;
};

// The answer of a method call: the reply body, or the error's D-Bus name and message.
struct CallReply {
    glib::Ptr<GVariant> body;
    std::string error_name;
    std::string error_message;
    bool ok() const { return body != nullptr; }
};

class BusClient {
public:
    explicit BusClient(const PrivateBus& bus);
    ~BusClient();
    GDBusConnection* connection() const { return connection_.get(); }
    CallReply call(const char* member, GVariant* args = nullptr, const char* interface = "ch.quillfern.corvanta.daemon",
                   const char* path = "/ch/quillfern/corvanta/daemon");
    std::string call_string(const char* member, GVariant* args = nullptr);
    bool call_bool(const char* member, GVariant* args = nullptr);
    bool name_has_owner(const char* name);
    std::string name_owner(const char* name);

private:
    glib::Ptr<GDBusConnection> connection_;
};

// A call on a connection of its own, answered while the test goes on (a slow host tool or a
// stalled client answers only once the test releases it).
template <class Call>
auto on_own_connection(const PrivateBus& bus, Call call) {
    return std::async(std::launch::async, [&bus, call] {
        BusClient c(bus);
        return call(c);
    });
}

// The service program built next to the tests.
std::filesystem::path daemon_program();

// A running corvanta-daemon on the private bus, inheriting the sandbox's environment. `launcher`,
// when given, is a program and its arguments that start the service in turn (say, prlimit with a
// lowered limit).
class DaemonProcess {
public:
    DaemonProcess(const PrivateBus& bus, std::vector<process::EnvChange> extra_env = {},
                  std::vector<std::string> launcher = {});
    ~DaemonProcess();
    pid_t pid() const { return child_->pid(); }
    // Stops the whole process and returns once every thread of it has stopped: a signal alone
    // stops only the thread that takes it at once, and on a busy machine the others may still
    // answer a call meanwhile. False when it could not be stopped.
    [[nodiscard]] bool freeze();
    // Lets a frozen process go on.
    void thaw();
    // Waits until the process has ended; its exit status, or none when it is still running.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    const std::filesystem::path& log_file() const { return log_; }

private:
    std::optional<process::Child> child_;
    std::filesystem::path log_;
};

}  // namespace corvanta::testing
