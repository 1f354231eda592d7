// The threads the service object runs its calls on: a call that finds a thread waiting runs there,
// else on a new one, so a slow call holds up no other and calls at once all run; waiting threads end
// after their limit and with the object, and finishing still waits for the calls in flight. The
// object serves test methods on a connection of its own on the private bus; the threads it starts
// are counted through its start hook.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "daemon/bus/object.hpp"
#include "glib/glib_ptr.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/language.hpp"

namespace corvanta::testing {
namespace {

// How long a test method waits at most for what the test promised: only a failing test gets there.
constexpr auto kStuck = std::chrono::seconds(60);

// What the test methods share with the test: the gate the slow calls wait at, and the calls that
// must all be running at once.
struct Stage {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int together = 0;
    int expected_together = 0;

    void open_gate() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

Stage* g_stage = nullptr;
std::atomic<int> g_started{0};
std::atomic<int> g_ended{0};

// Slow: answers once the gate opens (false when it never does).
daemon::CallResult slow(daemon::DaemonService&, const daemon::CallArgs&) {
    std::unique_lock lock(g_stage->mutex);
    return daemon::CallValue(g_stage->changed.wait_for(lock, kStuck, [] { return g_stage->open; }));
}

daemon::CallResult quick(daemon::DaemonService&, const daemon::CallArgs&) { return daemon::CallValue(true); }

// Together: answers once the expected number of these calls are running at the same time (false
// when they never are, as when one waits behind another).
daemon::CallResult together(daemon::DaemonService&, const daemon::CallArgs&) {
    std::unique_lock lock(g_stage->mutex);
    ++g_stage->together;
    g_stage->changed.notify_all();
    const bool all =
        g_stage->changed.wait_for(lock, kStuck, [] { return g_stage->together % g_stage->expected_together == 0; });
    return daemon::CallValue(all);
}

const std::vector<daemon::MethodSpec>& test_methods() {
    static const std::vector<daemon::MethodSpec> table = {
        {"Slow", {}, daemon::OutType::Bool, &slow},
        {"Quick", {}, daemon::OutType::Bool, &quick},
        {"Together", {}, daemon::OutType::Bool, &together},
    };
    return table;
}

// Object options whose call threads are counted as they start and end.
daemon::ServiceObject::Options counted_threads(std::chrono::milliseconds idle_limit) {
    daemon::ServiceObject::Options options;
    options.idle_thread_limit = idle_limit;
    options.start_thread = [](std::function<void()> body) {
        ++g_started;
        std::thread([body = std::move(body)] {
            body();
            ++g_ended;
        }).detach();
    };
    return options;
}

// Opens the gate when the test ends, however it ends, so no call waits for kStuck: declared after
// the futures of the slow calls, it runs before they wait.
struct OpenAtEnd {
    Stage& stage;
    ~OpenAtEnd() { stage.open_gate(); }
};

class CallThreadsTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        g_stage = &stage_;
        g_started = 0;
        g_ended = 0;
    }

    void TearDown() override {
        stage_.open_gate();
        object_.reset();
        drain();
        // Every thread a test started has ended (they end with the object) before the stage goes.
        EXPECT_TRUE(eventually([] { return g_ended == g_started; })) << g_ended << " of " << g_started;
        DaemonTest::TearDown();
    }

    // Starts serving the test methods on a connection of its own, as a service of this user.
    void serve(daemon::ServiceObject::Options options) {
        auto db = db::Database::open_in_memory();
        ASSERT_TRUE(db);
        connection_ = bus().connect();
        server_ = g_dbus_connection_get_unique_name(connection_.get());
        object_ = daemon::ServiceObject::create(daemon::DaemonService(std::move(*db)), connection_.get(), options);
        object_->set_uid_lookup([](const std::string&) { return std::optional<std::uint32_t>(::getuid()); });
        object_->set_methods(test_methods());
        object_->attach();
    }

    // Calls `member` from `client` and waits for the answer.
    CallReply call_from(GDBusConnection* from, const char* member) const {
        CallReply reply;
        glib::Ptr<GError> error;
        reply.body.reset(g_dbus_connection_call_sync(from, server_.c_str(), daemon::kObjectPath, daemon::kInterfaceName,
                                                     member, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                     glib::out(error)));
        if (error) {
            glib::Ptr<char> remote(g_dbus_error_get_remote_error(error.get()));
            reply.error_name = remote ? remote.get() : "";
            g_dbus_error_strip_remote_error(error.get());
            reply.error_message = error->message;
        }
        return reply;
    }
    CallReply call(const char* member) { return call_from(client().connection(), member); }
    // The same on a connection of its own, answered while the test goes on.
    std::future<CallReply> call_later(const char* member) {
        return std::async(std::launch::async, [this, member] {
            BusClient c(bus());
            return call_from(c.connection(), member);
        });
    }

    static bool answered_true(const CallReply& reply) {
        if (!reply.ok()) return false;
        gboolean value = FALSE;
        g_variant_get(reply.body.get(), "(b)", &value);
        return value == TRUE;
    }

    static void drain() {
        while (g_main_context_iteration(nullptr, FALSE)) {}
    }

