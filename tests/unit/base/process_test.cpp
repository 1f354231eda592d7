/*
 * Starts real child processes and checks what comes back: output, exit status, errors, time limits
 * and cleanup. Most children are one helper program whose first argument chooses its behaviour.
 * The simple tests start a command and wait in one call; the later ones hold a running child, read
 * from it, signal it through a handle from another thread, or let it go. Cleanup is often proved
 * by asking the kernel whether the pid is still a child of this process. The last part repeats
 * many of the cases for children tied to the life of the thread that started them.
 */
#include "core/base/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/processes.hpp"
#include "tests/support/sandbox.hpp"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace corvanta::process {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::SandboxTest;

// The three UTF-8 bytes of U+FFFD, the character put in place of bytes that are not valid text.
const std::string kReplacement = "\xEF\xBF\xBD";

std::string tool() { return (corvanta::testing::helpers_dir() / "child_tool").string(); }

Command tool_cmd(std::vector<std::string> args) { return Command(tool(), std::move(args)); }

// Turns bytes into two lowercase digits each, so that "a\n" becomes "610a". The helper receives
// its data this way because a command-line argument cannot carry a zero byte.
std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Read as unsigned char because a signed 0xFF would be negative, and so would the index into
    // the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Waits for a condition, giving up after a generous deadline (never a fixed sleep).
using corvanta::testing::eventually;
using corvanta::testing::lines_of;
using corvanta::testing::process_gone;
using corvanta::testing::read_line;

// True when `pid` is not an unreaped child of this process.
bool not_our_child(pid_t pid) {
    int status = 0;
    // waitpid fails with ECHILD only if there is no such child left to wait for. It returns 0 for
    // a child still running and the pid for a zombie, so both give false; asking about a zombie
    // also reaps it.
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// ------------------------------------------------------------------------------------------------
// Output handling

TEST(ProcessTest, MegabyteOnStdoutWhileStderrStreams) {
    // One mebibyte without a newline on stdout while stderr carries many lines. Reading one stream
    // to its end before the other would leave the child blocked on the full pipe, and the test
    // would hang.
    constexpr std::size_t kBytes = 1 << 20;
    constexpr std::size_t kLines = 20000;  // ~200 KB, far more than a pipe buffer holds
    std::vector<std::string> err_lines;
    std::size_t out_lines = 0;
    Command cmd = tool_cmd({"flood", std::to_string(kBytes), std::to_string(kLines)});
    cmd.on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
    cmd.on_stdout_line = [&](std::string_view) { ++out_lines; };

    auto out = run(cmd);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->exit_code, 0);
    ASSERT_EQ(out->stdout_text.size(), kBytes);
    // Checks a sample. The pattern starts again every 4096 bytes, so steps of 4093 land at a
    // different place in each block: byte 4093 must be 'l' (4093 % 26 = 11), byte 8186 is place
    // 4090 and must be 'i'.
    for (std::size_t i = 0; i < kBytes; i += 4093) {
        ASSERT_EQ(out->stdout_text[i], static_cast<char>('a' + (i % 4096) % 26)) << "at byte " << i;
    }
    EXPECT_EQ(out_lines, 1u);  // no '\n' at all: one final line
    ASSERT_EQ(err_lines.size(), kLines);
    for (std::size_t i = 0; i < kLines; ++i) ASSERT_EQ(err_lines[i], "line " + std::to_string(i));
    // The kept text and the lines passed on while running must tell the same story, with no line
    // lost or doubled.
    EXPECT_EQ(lines_of(out->stderr_text), err_lines);
}

TEST(ProcessTest, InvalidUtf8LineIsReplacedAndReadingGoesOn) {
    std::vector<std::string> lines;
    // The literal is cut after \xFF because the letters of "bad" are hex digits and would be read
    // as part of the escape. The \xC3 opens a two-byte character that the newline breaks off; the
    // last line holds a complete one.
    Command cmd = tool_cmd({"write", "2", to_hex("ok\n\xFF" "bad\xC3\n" "after \xC3\xA9\n")});
    cmd.on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); };
    auto out = run(cmd);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->exit_code, 0);
    // Each bad byte becomes one replacement character. The newline after the broken character
    // still ends the line, and the valid character further on is unchanged.
    const std::vector<std::string> want = {"ok", kReplacement + "bad" + kReplacement, "after \xC3\xA9"};
    EXPECT_EQ(lines, want);
    // The replacement applies to the kept text as well, not only to the lines passed to the
    // callback.
    EXPECT_EQ(out->stderr_text, "ok\n" + kReplacement + "bad" + kReplacement + "\nafter \xC3\xA9\n");
}

