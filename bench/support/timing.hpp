// The benchmarks' clock readings and waits.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvanta::bench {

// Milliseconds on the monotonic clock since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Checks `condition` every 10 ms until it holds or `limit` has passed; its last answer.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace corvanta::bench
