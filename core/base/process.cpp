#include "core/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/base/child_language.hpp"
#include "core/base/files.hpp"
#include "core/base/line_reader.hpp"
#include "core/base/text.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvanta::process {

namespace detail {

// What the owner and any handle share: the pid and whether it has been reaped. The lock makes
// "not reaped yet" and "send the signal" one step, so a signal can never hit a recycled pid.
struct ChildState {
    std::mutex mu;
    pid_t pid = -1;
    bool own_group = false;
    bool reaped = false;
    std::optional<ExitStatus> status;
};

}  // namespace detail

namespace {

using detail::ChildState;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
// Used only when the kernel offers no pidfd: how often to look whether the child has ended.
constexpr int kExitPollMs = 10;

using Fd = files::UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

// Moves a descriptor to 3 or above. If this process runs with 0, 1 or 2 closed, a new pipe could
// land on one of them and be clobbered by the child's own dup2 of another stream.
Result<Fd> above_stdio(Fd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(IoFailure::from_errno(errno));
    return Fd(moved);
}

Result<Pipe> make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(IoFailure::from_errno(errno));
    Pipe p{Fd(fds[0]), Fd(fds[1])};
    auto r = above_stdio(std::move(p.read));
    if (!r) return fail(r.error());
    auto w = above_stdio(std::move(p.write));
    if (!w) return fail(w.error());
    return Pipe{std::move(*r), std::move(*w)};
}

// A descriptor that becomes readable when the process ends, or -1 when the kernel offers none.
// (Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether a NAME=VALUE entry of this process's environment holds one of the service's own access
// tokens (CORVANTA_FORGEJO_TOKEN, CORVANTA_GITLAB_TOKEN, any CORVANTA_*_TOKEN), which no child needs.
bool is_own_token_entry(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return name.starts_with("CORVANTA_") && name.ends_with("_TOKEN");
}

// The child's environment as NAME=VALUE strings.
Result<std::vector<std::string>> build_environment(const Command& cmd) {
    std::vector<std::string> env;
    if (!cmd.clear_env) env = detail::environment_for_child(&is_own_token_entry);
    for (const auto& change : cmd.env) {
        if (change.name.empty() || change.name.find('=') != std::string::npos || has_nul(change.name) ||
            (change.value && has_nul(*change.value))) {
            return fail(IoFailure::from_errno(EINVAL));
        }
        const std::string prefix = change.name + "=";
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& entry) { return entry.starts_with(prefix); }),
                  env.end());
        if (change.value) env.push_back(prefix + *change.value);
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn attribute and file-action objects, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    [[nodiscard]] bool ok() const { return attr_ok_ && actions_ok_; }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool attr_ok_ = false;
    bool actions_ok_ = false;
};

// Signals the child would otherwise inherit as ignored or handled in surprising ways.
constexpr std::array kDefaultSignals = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                        SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// What the child of the clone() path does to its standard streams before exec: duplicate one of
// our descriptors onto the target, or open /dev/null there (`null_flags`), or leave it.
struct StreamAction {
    int target = -1;
    int dup_from = -1;
    int null_flags = -1;
};

// The child's side of its three standard streams, set up for both ways of starting it.
struct ChildStreams {
    // Child ends of the pipes, by target descriptor; closed here once the child has its own copies.
    std::array<Fd, 3> ends;
    // What the clone() path does with each stream.
    std::array<StreamAction, 3> fork_actions{};
};

// What the child of the clone() path needs; it lives in the parent's frame,
// which stays put while the child runs (the parent waits until the child has exec'd or exited).
struct ChildStart {
    const std::array<StreamAction, 3>* streams = nullptr;
    const char* cwd = nullptr;
    bool new_group = false;
    const char* program = nullptr;
    bool search_path = false;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    pid_t parent = 0;
    int report = -1;
};

