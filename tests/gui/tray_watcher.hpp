// A stand-in for the desktop's StatusNotifierWatcher on a test's private bus: it owns the
// watcher's name, answers IsStatusNotifierHostRegistered with the value it was given (until
// register_host()) and records the items registered with RegisterStatusNotifierItem. Destroying
// it gives the name up, as a panel that quits does. It runs
// on a thread and main loop of its own, so it answers while the test waits in any way (also for a
// child program).
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "tests/integration/bus_fixture.hpp"

namespace corvanta::testing {

class StandInTrayWatcher {
public:
    StandInTrayWatcher(const PrivateBus& bus, bool host_registered);
    StandInTrayWatcher(const StandInTrayWatcher&) = delete;
    StandInTrayWatcher& operator=(const StandInTrayWatcher&) = delete;
    ~StandInTrayWatcher();

    // How many times the host property was read.
    [[nodiscard]] int reads() const { return reads_.load(); }
    // The services items registered, in order.
    [[nodiscard]] std::vector<std::string> registered() const;
    // A tray host registers late: the property reads true from now on, and the watcher signals
    // StatusNotifierHostRegistered.
    void register_host();

private:
    void run(const PrivateBus& bus, std::promise<bool>& ready);

    std::atomic<bool> host_registered_;
    glib::Ptr<GDBusConnection> connection_;  // set before the constructor returns
    std::atomic<int> reads_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> registered_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace corvanta::testing
