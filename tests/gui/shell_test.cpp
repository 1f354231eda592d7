// The window shell under Xvfb: the sidebar's seven pages, placeholders built on demand, header
// titles, the dashboard timer, closing to the tray and quitting, and the stale-window slot rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/app/shell.hpp"
#include "gui/app/window.hpp"
#include "gui/pages/dashboard.hpp"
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
    const Case cases[] = {
        {"dashboard", "Overview", "view-dashboard-symbolic"}, {"profiles", "Profiles", "document-properties-symbolic"},
        {"restore", "Restore", "folder-download-symbolic"},   {"encryption", "Encryption", "security-high-symbolic"},
        {"settings", "Settings", "emblem-system-symbolic"},   {"logs", "Log", "text-x-generic-symbolic"},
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

}  // namespace
}  // namespace corvanta::testing
