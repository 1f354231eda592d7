// The window shell under Xvfb: the sidebar's seven pages, placeholders built on demand, header
// titles, the dashboard timer, closing to the tray and quitting, and the stale-window slot rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gui/app/shell.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/overview/dashboard.hpp"
#include "tests/gui/capture/widget_capture.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

std::vector<std::string> stack_order(GtkStack* stack) {
    std::vector<std::string> names;
    for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(stack)); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        const char* name = gtk_stack_page_get_name(gtk_stack_get_page(stack, c));
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

const std::vector<std::string> kCanonical = {"dashboard", "profiles", "restore", "encryption",
                                             "settings", "logs", "about"};

TEST_F(GuiTest, WindowOpensWithSevenSidebarPagesAndOnlyTheOverviewBuilt) {
    present();
    ASSERT_NE(stack(), nullptr);
    EXPECT_EQ(stack_order(stack()), kCanonical);
    EXPECT_EQ(visible_page(), "dashboard");
    EXPECT_NE(find("dashboard-page"), nullptr);
    struct Case {
        const char* name;
        const char* title;
        const char* icon;
    };
    // The installed theme (Adwaita 43) has no "view-dashboard-symbolic": the Overview shows the table's fallback.
    const Case cases[] = {
        {"dashboard", "Overview", "view-grid-symbolic"},    {"profiles", "Profiles", "document-properties-symbolic"},
        {"restore", "Restore", "folder-download-symbolic"}, {"encryption", "Encryption", "security-high-symbolic"},
        {"settings", "Settings", "emblem-system-symbolic"}, {"logs", "Log", "text-x-generic-symbolic"},
        {"about", "About", "help-about-symbolic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkWidget* child = gtk_stack_get_child_by_name(stack(), c.name);
        ASSERT_NE(child, nullptr);
        GtkStackPage* page = gtk_stack_get_page(stack(), child);
        EXPECT_STREQ(gtk_stack_page_get_title(page), c.title);
        EXPECT_STREQ(gtk_stack_page_get_icon_name(page), c.icon);
        if (std::string(c.name) != "dashboard") {
            std::string placeholder = std::string(c.name) + "-placeholder";
            EXPECT_EQ(child, find(placeholder));
            EXPECT_NE(find_label(child, "Loading…"), nullptr);
        }
    }
    // The sidebar lists the seven titles in that order.
    GtkWidget* sidebar = find("main-sidebar");
    ASSERT_NE(sidebar, nullptr);
    for (const auto& c : cases) EXPECT_NE(find_label(sidebar, c.title), nullptr) << c.title;
}

// With every page built (the stack is as large as its largest page), the window still fits an
// 800x600 screen: no page asks for more room than that.
TEST_F(GuiTest, EveryBuiltPageFitsAnEightHundredBySixHundredScreen) {
    present();
    window::switch_to_logs();
    window::switch_to_profiles();
    window::switch_to_restore();
    window::schedule_encryption_page();
    window::idle_build_low_priority("settings");
    ASSERT_TRUE(iterate_until([] {
        return window::LOGS_PAGE_READY && window::PROFILES_PAGE_READY && window::RESTORE_PAGE_READY &&
               window::ENCRYPTION_PAGE_READY && window::SETTINGS_PAGE_READY;
    }));
    drain_main_context();
    int min_width = 0;
    int min_height = 0;
    gtk_widget_measure(GTK_WIDGET(window()), GTK_ORIENTATION_HORIZONTAL, -1, &min_width, nullptr, nullptr, nullptr);
    gtk_widget_measure(GTK_WIDGET(window()), GTK_ORIENTATION_VERTICAL, 800, &min_height, nullptr, nullptr, nullptr);
    EXPECT_LE(min_width, 800);
    EXPECT_LE(min_height, 600);
    EXPECT_TRUE(resize(800, 600));
}

// A small window folds the sidebar away: the header's button shows it over the page, and choosing
// a page there puts it away again. A wide window shows it beside the page.
TEST_F(GuiTest, TheSidebarFoldsInASmallWindowAndShowsInAWideOne) {
    present();
    GtkWidget* split = find("main-split-view");
    GtkWidget* sidebar = find("main-sidebar");
    GtkWidget* toggle = find("sidebar-toggle");
    ASSERT_TRUE(split != nullptr && sidebar != nullptr && toggle != nullptr);
    ASSERT_TRUE(resize(800, 600));
    ASSERT_TRUE(iterate_until([&] { return compat::split_view_get_collapsed(split); }));
    EXPECT_FALSE(compat::split_view_get_show_sidebar(split));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)));
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_mapped(sidebar); }));
    // The page has the window's whole width.
    GtkWidget* page = gtk_stack_get_visible_child(stack());
    EXPECT_EQ(gtk_widget_get_width(page), gtk_widget_get_width(GTK_WIDGET(window())));

    ASSERT_TRUE(click(toggle));
    EXPECT_TRUE(compat::split_view_get_show_sidebar(split));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(sidebar); }));
    gtk_stack_set_visible_child_name(stack(), "about");
    EXPECT_FALSE(compat::split_view_get_show_sidebar(split));

    ASSERT_TRUE(resize(1280, 800));
    ASSERT_TRUE(iterate_until([&] { return !compat::split_view_get_collapsed(split); }));
    EXPECT_TRUE(compat::split_view_get_show_sidebar(split));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(sidebar); }));
    // Beside the page, not over it.
    page = gtk_stack_get_visible_child(stack());
    EXPECT_GT(gtk_widget_get_width(sidebar), 100);
    const int beside = gtk_widget_get_width(GTK_WIDGET(window())) - gtk_widget_get_width(sidebar);
    EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_width(page) <= beside; })) << gtk_widget_get_width(page);
}

// A folded sidebar shown lies over the page: it is drawn opaque, in light and in dark style, so the
// page's rows never show through between its own. Read from the sidebar's pixels as drawn.
TEST_F(GuiTest, TheShownFoldedSidebarHasAnOpaqueBackground) {
    present();
    GtkWidget* split = find("main-split-view");
    GtkWidget* sidebar = find("main-sidebar");
    GtkWidget* toggle = find("sidebar-toggle");
    ASSERT_TRUE(split != nullptr && sidebar != nullptr && toggle != nullptr);
    ASSERT_TRUE(resize(800, 600));
    ASSERT_TRUE(iterate_until([&] { return compat::split_view_get_collapsed(split); }));
    ASSERT_TRUE(click(toggle));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(sidebar); }));
    // The sidebar's holder is the split view's flap: what is drawn over the page.
    GtkWidget* flap = gtk_widget_get_parent(sidebar);
    ASSERT_NE(flap, nullptr);
    struct Case {
        const char* name;
        AdwColorScheme scheme;
    };
    const Case cases[] = {{"light", ADW_COLOR_SCHEME_FORCE_LIGHT}, {"dark", ADW_COLOR_SCHEME_FORCE_DARK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(), c.scheme);
        std::optional<Pixels> pixels;
        // Drawn once the reveal has run its course: the flap has its full width.
        ASSERT_TRUE(iterate_until([&] {
            pixels = render_pixels(flap);
            return pixels && pixels->width > 100 && pixels->height > 100;
        }));
        int see_through = 0;
        for (std::size_t i = 3; i < pixels->rgba.size(); i += 4) {
            if (pixels->rgba[i] != 255) ++see_through;
        }
        EXPECT_EQ(see_through, 0) << "of " << pixels->width * pixels->height << " pixels";
    }
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
}

}  // namespace
}  // namespace corvanta::testing
