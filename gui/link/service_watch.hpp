// Noticing a lost service whatever page is shown, and bringing it back.
//
// A watch of the service's bus name on a connection of its own: when the name loses its owner (the
// service crashed or was killed), `lost` is called and the service is started again on a worker
// (daemon_lifecycle::ensure_daemon_running), with a pause before each attempt that doubles from
// `first_pause` up to `longest_pause`, so a service that cannot start is not started over and over.
// When the name has an owner again, `back` is called and the pauses start over. A name that has no
// owner when the watch begins is left to the overview's own start.
//
// GTK thread only: the handlers run on the calling thread's main context; the connection is opened
// on a worker, so starting never blocks. One watch at a time; start() replaces it, stop() ends it.
#pragma once

#include <chrono>
#include <functional>

#include "gui/link/daemon_lifecycle.hpp"

namespace corvanta::service_watch {

struct Options {
    std::chrono::milliseconds first_pause{500};
    std::chrono::milliseconds longest_pause{std::chrono::seconds(60)};
    daemon_lifecycle::Options lifecycle;
};

struct Handlers {
    std::function<void()> lost;
    std::function<void()> back;
};

void start(Handlers handlers, Options options = {});
void stop();

// The pause before start attempt `attempt` (counted from 0).
[[nodiscard]] std::chrono::milliseconds pause_before(unsigned attempt, const Options& options);

// Whether the watch counts the service as lost now (tests).
[[nodiscard]] bool service_lost();
// Whether the watch has seen the service on the bus and not lost it since (its name's owner is
// known: a loss from here on is noticed).
[[nodiscard]] bool service_seen();

}  // namespace corvanta::service_watch
