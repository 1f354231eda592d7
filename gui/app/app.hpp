// The desktop program's entry: the hand scan, help, logging and fault handler, the toolkit, the
// saved settings, and one single-instance AdwApplication whose startup handler keeps the process
// alive and makes sure the service runs, and whose activate handler opens the main window.
#pragma once

#include <adwaita.h>

#include "gui/tray/host.hpp"

namespace corvanta::app {

// Runs the program; the process's exit status.
int run(int argc, char** argv);

// Limits the heap to two arenas; run() does it first, before any thread starts. Every service call
// runs on a short-lived thread of its own, and glibc gives new threads heaps (arenas) of their own,
// up to eight per core: memory freed in one stays with it, so a page shown again and again grew
// the program by megabytes (about 10 MiB over 50 rounds of every page, and a first round cost
// twice what it does with two arenas), and in 50 minutes of backups every minute 29 arenas held
// 8.5 MiB and still grew, where two held 1.5 MiB, level after 20 minutes.
void share_heap_arenas();

// Creates the application (id ch.quillfern.corvanta, no flags) with its two options and its
// startup and activate handlers, each capturing `background`.
[[nodiscard]] AdwApplication* create_application(bool background);

// Set on the application by its first activation: a background start stays hidden only then.
inline constexpr const char* kActivatedKey = "corvanta-activated";

// The application's handlers.
void on_startup(GApplication* app, bool background);
// A first activation in the background stays hidden while a tray icon can show the window: with
// the tray icon on, it waits for the panel's tray host (tray::when_host_comes, 10 s at most) and
// shows the window only when none registered by then.
void on_activate(GApplication* app, bool background);

namespace detail {
// The tray host's grace period and recheck for background starts (tests shorten them; the
// program's tests set CORVANTA_TRAY_HOST_GRACE_MS instead).
void set_background_host_wait(tray::HostWait wait);
}  // namespace detail

}  // namespace corvanta::app
