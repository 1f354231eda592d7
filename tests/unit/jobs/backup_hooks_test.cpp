// The hook step runner with real children: direct starts and shell commands, the failure texts,
// the time limit that ends a step with everything it started, and how a list of steps reports.
#include "core/jobs/backup_hooks.hpp"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/log.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::backup_hooks {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::eventually;
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;
using profile::HookStep;

class HookRunnerTest : public corvanta::testing::SandboxTest {
protected:
    // One step under `timeout_secs`; the report's only entry.
    HookStepResult run_one(const HookStep& step, std::uint32_t timeout_secs = 30, const HookEnvironment& env = {}) {
        HookReport report = execute_hook_steps("pre-backup", {step}, timeout_secs, true, env);
        EXPECT_EQ(report.steps.size(), 1u);
        if (report.steps.empty()) return {};
        EXPECT_EQ(report.ok, report.steps[0].ok);
        EXPECT_EQ(report.message, report.steps[0].detail);
        return report.steps[0];
    }
};

TEST_F(HookRunnerTest, StepOutcomes) {
    const fs::path script = sandbox().add_script("dump.sh", "#!/bin/sh\nexit 0\n");
    const fs::path plain = Sandbox::write_file(sandbox().root() / "not-executable.sh", "#!/bin/sh\nexit 0\n");
    ::chmod(plain.c_str(), 0644);
    const fs::path missing_dir = sandbox().root() / "no-such-folder";
    const std::string s = script.string();
    struct Case {
        const char* what;
        HookStep step;
        std::string command;  // as reported
        std::optional<std::string> detail;  // none: the step succeeds
    } cases[] = {
        {"an absolute path runs directly", {"", s, {}}, s, std::nullopt},
        {"surrounding blanks are trimmed", {"", "  " + s + " \n", {}}, s, std::nullopt},
        {"an argument makes the path unknown",
         {"", s + " --full", {}},
         s + " --full",
         "hook command not found: " + s + " --full"},
        {"shell syntax goes through the shell", {"", s + " --full && true", {}}, s + " --full && true", std::nullopt},
        {"a ';' goes through the shell", {"", s + "; exit 7", {}}, s + "; exit 7", "exit code 7"},
        {"no file at the path", {"", "/no/such/hook", {}}, "/no/such/hook", "hook command not found: /no/such/hook"},
        {"a folder is not a program",
         {"", sandbox().root().string(), {}},
         sandbox().root().string(),
         "hook command not found: " + sandbox().root().string()},
        {"a file that may not be executed",
         {"", plain.string(), {}},
         plain.string(),
         "failed to start hook: Permission denied (os error 13)"},
        {"a working folder that does not exist",
         {"", "true", missing_dir.string()},
         "true",
         "failed to start hook: No such file or directory (os error 2)"},
        {"stderr wins over stdout",
         {"", "echo out; echo '  err  ' >&2; exit 2", {}},
         "echo out; echo '  err  ' >&2; exit 2",
         "exit code 2; stderr: err"},
        {"stdout when stderr is blank",
         {"", "echo ' ' >&2; printf '  first\\nsecond  \\n'; exit 3", {}},
         "echo ' ' >&2; printf '  first\\nsecond  \\n'; exit 3",
         "exit code 3; stdout: first\nsecond"},
        {"no output", {"", "exit 4", {}}, "exit 4", "exit code 4"},
        {"ended by a signal",
         {"", "echo going >&2; kill -KILL $$", {}},
         "echo going >&2; kill -KILL $$",
         "ended by signal 9 (SIGKILL); stderr: going"},
        {"invalid UTF-8 is replaced",
         {"", "printf 'bad\\377' >&2; exit 1", {}},
         "printf 'bad\\377' >&2; exit 1",
         "exit code 1; stderr: bad\xEF\xBF\xBD"},
        {"the working folder is used",
         {"", "pwd -P; exit 6", sandbox().tmp().string()},
         "pwd -P; exit 6",
         "exit code 6; stdout: " + fs::canonical(sandbox().tmp()).string()},
        {"a blank working folder is ignored",
         {"", "test \"$(pwd -P)\" = \"$START\"", "   "},
         "test \"$(pwd -P)\" = \"$START\"",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HookStepResult r = run_one(c.step, 30, {{"START", fs::canonical(fs::current_path()).string()}});
        EXPECT_EQ(r.name, "step 1");
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.ok, !c.detail.has_value());
        EXPECT_EQ(r.detail, c.detail);
    }
}

