// The desktop program's debug mode: its logging set-up, the debug events pages write, and the
// handler of internal faults.
//
// ENABLED is written once by main() before logging starts and before any other thread exists, and
// only read afterwards (from any thread), so it needs no lock.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::debug {

inline bool ENABLED = false;

inline constexpr std::string_view kTarget = "corvanta::debug";
// The log-filter variable (the same one the service reads) and the backtrace variable.
inline constexpr const char* kLogFilterVar = "CORVANTA_LOG";
inline constexpr const char* kBacktraceVar = "CORVANTA_BACKTRACE";

// The filter logging uses: the log-filter variable when it is set and every directive in it is
// valid; otherwise "corvanta=info", or in debug mode the built-in debug filter.
[[nodiscard]] std::string choose_filter(bool debug, const char* env_value);

// Installs logging on standard output; false (with the reason in `error`) when it cannot.
bool init(bool debug, std::string* error);

// Debug events of target corvanta::debug, written only in debug mode.
void log_ui(std::string_view event, std::string_view detail);
void log_dbus(std::string_view phase, std::string_view detail);
// Debug mode: a debug event about the service's bus name; otherwise a warning when unreachable.
void log_daemon_status(bool reachable);
// Debug mode only: the process id and the environment variables that matter for a start.
void log_environment();

// Installs the handler of internal faults (uncaught exceptions and fatal signals), replacing the
// default one. It keeps its own copy of `debug`.
void install_panic_hook(bool debug);
// Reports a fault that a caller caught and logs (such as a failed page build) through the same
// handler: "corvanta: PANIC: " and the description on standard error, plus the tip and a stack
// trace in debug mode or when the backtrace variable is set.
void report_panic(std::string_view description);

}  // namespace corvanta::debug
