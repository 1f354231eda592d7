// The language setting through the real window: with the settings file saying German, French or
// Italian, the program's start-up application of the settings gives the window its texts in that
// language, read back from the window's header, the sidebar and the Log page. The sidebar titles,
// the header subtitles and the activity titles are ids kept in tables, translated where shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "glib/glib_ptr.hpp"
#include "gui/app/primary_menu.hpp"
#include "gui/app/shell.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/log/logs.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/language.hpp"

namespace corvanta::testing {
namespace {

class LanguageWindowTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // This build's own catalogues, as an installed program finds its.
        sandbox().env().set("CORVANTA_LOCALE_DIR", CORVANTA_TEST_BUILD_LOCALE_DIR);
    }
    void TearDown() override {
        GuiTest::TearDown();
        // Back to the suite's English for the tests that follow.
        back_to_suite_english();
    }
    std::string title() const { return adw_window_title_get_title(window::WINDOW_TITLE.get()); }
    std::string subtitle() const { return adw_window_title_get_subtitle(window::WINDOW_TITLE.get()); }
    void choose(i18n::UiLanguage language) {
        auto saved =
            app_settings::update_app_settings([&](app_settings::AppSettings& s) { s.appearance.language = language; });
        ASSERT_TRUE(saved.has_value());
        settings_apply::apply_loaded();
    }
};

TEST_F(LanguageWindowTest, TheOverviewSpeaksTheLanguageOfTheSettings) {
    struct Case {
        i18n::UiLanguage language;
        std::string title;
    };
    const std::vector<Case> cases = {
        {i18n::UiLanguage::German, "Übersicht"},
        {i18n::UiLanguage::French, "Vue d’ensemble"},
        {i18n::UiLanguage::Italian, "Panoramica"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(*i18n::language_code(c.language)));
        choose(c.language);
        present();
        EXPECT_EQ(title(), c.title);
        window::hide_main_window();
    }
}

TEST_F(LanguageWindowTest, SidebarTitlesAndActivityTitlesKeptInTablesAreTranslated) {
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        profile::NewProfile home;
        home.name = "Home";
        home.enabled = true;
        home.repository = pbs_repository::encode_repository({"alice@pbs", "127.0.0.1", "", "store"});
        home.backup_id = "pc-home";
        auto inserted = db->insert_profile(home);
        ASSERT_TRUE(inserted);
        const std::string at = time::format_rfc3339_offset(time::now());
        ASSERT_TRUE(
            db->connection().execute_batch("INSERT INTO runs (profile_id, started_at, finished_at, status) VALUES (" +
                                           std::to_string(inserted->id) + ", '" + at + "', '" + at +
                                           "', 'success');"
                                           "INSERT INTO system_events (kind, display_name, status, occurred_at) VALUES "
                                           "('snapshot_mount', 'Home', 'success', '" +
                                           at + "');"));
    }
    choose(i18n::UiLanguage::German);
    present();
    EXPECT_EQ(subtitle(), "Status und letzte Sicherungen");
    GtkWidget* logs_page = gtk_stack_get_child_by_name(stack(), "logs");
    ASSERT_NE(logs_page, nullptr);
    EXPECT_STREQ(gtk_stack_page_get_title(gtk_stack_get_page(stack(), logs_page)), "Protokoll");

    gtk_stack_set_visible_child_name(stack(), "logs");
    EXPECT_TRUE(iterate_until([&] {
        GtkWidget* page = find(logs::kPageName);
        return page != nullptr && find_label(page, "Sicherung schreibgeschützt in der Dateiverwaltung eingehängt") &&
               find_label(page, "Sicherung «Home» erfolgreich abgeschlossen");
    }));
    window::hide_main_window();
}

