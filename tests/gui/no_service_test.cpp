// Without the service the window still opens at once and keeps answering: the service check runs
// on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "gui/app/window.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/overview/dashboard.hpp"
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
            for (int i = 0; i < 12000 && !gate->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            daemon_lifecycle::Options quick;
            quick.wait_tests = 4;
            quick.wait_pause = std::chrono::milliseconds(250);
            daemon_lifecycle::ensure_daemon_running(quick);
        });
    }
    void TearDown() override {
        gate_->store(true);
        iterate_until([] { return !window::DASHBOARD_REFRESH_IN_FLIGHT; }, std::chrono::seconds(30));
        window::set_dashboard_options({});
        GuiTest::TearDown();
    }
    std::string state_page() const {
        GtkWidget* state = find("dashboard-state");
        const char* name = state != nullptr ? gtk_stack_get_visible_child_name(GTK_STACK(state)) : nullptr;
        return name != nullptr ? name : "";
    }
    bool shown(const char* name) const {
        GtkWidget* w = find(name);
        return w != nullptr && gtk_widget_get_visible(w);
    }
    std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(NoServiceTest, WindowOpensAndAnswersWhileTheServiceCheckWaits) {
    int checks_before = service_checks_done();
    present();
    EXPECT_EQ(visible_page(), "dashboard");
    // The GTK thread keeps running its work while the check still waits for the service. (At the
    // default priority: idle work may wait behind drawing while the status page's spinner turns
    // on a slow machine, which says nothing of a blocked thread.)
    bool ran = false;
    g_idle_add_full(
        G_PRIORITY_DEFAULT, [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &ran, nullptr);
    // Limits well inside the check's hold (two minutes at most), wide for a busy machine.
    ASSERT_TRUE(iterate_until([&] { return ran; }, std::chrono::seconds(30)));
    EXPECT_EQ(service_checks_done(), checks_before) << "the check is still waiting";
    window::switch_to_logs();
    ASSERT_TRUE(iterate_until([] { return window::LOGS_PAGE_READY; }, std::chrono::seconds(30)));
    EXPECT_EQ(service_checks_done(), checks_before);
    gate_->store(true);
    EXPECT_TRUE(iterate_until([&] { return service_checks_done() > checks_before; }, std::chrono::seconds(30)));
}

// No blank wait: the overview says at once that it starts the service, then gives a readable
// message with a Retry button, which tries again.
TEST_F(NoServiceTest, TheOverviewShowsTheServiceStartAtOnceThenAMessageWithRetry) {
    daemon_lifecycle::Options quick;
    quick.wait_tests = 4;
    quick.wait_pause = std::chrono::milliseconds(250);
    window::set_dashboard_options({15, quick, std::chrono::seconds(5)});
    // The start is held until the test has looked: "at once" is an order of events (the start is
    // said before it is tried), which a busy machine keeps, not a time.
    const std::filesystem::path go = sandbox().root() / "go";
    sandbox().add_script("systemctl", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n");
    present();
    GtkWidget* spinner = find("dashboard-status-spinner");
    ASSERT_NE(spinner, nullptr);
    ASSERT_TRUE(
        iterate_until([&] { return state_page() == "status" && gtk_spinner_get_spinning(GTK_SPINNER(spinner)); }));
    GtkWidget* page = find("dashboard-status-page");
    EXPECT_NE(find_label(page, "Starting the backup service…"), nullptr);
    EXPECT_TRUE(shown("dashboard-status-spinner"));
    EXPECT_FALSE(shown("dashboard-status-retry"));

    Sandbox::write_file(go, "");
    ASSERT_TRUE(iterate_until([&] { return shown("dashboard-status-retry"); }));
    EXPECT_EQ(state_page(), "status");
    EXPECT_FALSE(shown("dashboard-status-spinner"));
    EXPECT_NE(find_label(page, "The backup service does not answer"), nullptr);
    EXPECT_EQ(find_label(page, "ServiceUnknown"), nullptr);

    ASSERT_TRUE(click(find("dashboard-status-retry")));
    EXPECT_TRUE(shown("dashboard-status-spinner"));
    EXPECT_FALSE(shown("dashboard-status-retry"));
    ASSERT_TRUE(iterate_until([&] { return shown("dashboard-status-retry"); }));
}

}  // namespace
}  // namespace corvanta::testing
