// The main-loop helpers of the benchmarks that drive drawn pages: run the default main context
// until a condition holds (or a limit passes), or until nothing is pending. Header only, like
// frame_times.hpp: only the programs that link the toolkit include it.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace corvanta::bench {

inline double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs the default main context, blocking between events, until `done` holds; false when `limit`
// passed first.
inline bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// Dispatches whatever is pending on the default main context, without waiting.
inline void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

}  // namespace corvanta::bench
