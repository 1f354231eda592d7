// Page navigation in the window shell: pages built on demand, header titles, the dashboard timer,
// the sidebar's keyboard navigation, the canonical order and the language reload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/app/shell.hpp"
#include "gui/app/window.hpp"
#include "gui/overview/dashboard.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

// Follows the stack's child widgets in their own order, which is the order the sidebar lists them
// in. A page without a name is kept as an empty string, so it shows up as a difference instead of
// shifting the others unnoticed.
std::vector<std::string> nav_stack_order(GtkStack* stack) {
    std::vector<std::string> names;
    for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(stack)); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        const char* name = gtk_stack_page_get_name(gtk_stack_get_page(stack, c));
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

// The order that must hold after any page is built, replaced or reloaded. It has to be kept in
// step with the sidebar, whose rows the keyboard test walks in the same sequence.
const std::vector<std::string> kNavCanonical = {"dashboard", "profiles", "restore", "encryption",
                                                "settings",  "logs",     "about"};

GtkListBox* sidebar_list(GtkWidget* sidebar) {
    return GTK_LIST_BOX(find_widget_of_type(sidebar, GTK_TYPE_LIST_BOX));
}

class ShellNavTest : public GuiTest {
protected:
    // The window reacts to the stack's change of visible child, so this takes the same path as a
    // choice in the sidebar.
    void show(const char* name) { gtk_stack_set_visible_child_name(stack(), name); }
    // The built Log page (whatever its own widgets are), or null while the placeholder stands.
    GtkWidget* logs_page() const {
        GtkWidget* child = gtk_stack_get_child_by_name(stack(), "logs");
        // The placeholder and the built page both go by the stack name "logs", so the name alone
        // cannot tell them apart. Once the placeholder is gone find() gives null, and the child
        // found counts as built.
        return child != nullptr && child != find("logs-placeholder") ? child : nullptr;
    }
    // Reads a widget held in a window global, so present() must have run first.
    std::string title() const { return adw_window_title_get_title(window::WINDOW_TITLE.get()); }
    std::string subtitle() const { return adw_window_title_get_subtitle(window::WINDOW_TITLE.get()); }
};

TEST_F(ShellNavTest, LogPageIsBuiltOnDemandOnceThenRefreshed) {
    present();
    GtkWidget* placeholder = find("logs-placeholder");
    ASSERT_NE(placeholder, nullptr);
    show("logs");
    // Until the low-priority idle build runs, the placeholder is what the page shows.
    EXPECT_EQ(gtk_stack_get_visible_child(stack()), placeholder);
    EXPECT_FALSE(window::LOGS_PAGE_READY);
    ASSERT_TRUE(iterate_until([&] { return logs_page() != nullptr; }));
    EXPECT_TRUE(window::LOGS_PAGE_READY);
    EXPECT_EQ(find("logs-placeholder"), nullptr);
    EXPECT_EQ(visible_page(), "logs");
    EXPECT_EQ(nav_stack_order(stack()), kNavCanonical);
    GtkWidget* built = logs_page();
    GtkStackPage* page = gtk_stack_get_page(stack(), built);
    EXPECT_STREQ(gtk_stack_page_get_title(page), "Log");
    EXPECT_STREQ(gtk_stack_page_get_icon_name(page), "text-x-generic-symbolic");

    show("dashboard");
    show("logs");
    // Lets a rebuild that was queued by showing the page again actually run; without this the
    // comparison below could pass too early.
    drain_main_context();
    EXPECT_EQ(logs_page(), built) << "shown again: refreshed, not rebuilt";
}

TEST_F(ShellNavTest, PagesAreBuiltInPlaceOfTheirPlaceholders) {
    present();
    // Showing the About page builds it in place of its placeholder.
    show("about");
    ASSERT_TRUE(iterate_until([] { return window::ABOUT_PAGE_READY; }));
    EXPECT_EQ(find("about-placeholder"), nullptr);
    EXPECT_NE(find("about-page"), nullptr);
    EXPECT_EQ(visible_page(), "about");
    // Switching to the Restore page builds it the same way.
    window::switch_to_restore();
    // The page is switched at once, while its content is built later from the main loop, hence the
    // separate wait for the ready flag.
    EXPECT_EQ(visible_page(), "restore");
    ASSERT_TRUE(iterate_until([] { return window::RESTORE_PAGE_READY; }));
    EXPECT_EQ(find("restore-placeholder"), nullptr);
    EXPECT_NE(find("restore-page"), nullptr);
}