TEST(ProcessTest, LinesSplitAtNewlineWithCarriageReturnRemoved) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // A newline ends a line and does not open another: "one\n" is one line and "\n" is one empty
    // line. One carriage return before the end of a line is dropped, so "x\r\r\n" gives "x\r", and
    // a last line without a newline loses its own too.
    const Case cases[] = {
        {"crlf and lf", "a\r\nb\n\nc", {"a", "b", "", "c"}},
        {"single terminated", "one\n", {"one"}},
        {"nothing", "", {}},
        {"only newline", "\n", {""}},
        {"only one cr removed", "x\r\r\n", {"x\r"}},
        {"final line without newline", "first\nlast", {"first", "last"}},
        {"final line with cr", "first\nlast\r", {"first", "last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> out_lines;
        std::vector<std::string> err_lines;
        Command cmd = tool_cmd({"write", "1", to_hex(c.bytes)});
        cmd.on_stdout_line = [&](std::string_view l) { out_lines.emplace_back(l); };
        cmd.on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
        auto out = run(cmd);
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out_lines, c.lines);
        // The helper wrote to stdout alone, so a line here would mean that the two streams were
        // mixed up.
        EXPECT_TRUE(err_lines.empty());
        EXPECT_EQ(out->stdout_text, c.bytes);  // the kept text is untouched
    }
}

TEST(ProcessTest, OutputModes) {
    struct Case {
        const char* name;
        Stdio stdout_mode;
        bool keep;
        std::string text;
        std::size_t lines;
    };
    // Not keeping the output still delivers both lines to the callback, while discarding it
    // delivers none, whatever keep_output says.
    const Case cases[] = {
        {"piped and kept", Stdio::Pipe, true, "a\nb\n", 2},
        {"piped, lines only", Stdio::Pipe, false, "", 2},
        {"discarded", Stdio::Null, true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t lines = 0;
        Command cmd = tool_cmd({"write", "1", to_hex("a\nb\n")});
        cmd.stdout_mode = c.stdout_mode;
        cmd.keep_output = c.keep;
        cmd.on_stdout_line = [&](std::string_view) { ++lines; };
        auto out = run(cmd);
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out->exit_code, 0);
        EXPECT_EQ(out->stdout_text, c.text);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(ProcessTest, LargeStdinIsFedWithoutDeadlock) {
    // Four mebibytes are far more than a pipe holds. cat writes back while it is being fed, so
    // input and output have to be served in turn; writing all the input first would block both
    // sides for good.
    std::string data(4 << 20, '\0');
    // A pattern of 53 different printable characters: it contains no bytes that would be replaced,
    // and a lost or swapped piece shows up as a difference.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i * 7) % 53);
    Command cat("/bin/cat");
    cat.stdin_mode = Stdio::Pipe;
    cat.stdin_data = data;
    auto out = run(cat);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->exit_code, 0);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not both texts in full.
    EXPECT_TRUE(out->stdout_text == data) << "got " << out->stdout_text.size() << " bytes";

    // A child that never reads its stdin must not make us hang or die of SIGPIPE.
    Command ignorer = tool_cmd({"exit", "0"});
    // The child ends without reading, so writing to it fails partway. That must only stop the
    // feeding; the child's own exit code is still the result.
    ignorer.stdin_mode = Stdio::Pipe;
    ignorer.stdin_data = data;
    auto ignored = run(ignorer);
    ASSERT_TRUE(ignored) << ignored.error().display();
    EXPECT_EQ(ignored->exit_code, 0);
}

// ------------------------------------------------------------------------------------------------
// Exit status and start failures

TEST(ProcessTest, ExitCodes) {
    // 0 and 255 are the ends of the range an exit status can carry; only 0 counts as success.
    for (int code : {0, 1, 42, 255}) {
        SCOPED_TRACE(code);
        auto out = run(tool_cmd({"exit", std::to_string(code)}));
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out->exit_code, code);
        EXPECT_FALSE(out->signal);
        EXPECT_FALSE(out->timed_out);
        EXPECT_EQ(out->success(), code == 0);
    }
}

