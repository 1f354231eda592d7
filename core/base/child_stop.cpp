/*
 * Carries a stop request from one thread to the children another runs; nothing here clears the
 * flag again, so an object serves one run.
 */
#include "core/base/child_stop.hpp"

#include <csignal>
#include <utility>

namespace corvanta::process {

void ChildStop::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (child_) (void)child_->signal_group(SIGTERM);
}

bool ChildStop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool ChildStop::attach(ProcessHandle child) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    child_ = std::move(child);
    return true;
}

void ChildStop::detach() {
    std::lock_guard lock(mutex_);
    // Afterwards stop() only sets the flag.
    child_.reset();
}

}  // namespace corvanta::process
