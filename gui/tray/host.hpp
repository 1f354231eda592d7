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

namespace detail {
// How many answers when_host_known() has handed over (GTK thread only).
[[nodiscard]] int answers_delivered();
}  // namespace detail

}  // namespace corvanta::tray