// The child's side until exec. It shares the parent's memory, so it makes only async-signal-safe
// calls that write nothing the parent uses: an exec failure goes through the close-on-exec pipe.
int child_until_exec(void* arg) {
    const ChildStart& c = *static_cast<const ChildStart*>(arg);
    auto fail_child = [&c](int e) {
        (void)!::write(c.report, &e, sizeof e);
        ::_exit(127);
    };
    // Handlers of this process must not run in the child: every caught signal goes back to its
    // default before the mask (all blocked by the parent) is lifted.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0) continue;
        if (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL) ::signal(sig, SIG_DFL);
    }
    for (int sig : kDefaultSignals) ::signal(sig, SIG_DFL);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(errno);
    // The parent may have died before the request above took effect.
    if (::getppid() != c.parent) ::_exit(127);
    if (c.new_group && ::setpgid(0, 0) != 0) fail_child(errno);
    for (const auto& a : *c.streams) {
        if (a.target < 0) continue;
        int from = a.dup_from;
        if (from < 0) {
            from = ::open("/dev/null", a.null_flags | O_CLOEXEC);
            if (from < 0) fail_child(errno);
        }
        if (::dup2(from, a.target) < 0) fail_child(errno);
    }
    if (c.cwd != nullptr && ::chdir(c.cwd) != 0) fail_child(errno);
    // Everything else this process has open stays out of the child; the report pipe is
    // close-on-exec and must live until the exec.
    const int keep = c.report;
    if (keep > 3) (void)::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    (void)::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (c.search_path) {
        ::execvpe(c.program, c.argv, c.envp);
    } else {
        ::execve(c.program, c.argv, c.envp);
    }
    fail_child(errno);
    return 127;
}

// The path of Child::spawn for a child that must die with its parent (posix_spawn cannot ask for
// that). The child starts as posix_spawn starts its own: on a stack of its own, sharing this
// process's memory until it execs, with this thread waiting. A fork() would mark every page of a
// large process (the desktop program) copy-on-write, and the GTK thread would then fault once on
// each page it writes. An exec failure is reported through a close-on-exec pipe, so the caller sees
// ENOENT like posix_spawn reports it. Returns the pid or an errno value (negated).
pid_t fork_exec_ending_with_parent(const std::array<StreamAction, 3>& streams, const char* cwd, bool new_group,
                                   const char* program, bool search_path, char* const argv[], char* const envp[]) {
    std::array<int, 2> report{};
    if (::pipe2(report.data(), O_CLOEXEC) != 0) return -errno;
    // Room for the exec's own copies of the arguments (a script's argument list goes on the stack).
    std::size_t args = 0;
    while (argv[args] != nullptr) ++args;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t stack_size = ((64 * 1024 + (args + 2) * sizeof(char*)) + page - 1) / page * page;
    void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return -e;
    }
    const ChildStart start{&streams, cwd, new_group, program, search_path, argv, envp, ::getpid(), report[1]};
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::clone(child_until_exec, static_cast<char*>(stack) + stack_size,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildStart*>(&start));
    const int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The child ran this program's code on that stack in this process's memory, so in a build with
    // AddressSanitizer its frames left their red zones marked in the shared shadow. Once the child
    // has exec'd or ended the stack is unmapped, and whatever is mapped there next (say, a
    // database's shared-memory index) must not be taken for a stale stack frame.
    __asan_unpoison_memory_region(stack, stack_size);
#endif
    ::munmap(stack, stack_size);
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -clone_errno;
    }
    ::close(report[1]);
    int child_errno = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -(child_errno == 0 ? ECHILD : child_errno);
    }
    return pid;
}

