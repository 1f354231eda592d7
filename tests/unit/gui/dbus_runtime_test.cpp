// The call runner: bodies on workers, completions on the caller's main context, exactly once.
#include "gui/link/dbus_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/log.hpp"

namespace corvanta {
namespace {

using dbus_client::DbusClientError;
using dbus_runtime::Outcome;

// A main context of the test's own, made the thread's default while the test runs.
class RuntimeTest : public ::testing::Test {
protected:
    // The context must be the thread default before a test calls spawn, because that is where
    // completions are delivered.
    void SetUp() override {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
    }
    void TearDown() override {
        // The pop undoes the push from SetUp on the same thread, and comes before the test gives
        // up its own reference.
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    // Iterates the context until `done` or the deadline.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // FALSE makes the iteration return at once when nothing is pending, so the deadline is
            // checked again even if a completion never arrives. The short sleep then keeps the
            // loop from spinning.
            g_main_context_iteration(context_, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    GMainContext* context_ = nullptr;
};

TEST_F(RuntimeTest, CompletionRunsOnceOnTheCallerThreadAfterSpawnReturned) {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> calls{0};
    // Set once spawn has returned. A completion run from inside spawn would still see false and
    // fail the test.
    bool returned = false;
    std::thread::id body_thread;
    dbus_runtime::spawn<int>(
        [&body_thread] {
            body_thread = std::this_thread::get_id();
            return Outcome<int>(42);
        },
        [&](Outcome<int> outcome) {
            EXPECT_TRUE(returned);
            EXPECT_EQ(std::this_thread::get_id(), caller);
            ASSERT_TRUE(outcome);
            EXPECT_EQ(*outcome, 42);
            ++calls;
        });
    returned = true;
    ASSERT_TRUE(run_until([&] { return calls.load() == 1; }));
    // The body wrote its thread id before its completion was delivered, so reading it after the
    // wait is in order.
    EXPECT_NE(body_thread, caller);
    // Nothing more arrives.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(context_, FALSE);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(RuntimeTest, ErrorsPassUnchangedAndAFailingBodyNeverCompletesInsideSpawn) {
    bool returned = false;
    // The outer optional tells "not arrived yet" apart from an outcome that arrived and holds an
    // error.
    std::optional<Outcome<void>> got;
    dbus_runtime::spawn<void>([] { return Outcome<void>(tl::unexpected(DbusClientError::error_reply("a.B", "c"))); },
                              [&](Outcome<void> o) {
                                  EXPECT_TRUE(returned);
                                  got = std::move(o);
                              });
    returned = true;
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().display(), "a.B: c");
}

// An exception must not escape the worker. It turns into a Failure with a fixed text, and the
// exception's own message reaches neither the caller nor the log.
TEST_F(RuntimeTest, ABodyThatThrowsBecomesTheFixedFailureAndOneWarning) {
    log::CaptureSink sink;
    log::init(log::Filter::with_defaults("", "corvanta=info"), log::Output::CaptureOnly);
    int calls = 0;
    std::string text;
    bool returned = false;
    dbus_runtime::spawn<int>([]() -> Outcome<int> { throw std::runtime_error("secret detail"); },
                             [&](Outcome<int> o) {
                                 EXPECT_TRUE(returned);
                                 ++calls;
                                 ASSERT_FALSE(o);
                                 EXPECT_EQ(o.error().kind(), DbusClientError::Kind::Failure);
                                 text = o.error().display();
                             });
    returned = true;
    ASSERT_TRUE(run_until([&] { return calls == 1; }));
    EXPECT_EQ(text, "background task failed: the task ended abnormally");
    int warnings = 0;
    // Every captured line is searched for the exception text, not just the expected warning.
    for (const auto& line : sink.lines()) {
        if (line.find("D-Bus background task failed") != std::string::npos) ++warnings;
        EXPECT_EQ(line.find("secret detail"), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, 1);
    // Later calls still work.
    bool ok = false;
    // One throwing body must not use up the runner, so a plain call has to succeed afterwards.
    dbus_runtime::spawn<bool>([] { return Outcome<bool>(true); }, [&](Outcome<bool> o) { ok = o && *o; });
    ASSERT_TRUE(run_until([&] { return ok; }));
}

TEST_F(RuntimeTest, CallsFinishInAnyOrderAndAHungCallDelaysNoOther) {
    std::promise<void> release;
    // A shared future can be copied into the body; a plain one would make the lambda move-only.
    auto released = release.get_future().share();
    std::vector<int> order;
    dbus_runtime::spawn<int>(
        [released] {
            released.wait();
            return Outcome<int>(1);
        },
        [&](Outcome<int> o) { order.push_back(*o); });
    dbus_runtime::spawn<int>([] { return Outcome<int>(2); }, [&](Outcome<int> o) { order.push_back(*o); });
    // The first body is still waiting here, so the one result present must be the second call's.
    ASSERT_TRUE(run_until([&] { return order.size() == 1; }));
    EXPECT_EQ(order, std::vector<int>{2});
    // Releasing the first body lets it finish last, which gives the order 2, 1 although it was
    // spawned first.
    release.set_value();
    ASSERT_TRUE(run_until([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace corvanta
