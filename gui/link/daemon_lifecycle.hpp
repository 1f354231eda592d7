// Keeping the service running and current: is its bus name owned, start it (its program, or its
// user unit), wait for it, and restart a running service that is older than this program.
//
// Every operation is a plain blocking call, safe from any thread (also from inside a call body on
// a worker); each bus test opens a connection of its own. Failures end quietly: a test that meets
// one answers false (not reachable, not newer, not outdated).
//
// Two rules guard against the restart and start races a desktop session meets:
// - ensure_daemon_running() is serialised within the process (a recursive lock, as a restart may
//   start the service again), and tests reachability again once it holds the lock, so two callers
//   at the same moment start the service once. A caller that waited while a start failed returns
//   at once rather than starting and waiting again.
// - A running service counts as outdated only when its version is a lower semantic version than
//   this program's, or its program file is newer than the running process; and it is restarted at
//   most once per (reported version, program file time) in this process, so a service that cannot
//   be made current is not restarted (ending its running backups) on every check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::daemon_lifecycle {

inline constexpr const char* kUnitName = "corvanta-daemon.service";

struct Options {
    // This program's version text; a service reporting a lower one is outdated.
    std::string own_version = CORVANTA_VERSION;
    // The wait for the bus name: this many tests, with this pause after each failed one.
    int wait_tests = 40;
    std::chrono::milliseconds wait_pause{250};
    // Where the process table is read.
    std::filesystem::path proc_root = "/proc";
    // The service program inside Flatpak.
    std::filesystem::path flatpak_program = "/app/bin/corvanta-daemon";
};

// Whether the service's bus name has an owner now (NameHasOwner on the shared connection). Any failure
// gives false.
[[nodiscard]] bool is_daemon_reachable();
// Up to `wait_tests` reachability tests, pausing after each failed one; returns nothing.
void wait_for_daemon(const Options& options = {});
// Starts the program detached: no arguments, inherited environment and folder, stdio on /dev/null.
// A failure to start is ignored; the process is never waited for or signalled.
void spawn_daemon_process(const std::filesystem::path& program);
// The service program, or the translated "corvanta-daemon was not found. Install it to
// ~/.local/bin or /usr/bin first."
[[nodiscard]] std::optional<std::filesystem::path> resolve_daemon_binary(std::string* not_found_text = nullptr,
                                                                         const Options& options = {});
// Makes the service run and be current (serialised; see above).
void ensure_daemon_running(const Options& options = {});
// Inside Flatpak: deletes the user's D-Bus activation file for the service when it names a stale
// program ("/app/bin", "/usr/bin/corvanta-daemon" or "/.local/bin/corvanta-daemon").
void remove_stale_user_dbus_service();
// Restarts a reachable service that is outdated (at most once per version and program file time),
// then waits for it.
void reload_session_daemon_if_outdated(const Options& options = {});
// Restarts the service: through the user unit outside Flatpak (then makes sure it runs), by
// stopping the checked process and starting the program inside.
void force_restart_session_daemon(const Options& options = {});
// Outside Flatpak: `systemctl --user try-restart corvanta-daemon.service`; inside, nothing.
void try_restart_session_daemon();
// The running service's version, when it answers `Version`.
[[nodiscard]] std::optional<std::string> session_daemon_version();
// Whether a reported version counts as outdated: it parses as a semantic version lower than
// `own_version`. A text that does not parse (or a newer or equal version) is not outdated.
[[nodiscard]] bool version_is_outdated(const std::string& reported, const std::string& own_version);
// Inside Flatpak: stops the process owning the service's bus name with `kill`, but only when
// `proc_root`/<pid>/comm names corvanta-daemon (process ids travel between namespaces and get
// reused; another program must never be signalled).
void terminate_session_daemon_process(const Options& options = {});
// Whether `proc_root`/<pid>/comm is "corvanta-daemon".
[[nodiscard]] bool process_is_daemon(const std::filesystem::path& proc_root, std::uint32_t pid);

namespace detail {
// Forgets the restarts done in this process (tests).
void reset_restart_memory();
}  // namespace detail

}  // namespace corvanta::daemon_lifecycle