TEST_F(HookRunnerTest, EnvironmentIsLaidOverTheServicesOwn) {
    sandbox().env().set("CORVANTA_KEPT", "from the service");
    sandbox().env().set("CORVANTA_REPLACED", "old");
    // A secret the service was started with never reaches a hook (nor, through it, a report).
    sandbox().env().set("PBS_PASSWORD", "token-secret-1234");
    sandbox().env().set("PBS_ENCRYPTION_PASSWORD", "key-password-5678");
    HookStepResult r = run_one(
        {"", "echo \"$CORVANTA_KEPT|$CORVANTA_REPLACED|$CORVANTA_NEW|${PBS_PASSWORD-unset}|${PBS_ENCRYPTION_PASSWORD-unset}\"; exit 1", {}},
        30, {{"CORVANTA_REPLACED", "new"}, {"CORVANTA_NEW", "a b"}});
    EXPECT_EQ(r.detail, "exit code 1; stdout: from the service|new|a b|unset|unset");
}

TEST_F(HookRunnerTest, DirectStartHasNoInput) {
    const fs::path script = sandbox().add_script("reads.sh", "#!/bin/sh\nif read line; then echo got; exit 1; fi\nexit 0\n");
    EXPECT_TRUE(run_one({"", script.string(), {}}).ok);
}

TEST_F(HookRunnerTest, TimeLimitHasAOneSecondFloor) {
    HookStepResult r = run_one({"", "sleep 30", {}}, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, "hook timed out after 1 seconds");
    EXPECT_TRUE(corvanta::testing::zombie_children().empty());
}

TEST_F(HookRunnerTest, TimeLimitEndsTheStepAndEverythingItStarted) {
    const fs::path pid_file = sandbox().root() / "grandchild.pid";
    const std::string command = "sleep 120 & echo $! > '" + pid_file.string() + "'; wait";
    HookStepResult r = run_one({"dump", command, {}}, 3);
    EXPECT_EQ(r.name, "dump");
    EXPECT_EQ(r.detail, "hook timed out after 3 seconds");
    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty()) << "the step did not start its own child in time";
    const pid_t grandchild = std::stoi(pid_text);
    EXPECT_TRUE(eventually([&] { return corvanta::testing::process_gone(grandchild); }));
    EXPECT_TRUE(corvanta::testing::child_processes().empty());
}

