// The service at the limits of the process it runs in: started under a really lowered descriptor or
// task limit and stormed with slow calls, each on a connection of its own, it answers or refuses
// with LimitsExceeded, never dies, and answers again once the storm is over.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/bus/names.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/integration/slow_calls.hpp"

namespace corvanta::testing {
namespace {

constexpr int kStorm = 80;
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// The limit the kernel really applies to the process, as /proc shows it ("Max open files ...").
std::string limit_line(pid_t pid, const std::string& name) {
    const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    const auto at = limits.find(name);
    return at == std::string::npos ? std::string() : limits.substr(at, limits.find('\n', at) - at);
}

// Releases the slow tool once every call of the storm has either started the tool or been answered,
// so the calls let in answer and the refused ones were refused while the others held their places.
template <class Future>
void release_when_settled(std::vector<Future>& calls, const std::filesystem::path& starts,
                          const std::filesystem::path& release) {
    EXPECT_TRUE(eventually([&] {
        std::size_t answered = 0;
        for (auto& f : calls) answered += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
        return answered + lines_in(starts) >= calls.size();
    }));
    Sandbox::write_file(release, "");
}

TEST_F(DaemonTest, AStormUnderAFileLimitGetsAnswersOrRefusalsAndTheServiceLives) {
    const auto release = sandbox().root() / "release";
    const auto starts = install_slow_host_tool(sandbox(), release);
    auto& service = start_daemon({}, {"prlimit", "--nofile=64:64", "--"});
    ASSERT_NE(limit_line(service.pid(), "Max open files").find(" 64 "), std::string::npos)
        << limit_line(service.pid(), "Max open files");

    std::vector<std::future<CallReply>> storm;
    for (int i = 0; i < kStorm; ++i) {
        storm.push_back(on_own_connection(bus(), [](BusClient& c) { return c.call("HostCliAvailable"); }));
    }
    const ReleaseAtEnd release_at_end{release};
    release_when_settled(storm, starts, release);
    int answered = 0;
    int refused = 0;
    for (auto& f : storm) {
        const CallReply r = f.get();
        if (r.ok()) {
            ++answered;
        } else {
            EXPECT_EQ(r.error_name, kLimitsExceeded) << r.error_message;
            ++refused;
        }
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(refused, 0);  // the limit was reached, not merely set
    EXPECT_TRUE(eventually([&] { return client().call_string("Version") == "1.0.4"; })) << daemon_log();
    EXPECT_FALSE(service.wait_for_exit(std::chrono::milliseconds(0)));
    EXPECT_NE(daemon_log().find("too few file descriptors left"), std::string::npos);
    EXPECT_EQ(daemon_log().find("GLib-ERROR"), std::string::npos) << daemon_log();
}

// Hands the sandbox to `uid`, so a service started as that user can keep its files there.
void give_tree_to(const std::filesystem::path& root, uid_t uid) {
    ASSERT_EQ(::chown(root.c_str(), uid, uid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

// A task limit binds only an unprivileged user, and counts every task of that user: the service
// runs as another user, and the callers run as that user too (as the sender check wants), so their
// own tasks use up what the service may start.
TEST_F(DaemonTest, AStormUnderATaskLimitGetsAnswersOrRefusalsAndTheServiceLives) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") ||
        !std::filesystem::exists("/usr/bin/gdbus")) {
        GTEST_SKIP() << "needs root, setpriv and gdbus to run the service as a user a task limit binds";
    }
    constexpr uid_t kUser = 65534;
    const std::vector<std::string> as_user{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const auto release = sandbox().root() / "release";
    const auto starts = install_slow_host_tool(sandbox(), release);
    give_tree_to(sandbox().root(), kUser);
    std::vector<std::string> launcher{"prlimit", "--nproc=64:64", "--"};
    launcher.insert(launcher.end(), as_user.begin(), as_user.end());
    auto& service = start_daemon({}, launcher);
    ASSERT_NE(limit_line(service.pid(), "Max processes").find(" 64 "), std::string::npos)
        << limit_line(service.pid(), "Max processes");

    auto call_as_user = [&](const char* member) {
        process::Command cmd(as_user.front(), std::vector<std::string>(as_user.begin() + 1, as_user.end()));
        for (const std::string a : {"/usr/bin/gdbus", "call", "--address", bus().address().c_str(), "--dest",
                                    daemon::kBusName, "--object-path", daemon::kObjectPath, "--method"}) {
            cmd.arg(a);
        }
        cmd.arg(std::string(daemon::kInterfaceName) + "." + member);
        cmd.set_env("HOME", "/nonexistent");
        return process::Child::spawn(cmd);
    };
    std::vector<process::Child> callers;
    for (int i = 0; i < kStorm; ++i) {
        auto child = call_as_user("HostCliAvailable");
        ASSERT_TRUE(child) << child.error().display();
        callers.push_back(std::move(*child));
    }
    const ReleaseAtEnd release_at_end{release};
    std::vector<std::future<Result<process::Output>>> outputs;
    for (auto& c : callers) outputs.push_back(std::async(std::launch::async, [&c] { return c.wait(); }));
    release_when_settled(outputs, starts, release);
    int refused = 0;
    int tool_not_started = 0;
    for (auto& f : outputs) {
        const auto out = f.get();
        ASSERT_TRUE(out);
        if (out->exit_code == 0) {
            EXPECT_TRUE(out->stdout_text == "(true,)\n" || out->stdout_text == "(false,)\n") << out->stdout_text;
            if (out->stdout_text == "(false,)\n") ++tool_not_started;
        } else {
            EXPECT_NE(out->stderr_text.find(kLimitsExceeded), std::string::npos) << out->stderr_text;
            ++refused;
        }
    }
    // The limit was reached, not merely set: a call was refused for want of a thread, or (the
    // service's threads serve one call after another, so it may need no new one) the host tool,
    // which is there, could not be started and the answer was false.
    EXPECT_GT(refused + tool_not_started, 0) << "tool starts: " << lines_in(starts) << "\n" << daemon_log();
    EXPECT_TRUE(eventually([&] {
        auto version = call_as_user("Version");
        if (!version) return false;
        auto out = version->wait();
        return out && out->stdout_text == "('1.0.4',)\n";
    })) << daemon_log();
    EXPECT_FALSE(service.wait_for_exit(std::chrono::milliseconds(0)));
    EXPECT_EQ(daemon_log().find("GLib-ERROR"), std::string::npos) << daemon_log();
}

}  // namespace
}  // namespace corvanta::testing
