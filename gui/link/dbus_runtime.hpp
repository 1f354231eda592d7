// The call runner: every service call of a page or action runs as a body on a worker thread of its
// own, and its outcome comes back to the thread that started it (the GTK thread) through that
// thread's main context, where the completion is called exactly once.
//
// Rules callers rely on:
// - spawn() returns at once; the completion is never called from inside it, always later, from a
//   source of priority G_PRIORITY_DEFAULT on the caller's thread-default main context (ahead of
//   the idle work pages queue at 200 and 300).
// - One thread per call, so a hung call never delays another; calls in flight are independent and
//   may finish in any order. There is no registry, no handle and no cancellation.
// - The body owns copies of what it needs and never touches widgets; it runs with a fresh
//   thread-default main context of its own (its "runtime"), dropped when it returns, and makes its
//   calls on the program's shared bus connection (dbus_client::connect).
// - A body that throws becomes DbusClientError Failure "background task failed: " + a fixed
//   placeholder that shows nothing of what was thrown, with the warning "D-Bus background task
//   failed" (target corvanta::dbus_runtime). The completion and everything it holds are released
//   on the caller's thread.
// - When the caller's main context is destroyed before the outcome arrives (program exit), the
//   completion is never called.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "gui/link/dbus_client.hpp"

namespace corvanta::dbus_runtime {

// Stands for whatever escaped a body; the same text whatever it was.
inline constexpr std::string_view kAbnormalEndPlaceholder = "the task ended abnormally";

template <class T>
using Outcome = dbus_client::Result<T>;

namespace detail {

// One call: run() on the worker, complete() on the caller's thread, then destroyed there.
class Job {
public:
    virtual ~Job() = default;
    // Runs the body; never throws (an escape is recorded as an abnormal end).
    void run() noexcept;
    // Calls the completion with the outcome (or the abnormal-end failure) and logs "done".
    void complete() noexcept;
    void mark_abnormal() noexcept { abnormal_ = true; }

protected:
    virtual void run_body() = 0;
    // The outcome's display text for the log ("ok" for a value).
    virtual std::string outcome_text() const = 0;
    virtual void set_failure(dbus_client::DbusClientError error) = 0;
    virtual void call_completion() = 0;

private:
    bool abnormal_ = false;
};

template <class T>
class TypedJob final : public Job {
public:
    TypedJob(std::function<Outcome<T>()> body, std::function<void(Outcome<T>)> completion)
        : body_(std::move(body)), completion_(std::move(completion)) {}

protected:
    void run_body() override { outcome_.emplace(body_()); }
    std::string outcome_text() const override {
        if (!outcome_) return "no outcome";
        return outcome_->has_value() ? std::string("ok") : outcome_->error().display();
    }
    void set_failure(dbus_client::DbusClientError error) override { outcome_.emplace(tl::unexpected(std::move(error))); }
    void call_completion() override { completion_(std::move(*outcome_)); }

private:
    std::function<Outcome<T>()> body_;
    std::function<void(Outcome<T>)> completion_;
    std::optional<Outcome<T>> outcome_;
};

// Starts the worker of `job`; the completion source goes to the calling thread's thread-default
// main context.
void start(std::unique_ptr<Job> job);

}  // namespace detail

// Calls started whose completion has not yet run or been dropped (tests wait for none).
[[nodiscard]] std::size_t calls_in_flight();

// Runs `body` on a worker thread and hands its outcome to `completion` on the calling thread's
// main context. Call it on the thread that runs that context (the GTK thread).
template <class T>
void spawn(std::function<Outcome<T>()> body, std::function<void(Outcome<T>)> completion) {
    detail::start(std::make_unique<detail::TypedJob<T>>(std::move(body), std::move(completion)));
}

}  // namespace corvanta::dbus_runtime
