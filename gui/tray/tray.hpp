// The tray icon: a StatusNotifierItem with its menu, served from a thread of its own with its own
// main context, beside the GTK thread.
//
// The thread registers the item (up to 20 attempts, 2 s apart, while no tray host is there), then
// asks the service for the profile statuses every 2 s and updates the shared TrayState. Each poll
// is asynchronous on the tray's context, on a new connection, and is given up after a time limit,
// so a hung service never stops the item from answering the host; a tick that finds the last poll
// still running is skipped. Only what changed is signalled to the host.
//
// Menu actions never run on the tray thread: they are posted to the GTK main context at the
// default idle priority (200) and run there like any button handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "gui/tray/tray_state.hpp"

namespace corvanta::tray {

inline constexpr int kRegistrationAttempts = 20;
inline constexpr std::chrono::milliseconds kRetryPause{2000};
inline constexpr unsigned kPollSeconds = 2;
inline constexpr std::chrono::milliseconds kPollLimit{10000};

struct TrayOptions {
    int attempts = kRegistrationAttempts;
    std::chrono::milliseconds retry_pause = kRetryPause;
    unsigned poll_seconds = kPollSeconds;
    std::chrono::milliseconds poll_limit = kPollLimit;
    std::string bus_address;  // empty: the session bus
};

// Starts the tray once per process and returns at once (GTK thread). Later calls only log.
void spawn();
// The pause entry's action (GTK thread): asks the service to flip "pause all backups", then
// refreshes the overview.
void schedule_toggle_pause();

namespace detail {

class TrayThread;

// A tray that ends when destroyed, for tests and benchmarks (spawn() never ends its tray).
class RunningTray {
public:
    explicit RunningTray(TrayOptions options);
    RunningTray(const RunningTray&) = delete;
    RunningTray& operator=(const RunningTray&) = delete;
    ~RunningTray();

    // The item's bus name once registered; empty before.
    [[nodiscard]] std::string bus_name() const;
    // Whether the thread gave up (no host after every attempt, or a failed registration).
    [[nodiscard]] bool ended() const;
    // Successful status polls so far.
    [[nodiscard]] int polls() const;
    [[nodiscard]] tray_state::TrayState state() const;

private:
    std::unique_ptr<TrayThread> thread_;
};

}  // namespace detail

}  // namespace corvanta::tray