// The Settings page's language row: saved, applied at once, and the window rebuilt once in the
// new language (the Settings page too); the colour scheme row applies at once as well.
TEST_F(LanguageWindowTest, TheSettingsPageSwitchesLanguageAndColourSchemeInTheRunningWindow) {
    present();
    gtk_stack_set_visible_child_name(stack(), "settings");
    ASSERT_TRUE(iterate_until([&] { return find("settings-row-language") != nullptr; }));
    adw_combo_row_set_selected(ADW_COMBO_ROW(find("settings-row-language")), 1);
    EXPECT_EQ(app_settings::load_app_settings_for_query().appearance.language, i18n::UiLanguage::German);
    ASSERT_TRUE(iterate_until([&] { return title() == "Einstellungen"; }));
    ASSERT_TRUE(iterate_until([&] {
        GtkWidget* row = find("settings-row-language");
        return row != nullptr && std::string(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row))) == "Sprache";
    }));
    EXPECT_EQ(visible_page(), "settings");
    adw_combo_row_set_selected(ADW_COMBO_ROW(find("settings-row-appearance")), 1);
    EXPECT_EQ(adw_style_manager_get_color_scheme(adw_style_manager_get_default()), ADW_COLOR_SCHEME_FORCE_LIGHT);
    adw_combo_row_set_selected(ADW_COMBO_ROW(find("settings-row-appearance")), 0);
    EXPECT_EQ(adw_style_manager_get_color_scheme(adw_style_manager_get_default()), ADW_COLOR_SCHEME_DEFAULT);
    adw_combo_row_set_selected(ADW_COMBO_ROW(find("settings-row-language")), 0);
    ASSERT_TRUE(iterate_until([&] { return title() == "Settings"; }));
}

// The accessible name `widget` has; an empty text when it is `expected`, else what it says instead.
std::string name_mismatch(GtkWidget* widget, const std::string& expected) {
    char* differs =
        gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, expected.c_str());
    std::string out = differs != nullptr ? std::string("'") + differs + "'" : "";
    g_free(differs);
    return out;
}

GtkWidget* first_of_type(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = first_of_type(c, type)) return found;
    }
    return nullptr;
}

GtkWidget* first_with_class(GtkWidget* root, const char* css_class) {
    if (GTK_IS_BUTTON(root) && gtk_widget_has_css_class(root, css_class)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = first_with_class(c, css_class)) return found;
    }
    return nullptr;
}

// Every text of the window's chrome that is not in the language of the moment (the header's
// buttons and the window controls with their names, the primary menu and the shortcuts window, the
// names of the sidebar and its list, and that of the Restore page's search field), as "what: shown
// text" lines; none when all of it speaks that language. Names are read as screen readers get them
// over AT-SPI: the accessible properties.
std::vector<std::string> chrome_in_another_language(GtkWindow* window) {
    std::vector<std::string> out;
    GtkWidget* root = GTK_WIDGET(window);
    auto check_name = [&](const char* what, GtkWidget* widget, const std::string& expected) {
        if (widget == nullptr) {
            out.push_back(std::string(what) + ": missing");
            return;
        }
        if (auto shown = name_mismatch(widget, expected); !shown.empty())
            out.push_back(std::string(what) + ": " + shown);
    };
    auto check_tooltip = [&](const char* what, GtkWidget* widget, const std::string& expected) {
        if (widget == nullptr) return;
        const char* tip = gtk_widget_get_tooltip_text(widget);
        if (tip == nullptr || expected != tip) out.push_back(std::string(what) + " tooltip: " + (tip ? tip : "none"));
    };
    GtkWidget* sidebar = util::find_child_by_name(root, "main-sidebar");
    check_name("sidebar", sidebar, i18n::tr_fmt("Pages"));
    // The list of pages inside it, which the toolkit named once in the language of the start.
    check_name("sidebar list", sidebar != nullptr ? first_of_type(sidebar, GTK_TYPE_LIST_BOX) : nullptr,
               i18n::tr_fmt("Pages"));
    // The Restore page's search field, named by what it searches, as its placeholder says.
    if (GtkWidget* search = util::find_child_by_name(root, "restore-search")) {
        char* placeholder = nullptr;
        g_object_get(search, "placeholder-text", &placeholder, nullptr);
        const std::string shown = placeholder != nullptr ? placeholder : "";
        g_free(placeholder);
        if (shown != i18n::tr_fmt("Search in this folder") && shown != i18n::tr_fmt("Search backup paths")) {
            out.push_back("restore search placeholder: " + shown);
        }
        check_name("restore search", search, shown);
    } else {
        out.push_back("restore search: missing");
    }
    GtkWidget* toggle = util::find_child_by_name(root, "sidebar-toggle");
    check_name("sidebar button", toggle, i18n::tr_fmt("Show sidebar"));
    check_tooltip("sidebar button", toggle, i18n::tr_fmt("Show sidebar"));
    GtkWidget* menu = util::find_child_by_name(root, primary_menu::kButtonName);
    check_name("menu button", menu, i18n::tr_fmt("Main Menu"));
    check_tooltip("menu button", menu, i18n::tr_fmt("Main Menu"));
    if (menu != nullptr) {
        std::vector<std::string> entries;
        GMenuModel* model = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(menu));
        for (int i = 0; model != nullptr && i < g_menu_model_get_n_items(model); ++i) {
            glib::Ptr<GMenuModel> section(g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION));
            for (int j = 0; section && j < g_menu_model_get_n_items(section.get()); ++j) {
                glib::Ptr<GVariant> label(
                    g_menu_model_get_item_attribute_value(section.get(), j, G_MENU_ATTRIBUTE_LABEL, nullptr));
                if (label) entries.emplace_back(g_variant_get_string(label.get(), nullptr));
            }
        }
        const std::vector<std::string> expected = {i18n::tr_fmt("Keyboard Shortcuts"), i18n::tr_fmt("About Corvanta")};
        if (entries != expected) {
            for (const auto& e : entries) out.push_back("menu entry: " + e);
        }
    }
    // The window controls are the toolkit's, named from its own catalogue.
    GtkWidget* close = first_with_class(root, "close");
    check_name("close button", close, g_dgettext("gtk40", "Close"));
    GtkShortcutsWindow* shortcuts = gtk_application_window_get_help_overlay(GTK_APPLICATION_WINDOW(window));
    GtkWidget* group = shortcuts != nullptr ? first_of_type(GTK_WIDGET(shortcuts), GTK_TYPE_SHORTCUTS_GROUP) : nullptr;
    char* group_title = nullptr;
    if (group != nullptr) g_object_get(group, "title", &group_title, nullptr);
    if (group_title == nullptr || i18n::tr_fmt("General") != group_title) {
        out.push_back(std::string("shortcuts: ") + (group_title != nullptr ? group_title : "none"));
    }
    g_free(group_title);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// After a language switch on the Settings page and after a reset, the window's chrome speaks the
