/*
 * Finds out through the session bus whether the service runs, and starts, waits for or restarts
 * it. ensure_daemon_running is the main path: under its lock it either hands a running service to
 * the outdated check, or starts the program and, outside Flatpak, falls back to the user unit. A
 * restart may lead back into that function on the same thread. Two pieces of state last as long as
 * the process: the time of the last failed start, kept under the start lock, and the restarts
 * already made, kept under a lock of their own. Starting and stopping report no result, so success
 * is read from the bus afterwards.
 */
#include "gui/link/daemon_lifecycle.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/jobs/updates/semver.hpp"
#include "gui/link/dbus_client.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon_lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvanta::daemon_lifecycle";

// When the last start of the service ended without a service answering (under ensure_lock()).
std::optional<std::chrono::steady_clock::time_point>& last_failed_start() {
    // Empty until a start fails and again once one succeeds. The steady clock keeps the comparison
    // with a caller's arrival time right when the system time is changed.
    static std::optional<std::chrono::steady_clock::time_point> at;
    return at;
}

// Records the end of a start attempt: its time when no service answers then, none otherwise.
struct FailedStartGuard {
    FailedStartGuard() = default;
    // A copy would record the outcome a second time when it is destroyed.
    FailedStartGuard(const FailedStartGuard&) = delete;
    FailedStartGuard& operator=(const FailedStartGuard&) = delete;
    ~FailedStartGuard() {
        // Asks the bus anew instead of being told the result, so every way out of the start
        // attempt is covered, an exception included.
        if (is_daemon_reachable()) {
            last_failed_start().reset();
        } else {
            last_failed_start() = std::chrono::steady_clock::now();
        }
    }
};

// Serialises ensure_daemon_running(); recursive because a restart inside it may ensure again.
std::recursive_mutex& ensure_lock() {
    // A plain mutex would not do: ensure_daemon_running can reach itself on one thread through
    // reload_session_daemon_if_outdated and force_restart_session_daemon.
    static std::recursive_mutex m;
    return m;
}

// The (version, program file time) pairs a restart was made for; its lock makes the test and the
// insertion one step.
struct RestartMemory {
    std::mutex lock;
    std::set<std::pair<std::string, std::int64_t>> done;
};
RestartMemory& restart_memory() {
    static RestartMemory m;
    return m;
}

