// The keyboard: Tab from the sidebar into the page, Ctrl+Q through the application's action, the
// primary menu with the keyboard shortcuts and the About window, and Tab and Shift+Tab through every
// page and the editor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/primary_menu.hpp"
#include "gui/app/window.hpp"
#include "gui/profiles/editor.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/served_fixture.hpp"

namespace corvanta::testing {
namespace {

class KeyboardTest : public GuiTest {
protected:
    void TearDown() override {
        for (GtkWindow* w : extra_windows_) gtk_window_destroy(w);
        // quit_application() releases the suite's hold; take it again for the next test.
        if (!window::APP_HOLD) window::APP_HOLD.emplace(G_APPLICATION(gui_application()));
        GuiTest::TearDown();
    }

    GtkWidget* focus() const { return gtk_root_get_focus(GTK_ROOT(window())); }
    // What the window's Tab and Shift+Tab bindings do.
    void tab(GtkDirectionType direction = GTK_DIR_TAB_FORWARD) {
        g_signal_emit_by_name(window(), "move-focus", direction);
    }
    GtkListBox* sidebar_list() const {
        return GTK_LIST_BOX(find_widget_of_type(find("main-sidebar"), GTK_TYPE_LIST_BOX));
    }

    std::vector<GtkWindow*> extra_windows_;
};

// The labels and actions of a menu model, depth-first through its sections.
void menu_items(GMenuModel* model, std::vector<std::pair<std::string, std::string>>& out) {
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
            menu_items(section, out);
            g_object_unref(section);
            continue;
        }
        char* label = nullptr;
        char* action = nullptr;
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
        out.emplace_back(label != nullptr ? label : "", action != nullptr ? action : "");
        g_free(label);
        g_free(action);
    }
}

TEST_F(KeyboardTest, TabFromTheSidebarReachesThePageAndArrowsStillSwitchPages) {
    present();
    // The first-run card's rows are the overview's focusable content.
    ASSERT_TRUE(iterate_until([&] { return find("onboarding-configure-later") != nullptr; }))
        << "the overview has content";
    GtkListBox* list = sidebar_list();
    ASSERT_NE(list, nullptr);
    GtkListBoxRow* selected = gtk_list_box_get_selected_row(list);
    ASSERT_NE(selected, nullptr);
    ASSERT_TRUE(gtk_widget_grab_focus(GTK_WIDGET(selected)));

    tab();
    drain_main_context();
    EXPECT_EQ(visible_page(), "dashboard") << "Tab does not switch the page";
    ASSERT_NE(focus(), nullptr);
    EXPECT_TRUE(gtk_widget_is_ancestor(focus(), window::DASHBOARD_PAGE.get()))
        << "focus moved into the page: " << G_OBJECT_TYPE_NAME(focus());

    // Shift+Tab from the sidebar leaves it too, without switching.
    ASSERT_TRUE(gtk_widget_grab_focus(GTK_WIDGET(selected)));
    tab(GTK_DIR_TAB_BACKWARD);
    drain_main_context();
    EXPECT_EQ(visible_page(), "dashboard");
    EXPECT_FALSE(focus() != nullptr && gtk_widget_is_ancestor(focus(), GTK_WIDGET(list)));

    // The arrow keys move within the sidebar and switch pages as before.
    ASSERT_TRUE(gtk_widget_grab_focus(GTK_WIDGET(selected)));
    g_signal_emit_by_name(list, "move-cursor", GTK_MOVEMENT_DISPLAY_LINES, 1, FALSE, FALSE);
    drain_main_context();
    EXPECT_EQ(visible_page(), "profiles");
    ASSERT_NE(focus(), nullptr);
    EXPECT_TRUE(gtk_widget_is_ancestor(focus(), GTK_WIDGET(list)));
}

TEST_F(KeyboardTest, CtrlQQuitsThroughTheApplicationAction) {
    present();
    GtkApplication* app = gui_application();
    char** actions = gtk_application_get_actions_for_accel(app, "<Control>q");
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(g_strv_contains(actions, "app.quit"));
    g_strfreev(actions);
    g_action_group_activate_action(G_ACTION_GROUP(app), "quit", nullptr);
    drain_main_context();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(window(), nullptr);
}