// new language, as its pages do: nothing of the header, the menu, the window controls or the
// sidebar stays in the old one.
TEST_F(LanguageWindowTest, TheChromeFollowsASwitchAndAReset) {
    struct Case {
        const char* name;
        i18n::UiLanguage before;
        i18n::UiLanguage after;  // System: by a reset
    };
    const Case cases[] = {
        {"German to English", i18n::UiLanguage::German, i18n::UiLanguage::English},
        {"French to English", i18n::UiLanguage::French, i18n::UiLanguage::English},
        {"English to German", i18n::UiLanguage::English, i18n::UiLanguage::German},
        {"Italian to French", i18n::UiLanguage::Italian, i18n::UiLanguage::French},
        {"reset from German", i18n::UiLanguage::German, i18n::UiLanguage::System},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        choose(c.before);
        present();
        gtk_stack_set_visible_child_name(stack(), "restore");
        ASSERT_TRUE(iterate_until([&] { return find("restore-search") != nullptr; }));
        ASSERT_EQ(joined(chrome_in_another_language(window())), "") << "before the switch";
        const std::string menu_before = i18n::tr_fmt("Main Menu");
        if (c.after == i18n::UiLanguage::System) {
            gtk_stack_set_visible_child_name(stack(), "settings");
            ASSERT_TRUE(iterate_until([&] { return find("settings-reset") != nullptr; }));
            ASSERT_TRUE(click(find("settings-reset")));
            GtkWidget* dialog = nullptr;
            ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named("reset-dialog")) != nullptr; }));
            std::vector<std::string> toasts;
            util::detail::set_toast_observer([&toasts](const std::string& text) { toasts.push_back(text); });
            adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "reset");
            gtk_window_destroy(GTK_WINDOW(dialog));
            const bool reset = iterate_until([&] { return !toasts.empty(); });
            util::detail::set_toast_observer(nullptr);
            ASSERT_TRUE(reset);
        } else {
            // What the Settings page's language row does once it saved the choice.
            choose(c.after);
            window::reload_ui_language();
        }
        ASSERT_NE(i18n::tr_fmt("Main Menu"), menu_before) << "the languages differ in what is checked";
        ASSERT_TRUE(iterate_until([&] { return find("restore-search") != nullptr; }));
        EXPECT_EQ(joined(chrome_in_another_language(window())), "");
        window::hide_main_window();
    }
}