// Writes without letting a closed pipe raise SIGPIPE in this process: the signal is blocked in this
// thread for the write and a SIGPIPE it caused is taken off the pending set.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t len) {
    sigset_t pipe_set;
    sigset_t old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n = 0;
    do {
        n = ::write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    const int err = errno;

    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec zero{};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

// Stops reading a stream: its pipe is closed and a last partial line still reaches the callback.
void close_reader(Fd& fd, LineReader& reader) {
    fd.reset();
    reader.finish();
}

int poll_timeout_ms(std::optional<Clock::time_point> until, Clock::time_point now) {
    if (!until) return -1;
    if (*until <= now) return 0;
    const auto ms = std::chrono::ceil<milliseconds>(*until - now).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

}  // namespace

Command::~Command() {
    for (auto& change : env) {
        if (change.value) text::wipe(*change.value);
    }
    text::wipe(stdin_data);
}

Command& Command::stdio(StdioPreset preset) {
    struct Modes {
        Stdio in, out, err;
    };
    const Modes m = [preset]() -> Modes {
        switch (preset) {
            case StdioPreset::Captured: return {Stdio::Null, Stdio::Pipe, Stdio::Pipe};
            case StdioPreset::Silent: return {Stdio::Null, Stdio::Null, Stdio::Null};
            case StdioPreset::Fed: return {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe};
            case StdioPreset::OutputOnly: return {Stdio::Null, Stdio::Pipe, Stdio::Null};
            case StdioPreset::ErrorsOnly: return {Stdio::Null, Stdio::Null, Stdio::Pipe};
            case StdioPreset::InheritedInput: return {Stdio::Inherit, Stdio::Null, Stdio::Null};
        }
        return {Stdio::Null, Stdio::Pipe, Stdio::Pipe};
    }();
    stdin_mode = m.in;
    stdout_mode = m.out;
    stderr_mode = m.err;
    keep_output = m.out == Stdio::Pipe || m.err == Stdio::Pipe;
    return *this;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.exit_code = -1;
        s.signal = WTERMSIG(status);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Signalling and reaping, shared by Child and ProcessHandle.

namespace {

Result<void> send_signal(ChildState& s, int sig, bool to_group) {
    std::lock_guard lock(s.mu);
    if (s.reaped || s.pid <= 0) return fail(IoFailure::from_errno(ESRCH));
    const pid_t target = (to_group && s.own_group) ? -s.pid : s.pid;
    if (::kill(target, sig) != 0) return fail(IoFailure::from_errno(errno));
    return {};
}

// True when the child has ended (it may still be a zombie waiting to be reaped).
bool has_exited(ChildState& s) {
    std::lock_guard lock(s.mu);
    if (s.reaped) return true;
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place, so the pid (and group id) stays reserved until we reap.
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;  // ECHILD: nothing left to wait for
    }
    return info.si_pid != 0;
}

// Reaps a child known to have ended (or blocks until it does).
Result<ExitStatus> reap(ChildState& s) {
    std::lock_guard lock(s.mu);
    if (s.reaped) {
        if (s.status) return *s.status;
        return fail(IoFailure::from_errno(ECHILD));
    }
    int status = 0;
    pid_t r = 0;
    do {
        r = ::waitpid(s.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    s.reaped = true;
    if (r < 0) return fail(IoFailure::from_errno(errno));
    s.status = ExitStatus::from_wait_status(status);
    return *s.status;
}

// Waits until the child has ended or `until` passes; true when it ended.
bool wait_until_exited(ChildState& s, int pidfd, std::optional<Clock::time_point> until) {
    for (;;) {
        if (has_exited(s)) return true;
        const auto now = Clock::now();
        if (until && now >= *until) return false;
        int timeout = poll_timeout_ms(until, now);
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, timeout);
        } else {
            if (timeout < 0 || timeout > kExitPollMs) timeout = kExitPollMs;
            ::poll(nullptr, 0, timeout);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

pid_t ProcessHandle::pid() const { return state_ ? state_->pid : -1; }

bool ProcessHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->reaped;
}

Result<void> ProcessHandle::signal(int sig) const {
    if (!state_) return fail(IoFailure::from_errno(ESRCH));
    return send_signal(*state_, sig, false);
}

Result<void> ProcessHandle::signal_group(int sig) const {
    if (!state_) return fail(IoFailure::from_errno(ESRCH));
    return send_signal(*state_, sig, true);
}

// ---------------------------------------------------------------------------------------------

struct Child::Impl {
    std::shared_ptr<ChildState> state = std::make_shared<ChildState>();
    Fd stdin_pipe;
    Fd stdout_pipe;
    Fd stderr_pipe;
    Fd pidfd;  // readable once the child ends; invalid when the kernel has no pidfd support
    std::string stdin_data;
    std::size_t stdin_written = 0;
    LineCallback on_stdout_line;
    LineCallback on_stderr_line;
    bool keep_output = true;
    std::size_t keep_limit = SIZE_MAX;
    // Split the streams into lines; they refer to the callbacks above and live as long as the Child,
    // so output read while draining is still there when the exit is awaited.
    std::optional<LineReader> out_reader;
    std::optional<LineReader> err_reader;
    std::optional<Clock::time_point> deadline;
    milliseconds kill_grace{2000};
    // The limit passed while the pipes were read: the child is ended even if it has exited already.
    bool reading_cut_short = false;
    bool detached = false;  // handed to the background reaper; never signalled from here

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        shutdown();
        text::wipe(stdin_data);
    }

    // The steps of Child::spawn that fill this in: this side of the pipes, then, once the program
    // runs, its pid and what the command hands over (input, callbacks, limits).
    [[nodiscard]] Result<ChildStreams> open_streams(SpawnSetup& setup, const Command& cmd);
    void adopt(pid_t pid, Clock::time_point started, Command& cmd);

    // Feeds stdin and reads stdout and stderr until every pipe is closed, or until `limit`.
    [[nodiscard]] Result<void> read_pipes(std::optional<Clock::time_point> limit);
    // Steps of read_pipes: stdin made non-blocking (closed at once when there is nothing to
    // write), one chunk written to it once it takes more, and every pipe closed at the limit.
    void prepare_stdin();
    void write_stdin_chunk();
    void cut_reading_short();
    // Closes the pipes still open, waits for the exit (ending the child at `limit`) and reaps it.
    [[nodiscard]] Result<Output> await_exit(std::optional<Clock::time_point> limit);
    // The earlier of the command's time limit and `deadline`.
    [[nodiscard]] std::optional<Clock::time_point> limit_with(std::optional<Clock::time_point> deadline) const;

    // Ends a child nobody waited for: TERM, grace period, KILL, then reap.
    void shutdown() {
        stdin_pipe.reset();
        stdout_pipe.reset();
        stderr_pipe.reset();
        if (detached) return;
        if (state->pid > 0 && !has_exited(*state)) {
            (void)send_signal(*state, SIGTERM, true);
            if (!wait_until_exited(*state, pidfd.get(), Clock::now() + kill_grace)) {
                (void)send_signal(*state, SIGKILL, true);
                wait_until_exited(*state, pidfd.get(), std::nullopt);
            }
        }
        if (state->pid > 0) (void)reap(*state);
        pidfd.reset();
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return impl_ ? impl_->state->pid : -1; }

std::optional<pid_t> Child::process_group() const {
    if (!impl_ || !impl_->state->own_group) return std::nullopt;
    return impl_->state->pid;
}

int Child::stdin_fd() const { return impl_ ? impl_->stdin_pipe.get() : -1; }
int Child::stdout_fd() const { return impl_ ? impl_->stdout_pipe.get() : -1; }
int Child::stderr_fd() const { return impl_ ? impl_->stderr_pipe.get() : -1; }

ProcessHandle Child::handle() const { return impl_ ? ProcessHandle(impl_->state) : ProcessHandle(); }

Result<void> Child::signal(int sig) const { return handle().signal(sig); }
Result<void> Child::signal_group(int sig) const { return handle().signal_group(sig); }

void Child::detach() {
    if (!impl_) return;
    std::unique_ptr<Impl> impl = std::move(impl_);
    impl->stdin_pipe.reset();
    impl->stdout_pipe.reset();
    impl->stderr_pipe.reset();
    impl->detached = true;
    if (impl->state->pid <= 0) return;
    std::shared_ptr<ChildState> state = impl->state;
    auto reaper = [state, pidfd = std::move(impl->pidfd)]() {
        wait_until_exited(*state, pidfd.get(), std::nullopt);
        (void)reap(*state);
    };
    try {
        std::thread(std::move(reaper)).detach();
    } catch (...) {
        // Without a thread the program is left to run unreaped rather than being ended here:
        // ending it is exactly what detaching promises not to do.
    }
}

// ---- starting a child, step by step --------------------------------------------------------------

namespace {

// Texts that cannot reach the child intact (a NUL would cut them short) are refused up front.
Result<void> check_no_nul(const Command& cmd) {
    if (has_nul(cmd.program) ||
        std::any_of(cmd.args.begin(), cmd.args.end(), [](const std::string& a) { return has_nul(a); }) ||
        (cmd.cwd && has_nul(cmd.cwd->native()))) {
        return fail(IoFailure::from_errno(EINVAL));
    }
    return {};
}

// Sets up stream `target` of the child as `mode` asks: left alone, /dev/null, or a pipe whose other
// end goes to `ours`.
Result<void> add_stream(SpawnSetup& setup, ChildStreams& streams, int target, Stdio mode, Fd& ours) {
    const bool is_input = target == STDIN_FILENO;
    const auto index = static_cast<std::size_t>(target);
    int rc = 0;
    switch (mode) {
        case Stdio::Inherit: return {};
        case Stdio::Null:
            streams.fork_actions[index] = {target, -1, is_input ? O_RDONLY : O_WRONLY};
            rc = ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                                    is_input ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Pipe: {
            auto p = make_pipe();
            if (!p) return fail(p.error());
            ours = is_input ? std::move(p->write) : std::move(p->read);
            Fd& theirs = streams.ends[index];
            theirs = is_input ? std::move(p->read) : std::move(p->write);
            streams.fork_actions[index] = {target, theirs.get(), -1};
            rc = ::posix_spawn_file_actions_adddup2(setup.actions(), theirs.get(), target);
            break;
        }
    }
    if (rc != 0) return fail(IoFailure::from_errno(rc));
    return {};
}

// The working folder, and no descriptor beyond the standard three: nothing this process has open
// (sockets, database files, other children's pipes) leaks into the child.
Result<void> add_folder_and_closing(SpawnSetup& setup, const Command& cmd) {
    if (cmd.cwd) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), cmd.cwd->c_str()); rc != 0) {
            return fail(IoFailure::from_errno(rc));
        }
    }
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3); rc != 0) {
        return fail(IoFailure::from_errno(rc));
    }
    return {};
}