TEST_F(KeyboardTest, PrimaryMenuOffersKeyboardShortcutsAndAbout) {
    present();
    GtkWidget* button = find(primary_menu::kButtonName);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(GTK_IS_MENU_BUTTON(button));
    EXPECT_STREQ(gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(button)), "open-menu-symbolic");
    EXPECT_TRUE(gtk_menu_button_get_primary(GTK_MENU_BUTTON(button))) << "F10 opens it";
    EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL));
    std::vector<std::pair<std::string, std::string>> items;
    menu_items(gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(button)), items);
    const std::vector<std::pair<std::string, std::string>> expected = {{"Keyboard Shortcuts", "win.show-help-overlay"},
                                                                       {"About Corvanta", "app.about"}};
    EXPECT_EQ(items, expected);

    // Keyboard Shortcuts: the window's shortcuts window, also on Ctrl+?.
    GtkShortcutsWindow* shortcuts = gtk_application_window_get_help_overlay(GTK_APPLICATION_WINDOW(window()));
    ASSERT_NE(shortcuts, nullptr);
    char** accels = gtk_application_get_accels_for_action(gui_application(), "win.show-help-overlay");
    ASSERT_NE(accels, nullptr);
    EXPECT_TRUE(g_strv_contains(accels, "<Control>question"));
    g_strfreev(accels);
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(window()), "win.show-help-overlay", nullptr));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_visible(GTK_WIDGET(shortcuts)); }));
    for (const char* title : {"Quit", "Close Window", "Move into the Page", "Close Dialog"}) {
        EXPECT_NE(find_label(GTK_WIDGET(shortcuts), title), nullptr) << title;
    }
    gtk_widget_set_visible(GTK_WIDGET(shortcuts), FALSE);

    // About Corvanta: the About window over the main window.
    g_action_group_activate_action(G_ACTION_GROUP(gui_application()), "about", nullptr);
    GtkWindow* about = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels) && about == nullptr; ++i) {
            auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
            if (ADW_IS_ABOUT_WINDOW(w) && gtk_widget_get_visible(GTK_WIDGET(w))) about = w;
            g_object_unref(w);
        }
        return about != nullptr;
    }));
    extra_windows_.push_back(about);
    EXPECT_EQ(gtk_window_get_transient_for(about), window());
    EXPECT_STREQ(adw_about_window_get_application_name(ADW_ABOUT_WINDOW(about)), "Corvanta");
    EXPECT_STREQ(adw_about_window_get_version(ADW_ABOUT_WINDOW(about)), CORVANTA_VERSION);
}

// What Tab (or Shift+Tab) meets in `window` from `start` on: each focus stop once, in order, until
// the focus comes back to a stop already met or leaves the window, at most `limit` presses.
std::vector<GtkWidget*> tab_walk(GtkWindow* window, GtkWidget* start, GtkDirectionType direction, int limit) {
    std::vector<GtkWidget*> stops;
    if (start == nullptr || !gtk_widget_grab_focus(start)) return stops;
    for (int i = 0; i < limit; ++i) {
        g_signal_emit_by_name(window, "move-focus", direction);
        drain_main_context();
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        if (focus == nullptr || focus == start || std::find(stops.begin(), stops.end(), focus) != stops.end()) break;
        stops.push_back(focus);
    }
    return stops;
}

// The text of a focus stop that is a list row showing only a line of text (an empty list's,
// a hint's, an error's): it has nothing to act on. Empty for any other stop.
std::string text_only_row(GtkWidget* stop) {
    if (!GTK_IS_LIST_BOX_ROW(stop) || gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(stop))) return "";
    GtkWidget* child = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(stop));
    return child != nullptr && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