// The German catalogue's texts that are no English id themselves ("Profile" is both) and are
// longer than three characters (so that no short shared word counts), read from locale/de.po.
std::set<std::string> german_only_texts() {
    std::ifstream in(std::string(CORVANTA_SOURCE_DIR) + "/locale/de.po");
    std::set<std::string> out, ids;
    std::string id, str, line;
    std::string* current = nullptr;
    auto unquote = [](std::string_view quoted) {
        std::string text;
        for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
            if (quoted[i] == '\\' && i + 2 < quoted.size()) {
                ++i;
                text += quoted[i] == 'n' ? '\n' : quoted[i];
            } else {
                text += quoted[i];
            }
        }
        return text;
    };
    auto finish = [&] {
        if (!id.empty() && str.size() > 3 && str != id) out.insert(str);
        ids.insert(id);
        id.clear();
        str.clear();
    };
    while (std::getline(in, line)) {
        if (line.starts_with("msgid \"")) {
            finish();
            id = unquote(std::string_view(line).substr(6));
            current = &id;
        } else if (line.starts_with("msgstr \"")) {
            str = unquote(std::string_view(line).substr(7));
            current = &str;
        } else if (line.starts_with("\"") && current != nullptr) {
            *current += unquote(line);
        } else {
            current = nullptr;
        }
    }
    finish();
    for (const auto& english : ids) out.erase(english);
    return out;
}

// Every text a page shows in its labels and rows.
void collect_texts(GtkWidget* widget, std::vector<std::string>& out) {
    if (GTK_IS_LABEL(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (ADW_IS_PREFERENCES_ROW(widget)) out.emplace_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget)));
    if (ADW_IS_ACTION_ROW(widget)) {
        if (const char* sub = adw_action_row_get_subtitle(ADW_ACTION_ROW(widget))) out.emplace_back(sub);
    }
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        collect_texts(c, out);
    }
}

// The German texts a page shows (none once it speaks English).
std::vector<std::string> german_texts_of(GtkWidget* page, const std::set<std::string>& german) {
    std::vector<std::string> texts, found;
    collect_texts(page, texts);
    for (const auto& text : texts) {
        if (german.contains(text)) found.push_back(text);
    }
    return found;
}

// A reset from German goes back to the system's language (English here): the header, the sidebar
// and every page already built speak it at once, the Settings page the reset came from included.
TEST_F(LanguageWindowTest, AResetFromGermanRebuildsEveryPageInTheSystemLanguage) {
    const std::set<std::string> german = german_only_texts();
    ASSERT_GT(german.size(), 100u);
    choose(i18n::UiLanguage::German);
    present();
    const char* names[] = {"dashboard", "profiles", "restore", "encryption", "logs", "about", "settings"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        gtk_stack_set_visible_child_name(stack(), name);
        // Built and filled in German: the check below has something to find.
        ASSERT_TRUE(iterate_until([&] {
            GtkWidget* page = gtk_stack_get_child_by_name(stack(), name);
            return page != nullptr && !german_texts_of(page, german).empty();
        }));
    }
    ASSERT_TRUE(iterate_until([&] { return find("settings-reset") != nullptr; }));
    ASSERT_TRUE(click(find("settings-reset")));
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named("reset-dialog")) != nullptr; }));
    std::vector<std::string> toasts;
    util::detail::set_toast_observer([&toasts](const std::string& text) { toasts.push_back(text); });
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "reset");
    gtk_window_destroy(GTK_WINDOW(dialog));  // answered without a click: not closed by itself
    const bool reset = iterate_until(
        [&] { return std::find(toasts.begin(), toasts.end(), "All local data was reset.") != toasts.end(); });
    util::detail::set_toast_observer(nullptr);
    ASSERT_TRUE(reset);

    EXPECT_EQ(title(), "Settings");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        GtkWidget* page = gtk_stack_get_child_by_name(stack(), name);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(german.count(gtk_stack_page_get_title(gtk_stack_get_page(stack(), page))), 0u);
        gtk_stack_set_visible_child_name(stack(), name);
        page = gtk_stack_get_child_by_name(stack(), name);
        EXPECT_EQ(german.count(title()), 0u) << title();
        EXPECT_EQ(german.count(subtitle()), 0u) << subtitle();
        const auto left = german_texts_of(page, german);
        EXPECT_TRUE(left.empty()) << left.front();
    }
    window::hide_main_window();
}

}  // namespace
}  // namespace corvanta::testing