    Stage stage_;
    glib::Ptr<GDBusConnection> connection_;
    std::string server_;
    std::shared_ptr<daemon::ServiceObject> object_;
};

TEST_F(CallThreadsTest, ASlowCallHoldsUpNoOtherAndTheThreadsServeTheNextCalls) {
    serve(counted_threads(std::chrono::hours(1)));
    auto slow_call = call_later("Slow");
    const OpenAtEnd open_at_end{stage_};
    ASSERT_TRUE(eventually([&] { return object_->calls_in_flight() == 1; }));
    // Answered while the slow call waits, on a second thread.
    EXPECT_TRUE(answered_true(call("Quick")));
    EXPECT_EQ(slow_call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(g_started, 2);
    stage_.open_gate();
    EXPECT_TRUE(answered_true(slow_call.get()));
    // Both threads now wait, and the calls that follow one another run on them: no thread starts.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(eventually([&] { return object_->waiting_call_threads() == 2; }));
        EXPECT_TRUE(answered_true(call(i % 2 == 0 ? "Quick" : "Slow")));
    }
    EXPECT_EQ(g_started, 2);
    EXPECT_EQ(g_ended, 0);
}

TEST_F(CallThreadsTest, CallsAtOnceAllRunAtOnceAndAgainOnTheSameThreads) {
    constexpr int kCalls = 24;
    stage_.expected_together = kCalls;
    serve(counted_threads(std::chrono::hours(1)));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::future<CallReply>> calls;
        for (int i = 0; i < kCalls; ++i) calls.push_back(call_later("Together"));
        // Each answers only once all of them are running: none waited for a thread of another.
        for (auto& c : calls) EXPECT_TRUE(answered_true(c.get()));
        // The first round started a thread for each; the later ones found them all waiting.
        EXPECT_EQ(g_started, kCalls);
        ASSERT_TRUE(eventually([&] { return object_->waiting_call_threads() == kCalls; }));
    }
    EXPECT_EQ(object_->calls_in_flight(), 0u);
}

TEST_F(CallThreadsTest, WaitingThreadsEndAfterTheirLimitAndWithTheObject) {
    // With no time to wait, a thread ends once its call has answered, and the next call needs a new one.
    serve(counted_threads(std::chrono::milliseconds(0)));
    EXPECT_TRUE(answered_true(call("Quick")));
    EXPECT_TRUE(eventually([] { return g_ended == 1; }));
    EXPECT_TRUE(answered_true(call("Quick")));
    EXPECT_EQ(g_started, 2);
    EXPECT_TRUE(eventually([] { return g_ended == 2; }));

    // Threads waiting for an hour end as soon as their object does.
    serve(counted_threads(std::chrono::hours(1)));
    auto slow_call = call_later("Slow");
    const OpenAtEnd open_at_end{stage_};
    ASSERT_TRUE(eventually([&] { return object_->calls_in_flight() == 1; }));
    EXPECT_TRUE(answered_true(call("Quick")));
    stage_.open_gate();
    EXPECT_TRUE(answered_true(slow_call.get()));
    ASSERT_TRUE(eventually([&] { return object_->waiting_call_threads() == 2; }));
    EXPECT_EQ(g_ended, 2);
    object_.reset();
    drain();
    EXPECT_TRUE(eventually([] { return g_ended == 4; })) << g_ended;
}

TEST_F(CallThreadsTest, FinishingWaitsForTheCallsInFlightOnTheirThreads) {
    serve(counted_threads(std::chrono::hours(1)));
    auto slow_call = call_later("Slow");
    const OpenAtEnd open_at_end{stage_};
    ASSERT_TRUE(eventually([&] { return object_->calls_in_flight() == 1; }));
    object_->stop_accepting(daemon::Leaving::TakenOver);
    // New calls are refused while the one in flight goes on.
    const CallReply refused = call("Quick");
    EXPECT_EQ(refused.error_name, "org.freedesktop.DBus.Error.NoServer");
    EXPECT_EQ(refused.error_message, "the service is shutting down: a newer instance took over");
    auto finished = std::async(std::launch::async, [object = object_] { return object->finish_calls(); });
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    stage_.open_gate();
    EXPECT_TRUE(finished.get());
    EXPECT_TRUE(answered_true(slow_call.get()));
    EXPECT_EQ(object_->calls_in_flight(), 0u);
}

// A stop signal refuses new calls too, and says so: no newer instance is there to take them.
TEST_F(CallThreadsTest, AStoppingServiceSaysItIsStopping) {
    serve(counted_threads(std::chrono::hours(1)));
    EXPECT_TRUE(answered_true(call("Quick")));
    object_->stop_accepting(daemon::Leaving::Stopping);
    const CallReply refused = call("Quick");
    EXPECT_EQ(refused.error_name, "org.freedesktop.DBus.Error.NoServer");
    EXPECT_EQ(refused.error_message, "the service is stopping");
    // A takeover after the stop keeps the first reason: the process is leaving for the stop.
    object_->stop_accepting(daemon::Leaving::TakenOver);
    EXPECT_EQ(call("Quick").error_message, "the service is stopping");
    const LanguageScope german(sandbox(), i18n::UiLanguage::German);
    EXPECT_EQ(call("Quick").error_message, "der Dienst wird beendet");
}

}  // namespace
}  // namespace corvanta::testing