TEST(ProcessTest, EndedBySignalGivesMinusOneAndTheSignal) {
    // The child must die of these even though this thread blocks SIGUSR1 and this process ignores
    // SIGPIPE: it starts with an empty mask and default dispositions.
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A new process inherits the signal mask of the thread that starts it, and an ignored signal
    // stays ignored across exec. The old values are kept so that they can be put back afterwards.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {};
    struct sigaction old_pipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

    // SIGUSR1 and SIGPIPE are the two that this process has blocked or ignored; the other two
    // serve for comparison.
    for (int sig : {SIGKILL, SIGTERM, SIGUSR1, SIGPIPE}) {
        SCOPED_TRACE(sig);
        auto out = run(tool_cmd({"raise", std::to_string(sig)}));
        ASSERT_TRUE(out) << out.error().display();
        // -1 cannot be a real exit code, so it cannot be confused with a child that ended by
        // itself.
        EXPECT_EQ(out->exit_code, -1);
        EXPECT_EQ(out->signal, sig);
        EXPECT_FALSE(out->timed_out);
        EXPECT_FALSE(out->success());
    }

    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Adds nothing to the sandbox. It exists because googletest does not allow TEST and TEST_F to
// share a suite name, and ProcessTest is used by plain tests.
class ProcessSandboxTest : public SandboxTest {};

TEST_F(ProcessSandboxTest, StartFailuresCarryTheSystemErrorText) {
    // Has a proper first line but no permission to execute, so the start has to fail on the
    // permission alone.
    const auto not_exec = sandbox().write_file(sandbox().tmp() / "plain.txt", "#!/bin/sh\n");
    struct Case {
        const char* name;
        Command cmd;
        std::string text;
    };
    Command missing_cwd = tool_cmd({"exit", "0"});
    missing_cwd.cwd = sandbox().tmp() / "no-such-folder";
    // The length is given because the text would otherwise end at the zero byte. Passed on to the
    // system, the argument would be cut to "a"; the start is refused instead.
    Command nul_arg = tool_cmd({std::string("a\0b", 3)});
    Command bad_env = tool_cmd({"exit", "0"});
    // In the child's environment this would read as a variable A with the value "B=x", so such a
    // name is refused as well.
    bad_env.set_env("A=B", "x");
    const Case cases[] = {
        {"missing path", Command("/nonexistent/corvanta-nothing"), "No such file or directory (os error 2)"},
        {"missing name on PATH", Command("corvanta-no-such-program"), "No such file or directory (os error 2)"},
        {"not executable", Command(not_exec.string()), "Permission denied (os error 13)"},
        {"a folder", Command(sandbox().tmp().string()), "Permission denied (os error 13)"},
        {"missing working folder", missing_cwd, "No such file or directory (os error 2)"},
        {"nul in argument", nul_arg, "Invalid argument (os error 22)"},
        {"'=' in variable name", bad_env, "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run(c.cmd);
        ASSERT_FALSE(out);
        ASSERT_TRUE(out.error().is<CoreError::Io>());
        EXPECT_EQ(out.error().get<CoreError::Io>()->failure.text(), c.text);
        // Both ways of running must report the same error for the same command.
        auto status = status_only(c.cmd);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), out.error());
    }
}

// The count follows every descriptor opened and closed, and a forked child counts its own table,
// not its parent's (the listing's descriptor is kept between calls).
TEST(ProcessTest, FreeDescriptorsFollowOpensClosesAndAForkedChildsOwnTable) {
    const std::size_t before = process::free_descriptors();
    // Leaves room for the five descriptors opened below and a few more.
    ASSERT_GT(before, 8u);
    int fds[5];
    for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : fds) ASSERT_GE(fd, 0);
    // Each open takes exactly one from the count. The descriptor that the count itself keeps was
    // already included in the first figure.
    EXPECT_EQ(process::free_descriptors(), before - 5);
    // The child starts with a copy of the descriptor table, including the kept listing. Read
    // through that listing it would see the parent's table, where the five descriptors stay open
    // after the child has closed its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit so that it does not run the test program's cleanup or
        // flush its buffers a second time. 2 means the inherited count was wrong, 3 the count
        // after closing.
        if (process::free_descriptors() != before - 5) ::_exit(2);
        for (int fd : fds) ::close(fd);
        ::_exit(process::free_descriptors() == before ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(process::free_descriptors(), before);

    // Its descriptor closed behind its back, the count is still right, and the next one keeps a
    // descriptor again.
    int kept = -1;
    // Finds the descriptor the count keeps by looking for one that leads to this process's own fd
    // folder.
    for (int fd = 0; fd < 1024 && kept < 0; ++fd) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink returns the length and adds no terminating zero, so the text is built from n. A
        // number that is not open gives -1 and is passed over.
        if (n > 0 &&
            std::string(target, static_cast<std::size_t>(n)) == "/proc/" + std::to_string(::getpid()) + "/fd") {
            kept = fd;
        }
    }
    ASSERT_GE(kept, 0);
    ::close(kept);
    // One descriptor fewer is open after the close, hence one more free. The second count is back
    // at the old value because the listing's descriptor is held again.
    EXPECT_EQ(process::free_descriptors(), before + 1);
    EXPECT_EQ(process::free_descriptors(), before);
}

