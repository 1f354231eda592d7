// A mutex that hands the lock to waiters in the order they arrived, so a burst of quick calls can
// never starve a slow one waiting for the database.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvanta::daemon {

class FairMutex {
public:
    void lock() {
        std::unique_lock guard(m_);
        const std::uint64_t ticket = next_ticket_++;
        cv_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        std::lock_guard guard(m_);
        ++serving_;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// A value reachable only while its fair mutex is held.
template <class T>
class FairGuarded {
public:
    template <class... Args>
    explicit FairGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Locked {
    public:
        explicit Locked(FairGuarded& g) : g_(g), lock_(g.mutex_) {}
        T& operator*() { return g_.value_; }
        T* operator->() { return &g_.value_; }

    private:
        FairGuarded& g_;
        std::unique_lock<FairMutex> lock_;
    };

    Locked lock() { return Locked(*this); }

private:
    FairMutex mutex_;
    T value_;
};

}  // namespace corvanta::daemon