// No blocked signals and default handling of kDefaultSignals in the child, and its own process
// group when asked.
Result<void> set_signal_attributes(SpawnSetup& setup, bool new_process_group) {
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    int rc = ::posix_spawnattr_setsigmask(setup.attr(), &empty_mask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    if (rc == 0 && new_process_group) rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
    if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
    if (rc != 0) return fail(IoFailure::from_errno(rc));
    return {};
}

// Starts the program, through clone() when it must end with its parent, else posix_spawn(); a bare
// name is looked up in PATH. Returns the pid.
Result<pid_t> start_program(const Command& cmd, std::vector<std::string>& env, SpawnSetup& setup,
                            const ChildStreams& streams) {
    std::vector<std::string> argv_strings;
    argv_strings.reserve(cmd.args.size() + 1);
    argv_strings.push_back(cmd.program);
    argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env);

    pid_t pid = -1;
    int rc = 0;
    const bool has_slash = cmd.program.find('/') != std::string::npos;
    if (cmd.end_with_parent) {
        pid = fork_exec_ending_with_parent(streams.fork_actions, cmd.cwd ? cmd.cwd->c_str() : nullptr,
                                           cmd.new_process_group, cmd.program.c_str(), !has_slash, argv.data(),
                                           envp.data());
        rc = pid < 0 ? -pid : 0;
    } else {
        rc = has_slash
                 ? ::posix_spawn(&pid, cmd.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data())
                 : ::posix_spawnp(&pid, cmd.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    }
    if (rc != 0) return fail(IoFailure::from_errno(rc));
    return pid;
}

}  // namespace