// A start that finds no descriptor or no task left fails with the system's error, never aborts.
// Each case runs in a child process of its own, whose limits are lowered for real (a task limit
// binds only an unprivileged user, so as root the child also gives up root first).
TEST(ProcessTest, StartsBeyondTheDescriptorAndTaskLimitsFailWithAnError) {
    struct Case {
        const char* name;
        std::function<void()> exhaust;
        // Chooses between the two ways of starting a child; each has to survive each shortage.
        bool end_with_parent;
        bool descriptors;
    };
    // Runs in the child made by EXPECT_EXIT, so the lowered limit ends with it. Codes 3 and 4 mark
    // a preparation that failed, to be told apart from a wrong answer of the start.
    const auto out_of_descriptors = [] {
        const rlimit low{16, 16};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
        // Opens until the system refuses, so that not one descriptor is left for the pipes or
        // anything else the start needs.
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {}
        if (process::free_descriptors() != 0) ::_exit(4);
    };
    const auto out_of_tasks = [] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
        // The group has to change first: once the user is no longer root, changing the group is
        // not permitted.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    };
    for (const Case& c :
         {Case{"descriptors, spawn", out_of_descriptors, false, true},
          Case{"descriptors, fork", out_of_descriptors, true, true}, Case{"tasks, spawn", out_of_tasks, false, false},
          Case{"tasks, fork", out_of_tasks, true, false}}) {
        SCOPED_TRACE(c.name);
#ifdef __SANITIZE_ADDRESS__
        // The sanitizers' runtime needs descriptors of its own to check a call; with none left it
        // ends the child itself before the start could answer. The plain build runs these cases.
        if (c.descriptors) continue;
#endif
        // The child ends with 0 only if the start failed with a system error text. 1 means that it
        // started after all and 2 that the error said something else; being ended by a signal, as
        // by abort, fails too.
        EXPECT_EXIT(
            {
                c.exhaust();
                process::Command cmd("/bin/true");
                cmd.end_with_parent = c.end_with_parent;
                auto child = process::Child::spawn(cmd);
                ::_exit(child ? 1 : (child.error().display().find("os error") != std::string::npos ? 0 : 2));
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(ProcessTest, StatusOnly) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::optional<int> signal;
    };
    // The third row ends by signal 15, so its code is -1 and the signal is filled in; the empty
    // braces stand for no signal.
    const Case cases[] = {{{"exit", "0"}, 0, {}}, {{"exit", "3"}, 3, {}}, {{"raise", "15"}, -1, SIGTERM}};
    for (const auto& c : cases) {
        auto st = status_only(tool_cmd(c.args));
        ASSERT_TRUE(st) << st.error().display();
        EXPECT_EQ(st->exit_code, c.code);
        EXPECT_EQ(st->signal, c.signal);
        EXPECT_EQ(st->success(), c.code == 0 && !c.signal);
    }
}

// ------------------------------------------------------------------------------------------------
// Environment, working folder, descriptors

TEST_F(ProcessSandboxTest, EnvironmentOverlay) {
    sandbox().env().set("CORVANTA_T_KEEP", "keep");
    sandbox().env().set("CORVANTA_T_DROP", "drop");
    sandbox().env().set("CORVANTA_T_CHANGE", "old");

    Command cmd = tool_cmd({"env"});
    // The steps apply in order and the last one for a name wins: CORVANTA_T_GONE is set and then
    // removed, so it is absent. A value may contain '=', since only the first one separates it
    // from the name.
    cmd.set_env("CORVANTA_T_NEW", "new value=with equals")
        .unset_env("CORVANTA_T_DROP")
        .set_env("CORVANTA_T_CHANGE", "new")
        .set_env("CORVANTA_T_GONE", "x")
        .unset_env("CORVANTA_T_GONE")
        .set_env("CORVANTA_T_EMPTY", "");
    auto out = run(cmd);
    ASSERT_TRUE(out) << out.error().display();
    auto lines = lines_of(out->stdout_text);
    // Compares whole entries, so an entry with the right name but the old value does not count.
    auto has = [&](const std::string& entry) { return std::find(lines.begin(), lines.end(), entry) != lines.end(); };
    // The '=' is part of the search so that a longer name with the same beginning does not match.
    auto has_name = [&](const std::string& name) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(name + "="); });
    };
    EXPECT_TRUE(has("CORVANTA_T_KEEP=keep"));
    EXPECT_TRUE(has("CORVANTA_T_NEW=new value=with equals"));
    EXPECT_TRUE(has("CORVANTA_T_CHANGE=new"));
    EXPECT_FALSE(has("CORVANTA_T_CHANGE=old"));
    EXPECT_TRUE(has("CORVANTA_T_EMPTY="));
    EXPECT_FALSE(has_name("CORVANTA_T_DROP"));
    EXPECT_FALSE(has_name("CORVANTA_T_GONE"));
    EXPECT_TRUE(has("HOME=" + sandbox().home().string()));

    Command empty = tool_cmd({"env"});
    // Drops the inherited variables before the overlay is applied. Comparing the complete output
    // shows that nothing else gets in.
    empty.clear_env = true;
    empty.set_env("ONLY", "1");
    auto only = run(empty);
    ASSERT_TRUE(only) << only.error().display();
    EXPECT_EQ(only->stdout_text, "ONLY=1\n");
}

