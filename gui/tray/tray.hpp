// The tray icon: a StatusNotifierItem with its menu, served from a thread of its own with its own
// main context, beside the GTK thread.
//
// The thread serves the item and watches the session's StatusNotifierWatcher for as long as the
// program runs: whenever a watcher takes the name (at start, a panel that comes up late, a panel
// restart) or a tray host registers with it, the item is announced to it again, in a round of up to
// 20 attempts 2 s apart while no tray host is there. Once first registered, it asks the service
// for the profile statuses every 2 s and updates the shared TrayState. Each poll
// is asynchronous on the tray's context, on the connection the tray watches the watcher with, and
// is given up after a time limit, so a hung service never stops the item from answering the host; a
// tick that finds the last poll still running is skipped. Every answer rebuilds the tooltip (its
// texts follow a language switch), and only what changed is signalled to the host.
//
// Menu actions never run on the tray thread: they are posted to the GTK main context at the
// default idle priority (200) and run there like any button handler. The pause entry's call hands
// the item back to the tray thread when the service has answered, so the menu shows the stored
// state at once.
#pragma once

#include <chrono>
#include <functional>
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
// refreshes the overview and calls `answered` (also when the call failed).
void schedule_toggle_pause(std::function<void()> answered = {});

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
    // Whether the thread ended: no bus connection, or the item could not be served. (Without a
    // tray host it never ends: it waits for the next watcher or host.)
    [[nodiscard]] bool ended() const;
    // How many times the item was registered with a watcher.
    [[nodiscard]] int registrations() const;
    // How many rounds of attempts ended without a tray host.
    [[nodiscard]] int rounds_given_up() const;
    // Successful status polls so far.
    [[nodiscard]] int polls() const;
    [[nodiscard]] tray_state::TrayState state() const;

private:
    std::unique_ptr<TrayThread> thread_;
};

}  // namespace detail

}  // namespace corvanta::tray
