#include "daemon/bus/call_threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace corvanta::daemon {

struct CallThreads::State {
    explicit State(std::chrono::milliseconds limit) : idle_limit(limit) {}

    const std::chrono::milliseconds idle_limit;
    std::mutex mutex;
    // Wakes the waiting threads: a call was handed over, or the owner let go.
    std::condition_variable wake;
    // Calls handed to waiting threads and not yet taken; never more than `waiting`, so every one
    // has a thread that takes it.
    std::deque<std::function<void()>> handed;
    std::size_t waiting = 0;
    std::size_t threads = 0;
    bool closing = false;
};

CallThreads::CallThreads(Starter start_thread, std::chrono::milliseconds idle_limit)
    : start_thread_(std::move(start_thread)), state_(std::make_shared<State>(idle_limit)) {}

CallThreads::~CallThreads() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_all();
}

void CallThreads::run(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->handed.size() < state_->waiting) {
            state_->handed.push_back(std::move(work));
            state_->wake.notify_one();
            return;
        }
        ++state_->threads;
    }
    try {
        auto body = [state = state_, first = std::move(work)]() mutable { serve(state, std::move(first)); };
        if (start_thread_) {
            start_thread_(std::move(body));
        } else {
            std::thread(std::move(body)).detach();
        }
    } catch (...) {
        std::lock_guard lock(state_->mutex);
        --state_->threads;
        throw;
    }
}

void CallThreads::serve(const std::shared_ptr<State>& state, std::function<void()> first) {
    // Named for what it does: started from GDBus's thread, it would otherwise carry that one's name
    // in every listing of the service's threads.
    pthread_setname_np(pthread_self(), "corvanta-call");
    std::function<void()> work = std::move(first);
    for (;;) {
        try {
            work();
        } catch (...) {
            // The work answers its own faults; nothing may end the thread or the process here.
        }
        // Released before waiting: what the call held (its owner among it) must not wait with it.
        work = nullptr;
        std::unique_lock lock(state->mutex);
        ++state->waiting;
        state->wake.wait_for(lock, state->idle_limit, [&] { return !state->handed.empty() || state->closing; });
        --state->waiting;
        if (state->handed.empty()) {
            --state->threads;
            return;
        }
        work = std::move(state->handed.front());
        state->handed.pop_front();
    }
}

std::size_t CallThreads::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t CallThreads::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting - state_->handed.size();
}

}  // namespace corvanta::daemon
