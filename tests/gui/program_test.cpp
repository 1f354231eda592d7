// The real `corvanta` program as a child: the help output, the missing display, a second launch
// that hands over to the running primary instance, a second background launch that leaves it
// alone, and the hardening of a running one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "core/store/app_settings.hpp"
#include "gui/app/app_model.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/tray_watcher.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

class ProgramTest : public GuiTest {
protected:
    process::Command program(std::vector<std::string> args) {
        process::Command cmd(CORVANTA_GUI_PROGRAM, std::move(args));
        // GTK keeps allocations until exit; the child's own leak report is not what is tested here.
        cmd.set_env("ASAN_OPTIONS", "detect_leaks=0");
        cmd.set_env("GSETTINGS_BACKEND", "memory");
        cmd.set_env("GTK_A11Y", "none");
        cmd.timeout = std::chrono::seconds(60);
        return cmd;
    }
    fs::path systemctl_log() const { return sandbox().root() / "fake-log" / "systemctl.log"; }
    Sandbox& sandbox() const { return const_cast<ProgramTest*>(this)->GuiTest::sandbox(); }
};

// Whether the kernel counts `pid` as not dumpable, as far as it shows from outside: its /proc files
// then belong to root. Only a test that runs as another user can see that (none when run as root).
std::optional<bool> shown_not_dumpable(pid_t pid) {
    if (::getuid() == 0) return std::nullopt;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) != 0) return std::nullopt;
    return st.st_uid == 0;
}

// The "Max core file size" line of /proc/<pid>/limits.
std::string core_limit_line(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    // One string returned on every path: the loop's line moved out reads to GCC 12 at -O3 as a copy
    // past the short-string buffer (-Warray-bounds).
    std::string line;
    bool found = false;
    while (!found && std::getline(limits, line)) found = line.starts_with("Max core file size");
    if (!found) line.clear();
    return line;
}

std::string joined_help() {
    std::string text;
    for (const auto& line : app::help_lines()) text += line + "\n";
    return text;
}

TEST_F(ProgramTest, HelpPrintsTheHelpOnlyAndExitsZero) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"--help", "--debug", "--background"}, {"--debug", "-h", "--unknown-option"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        auto out = process::run(program(args));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->exit_code, 0);
        EXPECT_EQ(out->stderr_text, joined_help());
        EXPECT_EQ(out->stdout_text, "") << "nothing is logged";
    }
    EXPECT_FALSE(fs::exists(systemctl_log())) << "no unit is stopped for the help";
}

// The help speaks the language the window would: here the one chosen in the settings. Option
// names and commands stay as typed.
TEST_F(ProgramTest, HelpSpeaksTheLanguageOfTheSettings) {
    ASSERT_TRUE(app_settings::update_app_settings(
        [](app_settings::AppSettings& s) { s.appearance.language = i18n::UiLanguage::German; }));
    auto cmd = program({"--help"});
    cmd.set_env("CORVANTA_LOCALE_DIR", CORVANTA_TEST_BUILD_LOCALE_DIR);
    auto out = process::run(cmd);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 0);
    for (const char* line : {"\nOptionen:\n", "\n  --help, -h      Diese Hilfe\n", "\nHintergrunddienst:\n",
                             "\n  systemctl --user start corvanta-daemon.service\n"}) {
        EXPECT_NE(out->stderr_text.find(line), std::string::npos) << line << out->stderr_text;
    }
}

TEST_F(ProgramTest, WithoutADisplayItEndsWithStatusOne) {
    auto cmd = program({});
    cmd.unset_env("DISPLAY");
    cmd.unset_env("WAYLAND_DISPLAY");
    auto out = process::run(cmd);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 1);
    auto lines = lines_of(out->stderr_text);
    ASSERT_EQ(lines.size(), 2u) << out->stderr_text;
    EXPECT_TRUE(lines[0].starts_with(app::kToolkitFailurePrefix)) << lines[0];
    EXPECT_GT(lines[0].size(), app::kToolkitFailurePrefix.size());
    EXPECT_EQ(lines[1], app::kToolkitFailureHint);
    EXPECT_FALSE(fs::exists(systemctl_log()));
}

