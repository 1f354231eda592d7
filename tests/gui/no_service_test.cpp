// Without the service the window still opens at once and keeps answering: the service check runs
// on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "gui/app/window.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

class NoServiceTest : public GuiTest {
protected:
    NoServiceTest() { with_daemon_ = false; }
    void SetUp() override {
        GuiTest::SetUp();
        // The real check, with a short wait for a service that never comes, held back until the
        // test lets it go (a slow bus).
        auto gate = gate_;
        window::detail::set_service_check([gate] {
            for (int i = 0; i < 3000 && !gate->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            daemon_lifecycle::Options quick;
            quick.wait_tests = 4;
            quick.wait_pause = std::chrono::milliseconds(250);
            daemon_lifecycle::ensure_daemon_running(quick);
        });
    }
    void TearDown() override {
        gate_->store(true);
        GuiTest::TearDown();
    }
    std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(NoServiceTest, WindowOpensAndAnswersWhileTheServiceCheckWaits) {
    int checks_before = service_checks_done();
    present();
    EXPECT_EQ(visible_page(), "dashboard");
    // The GTK thread keeps running its work while the check still waits for the service.
    bool ran = false;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &ran, nullptr);
    ASSERT_TRUE(iterate_until([&] { return ran; }, std::chrono::seconds(3)));
    EXPECT_EQ(service_checks_done(), checks_before) << "the check is still waiting";
    window::switch_to_logs();
    ASSERT_TRUE(iterate_until([] { return window::LOGS_PAGE_READY; }, std::chrono::seconds(3)));
    EXPECT_EQ(service_checks_done(), checks_before);
    gate_->store(true);
    EXPECT_TRUE(iterate_until([&] { return service_checks_done() > checks_before; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace corvanta::testing