TEST_F(ShellNavTest, HeaderTitlesFollowTheVisiblePage) {
    present();
    struct Case {
        const char* page;
        const char* title;
        const char* subtitle;
    };
    const Case cases[] = {
        {"dashboard", "Overview", "Status and recent backup activity"},
        {"profiles", "Profiles", "Configure backup profiles and schedules"},
        {"restore", "Restore", "Browse snapshots and restore files"},
        {"encryption", "Encryption", "Create and manage backup encryption keys"},
        {"settings", "Settings", "Application preferences"},
        {"logs", "Log", "All profiles"},
        {"about", "About", "Version, updates and support"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // The titles are checked without running the main loop, so they must come from the page's
        // name and not wait until its content is built.
        show(c.page);
        EXPECT_EQ(title(), c.title);
        EXPECT_EQ(subtitle(), c.subtitle);
    }
    // An unknown or empty name falls back to the program's name. The window's own title stays the
    // same whichever page is shown.
    EXPECT_EQ(shell::page_title("no-such-page"), "Corvanta");
    EXPECT_EQ(shell::page_subtitle(""), "Corvanta");
    EXPECT_STREQ(gtk_window_get_title(window()), "Corvanta");
}

TEST_F(ShellNavTest, DashboardTimerRunsOnlyWhileTheOverviewIsShown) {
    present();
    // The end of the service check starts the timer.
    ASSERT_TRUE(iterate_until([] { return window::DASHBOARD_POLL != 0; }));
    show("logs");
    // This holds the timer's GLib source id, and 0 means that no timer is set.
    EXPECT_EQ(window::DASHBOARD_POLL, 0u);
    show("about");
    EXPECT_EQ(window::DASHBOARD_POLL, 0u);
    window::switch_to_overview();
    EXPECT_EQ(visible_page(), "dashboard");
    EXPECT_NE(window::DASHBOARD_POLL, 0u);
    // A new source gets a new id, so comparing ids tells a replaced timer from one that was left
    // running. Leaving and coming back must give a different, non-zero id.
    guint first = window::DASHBOARD_POLL;
    show("logs");
    show("dashboard");
    EXPECT_NE(window::DASHBOARD_POLL, 0u);
    EXPECT_NE(window::DASHBOARD_POLL, first) << "showing the overview replaces the timer";
}

TEST_F(ShellNavTest, SwitchFunctionsShowTheirPages) {
    present();
    window::switch_to_logs();
    EXPECT_EQ(visible_page(), "logs");
    ASSERT_TRUE(iterate_until([] { return window::LOGS_PAGE_READY; }));
    window::switch_to_profiles();
    EXPECT_EQ(visible_page(), "profiles");
    window::switch_to_overview();
    EXPECT_EQ(visible_page(), "dashboard");
    // Without a window these do nothing visible and do not crash.
    window::hide_main_window();
    window::switch_to_logs();
    window::refresh_profiles_public();
    drain_main_context();
    // With the window gone there is no stack to hand out, so callers get an empty optional and
    // have to check for it.
    EXPECT_FALSE(window::deferred_stack_and_chrome().has_value());
}

TEST_F(ShellNavTest, KeyboardMovesThroughTheSidebar) {
    present();
    GtkListBox* list = sidebar_list(find("main-sidebar"));
    ASSERT_NE(list, nullptr);
    // Every sidebar row takes keyboard focus.
    int rows = 0;
    for (GtkWidget* r = gtk_widget_get_first_child(GTK_WIDGET(list)); r != nullptr; r = gtk_widget_get_next_sibling(r)) {
        // A list box can have children that are not rows, and these must not add to the count of
        // seven.
        if (!GTK_IS_LIST_BOX_ROW(r)) continue;
        ++rows;
        EXPECT_TRUE(gtk_widget_get_focusable(r));
    }
    EXPECT_EQ(rows, 7);
    GtkListBoxRow* first = gtk_list_box_get_row_at_index(list, 0);
    // Cursor movement starts from the focused row. From row 0, six steps down reach the six other
    // pages in order, and the selection that moves along switches the page each time.
    ASSERT_TRUE(gtk_widget_grab_focus(GTK_WIDGET(first)));
    const char* expected[] = {"profiles", "restore", "encryption", "settings", "logs", "about"};
    for (const char* page : expected) {
        SCOPED_TRACE(page);
        // What the Down key is bound to.
        g_signal_emit_by_name(list, "move-cursor", GTK_MOVEMENT_DISPLAY_LINES, 1, FALSE, FALSE);
        EXPECT_EQ(visible_page(), page);
    }
    // A count of -1 with this step jumps to the first row, as the Home key does, which is the
    // overview.
    g_signal_emit_by_name(list, "move-cursor", GTK_MOVEMENT_BUFFER_ENDS, -1, FALSE, FALSE);
    EXPECT_EQ(visible_page(), "dashboard");
}

TEST_F(ShellNavTest, ReplacingAPageKeepsTheCanonicalOrderAndTheVisiblePage) {
    present();
    show("settings");
    GtkWidget* about = gtk_label_new("about page");
    // Only a title is passed, so the icon checked below must come from the page's name. The page
    // being replaced is not the visible one, and putting the children back in order must not move
    // the user away from the settings.
    window::replace_stack_page(stack(), "about", about, "About");
    EXPECT_EQ(nav_stack_order(stack()), kNavCanonical);
    EXPECT_EQ(visible_page(), "settings");
    EXPECT_EQ(gtk_stack_get_child_by_name(stack(), "about"), about);
    EXPECT_STREQ(gtk_stack_page_get_icon_name(gtk_stack_get_page(stack(), about)), "help-about-symbolic");
    EXPECT_FALSE(window::SUPPRESS_STACK_PAGE_NOTIFY);
    // No build was scheduled by the reordering (settings stays a placeholder).
    EXPECT_EQ(title(), "Settings");
}

TEST_F(ShellNavTest, LanguageReloadRebuildsBuiltPagesAndKeepsTheVisibleOne) {
    // Counted before present(), which starts a new check; a count taken afterwards could already
    // include it, and the wait would then look for one more.
    int checks_before = service_checks_done();
    present();
    // The end of the service check restarts the overview's timer whatever is shown; let it pass.
    ASSERT_TRUE(iterate_until([&] { return service_checks_done() > checks_before && window::DASHBOARD_POLL != 0; }));
    window::switch_to_logs();
    ASSERT_TRUE(iterate_until([] { return window::LOGS_PAGE_READY; }));
    // The old pointers are kept only to be compared with the new ones. The reload may destroy
    // these widgets, so they must not be used after it.
    GtkWidget* logs_before = logs_page();
    GtkWidget* dashboard_before = window::DASHBOARD_PAGE.get();
    window::reload_ui_language();
    EXPECT_EQ(visible_page(), "logs");
    EXPECT_EQ(nav_stack_order(stack()), kNavCanonical);
    // Checked straight after the call without running the main loop: a page that was already built
    // is rebuilt within the reload, not left to the idle build that serves its first showing.
    EXPECT_TRUE(window::LOGS_PAGE_READY);
    EXPECT_NE(logs_page(), nullptr);
    EXPECT_NE(logs_page(), logs_before);
    EXPECT_NE(window::DASHBOARD_PAGE.get(), dashboard_before);
    EXPECT_EQ(gtk_stack_get_child_by_name(stack(), "dashboard"), window::DASHBOARD_PAGE.get());
    EXPECT_STREQ(gtk_stack_page_get_title(gtk_stack_get_page(stack(), logs_page())), "Log");
    EXPECT_EQ(title(), "Log");
    EXPECT_EQ(window::DASHBOARD_POLL, 0u) << "the overview is not shown";
}

}  // namespace
}  // namespace corvanta::testing