Result<ChildStreams> Child::Impl::open_streams(SpawnSetup& setup, const Command& cmd) {
    ChildStreams streams;
    CORVANTA_TRY_VOID(add_stream(setup, streams, STDIN_FILENO, cmd.stdin_mode, stdin_pipe));
    CORVANTA_TRY_VOID(add_stream(setup, streams, STDOUT_FILENO, cmd.stdout_mode, stdout_pipe));
    CORVANTA_TRY_VOID(add_stream(setup, streams, STDERR_FILENO, cmd.stderr_mode, stderr_pipe));
    return streams;
}

void Child::Impl::adopt(pid_t pid, Clock::time_point started, Command& cmd) {
    state->pid = pid;
    state->own_group = cmd.new_process_group;
    // The child is not reaped before we open this, so the pid is certainly still ours.
    pidfd = Fd(open_pidfd(pid));
    stdin_data = std::move(cmd.stdin_data);
    on_stdout_line = std::move(cmd.on_stdout_line);
    on_stderr_line = std::move(cmd.on_stderr_line);
    keep_output = cmd.keep_output;
    keep_limit = cmd.keep_limit;
    out_reader.emplace(on_stdout_line, keep_output, keep_limit);
    err_reader.emplace(on_stderr_line, keep_output, keep_limit);
    kill_grace = std::max(cmd.kill_grace, milliseconds(0));
    if (cmd.timeout) deadline = started + std::max(*cmd.timeout, milliseconds(0));
}

