/*
 * Sets up logging, writes debug events and reports faults. Events go through the logger, while
 * faults are written straight to standard error, so a report does not depend on logging having
 * been set up. Uncaught exceptions, fatal signals and faults reported by callers share the same
 * line prefix, but the signal path has its own code because it may not allocate memory. The fault
 * handlers read their own flag, panic_debug, and the event functions read ENABLED.
 */
#include "gui/state/debug.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include <glib.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "gui/link/dbus_client.hpp"

namespace corvanta::debug {
namespace {

constexpr const char* kDebugFilter = "corvanta=debug,gio=info,gtk=info";
bool panic_debug = false;

// Loops because write() may accept just part of the text: if 10 of 30 bytes are taken, the next
// round starts at byte 10. An error ends the loop and drops the rest, as there is nowhere left to
// report it.
void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_panic(std::string_view description) {
    std::string line = "corvanta: PANIC: ";
    line.append(description);
    line += '\n';
    write_stderr(line);
    // Setting the variable to any value is enough, even an empty one, as only its presence is
    // tested.
    if (panic_debug || std::getenv(kBacktraceVar) != nullptr) {
        std::string tip("corvanta: Tipp: ");
        tip += kBacktraceVar;
        tip += "=1 corvanta --debug\n";
        write_stderr(tip);
        void* frames[64];
        int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
        write_stderr("\n");
    }
}

void on_terminate() {
    std::string description = "uncaught exception";
    // The exception is thrown again because its type, and with it what(), can only be reached in a
    // catch clause. One not derived from std::exception keeps the general text.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            description = std::string("uncaught exception: ") + e.what();
        } catch (...) {
        }
    } else {
        description = "terminate called without an active exception";
    }
    write_panic(description);
    // SIGABRT is not among the signals handled here, so this does not produce a second report.
    std::abort();
}

void on_fatal_signal(int signal_number) {
    // Only async-signal-safe calls from here on.
    const char* name = signal_number == SIGSEGV ? "segmentation fault (SIGSEGV)"
                       : signal_number == SIGBUS ? "bus error (SIGBUS)"
                       : signal_number == SIGFPE ? "arithmetic fault (SIGFPE)"
                                                 : "illegal instruction (SIGILL)";
    write_stderr("corvanta: PANIC: ");
    write_stderr(name);
    write_stderr("\n");
    // Unlike write_panic, this looks at the flag alone and does not read the environment, and it
    // uses fixed texts instead of building a string.
    if (panic_debug) {
        write_stderr(std::string_view("corvanta: Tipp: CORVANTA_BACKTRACE=1 corvanta --debug\n"));
        void* frames[64];
        int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    }
    // The default action must be back before the signal is raised again. Otherwise this handler
    // would be entered once more instead of the process ending with the original signal.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Splits at commas and tries each directive on a throwaway filter. One bad or empty item rejects
// the whole text: "a=info," leaves an empty item after the comma and fails.
bool all_directives_valid(std::string_view text) {
    if (text::trim_whitespace(text).empty()) return false;
    log::Filter probe;
    while (true) {
        auto comma = text.find(',');
        auto item = text::trim_whitespace(text.substr(0, comma));
        if (item.empty() || !probe.add_directive(item)) return false;
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string choose_filter(bool debug, const char* env_value) {
    // The variable wins over debug mode, and it is taken whole or not at all: with one invalid
    // directive, its valid ones are dropped too.
    if (env_value != nullptr && all_directives_valid(env_value)) return env_value;
    return debug ? kDebugFilter : "corvanta=info";
}

bool init(bool debug, std::string* error) {
    try {
        log::init(log::Filter::parse(choose_filter(debug, std::getenv(kLogFilterVar))));
        // Debug mode shows which thread wrote each line (the target is always shown).
        log::set_thread_details(debug);
        return true;
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
        return false;
    }
}

void log_ui(std::string_view event, std::string_view detail) {
    if (!ENABLED) return;
    log::debug(kTarget, "ui", {{"event", event}, {"detail", detail}});
}

void log_dbus(std::string_view phase, std::string_view detail) {
    if (!ENABLED) return;
    log::debug(kTarget, "dbus", {{"phase", phase}, {"detail", detail}});
}

// A reachable service outside debug mode writes nothing.
void log_daemon_status(bool reachable) {
    if (ENABLED) {
        log::debug(kTarget, "daemon session bus", {{"reachable", reachable}, {"dbus_name", dbus_client::kBusName}});
    } else if (!reachable) {
        log::warn(kTarget, "daemon not on session bus — start: systemctl --user start corvanta-daemon.service",
                  {{"dbus_name", dbus_client::kBusName}});
    }
}

void log_environment() {
    if (!ENABLED) return;
    log::info(kTarget, "debug mode enabled",
              {{"pid", static_cast<long long>(::getpid())}, {"dbus_name", dbus_client::kBusName}});
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", kLogFilterVar,
                            kBacktraceVar}) {
        const char* value = std::getenv(var);
        // A value that is not valid UTF-8 is logged the same way as an unset variable.
        bool usable = value != nullptr && g_utf8_validate(value, -1, nullptr);
        log::debug(kTarget, "env", {{"var", var}, {"value", usable ? value : "(not set)"}});
    }
}

void install_panic_hook(bool debug) {
    // Stored before the handlers are installed, so a fault right afterwards already sees the right
    // setting.
    panic_debug = debug;
    std::set_terminate(&on_terminate);
    // A signal added here also needs a name in on_fatal_signal, whose last branch calls everything
    // else SIGILL.
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, &on_fatal_signal);
}

// Returns to the caller; unlike the two handlers, it does not end the process.
void report_panic(std::string_view description) { write_panic(description); }

}  // namespace corvanta::debug