// The modification time in whole seconds, or -1 when the program is not found or cannot be read.
// The -1 still serves as half of a restart pair, so that case is limited to one restart per
// version too.
std::int64_t program_mtime(const Options& options) {
    auto program = resolve_daemon_binary(nullptr, options);
    if (!program) return -1;
    struct stat st {};
    if (::stat(program->c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Drops the command's output and its result; callers that need to know the effect test the bus.
void run_quietly(process::Command cmd) {
    cmd.stdio(process::StdioPreset::Silent);
    (void)process::run(cmd);
}

}  // namespace

bool is_daemon_reachable() {
    auto connection = dbus_client::open_session_connection();
    if (!connection) return false;
    auto owned = dbus_client::name_has_owner(connection->get(), dbus_client::kBusName);
    // The first part says that the query worked, the second is its answer.
    return owned && *owned;
}

// With the default options this is 40 tests with 250 ms between them, so about 10 seconds plus the
// time of the tests. It does not tell whether the service came, so callers test once more.
void wait_for_daemon(const Options& options) {
    for (int i = 0; i < options.wait_tests; ++i) {
        if (is_daemon_reachable()) return;
        std::this_thread::sleep_for(options.wait_pause);
    }
}

void spawn_daemon_process(const fs::path& program) {
    process::Command cmd(program.string());
    cmd.stdio(process::StdioPreset::Silent);
    auto child = process::Child::spawn(std::move(cmd));
    if (child) child->detach();
}

std::optional<fs::path> resolve_daemon_binary(std::string* not_found_text, const Options& options) {
    auto program = paths::resolve_daemon_executable(options.flatpak_program);
    // The text is written only on failure and only when asked for; the callers in this namespace
    // pass null and just skip the start.
    if (!program && not_found_text != nullptr) {
        *not_found_text = i18n::tr_fmt("corvanta-daemon was not found. Install it to ~/.local/bin or /usr/bin first.");
    }
    return program;
}

// Such a file tells the session bus which program to start for the service's name, so a leftover
// one could bring up a different installation.
void remove_stale_user_dbus_service() {
    if (!paths::is_flatpak_runtime()) return;
    const char* home = std::getenv("HOME");
    const fs::path file = fs::path(home != nullptr ? home : ".") / ".local/share/dbus-1/services" /
                          "ch.quillfern.corvanta.daemon.service";
    if (!paths::is_file(file)) return;
    auto content = files::read_text(file);
    if (!content) return;
    // A file that names none of these programs is left alone.
    if (text::contains_any(*content, {"/app/bin", "/usr/bin/corvanta-daemon", "/.local/bin/corvanta-daemon"})) {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing; the file then simply stays.
        fs::remove(file, ec);
    }
}

void ensure_daemon_running(const Options& options) {
    // Must be taken before the lock. If a caller arrives at second 0 and another's start fails at
    // second 10, the first sees 10 >= 0 and returns; a call made at second 11 tries again.
    const auto asked = std::chrono::steady_clock::now();
    std::lock_guard guard(ensure_lock());
    remove_stale_user_dbus_service();
    // Tested under the lock: a caller that waited for it finds the service the first one started.
    if (is_daemon_reachable()) {
        reload_session_daemon_if_outdated(options);
        return;
    }
    // A start that failed while this caller waited for the lock is not tried (and waited for)
    // again at once: the window would wait twice as long for the same answer.
    if (last_failed_start() && *last_failed_start() >= asked) return;
    // Declared after the lock guard and so destroyed before it: the outcome is written while the
    // lock is still held. It also stands below the early returns, which are no start attempts.
    FailedStartGuard record;
    // The program is tried first and the unit only if the bus name is still missing, so a call
    // that fails outside Flatpak can wait twice, about 20 seconds with the defaults.
    if (auto program = resolve_daemon_binary(nullptr, options)) {
        spawn_daemon_process(*program);
        wait_for_daemon(options);
        if (is_daemon_reachable()) return;
    }
    if (paths::is_flatpak_runtime()) return;
    process::Command cmd("systemctl", {"--user", "start", kUnitName});
    // Unlike run_quietly, this lets systemctl's messages appear in this program's own output.
    cmd.stdin_mode = process::Stdio::Inherit;
    cmd.stdout_mode = process::Stdio::Inherit;
    cmd.stderr_mode = process::Stdio::Inherit;
    cmd.keep_output = false;
    (void)process::run(cmd);
    wait_for_daemon(options);
}

// No value means that the version is unknown, not that it is old; the outdated check then rests on
// the program file alone.
std::optional<std::string> session_daemon_version() {
    auto proxy = dbus_client::connect();
    if (!proxy) return std::nullopt;
    auto version = proxy->version();
    if (!version) return std::nullopt;
    return std::move(*version);
}

bool version_is_outdated(const std::string& reported, const std::string& own_version) {
    const auto running = updates::parse_semver(reported);
    const auto own = updates::parse_semver(own_version);
    if (!running || !own) return false;
    // Compares by number, not as text: 1.9.0 is lower than 1.10.0, though its text sorts after it.
    return updates::compare_semver(*running, *own) == std::strong_ordering::less;
}

void reload_session_daemon_if_outdated(const Options& options) {
    if (!is_daemon_reachable()) return;
    const std::optional<std::string> version = session_daemon_version();
    const bool newer_file = paths::session_daemon_binary_is_newer_than_running_process(options.proc_root);
    // Either sign is enough. The file test also catches a program replaced by one with the same
    // version, and works when the service gave no version.
    const bool outdated = newer_file || (version && version_is_outdated(*version, options.own_version));
    if (!outdated) return;
    {
        auto& memory = restart_memory();
        std::lock_guard guard(memory.lock);
        // Recorded before the restart, so one that fails counts as well. After ("1.4.0", 1000) is
        // stored, the same pair returns here, while a program file with time 2000 allows one more
        // restart. The block ends first, so the lock is not held during the slow restart.
        if (!memory.done.emplace(version.value_or(std::string()), program_mtime(options)).second) return;
    }
    log::info(kTarget, "restarting corvanta-daemon: installed GUI is newer than running service");
    force_restart_session_daemon(options);
    wait_for_daemon(options);
}

void try_restart_session_daemon() {
    if (paths::is_flatpak_runtime()) return;
    // try-restart leaves a stopped unit stopped, which is why force_restart_session_daemon tests
    // the bus afterwards and starts the service if needed.
    run_quietly(process::Command("systemctl", {"--user", "try-restart", kUnitName}));
}

bool process_is_daemon(const fs::path& proc_root, std::uint32_t pid) {
    auto comm = files::read_text(proc_root / std::to_string(pid) / "comm");
    // The kernel ends comm with a line feed, hence the trim, and cuts it to 15 characters. This
    // name has exactly 15; a longer one would never match.
    return comm && text::trim_whitespace(*comm) == "corvanta-daemon";
}

void terminate_session_daemon_process(const Options& options) {
    auto connection = dbus_client::open_session_connection();
    if (!connection) return;
    // Resolves the well-known name to its current owner first, so that the process id asked for
    // next belongs to that very connection.
    auto owner = dbus_client::get_name_owner(connection->get(), dbus_client::kBusName);
    if (!owner || owner->empty()) return;
    auto pid = dbus_client::get_connection_unix_process_id(connection->get(), *owner);
    // An id of 0 must not get through: kill would take it as its own whole process group.
    if (!pid || *pid == 0) return;
    if (!process_is_daemon(options.proc_root, *pid)) {
        log::warn(kTarget, "not stopping the bus name's owner: it is not corvanta-daemon", {{"pid", *pid}});
        return;
    }
    // Without a signal name kill sends SIGTERM, which the service can handle to shut down in
    // order.
    run_quietly(process::Command("kill", {std::to_string(*pid)}));
}

void force_restart_session_daemon(const Options& options) {
    if (!paths::is_flatpak_runtime()) {
        try_restart_session_daemon();
        // May run inside ensure_daemon_running already, and then takes its lock a second time.
        if (!is_daemon_reachable()) ensure_daemon_running(options);
        return;
    }
    terminate_session_daemon_process(options);
    if (auto program = resolve_daemon_binary(nullptr, options)) {
        spawn_daemon_process(*program);
        wait_for_daemon(options);
    }
}

namespace detail {
// Afterwards a pair already used can cause a restart again. The time of the last failed start is
// not touched.
void reset_restart_memory() {
    auto& memory = restart_memory();
    std::lock_guard guard(memory.lock);
    memory.done.clear();
}
}  // namespace detail

}  // namespace corvanta::daemon_lifecycle