TEST_F(ProcessSandboxTest, WorkingFolder) {
    // The child reports its folder with links resolved, so the expected path has to be resolved as
    // well.
    const auto dir = std::filesystem::canonical(sandbox().tmp());
    Command cmd = tool_cmd({"cwd"});
    cmd.cwd = dir;
    auto out = run(cmd);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->stdout_text, dir.string() + "\n");
}

TEST(ProcessTest, ChildSeesNoInheritedDescriptors) {
    // Deliberately without O_CLOEXEC: only the close-from step keeps it out of the child.
    const int leaky = ::open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open)
    ASSERT_GE(leaky, 0);
    auto out = run(tool_cmd({"fds"}));
    ::close(leaky);
    ASSERT_TRUE(out) << out.error().display();
    // The helper says nothing of the standard streams, which are open here, so the descriptor
    // opened above would be the one to show up.
    EXPECT_EQ(out->stdout_text, "");
}

// ------------------------------------------------------------------------------------------------
// Time limits, signals from other threads, reaping

TEST(ProcessTest, TimeLimitEndsChildAndLeavesNoZombie) {
    pid_t pid = -1;
    Command cmd = tool_cmd({"pause"});
    cmd.timeout = 50ms;
    // run() gives back only the result, so the callback is the way to learn the pid for the check
    // at the end.
    cmd.on_spawn = [&](pid_t p) { pid = p; };
    auto out = run(cmd);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->exit_code, -1);
    // The limit first sends SIGTERM, which this child does not resist, so SIGKILL is not needed.
    EXPECT_EQ(out->signal, SIGTERM);
    EXPECT_FALSE(out->success());
    // The child was collected before run() returned; a zombie would still count as ours.
    EXPECT_TRUE(not_our_child(pid));
}

TEST(ProcessTest, TimeLimitEndsTheWholeGroup) {
    Command cmd = tool_cmd({"with-grandchild"});
    cmd.new_process_group = true;
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().display();
    // The child leads its own group, so the group has the child's pid as its number and a signal
    // to it also reaches the grandchild.
    ASSERT_EQ(child->process_group(), child->pid());
    const pid_t pid = child->pid();
    // The helper prints the pid of its own child. It is read straight from the pipe, before wait()
    // takes over the reading.
    const pid_t grandchild = std::stoi(read_line(child->stdout_fd()));
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), pid);

    // The grandchild keeps stdout open, so only the time limit can end this wait.
    auto out = child->wait(Clock::now() + 20ms);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->signal, SIGTERM);
    EXPECT_TRUE(not_our_child(pid));
    // The grandchild is not our child and cannot be waited for, so the test has to poll until it
    // has disappeared.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(ProcessTest, ChildIgnoringTermIsKilledAfterGrace) {
    Command cmd = tool_cmd({"ignore-term"});
    cmd.kill_grace = 100ms;
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().display();
    // Without this the limit could strike before the child has set up its handling of SIGTERM, and
    // it would die of that signal instead of SIGKILL.
    ASSERT_EQ(read_line(child->stdout_fd()), "ready");  // TERM is ignored from here on
    const pid_t pid = child->pid();
    // The deadline has already passed, so SIGTERM goes out at once and SIGKILL follows when the
    // grace of 100 ms is over.
    auto out = child->wait(Clock::now());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->exit_code, -1);
    EXPECT_EQ(out->signal, SIGKILL);
    EXPECT_TRUE(not_our_child(pid));
}