TEST_F(HookRunnerTest, ListsOfSteps) {
    const std::vector<HookStep> steps = {
        {"ignored", "  ", {}}, {" first ", "echo broken >&2; exit 1", {}}, {"", "true", {}}};
    struct Case {
        const char* what;
        bool fail_on_error;
        std::string json;
    } cases[] = {
        {"going on after a failure", false,
         R"({"ok":true,"steps":[{"name":"first","command":"echo broken >&2; exit 1","ok":false,)"
         R"("detail":"exit code 1; stderr: broken"},{"name":"step 3","command":"true","ok":true}],)"
         R"("message":"exit code 1; stderr: broken"})"},
        {"stopping at the failure", true,
         R"({"ok":false,"steps":[{"name":"first","command":"echo broken >&2; exit 1","ok":false,)"
         R"("detail":"exit code 1; stderr: broken"}],"message":"exit code 1; stderr: broken"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::CaptureSink sink;
        EXPECT_EQ(json::to_json(execute_hook_steps("post-backup", steps, 30, c.fail_on_error, {})), c.json);
        EXPECT_TRUE(sink.contains("backup hook step failed step=first detail=\"exit code 1; stderr: broken\" "
                                  "log_label=post-backup"));
    }
    // The first failure names the report even when later steps fail too.
    HookReport two = execute_hook_steps("post-backup", {{"", "exit 1", {}}, {"", "exit 2", {}}}, 30, false, {});
    EXPECT_TRUE(two.ok);
    EXPECT_EQ(two.message, "exit code 1");
    ASSERT_EQ(two.steps.size(), 2u);
    EXPECT_EQ(two.steps[1].detail, "exit code 2");
    // All succeed: ok and no message.
    EXPECT_EQ(json::to_json(execute_hook_steps("pre-backup", {{"", "true", {}}}, 30, true, {})),
              R"({"ok":true,"steps":[{"name":"step 1","command":"true","ok":true}]})");
}

TEST_F(HookRunnerTest, NothingToRun) {
    for (const auto& steps : {std::vector<HookStep>{}, std::vector<HookStep>{{"a", "", {}}, {"b", " \t\n", {}}}}) {
        EXPECT_EQ(json::to_json(execute_hook_steps("pre-backup", steps, 30, true, {})),
                  R"({"ok":true,"steps":[],"message":"pre-backup hooks not configured"})");
    }
}

TEST_F(HookRunnerTest, BuildCommand) {
    const fs::path script = sandbox().add_script("x.sh", "#!/bin/sh\n");
    auto direct = build_command(script.string());
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->program, script.string());
    EXPECT_TRUE(direct->args.empty());
    EXPECT_EQ(direct->stdin_mode, process::Stdio::Null);
    for (const std::string& shell_text : std::vector<std::string>{"echo hi", script.string() + " | cat", script.string() + "\nexit 0",
                                         script.string() + " & wait", "relative/path.sh"}) {
        SCOPED_TRACE(shell_text);
        auto cmd = build_command(shell_text);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->program, "/bin/bash");
        EXPECT_EQ(cmd->args, (std::vector<std::string>{"-c", shell_text}));
        EXPECT_EQ(cmd->stdin_mode, process::Stdio::Inherit);
    }
    auto missing = build_command("/no/such");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "hook command not found: /no/such");
}

// A stop from another thread ends the step running now with what it started, and no later step
// starts, with or without fail_on_error; a stop before the run starts nothing.
TEST_F(HookRunnerTest, AStopEndsTheRunningStepAndSkipsTheRest) {
    const fs::path started = sandbox().root() / "started";
    const fs::path child_pid = sandbox().root() / "child.pid";
    const fs::path later = sandbox().root() / "later";
    const std::vector<HookStep> steps{
        {"wait", "sleep 600 & echo $! > '" + child_pid.string() + "'; touch '" + started.string() + "'; wait", {}},
        {"later", "touch '" + later.string() + "'", {}}};
    for (const bool fail_on_error : {true, false}) {
        SCOPED_TRACE(fail_on_error);
        fs::remove(started);
        HookStop stop;
        std::thread stopper([&] {
            if (eventually([&] { return fs::exists(started); })) stop.stop();
        });
        const HookReport report = execute_hook_steps("pre-backup", steps, 600, fail_on_error, {}, &stop);
        stopper.join();
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.message, std::string(kHooksStoppedText));
        ASSERT_EQ(report.steps.size(), 1u);
        EXPECT_FALSE(fs::exists(later));
        const pid_t pid = static_cast<pid_t>(std::stoi(read_file(child_pid)));
        EXPECT_TRUE(eventually([&] { return corvanta::testing::process_gone(pid); }));
    }
    HookStop early;
    early.stop();
    const HookReport none = execute_hook_steps("post-backup", steps, 600, false, {}, &early);
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.steps.empty());
    EXPECT_FALSE(fs::exists(later));
}

}  // namespace
}  // namespace corvanta::backup_hooks
