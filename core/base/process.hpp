// Starting and supervising child programs. Every program the system runs goes through here, so the
// rules live in one place: argv only (never a shell string), no inherited descriptors beyond 0-2,
// default signal handling in the child, both output pipes drained together, output decoded as lossy
// UTF-8, time limits that end the whole process group, and no child ever left unreaped.
//
// Children are waited for by their own pid only, never with waitpid(-1). Code elsewhere in the process
// that reaps arbitrary children, or sets SIGCHLD to SIG_IGN, breaks exit-status reporting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/line_reader.hpp"  // LineCallback: one call per line of output

namespace corvanta::process {

using Clock = std::chrono::steady_clock;

// Where one of the child's standard streams goes.
enum class Stdio {
    Null,     // /dev/null
    Inherit,  // the same descriptor as this process
    Pipe,     // a pipe to this process (stdin: fed from Command::stdin_data, then closed)
};

// The stdio set-ups in use, by name; Command::stdio() applies one. Each sets the three modes and
// keep_output (true exactly when an output is piped).
enum class StdioPreset {
    // No input; stdout and stderr piped to this process. A program that wants to ask something
    // gets end-of-file instead of waiting for an answer nobody can give. (Command's defaults.)
    Captured,
    // Nothing connected: all three on /dev/null. For programs whose exit status is all that
    // matters, or whose output nobody reads and so must not fill up a pipe and stall them.
    Silent,
    // stdin piped from Command::stdin_data (then closed); stdout and stderr piped.
    Fed,
    // No input; stdout piped, stderr on /dev/null.
    OutputOnly,
    // No input; stdout on /dev/null, stderr piped.
    ErrorsOnly,
    // stdin shared with this process; stdout and stderr on /dev/null.
    InheritedInput,
};

// One environment change: set NAME to a value, or remove NAME when `value` is empty.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// Everything needed to start one program. The environment values and the input may carry secrets
// (a token secret, a key password): every copy wipes them when it is destroyed.
struct Command {
    Command() = default;
    explicit Command(std::string program_name, std::vector<std::string> arguments = {})
        : program(std::move(program_name)), args(std::move(arguments)) {}
    Command(const Command&) = default;
    Command(Command&&) noexcept = default;
    Command& operator=(const Command&) = default;
    Command& operator=(Command&&) noexcept = default;
    ~Command();

    // Path, or a bare name looked up in this process's PATH (not in a PATH set through `env`).
    std::string program;
    // Arguments after argv[0]; argv[0] is `program`.
    std::vector<std::string> args;

    // Start from an empty environment instead of a copy of this process's one (taken at spawn time;
    // changing the environment from another thread meanwhile is the usual POSIX race). Either way
    // the service's own access tokens (CORVANTA_*_TOKEN) never reach a child from this process's
    // environment; only `env` could hand one down.
    bool clear_env = false;
    // Applied in order on top of the starting environment.
    std::vector<EnvChange> env;
    // Working folder of the child; this process's one when empty.
    std::optional<std::filesystem::path> cwd;

    Stdio stdin_mode = Stdio::Null;
    // Written to the child's stdin when stdin_mode is Pipe, then the pipe is closed.
    std::string stdin_data;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;

    // Start the child as the leader of a new process group, so the group can be signalled as a whole.
    bool new_process_group = false;
    // The child gets SIGKILL when the thread that started it ends, and so when this process dies in
    // any way (kill -9 included), instead of running on as an orphan nobody reads or reaps. Only
    // for children waited for by their starting thread: a child handed to another thread, or
    // detached, would be killed when the starter ends. (Started through clone() rather than
    // posix_spawn(), which has no way to set it.)
    bool end_with_parent = false;
    // Counted from the start. When it passes, the child (its group when it has one) gets SIGTERM, then
    // SIGKILL after `kill_grace` if still alive; output read so far is kept, the rest is not read.
    // Group members still alive once the leader has ended get SIGKILL right away. Without a new
    // group only the child itself is signalled.
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};

    LineCallback on_stdout_line;
    LineCallback on_stderr_line;
    // Keep the complete stdout/stderr text in the Output (lines are delivered either way).
    bool keep_output = true;
    // With keep_output, at most this many bytes of each stream are kept: its start. A caller that
    // reads a large output through the line callbacks keeps only what it may quote.
    std::size_t keep_limit = SIZE_MAX;

    // Called with the pid right after the child started (before any output is read).
    std::function<void(pid_t)> on_spawn;

    // Built in place from a view: a literal made into a temporary and moved into the list reads to
    // GCC 12 at -O3 as a copy past the short-string buffer (-Warray-bounds).
    Command& arg(std::string_view a) {
        args.emplace_back(a);
        return *this;
    }
    Command& set_env(std::string name, std::string value) {
        env.push_back({std::move(name), std::move(value)});
        return *this;
    }
    Command& unset_env(std::string name) {
        env.push_back({std::move(name), std::nullopt});
        return *this;
    }
    // Applies a named stdio set-up (the modes and keep_output); everything else is left as it is.
    Command& stdio(StdioPreset preset);
};

// How a child ended.
struct ExitStatus {
    int exit_code = -1;          // -1 when ended by a signal
    std::optional<int> signal;  // the signal that ended it

    [[nodiscard]] bool success() const { return !signal && exit_code == 0; }
    // Decodes a status word from waitpid().
    [[nodiscard]] static ExitStatus from_wait_status(int status);
};