TEST(ProcessTest, AnotherThreadCancelsTheGroup) {
    Command cmd = tool_cmd({"with-grandchild"});
    cmd.new_process_group = true;
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().display();
    const pid_t grandchild = std::stoi(read_line(child->stdout_fd()));
    ProcessHandle handle = child->handle();
    EXPECT_EQ(handle.pid(), child->pid());
    EXPECT_FALSE(handle.finished());

    // The handle is copied into the thread, which signals the group while this thread is inside
    // wait() or about to enter it. The join comes before the results are checked.
    std::thread canceller([handle] { EXPECT_TRUE(handle.signal_group(SIGTERM)); });
    auto out = child->wait();
    canceller.join();
    ASSERT_TRUE(out) << out.error().display();
    // The end came from a signal sent by a caller and not from a deadline, so it must not be
    // reported as a time limit.
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->signal, SIGTERM);
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));

    // Once reaped, the pid is no longer ours to signal.
    EXPECT_TRUE(handle.finished());
    auto again = handle.signal(SIGTERM);
    ASSERT_FALSE(again);
    // Answering "no such process" matters because the system may since have given the number to a
    // stranger.
    EXPECT_EQ(again.error().get<CoreError::Io>()->failure.os_error, ESRCH);
}

TEST(ProcessTest, DestroyingARunningChildReapsIt) {
    pid_t pid = -1;
    {
        // The child would pause on its own, so leaving this block works only if the destructor
        // both ends it and collects it.
        auto child = Child::spawn(tool_cmd({"pause"}));
        ASSERT_TRUE(child) << child.error().display();
        pid = child->pid();
        EXPECT_FALSE(not_our_child(pid));
    }
    EXPECT_TRUE(not_our_child(pid));
}

TEST(ProcessTest, ADetachedChildRunsOnAndIsReapedWhenItEnds) {
    auto child = Child::spawn(tool_cmd({"pause"}));
    ASSERT_TRUE(child) << child.error().display();
    // Taken before detach(), because afterwards the object no longer knows the pid and answers -1.
    const ProcessHandle handle = child->handle();
    const pid_t pid = child->pid();
    child->detach();
    EXPECT_EQ(child->pid(), -1);
    child = Child::spawn(tool_cmd({"exit", "0"}));  // the old one is gone from `child` without a signal
    ASSERT_TRUE(child);
    (void)child->wait();
    // Replacing the object normally ends the child it held. Having been detached, this one is
    // still alive and can be reached only through the handle.
    EXPECT_FALSE(process_gone(pid));
    EXPECT_FALSE(handle.finished());
    ASSERT_TRUE(handle.signal(SIGTERM));
    // The collecting now happens elsewhere, so it is awaited here; only after that is the pid
    // certain to be no longer ours.
    EXPECT_TRUE(eventually([&] { return handle.finished(); }));
    EXPECT_TRUE(not_our_child(pid));
}

TEST(ProcessTest, TryWaitThenWait) {
    auto child = Child::spawn(tool_cmd({"exit", "3"}));
    ASSERT_TRUE(child) << child.error().display();
    std::optional<ExitStatus> status;
    ASSERT_TRUE(eventually([&] {
        auto r = child->try_wait();
        // Two layers: the call itself may fail, and a successful call holds an empty value while
        // the child is still running.
        if (r && *r) status = **r;
        return status.has_value();
    }));
    EXPECT_EQ(status->exit_code, 3);
    // The child has already been collected, and the system gives its status out only once. wait()
    // therefore has to return the remembered one.
    auto out = child->wait();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->exit_code, 3);
}

TEST(ProcessTest, TryWaitOnRunningChild) {
    auto child = Child::spawn(tool_cmd({"pause"}));
    ASSERT_TRUE(child) << child.error().display();
    auto r = child->try_wait();
    ASSERT_TRUE(r) << r.error().display();
    // A running child is a successful answer without a status, not an error.
    EXPECT_FALSE(r->has_value());
    ASSERT_TRUE(child->signal(SIGKILL));
    auto out = child->wait();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->signal, SIGKILL);
}