TEST_F(ProgramTest, SecondLaunchHandsOverToThePrimaryAndEnds) {
    auto primary_cmd = program({});
    primary_cmd.stdio(process::StdioPreset::Silent);
    auto primary = process::Child::spawn(std::move(primary_cmd));
    ASSERT_TRUE(primary.has_value());
    BusClient client(bus());
    ASSERT_TRUE(eventually([&] { return client.name_has_owner(app::kApplicationId); }, std::chrono::seconds(60)))
        << "the primary instance registers its application id on the session bus";
    // A foreground start first lets a tray instance of the GUI unit give way.
    ASSERT_TRUE(eventually([&] { return read_file(systemctl_log()).find("--user stop --quiet corvanta-gui.service") !=
                                        std::string::npos; }));

    auto second = process::run(program({"--debug=1"}));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->exit_code, 0) << second->stderr_text;
    EXPECT_FALSE(second->timed_out);
    EXPECT_EQ(lines_of(read_file(systemctl_log())).size(), 2u) << "each foreground launch stops the GUI unit once";

    auto still = primary->try_wait();
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->has_value()) << "the primary keeps running";
    ASSERT_TRUE(primary->signal(SIGTERM).has_value());
    (void)primary->wait();
}

TEST_F(ProgramTest, BackgroundStartInDebugModeOpensNoWindowAndDumpsTheEnvironment) {
    // A tray host on the bus, where a background start stays in the tray.
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    auto cmd = program({"--background", "--debug"});
    cmd.unset_env("CORVANTA_LOG");
    cmd.unset_env("CORVANTA_BACKTRACE");
    cmd.unset_env("WAYLAND_DISPLAY");
    cmd.stdin_mode = process::Stdio::Null;
    cmd.stdout_mode = process::Stdio::Pipe;
    cmd.stderr_mode = process::Stdio::Null;
    std::string log;
    std::mutex lock;
    cmd.on_stdout_line = [&](std::string_view line) {
        std::lock_guard guard(lock);
        log.append(line).append("\n");
    };
    auto child = process::Child::spawn(std::move(cmd));
    ASSERT_TRUE(child.has_value());
    std::thread reader([&] { (void)child->drain(); });
    auto logged = [&](std::string_view text) {
        std::lock_guard guard(lock);
        return log.find(text) != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return logged("application activate"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(logged("debug mode enabled"));
    EXPECT_TRUE(logged("var=WAYLAND_DISPLAY value=\"(not set)\"")) << log;
    EXPECT_TRUE(logged("var=CORVANTA_BACKTRACE value=\"(not set)\""));
    EXPECT_TRUE(logged("background=true"));
    // Long enough for an idle presenting to have run: still no window.
    EXPECT_TRUE(eventually([&] { return logged("daemon session bus"); }, std::chrono::seconds(30))) << log;
    EXPECT_TRUE(eventually([&] { return logged("the window stays in the tray"); }, std::chrono::seconds(30))) << log;
    EXPECT_GE(watcher.reads(), 1) << "the program asked for a tray host";
    EXPECT_FALSE(logged("building main window"));
    EXPECT_FALSE(fs::exists(systemctl_log())) << "a background start leaves the GUI unit alone";
    // It holds secrets while it runs: no core file, and not readable by other programs of the user.
    if (const auto hidden = shown_not_dumpable(child->pid())) {
        EXPECT_TRUE(*hidden);
    }
    EXPECT_TRUE(core_limit_line(child->pid()).starts_with("Max core file size        0                    0 "))
        << core_limit_line(child->pid());
    ASSERT_TRUE(child->signal(SIGTERM).has_value());
    reader.join();
    (void)child->wait_for_exit();
}

// The primary started as a background instance with --debug, its log lines gathered from its
// standard output.
class LoggedPrimary {
public:
    explicit LoggedPrimary(process::Command cmd) {
        cmd.unset_env("CORVANTA_LOG");
        cmd.stdin_mode = process::Stdio::Null;
        cmd.stdout_mode = process::Stdio::Pipe;
        cmd.stderr_mode = process::Stdio::Null;
        cmd.on_stdout_line = [this](std::string_view line) {
            std::lock_guard guard(lock_);
            log_.append(line).append("\n");
        };
        auto child = process::Child::spawn(std::move(cmd));
        if (!child) return;
        child_.emplace(std::move(*child));
        reader_ = std::thread([this] { (void)child_->drain(); });
    }
    ~LoggedPrimary() {
        if (!child_) return;
        (void)child_->signal(SIGTERM);
        reader_.join();
        (void)child_->wait_for_exit();
    }
    bool running() const { return child_.has_value(); }
    std::string log() const {
        std::lock_guard guard(lock_);
        return log_;
    }
    std::size_t count(std::string_view text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    mutable std::mutex lock_;
    std::string log_;
    std::optional<process::Child> child_;
    std::thread reader_;
};

// A start at login before the panel: its tray host registers after the program first asked, within
// the grace period, and the window stays closed; with no host at all it shows once the period ends.
TEST_F(ProgramTest, ABackgroundStartGivesTheTrayHostAGracePeriod) {
    {
        SCOPED_TRACE("a host registers later");
        StandInTrayWatcher watcher(bus(), /*host_registered=*/false);
        auto cmd = program({"--background", "--debug"});
        cmd.set_env("CORVANTA_TRAY_HOST_GRACE_MS", "60000");
        LoggedPrimary primary(std::move(cmd));
        ASSERT_TRUE(primary.running());
        // The program asked and heard of no host; the panel's host registers after that.
        ASSERT_TRUE(eventually([&] { return watcher.reads() >= 1; }, std::chrono::seconds(60))) << primary.log();
        EXPECT_EQ(primary.count("building main window"), 0U) << primary.log();
        watcher.register_host();
        ASSERT_TRUE(
            eventually([&] { return primary.count("the window stays in the tray") == 1; }, std::chrono::seconds(30)))
            << primary.log();
        EXPECT_EQ(primary.count("building main window"), 0U) << primary.log();
        EXPECT_EQ(primary.count("without a tray host"), 0U) << primary.log();
    }
    {
        SCOPED_TRACE("no host at all");
        StandInTrayWatcher watcher(bus(), /*host_registered=*/false);
        auto cmd = program({"--background", "--debug"});
        cmd.set_env("CORVANTA_TRAY_HOST_GRACE_MS", "1000");
        LoggedPrimary primary(std::move(cmd));
        ASSERT_TRUE(primary.running());
        ASSERT_TRUE(eventually([&] { return primary.count("building main window") == 1; }, std::chrono::seconds(60)))
            << primary.log();
        EXPECT_EQ(primary.count("background start without a tray host, showing the window"), 1U) << primary.log();
        EXPECT_GE(watcher.reads(), 2) << "asked again during the grace period";
    }
}

TEST_F(ProgramTest, ASecondBackgroundLaunchLeavesTheRunningInstancesWindowAlone) {
    // A tray host on the bus, where a background start stays in the tray.
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    LoggedPrimary primary(program({"--background", "--debug"}));
    ASSERT_TRUE(primary.running());
    ASSERT_TRUE(eventually([&] { return primary.count("the window stays in the tray") == 1; }, std::chrono::seconds(60)))
        << primary.log();

    // At login the autostart entry and the GUI unit may both start one.
    auto second = process::run(program({"--background", "--debug"}));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->exit_code, 0) << second->stderr_text;
    EXPECT_FALSE(second->timed_out);
    EXPECT_NE((second->stdout_text + second->stderr_text).find("background start while an instance runs"),
              std::string::npos)
        << second->stdout_text << second->stderr_text;

    // A launch without --background still shows the window. The primary takes the launches' calls
    // in order, so once this one built the window, an activation by the second would have come
    // before it.
    auto third = process::run(program({}));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->exit_code, 0) << third->stderr_text;
    ASSERT_TRUE(eventually([&] { return primary.count("building main window") == 1; }, std::chrono::seconds(60)))
        << primary.log();
    EXPECT_EQ(primary.count("application activate"), 2U) << "its own start and the third launch only\n"
                                                         << primary.log();
}

}  // namespace
}  // namespace corvanta::testing
