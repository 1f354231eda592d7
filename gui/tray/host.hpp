// Whether the desktop shows tray icons: a StatusNotifierItem host registered with the watcher on
// the session bus. Without one, a hidden window could never be brought back from a tray icon, so
// the window only closes to the tray (and a background start only stays hidden) while one exists.
#pragma once

#include <chrono>
#include <functional>

namespace corvanta::tray {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kHostRegisteredProperty = "IsStatusNotifierHostRegistered";

// How long the watcher may take to answer.
inline constexpr std::chrono::milliseconds kHostAnswerLimit{2000};

// Blocking, from any thread: the watcher owns its name and its IsStatusNotifierHostRegistered
// property reads true. No session bus, no watcher, another answer or none within `limit`: false.
[[nodiscard]] bool host_present(std::chrono::milliseconds limit = kHostAnswerLimit);

// Asks host_present() on a worker thread; `done` gets the answer on the calling thread's main
// context (the GTK thread).
void when_host_known(std::function<void(bool)> done);

// How long a start at login waits for the panel's tray host, which may come up after the program,
// and how often it asks the watcher meanwhile.
struct HostWait {
    std::chrono::milliseconds grace{10000};
    std::chrono::milliseconds recheck{500};
};

// Asks host_present() as when_host_known() does, and while the answer is no, again every
// `wait.recheck` until `wait.grace` has passed: `done` gets true as soon as the watcher says a host
// registered, false once the grace period ended without one (GTK thread).
void when_host_comes(HostWait wait, std::function<void(bool)> done);

namespace detail {
// How many answers when_host_known() has handed over (GTK thread only).
[[nodiscard]] int answers_delivered();
// How many waits of when_host_comes() have ended (GTK thread only).
[[nodiscard]] int host_waits_ended();
}  // namespace detail

}  // namespace corvanta::tray