TEST(ProcessTest, DrainThenWaitForExit) {
    // What the drain delivered and kept is in the Output of the exit wait.
    std::vector<std::string> lines;
    Command cmd = tool_cmd({"write", "1", to_hex("one\ntwo")});
    cmd.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().display();
    // Reads until the child has closed its outputs, so "two" is delivered as a last line although
    // no newline follows it.
    ASSERT_TRUE(child->drain());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    // The ten seconds are only an upper bound; the child ends by itself and the wait returns then.
    auto out = child->wait_for_exit(Clock::now() + 10s);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->stdout_text, "one\ntwo");

    // With nothing piped the drain ends at once; the deadline bounds the wait for the exit alone.
    Command quiet = tool_cmd({"pause"});
    quiet.stdout_mode = Stdio::Null;
    quiet.stderr_mode = Stdio::Null;
    auto lingering = Child::spawn(quiet);
    ASSERT_TRUE(lingering) << lingering.error().display();
    const pid_t pid = lingering->pid();
    ASSERT_TRUE(lingering->drain());
    auto ended = lingering->wait_for_exit(Clock::now() + 20ms);
    ASSERT_TRUE(ended) << ended.error().display();
    EXPECT_TRUE(ended->timed_out);
    EXPECT_EQ(ended->signal, SIGTERM);
    EXPECT_TRUE(not_our_child(pid));
}

TEST(ProcessTest, ManyThreadsSpawnAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRuns = 15;
    // Counted across threads, hence atomic; the checks inside the threads only count good runs and
    // the comparison is made after the joins.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < kRuns; ++i) {
                // A text unlike that of any other run, such as "t3-7", so output that reached the
                // wrong caller is noticed.
                const std::string token = fmt::format("t{}-{}", t, i);
                auto out = run(tool_cmd({"write", "1", to_hex(token)}));
                if (out && out->exit_code == 0 && out->stdout_text == token) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads with 15 runs each give 120, and a single wrong run lowers the sum.
    EXPECT_EQ(good.load(), kThreads * kRuns);
}

// ------------------------------------------------------------------------------------------------

}  // namespace
}  // namespace corvanta::process

// ------------------------------------------------------------------------------------------------
// Children that end with their parent

