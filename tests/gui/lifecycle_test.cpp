// Closing, quitting, presenting again and the main-window slot rules.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "gui/app/app.hpp"
#include "gui/app/window.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/tray/host.hpp"
#include "gui/widgets/util.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/tray_watcher.hpp"

namespace corvanta::testing {
namespace {

class LifecycleTest : public GuiTest {
protected:
    void TearDown() override {
        // quit_application() releases the suite's hold; take it again for the next test.
        if (!window::APP_HOLD) window::APP_HOLD.emplace(G_APPLICATION(gui_application()));
        app::detail::set_background_host_wait({});
        GuiTest::TearDown();
    }
};

TEST_F(LifecycleTest, CloseToTrayKeepsTheProcessAndPresentingBuildsAFreshShell) {
    write_tray_settings(/*close_to_tray=*/true, /*show_tray_icon=*/false);
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    int checks_before = service_checks_done();
    present();
    ASSERT_TRUE(iterate_until([&] { return service_checks_done() == checks_before + 1; }));
    window::switch_to_logs();
    ASSERT_TRUE(iterate_until([] { return window::LOGS_PAGE_READY; }));
    GtkWindow* first = window();
    g_object_ref(first);

    gtk_window_close(first);  // the close-request a user's close button sends
    ASSERT_TRUE(iterate_until([&] { return window() == nullptr; })) << "closed once the tray host answered";
    drain_main_context();
    EXPECT_EQ(window(), nullptr);
    EXPECT_TRUE(exits.empty()) << "closing to the tray must not end the process";
    EXPECT_TRUE(window::APP_HOLD.has_value());
    EXPECT_FALSE(window::LOGS_PAGE_READY);
    EXPECT_FALSE(window::deferred_stack_and_chrome().has_value());
    // A toast with no window does nothing.
    util::show_toast("nobody sees this");

    present();
    EXPECT_NE(window(), first);
    EXPECT_NE(find("logs-placeholder"), nullptr) << "only the overview is built in the new shell";
    EXPECT_EQ(visible_page(), "dashboard");
    ASSERT_TRUE(iterate_until([&] { return service_checks_done() == checks_before + 2; }))
        << "the service check runs again for the new shell";
    g_object_unref(first);
}

TEST_F(LifecycleTest, CloseWithoutTrayQuitsWithStatusZero) {
    write_tray_settings(/*close_to_tray=*/false, /*show_tray_icon=*/false);
    present();
    gtk_window_close(window());
    drain_main_context();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(window(), nullptr);
    EXPECT_FALSE(window::APP_HOLD.has_value());
}

// Without a tray host a hidden window could never come back: closing quits instead (the service
// goes on with the backups).
TEST_F(LifecycleTest, CloseToTrayWithoutATrayHostQuits) {
    write_tray_settings(/*close_to_tray=*/true, /*show_tray_icon=*/true);
    struct Case {
        const char* name;
        std::optional<bool> watcher;  // none: no watcher on the bus; else its host property
    };
    const Case cases[] = {{"no watcher", std::nullopt}, {"watcher without a host", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StandInTrayWatcher> watcher;
        if (c.watcher) watcher.emplace(bus(), *c.watcher);
        exits.clear();
        present();
        // Counted on the program's side: the tray thread reads the watcher too, whenever one appears.
        const int answers = tray::detail::answers_delivered();
        gtk_window_close(window());
        gtk_window_close(window());  // asked twice before the answer came
        ASSERT_TRUE(iterate_until([&] { return !exits.empty(); }));
        drain_main_context();
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_EQ(window(), nullptr);
        EXPECT_FALSE(window::APP_HOLD.has_value());
        EXPECT_EQ(tray::detail::answers_delivered() - answers, 1)
            << "one check however often the window is asked to close";
        if (watcher) {
            EXPECT_GE(watcher->reads(), 1);
        }
        window::APP_HOLD.emplace(G_APPLICATION(gui_application()));
    }
}

// A background start stays hidden only when a tray icon can show it: tray icon on and a tray host
// on the bus. Otherwise the program would run unreachable, so the window shows. A later launch
// always shows it.
TEST_F(LifecycleTest, BackgroundStartShowsTheWindowWhenNoTrayCanAndALaterLaunchAlwaysDoes) {
    struct Case {
        const char* name;
        bool tray_icon;
        std::optional<bool> watcher;
        bool window_shown;
    };
    const Case cases[] = {
        {"tray host, tray icon on", true, true, false},
        {"no watcher", true, std::nullopt, true},
        {"watcher without a host", true, false, true},
        {"tray host, tray icon off", false, true, true},
    };
    GApplication* app = G_APPLICATION(gui_application());
    // No host comes in these cases: a short grace period.
    app::detail::set_background_host_wait({std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_tray_settings(/*close_to_tray=*/true, c.tray_icon);
        std::optional<StandInTrayWatcher> watcher;
        if (c.watcher) watcher.emplace(bus(), *c.watcher);
        g_object_set_data(G_OBJECT(app), app::kActivatedKey, nullptr);  // a new process's first activation
        const int answers = tray::detail::answers_delivered();
        app::on_activate(app, /*background=*/true);
        if (c.window_shown) {
            ASSERT_TRUE(iterate_until([&] { return window() != nullptr; }));
        } else {
            ASSERT_TRUE(iterate_until([&] { return tray::detail::answers_delivered() > answers; }));
            drain_main_context();
            EXPECT_EQ(window(), nullptr);
        }
        window::hide_main_window();
        app::on_activate(app, /*background=*/true);  // what a second launch asks of this instance
        ASSERT_TRUE(iterate_until([&] { return window() != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window())); }));
        window::hide_main_window();
    }
}

// At login the panel's tray host may register after the program asked: within the grace period
// the window stays closed, as with a host that was there from the start.
TEST_F(LifecycleTest, BackgroundStartWaitsForATrayHostThatComesLate) {
    write_tray_settings(/*close_to_tray=*/true, /*show_tray_icon=*/true);
    app::detail::set_background_host_wait({std::chrono::seconds(60), std::chrono::milliseconds(50)});
    GApplication* app = G_APPLICATION(gui_application());
    StandInTrayWatcher watcher(bus(), /*host_registered=*/false);
    g_object_set_data(G_OBJECT(app), app::kActivatedKey, nullptr);
    const int answers = tray::detail::answers_delivered();
    const int waits = tray::detail::host_waits_ended();
    app::on_activate(app, /*background=*/true);
    // The first answer says no host; the panel's host registers after it.
    ASSERT_TRUE(iterate_until([&] { return tray::detail::answers_delivered() > answers; }));
    drain_main_context();
    EXPECT_EQ(window(), nullptr) << "no window while the grace period runs";
    watcher.register_host();
    // The wait ends with the host's registration, long before its 60 s.
    ASSERT_TRUE(iterate_until([&] { return tray::detail::host_waits_ended() > waits; }));
    drain_main_context();
    EXPECT_EQ(window(), nullptr) << "a host within the grace period keeps the window closed";
}

// Without any tray host the window shows once the grace period is over, not before.
TEST_F(LifecycleTest, BackgroundStartWithoutATrayHostShowsTheWindowAfterTheGracePeriod) {
    write_tray_settings(/*close_to_tray=*/true, /*show_tray_icon=*/true);
    const auto grace = std::chrono::milliseconds(1500);
    app::detail::set_background_host_wait({grace, std::chrono::milliseconds(100)});
    GApplication* app = G_APPLICATION(gui_application());
    struct Case {
        const char* name;
        bool watcher;
    };
    const Case cases[] = {{"no watcher", false}, {"watcher without a host", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StandInTrayWatcher> watcher;
        if (c.watcher) watcher.emplace(bus(), /*host_registered=*/false);
        g_object_set_data(G_OBJECT(app), app::kActivatedKey, nullptr);
        const int answers = tray::detail::answers_delivered();
        const auto started = std::chrono::steady_clock::now();
        app::on_activate(app, /*background=*/true);
        ASSERT_TRUE(iterate_until([&] { return window() != nullptr; }));
        EXPECT_GE(std::chrono::steady_clock::now() - started, grace);
        EXPECT_GE(tray::detail::answers_delivered() - answers, 2) << "asked again during the grace period";
        if (watcher) {
            EXPECT_GE(watcher->reads(), 2);
        }
        window::hide_main_window();
    }
}

TEST_F(LifecycleTest, TrayIconSettingMarksTheTrayStartForTheDashboard) {
    write_tray_settings(true, /*show_tray_icon=*/true);
    present();
    ASSERT_TRUE(iterate_until([] { return window::TRAY_SPAWN_PENDING; }));
}

TEST_F(LifecycleTest, StaleWindowsDestroyLeavesTheNewWindowInTheSlot) {
    present();
    GtkWindow* old_window = window();
    g_object_ref(old_window);
    // A rebuild put a new window into the slot while the old one is still being torn down.
    GtkWindow* new_window = window::build_main_window_shell(gui_application());
    window::MAIN_WINDOW.set(new_window);
    gtk_window_destroy(old_window);
    EXPECT_EQ(window(), new_window);
    gtk_window_destroy(new_window);
    EXPECT_EQ(window(), nullptr) << "a window clears the slot that still holds it";
    g_object_unref(old_window);
}

TEST_F(LifecycleTest, PresentRebuildsWhenTheSlotHoldsADestroyedWindow) {
    present();
    GtkWindow* old_window = window();
    g_object_ref(old_window);
    window::LOGS_PAGE_READY = true;
    gtk_window_destroy(old_window);
    window::MAIN_WINDOW.set(old_window);  // the slot was left holding it
    present();
    EXPECT_NE(window(), old_window);
    EXPECT_FALSE(window::LOGS_PAGE_READY);
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(window())));
    g_object_unref(old_window);
}

TEST_F(LifecycleTest, PresentingAgainShowsTheSameWindow) {
    present();
    GtkWindow* first = window();
    present();
    EXPECT_EQ(window(), first);
}

TEST_F(LifecycleTest, PresentFromAnotherThreadPostsToTheGtkThread) {
    std::thread([] { window::present_from_tray(); }).join();
    EXPECT_EQ(window(), nullptr) << "nothing happens on the calling thread";
    ASSERT_TRUE(iterate_until([&] { return window() != nullptr; }));
}

}  // namespace
}  // namespace corvanta::testing
