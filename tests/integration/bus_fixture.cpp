#include "tests/integration/bus_fixture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace corvanta::testing {

namespace fs = std::filesystem;

PrivateBus::PrivateBus() {
    std::string templ = "/tmp/corvanta-bus-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    ::chmod(dir_.c_str(), 0755);
    const fs::path config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (dir_ / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    process::Command cmd("dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--print-address=1"});
    cmd.stdout_mode = process::Stdio::Pipe;
    cmd.stderr_mode = process::Stdio::Inherit;
    auto child = process::Child::spawn(cmd);
    if (!child) throw std::runtime_error("cannot start dbus-daemon: " + child.error().display());
    daemon_.emplace(std::move(*child));
    // The first line on its output is the address.
    address_ = read_line(daemon_->stdout_fd());
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void PrivateBus::stop() {
    if (!daemon_) return;
    (void)daemon_->signal(SIGTERM);
    (void)daemon_->wait(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    daemon_.reset();
}

glib::Ptr<GDBusConnection> PrivateBus::connect() const {
    glib::Ptr<GError> error;
    glib::Ptr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, glib::out(error)));
    if (!c) throw std::runtime_error(std::string("cannot connect to the private bus: ") + (error ? error->message : "?"));
    g_dbus_connection_set_exit_on_close(c.get(), FALSE);
    return c;
}

BusClient::BusClient(const PrivateBus& bus) : connection_(bus.connect()) {}

BusClient::~BusClient() { g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr); }

// A test's call waits for its answer: on a machine busy with other builds a call the service
// answers in a second alone can take longer than GDBus's default of 25 s, and CTest's limit ends
// a call that hangs.
constexpr int kBusClientCallLimitMs = 10 * 60 * 1000;

CallReply BusClient::call(const char* member, GVariant* args, const char* interface, const char* path) {
    glib::Ptr<GError> error;
    CallReply reply;
    reply.body.reset(g_dbus_connection_call_sync(connection_.get(), "ch.quillfern.corvanta.daemon", path, interface,
                                                 member, args, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusClientCallLimitMs,
                                                 nullptr, glib::out(error)));
    if (error) {
        glib::Ptr<char> remote(g_dbus_error_get_remote_error(error.get()));
        reply.error_name = remote ? remote.get() : "";
        g_dbus_error_strip_remote_error(error.get());
        reply.error_message = error->message;
    }
    return reply;
}

std::string BusClient::call_string(const char* member, GVariant* args) {
    CallReply r = call(member, args);
    if (!r.ok()) return "<error " + r.error_name + ": " + r.error_message + ">";
    const gchar* s = nullptr;
    g_variant_get(r.body.get(), "(&s)", &s);
    return s;
}

bool BusClient::call_bool(const char* member, GVariant* args) {
    CallReply r = call(member, args);
    if (!r.ok()) throw std::runtime_error(std::string(member) + " failed: " + r.error_message);
    gboolean b = FALSE;
    g_variant_get(r.body.get(), "(b)", &b);
    return b != FALSE;
}

bool BusClient::name_has_owner(const char* name) {
    glib::Ptr<GVariant> r(g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!r) return false;
    gboolean b = FALSE;
    g_variant_get(r.get(), "(b)", &b);
    return b != FALSE;
}

std::string BusClient::name_owner(const char* name) {
    glib::Ptr<GVariant> r(g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!r) return "";
    const gchar* s = nullptr;
    g_variant_get(r.get(), "(&s)", &s);
    return s;
}

fs::path daemon_program() { return fs::path(CORVANTA_DAEMON_PROGRAM); }

DaemonProcess::DaemonProcess(const PrivateBus& bus, std::vector<process::EnvChange> extra_env,
                             std::vector<std::string> launcher) {
    const char* tmp = std::getenv("TMPDIR");
    log_ = fs::path(tmp ? tmp : "/tmp") / ("daemon-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                            ".log");
    // The shell only redirects the output into a file, so nothing can block on a full pipe.
    process::Command cmd("/bin/sh", {"-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", log_.string()});
    cmd.args.insert(cmd.args.end(), launcher.begin(), launcher.end());
    cmd.args.push_back(daemon_program().string());
    cmd.stdout_mode = process::Stdio::Null;
    cmd.stderr_mode = process::Stdio::Null;
    cmd.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    for (auto& e : extra_env) cmd.env.push_back(std::move(e));
    auto child = process::Child::spawn(cmd);
    if (!child) throw std::runtime_error("cannot start corvanta-daemon: " + child.error().display());
    child_.emplace(std::move(*child));
}

DaemonProcess::~DaemonProcess() {
    if (child_) {
        if (auto done = child_->try_wait(); done && !*done) {
            (void)child_->signal(SIGTERM);
        }
        (void)child_->wait(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
}

bool DaemonProcess::freeze() {
    if (!child_->signal(SIGSTOP)) return false;
    // The group stop is reported to the parent once its last thread has stopped. WNOWAIT leaves
    // the report in place, so the child's own waits see the process as they would have.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid()), &info, WSTOPPED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            thaw();
            return false;
        }
    }
    return info.si_code == CLD_STOPPED;
}

void DaemonProcess::thaw() { (void)child_->signal(SIGCONT); }

std::optional<int> DaemonProcess::wait_for_exit(std::chrono::milliseconds limit) {
    std::optional<int> code;
    eventually(
        [&] {
            auto r = child_->try_wait();
            if (r && *r) code = (*r)->exit_code;
            return code.has_value();
        },
        limit);
    return code;
}

}  // namespace corvanta::testing