namespace corvanta::process {
namespace {

// Takes the command by value so that the entry in the table is not changed and can be started both
// ways.
Command both_ways(Command cmd, bool end_with_parent) {
    cmd.end_with_parent = end_with_parent;
    return cmd;
}

// Gives the comparison a suite of its own with a sandbox, and adds nothing to it.
class EndWithParentTest : public SandboxTest {};

TEST_F(EndWithParentTest, StartsRunsAndFailsLikeAnyOtherChild) {
    const auto not_exec = sandbox().write_file(sandbox().tmp() / "plain.txt", "#!/bin/sh\n");
    Command missing_cwd = tool_cmd({"exit", "0"});
    missing_cwd.cwd = sandbox().tmp() / "no-such-folder";
    Command in_folder = tool_cmd({"cwd"});
    in_folder.cwd = std::filesystem::canonical(sandbox().tmp());
    Command fed("cat");
    // Connects the child's stdin to stdin_data, so cat returns both lines.
    fed.stdio(StdioPreset::Fed);
    fed.stdin_data = "one\ntwo\n";
    Command grouped_limit = tool_cmd({"pause"});
    grouped_limit.new_process_group = true;
    // The child would pause on its own; both ways of starting have to report the same end at the
    // limit.
    grouped_limit.timeout = 100ms;
    Command env = tool_cmd({"env"});
    env.clear_env = true;
    env.set_env("ONLY", "1");
    // The digits are the bytes of "hi". With nothing connected they go nowhere, and both results
    // must have empty texts.
    Command silent = tool_cmd({"write", "1", "6869"});
    silent.stdio(StdioPreset::Silent);
    const std::pair<const char*, Command> cases[] = {
        {"exit code", tool_cmd({"exit", "3"})},
        {"signal", tool_cmd({"raise", "15"})},
        {"missing path", Command("/nonexistent/corvanta-nothing")},
        {"missing name on PATH", Command("corvanta-no-such-program")},
        {"name on PATH", Command("true")},
        {"not executable", Command(not_exec.string())},
        {"missing working folder", missing_cwd},
        {"working folder", in_folder},
        {"fed input", fed},
        {"no inherited descriptors", tool_cmd({"fds"})},
        {"environment", env},
        {"group ended at the limit", grouped_limit},
        {"nothing connected", silent},
    };
    for (const auto& [what, cmd] : cases) {
        SCOPED_TRACE(what);
        auto spawned = run(both_ways(cmd, false));
        auto forked = run(both_ways(cmd, true));
        // The test asks only whether the two ways agree; what is right for each case is settled by
        // the tests above.
        ASSERT_EQ(spawned.has_value(), forked.has_value());
        if (!spawned) {
            EXPECT_EQ(forked.error(), spawned.error());
            // Two failed starts have no status or output left to compare.
            continue;
        }
        EXPECT_EQ(forked->exit_code, spawned->exit_code);
        EXPECT_EQ(forked->signal, spawned->signal);
        EXPECT_EQ(forked->timed_out, spawned->timed_out);
        EXPECT_EQ(forked->stdout_text, spawned->stdout_text);
        EXPECT_EQ(forked->stderr_text, spawned->stderr_text);
    }
}

TEST(ProcessTest, AChildEndingWithItsParentDiesWithTheThreadThatStartedIt) {
    pid_t pid = -1;
    std::optional<ProcessHandle> handle;
    // The child is tied to this thread and not to the process as a whole, so the end of the thread
    // is enough to end it while the test goes on.
    std::thread starter([&] {
        Command cmd = tool_cmd({"ignore-term"});
        cmd.stdio(StdioPreset::Silent);  // nothing to write "ready" into once detached
        cmd.end_with_parent = true;
        cmd.new_process_group = true;
        auto child = Child::spawn(cmd);
        // A failed ASSERT leaves only this lambda. pid then stays at -1, and the check after the
        // join stops the test itself.
        ASSERT_TRUE(child) << child.error().display();
        pid = child->pid();
        handle = child->handle();
        // Handed to a reaper thread, so nothing here ends it.
        child->detach();
    });
    // After the join the values written by the thread can be read without a lock, and the thread
    // is truly over.
    starter.join();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(handle);
    // SIGKILL from the kernel: TERM is ignored by this child.
    EXPECT_TRUE(eventually([&] { return handle->finished(); }));
    EXPECT_TRUE(not_our_child(pid));

    // Without the flag the same child runs on.
    Command plain = tool_cmd({"ignore-term"});
    plain.stdio(StdioPreset::Silent);
    std::optional<ProcessHandle> lasting;
    std::thread other([&] {
        auto child = Child::spawn(plain);
        ASSERT_TRUE(child);
        lasting = child->handle();
        child->detach();
    });
    other.join();
    ASSERT_TRUE(lasting);
    // Proves that something does not happen: the polling must run through its 300 ms without
    // seeing the child finish.
    EXPECT_FALSE(eventually([&] { return lasting->finished(); }, 300ms));
    // This child ignores SIGTERM and is tied to nobody, so it would outlive the test unless it is
    // killed here.
    ASSERT_TRUE(lasting->signal(SIGKILL));
    EXPECT_TRUE(eventually([&] { return lasting->finished(); }));
}

#if defined(__SANITIZE_ADDRESS__)
// A child that ends with its parent runs this program's code on a stack of its own in this
// process's memory until it execs. The sanitizer's marks of those frames must not outlive the
// stack: memory mapped there later was reported as a stack overflow by the next write (a
// database's index, in the service, while a backup hook ran).
TEST(ProcessTest, AChildEndingWithItsParentLeavesNoMarksWhereItsStackWas) {
    constexpr std::size_t kWindow = 1 << 20;
    for (int round = 0; round < 8; ++round) {
        // A hole freed just before the start: the child's stack is mapped into it, the highest
        // free room in this process.
        void* hole = ::mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(hole, MAP_FAILED);
        // Only the address is kept from here on; the memory is not touched through it again.
        ASSERT_EQ(::munmap(hole, kWindow), 0);
        Command cmd("/bin/true", {});
        cmd.stdio(StdioPreset::Silent);
        cmd.end_with_parent = true;
        auto out = run(cmd);
        ASSERT_TRUE(out) << out.error().display();
        ASSERT_EQ(out->exit_code, 0);
        // Looks up the sanitizer's own records and does not read the window, which may be unmapped
        // by now. It gives the first marked address, or null if there is none.
        void* marked = __asan_region_is_poisoned(hole, kWindow);
        ASSERT_EQ(marked, nullptr) << "round " << round << ": " << marked << " in the window at " << hole;
    }
}
#endif

}  // namespace
}  // namespace corvanta::process