Result<Child> Child::spawn(Command cmd) {
    CORVANTA_TRY_VOID(check_no_nul(cmd));
    CORVANTA_TRY(auto env, build_environment(cmd));

    auto impl = std::make_unique<Impl>();
    SpawnSetup setup;
    if (!setup.ok()) return fail(IoFailure::from_errno(ENOMEM));
    CORVANTA_TRY(ChildStreams streams, impl->open_streams(setup, cmd));
    CORVANTA_TRY_VOID(add_folder_and_closing(setup, cmd));
    CORVANTA_TRY_VOID(set_signal_attributes(setup, cmd.new_process_group));

    // On failure the state's pid stays -1: nothing to reap. The child has its own copy of the
    // environment once started, so ours (which may hold a secret) is wiped either way.
    auto started_pid = start_program(cmd, env, setup, streams);
    for (std::string& entry : env) text::wipe(entry);
    CORVANTA_TRY(const pid_t pid, std::move(started_pid));
    const auto started = Clock::now();
    for (Fd& end : streams.ends) end.reset();  // the child has its own copies now
    impl->adopt(pid, started, cmd);

    Child child(std::move(impl));
    // If the hook throws, `child` ends and reaps the program on the way out.
    if (cmd.on_spawn) cmd.on_spawn(pid);
    return child;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (!impl_) return fail(IoFailure::from_errno(ECHILD));
    ChildState& s = *impl_->state;
    std::lock_guard lock(s.mu);
    if (s.reaped) {
        if (s.status) return std::optional<ExitStatus>(*s.status);
        return fail(IoFailure::from_errno(ECHILD));
    }
    int status = 0;
    pid_t r = 0;
    do {
        r = ::waitpid(s.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::optional<ExitStatus>();
    s.reaped = true;
    if (r < 0) return fail(IoFailure::from_errno(errno));
    s.status = ExitStatus::from_wait_status(status);
    return std::optional<ExitStatus>(*s.status);
}

namespace {

// Reads what a ready pipe holds into its line reader; the end of the stream, or a failure other
// than EAGAIN, closes it.
void read_ready_pipe(Fd& fd, LineReader& reader, std::array<char, kReadChunk>& buf) {
    ssize_t r = 0;
    do {
        r = ::read(fd.get(), buf.data(), buf.size());
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        reader.feed(buf.data(), static_cast<std::size_t>(r));
    } else if (r == 0 || errno != EAGAIN) {
        close_reader(fd, reader);
    }
}

}  // namespace

void Child::Impl::prepare_stdin() {
    if (!stdin_pipe.valid()) return;
    if (stdin_data.size() == stdin_written) {
        stdin_pipe.reset();
    } else {
        const int fl = ::fcntl(stdin_pipe.get(), F_GETFL);
        if (fl >= 0) ::fcntl(stdin_pipe.get(), F_SETFL, fl | O_NONBLOCK);
    }
}

void Child::Impl::write_stdin_chunk() {
    const std::size_t left = stdin_data.size() - stdin_written;
    const ssize_t w =
        write_without_sigpipe(stdin_pipe.get(), stdin_data.data() + stdin_written, std::min(left, kWriteChunk));
    if (w > 0) {
        stdin_written += static_cast<std::size_t>(w);
        if (stdin_written == stdin_data.size()) stdin_pipe.reset();
    } else if (w < 0 && errno != EAGAIN) {
        // EPIPE: the child closed its stdin early, which is its own business.
        stdin_pipe.reset();
    }
}

void Child::Impl::cut_reading_short() {
    // A grandchild may keep the pipes open for ever; what was read so far is what we report.
    reading_cut_short = true;
    stdin_pipe.reset();
    close_reader(stdout_pipe, *out_reader);
    close_reader(stderr_pipe, *err_reader);
}

Result<void> Child::Impl::read_pipes(std::optional<Clock::time_point> limit) {
    ChildState& s = *state;
    prepare_stdin();
    bool exited = has_exited(s);
    std::array<char, kReadChunk> buf{};

    for (;;) {
        if (!exited && !pidfd.valid()) exited = has_exited(s);
        if (exited) stdin_pipe.reset();  // nobody left to read it
        if (!stdin_pipe.valid() && !stdout_pipe.valid() && !stderr_pipe.valid()) return {};

        const auto now = Clock::now();
        if (limit && now >= *limit) {
            cut_reading_short();
            return {};
        }

        int timeout = poll_timeout_ms(limit, now);
        if (!exited && !pidfd.valid() && (timeout < 0 || timeout > kExitPollMs)) timeout = kExitPollMs;

        std::array<pollfd, 4> pfds{};
        nfds_t n = 0;
        int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
        if (stdin_pipe.valid()) {
            i_in = static_cast<int>(n);
            pfds[n++] = {stdin_pipe.get(), POLLOUT, 0};
        }
        if (stdout_pipe.valid()) {
            i_out = static_cast<int>(n);
            pfds[n++] = {stdout_pipe.get(), POLLIN, 0};
        }
        if (stderr_pipe.valid()) {
            i_err = static_cast<int>(n);
            pfds[n++] = {stderr_pipe.get(), POLLIN, 0};
        }
        if (!exited && pidfd.valid()) {
            i_pid = static_cast<int>(n);
            pfds[n++] = {pidfd.get(), POLLIN, 0};
        }

        const int ready = ::poll(pfds.data(), n, timeout);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(IoFailure::from_errno(errno));
        }
        if (ready == 0) continue;

        auto ready_at = [&pfds](int index) { return index >= 0 && pfds[static_cast<std::size_t>(index)].revents != 0; };
        if (ready_at(i_in)) write_stdin_chunk();
        if (ready_at(i_out)) read_ready_pipe(stdout_pipe, *out_reader, buf);
        if (ready_at(i_err)) read_ready_pipe(stderr_pipe, *err_reader, buf);
        if (ready_at(i_pid)) exited = true;
    }
}

Result<Output> Child::Impl::await_exit(std::optional<Clock::time_point> limit) {
    ChildState& s = *state;
    Output out;
    stdin_pipe.reset();
    close_reader(stdout_pipe, *out_reader);
    close_reader(stderr_pipe, *err_reader);

    // Cut short by the limit: ended even if the leader's own exit is already known, because group
    // members may be what held the pipes.
    bool end_it = std::exchange(reading_cut_short, false);
    if (!end_it) end_it = !wait_until_exited(s, pidfd.get(), limit);
    if (end_it) {
        out.timed_out = true;
        // The leader is not reaped yet, so its pid still names this child's group.
        (void)send_signal(s, SIGTERM, true);
        if (!wait_until_exited(s, pidfd.get(), Clock::now() + kill_grace)) {
            (void)send_signal(s, SIGKILL, true);
            wait_until_exited(s, pidfd.get(), std::nullopt);
        }
        // A group we had to end may have members that outlived the leader; the leader is still a
        // zombie, so its id cannot have been reused yet.
        if (s.own_group) (void)send_signal(s, SIGKILL, true);
    }

    auto status = reap(s);
    pidfd.reset();
    if (!status) return fail(status.error());
    out.exit_code = status->exit_code;
    out.signal = status->signal;
    out.stdout_bytes = out_reader->bytes_read();
    out.stderr_bytes = err_reader->bytes_read();
    if (keep_output) {
        out.stdout_text = out_reader->take_text();
        out.stderr_text = err_reader->take_text();
    }
    return out;
}

std::optional<Clock::time_point> Child::Impl::limit_with(std::optional<Clock::time_point> deadline) const {
    if (deadline && (!this->deadline || *deadline < *this->deadline)) return deadline;
    return this->deadline;
}

Result<void> Child::drain() {
    if (!impl_) return fail(IoFailure::from_errno(ECHILD));
    return impl_->read_pipes(impl_->deadline);
}

Result<Output> Child::wait_for_exit(std::optional<Clock::time_point> deadline) {
    if (!impl_) return fail(IoFailure::from_errno(ECHILD));
    return impl_->await_exit(impl_->limit_with(deadline));
}

Result<Output> Child::wait(std::optional<Clock::time_point> deadline) {
    if (!impl_) return fail(IoFailure::from_errno(ECHILD));
    const auto limit = impl_->limit_with(deadline);
    CORVANTA_TRY_VOID(impl_->read_pipes(limit));
    return impl_->await_exit(limit);
}

// ---------------------------------------------------------------------------------------------

Result<Output> run(const Command& cmd) {
    auto child = Child::spawn(cmd);
    if (!child) return fail(child.error());
    return child->wait();
}

Result<ExitStatus> status_only(Command cmd) {
    cmd.stdout_mode = Stdio::Null;
    cmd.stderr_mode = Stdio::Null;
    cmd.keep_output = false;
    cmd.on_stdout_line = nullptr;
    cmd.on_stderr_line = nullptr;
    auto out = run(cmd);
    if (!out) return fail(out.error());
    return out->status();
}

std::string signal_name(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    if (abbrev == nullptr) return "unknown";
    std::string name = "SIG";
    name += abbrev;
    return name;
}

}  // namespace corvanta::process
