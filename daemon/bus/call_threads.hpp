// The threads the service's calls run on. A call runs on a thread that waits for work when there is
// one, else on a new thread, so a slow call never holds up another; a thread whose call has
// answered waits for the next one instead of ending. Starting and ending a thread for every call
// cost more processor time than most calls themselves (the tray asks for the statuses every 2 s),
// and far more on a virtual machine, where each wake-up of a new task is dear.
//
// A waiting thread ends once it has waited `idle_limit` without a call, and at once when the owner
// lets go; a busy one ends after its call then. The threads share their state and never point at
// the owner, so the owner may end on one of them (while its last call's work is released).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace corvanta::daemon {

class CallThreads {
public:
    // Starts a detached thread that runs the function given; throws when no thread can be started.
    using Starter = std::function<void(std::function<void()>)>;

    // An empty `start_thread` starts a std::thread.
    CallThreads(Starter start_thread, std::chrono::milliseconds idle_limit);
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;
    // Waiting threads end; none is waited for.
    ~CallThreads();

    // Runs `work` on a waiting thread, or on a new one when none waits. Throws what the starter
    // threw when a new thread cannot be started; `work` is then dropped without running. `work`
    // handles its own errors: an exception that leaves it is dropped.
    void run(std::function<void()> work);

    // The threads alive, and those of them waiting for a call (none handed to them yet).
    [[nodiscard]] std::size_t threads() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    struct State;
    // A thread's life: `first`, then every call handed to it until it ends.
    static void serve(const std::shared_ptr<State>& state, std::function<void()> first);

    Starter start_thread_;
    std::shared_ptr<State> state_;
};

}  // namespace corvanta::daemon
