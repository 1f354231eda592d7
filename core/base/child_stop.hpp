// A stop request for the child programs one thread runs one after another (a hook's steps, the
// client commands of a check), shared with the thread that may stop them: stop() ends the child
// running now together with its process group (TERM) and keeps every later one from starting.
#pragma once

#include <mutex>
#include <optional>

#include "core/base/process.hpp"

namespace corvanta::process {

class ChildStop {
public:
    void stop();
    [[nodiscard]] bool stopped() const;
    // The runner's side: the child now running, or none between children. attach() answers false,
    // and keeps nothing, when the stop came first (the runner then ends the child itself).
    [[nodiscard]] bool attach(ProcessHandle child);
    void detach();

private:
    // Makes the stop flag and the running child's handle change together, so a child started just
    // as the stop arrives is either signalled by stop() or sees the flag in attach().
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::optional<ProcessHandle> child_;
};

}  // namespace corvanta::process