// The result of a finished child.
struct Output {
    int exit_code = -1;          // -1 when ended by a signal
    std::optional<int> signal;  // the signal that ended it
    bool timed_out = false;     // the time limit passed and the child was ended by us
    std::string stdout_text;    // lossy UTF-8; empty unless piped and kept
    std::string stderr_text;
    std::size_t stdout_bytes = 0;  // read from each stream, kept or not
    std::size_t stderr_bytes = 0;

    [[nodiscard]] bool success() const { return !timed_out && !signal && exit_code == 0; }
    [[nodiscard]] ExitStatus status() const { return {exit_code, signal}; }
};

namespace detail {
struct ChildState;
}

// A copyable way to signal a running child from any thread. Once the child has been reaped, signals
// are refused (ESRCH) instead of reaching whatever process reuses the pid.
class ProcessHandle {
public:
    ProcessHandle() = default;

    [[nodiscard]] pid_t pid() const;
    // True once the child has been reaped.
    [[nodiscard]] bool finished() const;
    // Sends `sig` to the child alone.
    [[nodiscard]] Result<void> signal(int sig) const;
    // Sends `sig` to the child's process group; to the child alone when it was not started in a new group.
    [[nodiscard]] Result<void> signal_group(int sig) const;

private:
    friend class Child;
    explicit ProcessHandle(std::shared_ptr<detail::ChildState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChildState> state_;
};

// A started child program. Destroying a Child whose program still runs sends SIGTERM (to the group
// when it has one), waits up to the command's kill_grace, then SIGKILLs and reaps it; destruction may
// therefore block for up to kill_grace.
//
// The waiting calls (wait, drain, wait_for_exit, try_wait) are meant for the owning thread;
// signal()/signal_group() and handles may be used from any thread while they run.
class Child {
public:
    [[nodiscard]] static Result<Child> spawn(Command cmd);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const;
    // The child's process group id when it was started in a new group.
    [[nodiscard]] std::optional<pid_t> process_group() const;
    // This side of the pipes, -1 when the stream is not piped or already closed. They stay owned by the
    // Child; reading or writing them directly before wait() is allowed.
    [[nodiscard]] int stdin_fd() const;
    [[nodiscard]] int stdout_fd() const;
    [[nodiscard]] int stderr_fd() const;

    [[nodiscard]] ProcessHandle handle() const;

    // Feeds stdin, drains stdout and stderr (calling the line callbacks), waits for the child to end
    // and reaps it: drain() and wait_for_exit() in one, with one time limit for both, the earlier of
    // the command's timeout and `deadline`.
    // Pipes are read until every writer has closed them, which can be after the child itself ended
    // when it left a background process holding them; only a time limit cuts that short (and then
    // Output::timed_out is set even if the child's own exit status was already known).
    // Exceptions thrown by a line callback propagate; the child is then ended by the destructor.
    // A second call returns the status again with empty texts.
    [[nodiscard]] Result<Output> wait(std::optional<Clock::time_point> deadline = std::nullopt);

    // The first step of wait(): feeds stdin and reads stdout and stderr together, calling the line
    // callbacks, until every writer has closed them. Only the command's own timeout cuts it short
    // (the pipes are then closed and wait_for_exit() ends the child). A stream whose read fails is
    // closed with what was read so far; fails only when the pipes cannot be polled. Neither waits
    // for the exit nor reaps.
    [[nodiscard]] Result<void> drain();
    // The second step: closes the pipes still open (unread), waits for the child to end and reaps
    // it. When the earlier of the command's timeout and `deadline` passes first, or drain() was cut
    // short by the timeout, the child (its group when it has one) gets SIGTERM, then SIGKILL after
    // kill_grace, and Output::timed_out is set. The Output carries what was kept while draining.
    [[nodiscard]] Result<Output> wait_for_exit(std::optional<Clock::time_point> deadline = std::nullopt);
    // Reaps the child if it has ended; nothing when it still runs. Does not touch the pipes.
    [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();

    [[nodiscard]] Result<void> signal(int sig) const;
    [[nodiscard]] Result<void> signal_group(int sig) const;

    // Lets a program that is meant to outlive its owner run on (a mount client whose session is
    // forgotten): the pipes are closed, nothing is signalled, and a background thread reaps the
    // program whenever it ends, so it never stays a zombie. Handles keep working until then. The
    // Child is empty afterwards; destroying it does nothing.
    void detach();

private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts the command, waits for it and returns its output. Fails only when it cannot be started
// (CoreError::Io with the system's error text, e.g. "No such file or directory (os error 2)") or when
// waiting fails; a non-zero exit, a signal or a passed time limit are reported in the Output.
[[nodiscard]] Result<Output> run(const Command& cmd);

// Runs the command with stdout and stderr discarded (stdin as the command says) and returns how it
// ended. The command's time limit, if any, still applies.
[[nodiscard]] Result<ExitStatus> status_only(Command cmd);

// How many more descriptors this process may open before it reaches its limit (RLIMIT_NOFILE), the
// room a child start needs for its pipes; 0 when none is left even to count them.
[[nodiscard]] std::size_t free_descriptors();

// The name of a signal as people know it ("SIGKILL" for 9), for the texts that say a child was
// ended by one; "unknown" for a number the system has no name for.
[[nodiscard]] std::string signal_name(int signal);

}  // namespace corvanta::process
