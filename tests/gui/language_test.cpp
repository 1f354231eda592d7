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

#include "core/base/child_language.hpp"
#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/shell.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/log/logs.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"
#include "tests/gui/gui_fixture.hpp"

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
        process::change_child_language("en", [] { ::setenv("LANGUAGE", "en", 1); });
        i18n::rebind_textdomain();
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