class TabWalkTest : public ServedGuiTest {
protected:
    void TearDown() override {
        if (GtkWindow* w = profiles::editor::EDITOR_WINDOW.get()) gtk_window_destroy(w);
        ServedGuiTest::TearDown();
    }
    // Tab and Shift+Tab through `window` from `start`, each until it comes round: where the focus
    // stopped at a row with only text on it, as "where: text".
    std::vector<std::string> text_only_stops(GtkWindow* window, GtkWidget* start, const std::string& where) {
        std::vector<std::string> out;
        EXPECT_NE(start, nullptr) << where;
        for (GtkDirectionType direction : {GTK_DIR_TAB_FORWARD, GTK_DIR_TAB_BACKWARD}) {
            const std::vector<GtkWidget*> stops = tab_walk(window, start, direction, 300);
            EXPECT_FALSE(stops.empty()) << where;
            for (GtkWidget* stop : stops) {
                if (std::string text = text_only_row(stop); !text.empty()) out.push_back(where + ": " + text);
            }
        }
        return out;
    }
    GtkWidget* sidebar_row() const {
        GtkWidget* list = find_widget_of_type(find("main-sidebar"), GTK_TYPE_LIST_BOX);
        return list != nullptr ? GTK_WIDGET(gtk_list_box_get_selected_row(GTK_LIST_BOX(list))) : nullptr;
    }
};

// Tab and Shift+Tab through every page, the Restore page with a snapshot listed, chosen and opened,
// and the editor with Advanced on (a folder listed, no commands yet): the focus never stops at a row
// that only shows text ("No commands configured yet."), and no key press makes the toolkit complain
// (an action row inside another row or in a plain box asked for a list it is not in).
TEST_F(TabWalkTest, TabAndShiftTabPassEveryPageAndTheEditorWithoutTextOnlyStopsOrToolkitComplaints) {
    ASSERT_TRUE(
        app_settings::update_app_settings([](app_settings::AppSettings& s) { s.appearance.advanced_mode = true; }));
    const std::int64_t id = add_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714557600,"size":1536,
        "archives":["Documents-1.pxar"],"entries":{"Documents-1.pxar":[{"path":"a.txt","type":"f"}]}})");
    present();
    const std::string snapshot = "snap|host/pc1/2024-05-01T10:00:00Z";
    ToolkitComplaints complaints;
    std::vector<std::string> text_only;
    const auto walk_window = [&](const std::string& where) {
        ASSERT_TRUE(draw_until_quiet(window())) << where;
        for (std::string& stop : text_only_stops(window(), sidebar_row(), where)) text_only.push_back(stop);
    };
    for (const char* page : {"dashboard", "profiles", "restore", "encryption", "settings", "logs", "about"}) {
        SCOPED_TRACE(page);
        gtk_stack_set_visible_child_name(stack(), page);
        if (std::string_view(page) == "restore") {
            ASSERT_TRUE(iterate_until([&] { return find(snapshot) != nullptr; }));
        }
        ASSERT_NO_FATAL_FAILURE(walk_window(page));
    }
    gtk_stack_set_visible_child_name(stack(), "restore");
    gtk_list_box_select_row(GTK_LIST_BOX(find("restore-snapshots-list")), GTK_LIST_BOX_ROW(find(snapshot)));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(walk_window("restore, archives"));
    ASSERT_TRUE(click(find("arc|Documents-1.pxar")));
    ASSERT_TRUE(iterate_until([&] { return find("cat|Documents-1.pxar|a.txt") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(walk_window("restore, files"));

    auto db = db::Database::open();
    ASSERT_TRUE(db);
    auto stored = db->get_profile(id);
    ASSERT_TRUE(stored);
    profiles::editor::present(window(), *stored, [] {});
    GtkWindow* editor = profiles::editor::EDITOR_WINDOW.get();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(editor)); }));
    ASSERT_TRUE(draw_until_quiet(editor));
    for (std::string& stop : text_only_stops(editor, find_widget(GTK_WIDGET(editor), "profile-name"), "editor"))
        text_only.push_back(stop);

    EXPECT_EQ(text_only, std::vector<std::string>{});
    EXPECT_EQ(complaints.heard(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvanta::testing
