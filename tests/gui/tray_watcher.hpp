// A stand-in for the desktop's StatusNotifierWatcher on a test's private bus: it owns the
// watcher's name, answers IsStatusNotifierHostRegistered with the value it was given and records
// the items registered with RegisterStatusNotifierItem. It runs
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

private:
    void run(const PrivateBus& bus, std::promise<bool>& ready);

    bool host_registered_;
    std::atomic<int> reads_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> registered_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace corvanta::testing
