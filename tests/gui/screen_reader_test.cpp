// What a screen reader is told the controls are called, read as an AT-SPI client reads it from the
// accessibility bus (tests/gui/screen_reader.hpp): every row of the profile editor, every group of
// the Settings page, the lists of the Profiles, Log and About pages and the header's menu, each
// named once and in the language of the moment, before and after a switch on the Settings page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/base/child_language.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/primary_menu.hpp"
#include "gui/app/window.hpp"
#include "gui/log/logs.hpp"
#include "gui/profiles/editor.hpp"
#include "gui/profiles/page.hpp"
#include "gui/widgets/form_fields.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/screen_reader.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace editor = profiles::editor;

constexpr const char* kScreenReaderSecret = "5d2a7e1c-3b9f-4c8d-a6e2-1f0b9c8d7e6a";

// The first descendant of `root` (or root) of `type` that is shown; null when none.
GtkWidget* shown_of_type(GtkWidget* root, GType type) {
    if (root == nullptr || !gtk_widget_get_visible(root)) return nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = shown_of_type(c, type)) return found;
    }
    return nullptr;
}

// The preferences group below `root` titled `title` (as the pages set it: markup, escaped).
GtkWidget* group_titled(GtkWidget* root, const std::string& title) {
    if (root == nullptr) return nullptr;
    if (ADW_IS_PREFERENCES_GROUP(root)) {
        const char* own = adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(root));
        if (own != nullptr && (util::escape_pango_markup(title) == own || title == own)) return root;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = group_titled(c, title)) return found;
    }
    return nullptr;
}

// The shown list of the group titled `title`: its rows, or a block of rows it holds.
GtkWidget* list_of_group(GtkWidget* root, const std::string& title) {
    return shown_of_type(group_titled(root, title), GTK_TYPE_LIST_BOX);
}

// The list box holding the row named `row_name`.
GtkWidget* list_holding(GtkWidget* root, const char* row_name) {
    GtkWidget* row = find_widget(root, row_name);
    if (row == nullptr) return nullptr;
    for (GtkWidget* w = gtk_widget_get_parent(row); w != nullptr; w = gtk_widget_get_parent(w)) {
        if (GTK_IS_LIST_BOX(w)) return w;
    }
    return nullptr;
}

// A password row's reveal toggle: the button whose image shows the reveal or conceal icon.
GtkWidget* reveal_button(GtkWidget* root) {
    if (root == nullptr) return nullptr;
    if (GTK_IS_BUTTON(root)) {
        GtkWidget* child = gtk_button_get_child(GTK_BUTTON(root));
        const char* icon =
            child != nullptr && GTK_IS_IMAGE(child) ? gtk_image_get_icon_name(GTK_IMAGE(child)) : nullptr;
        for (auto needle : form_fields::kRevealNeedles) {
            if (icon != nullptr && std::string_view(icon).find(needle) != std::string_view::npos) return root;
        }
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = reveal_button(c)) return found;
    }
    return nullptr;
}

class ScreenReaderTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ASSERT_TRUE(screen_reader::started()) << "this suite runs with an accessibility bus only";
        // This build's own catalogues, as an installed program finds its.
        sandbox().env().set("CORVANTA_LOCALE_DIR", CORVANTA_TEST_BUILD_LOCALE_DIR);
        // Advanced mode shows every group of the Settings page and every row of the editor.
        ASSERT_TRUE(
            app_settings::update_app_settings([](app_settings::AppSettings& s) { s.appearance.advanced_mode = true; }));
    }
    void TearDown() override {
        if (GtkWindow* w = editor::EDITOR_WINDOW.get()) gtk_window_destroy(w);
        GuiTest::TearDown();
        // Back to the suite's English for the tests that follow.
        process::change_child_language("en", [] { ::setenv("LANGUAGE", "en", 1); });
        i18n::rebind_textdomain();
    }

    profile::BackupProfile stored_profile() {
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        profile::NewProfile n;
        n.name = "Docs";
        n.enabled = true;
        n.repository = pbs_repository::encode_repository(
            parts("alice", "127.0.0.1:8007", std::string("nightly=") + kScreenReaderSecret, "store1"));
        n.backup_id = "pc1";
        n.paths = {sandbox().home().string()};
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << (stored ? "" : stored.error().display());
        profile::BackupProfile p;
        if (stored) {
            auto read = db->get_profile(stored->id);
            EXPECT_TRUE(read);
            if (read) p = *read;
        }
        return p;
    }

    // Builds the pages the table reads (they are built on first use) and opens the editor.
    void show_everything(const profile::BackupProfile& stored) {
        present();
        for (const char* page : {"profiles", "logs", "about", "settings"}) {
            gtk_stack_set_visible_child_name(stack(), page);
            drain_main_context();
        }
        ASSERT_TRUE(iterate_until([&] {
            return find(profiles::kPartnerRowName) != nullptr && find(logs::kStatusFilterName) != nullptr &&
                   find("about-legal") != nullptr && find("settings-row-language") != nullptr;
        }));
        editor::present(window(), stored, [] {});
        ASSERT_NE(editor::EDITOR_WINDOW.get(), nullptr);
        auto form = editor::detail::last_form();
        ASSERT_TRUE(form);
        ASSERT_TRUE(iterate_until([&] { return form->host_cli_known; }));
        ASSERT_TRUE(iterate_until([] { return gtk_widget_get_mapped(GTK_WIDGET(editor::EDITOR_WINDOW.get())); }));
    }

    GtkWidget* in_editor(const char* name) const { return find_widget(GTK_WIDGET(editor::EDITOR_WINDOW.get()), name); }
    GtkWidget* editor_root() const { return GTK_WIDGET(editor::EDITOR_WINDOW.get()); }

    struct Case {
        std::string what;
        std::function<GtkWidget*()> widget;
        const char* name;  // the text's id, translated into the language of the moment
    };

    // Each control of the table as the screen reader reads it, one "what: read" line for each
    // that differs from its expected name.
    std::vector<std::string> misread(const std::vector<Case>& cases) const {
        std::vector<std::string> out;
        for (const auto& c : cases) {
            const std::string expected = i18n::tr_fmt(c.name);
            const screen_reader::Spoken spoken = screen_reader::name_of(c.widget());
            if (!spoken.error.empty()) {
                out.push_back(c.what + ": " + spoken.error);
            } else if (spoken.name != expected) {
                out.push_back(c.what + ": read \"" + spoken.name + "\", expected \"" + expected + "\"");
            }
        }
        return out;
    }

    std::vector<Case> table() {
        auto main_root = [this] { return GTK_WIDGET(window()); };
        auto in_row = [this](const char* row, GType type) {
            return [this, row, type] { return shown_of_type(in_editor(row), type); };
        };
        std::vector<Case> cases = {
            // The profile editor's rows, its groups' lists and its reveal toggle.
            {"editor name row", [this] { return in_editor("profile-name"); }, "Name"},
            {"editor active switch", in_row("profile-enabled", GTK_TYPE_SWITCH), "Profile active"},
            {"editor server row", [this] { return in_editor("profile-host"); }, "Server address"},
            {"editor username row", [this] { return in_editor("profile-username"); }, "Username"},
            {"editor token row", [this] { return in_editor("profile-api-token"); }, "API token"},
            {"editor datastore row", [this] { return in_editor("profile-datastore"); }, "Datastore"},
            {"editor execution row", [this] { return in_editor("profile-execution"); }, "Execution"},
            {"editor schedule row", [this] { return in_editor("profile-schedule"); }, "How often"},
            {"editor warning days", in_row("profile-warn-days", GTK_TYPE_SPIN_BUTTON), "Warning after (days)"},
            {"editor General list", [this] { return list_of_group(editor_root(), i18n::tr_fmt("General")); },
             "General"},
            {"editor server list", [this] { return list_of_group(editor_root(), i18n::tr_fmt("Backup server")); },
             "Backup server"},
            {"editor folders list", [this] { return list_of_group(editor_root(), i18n::tr_fmt("Folders to back up")); },
             "Folders to back up"},
            {"token reveal toggle", [this] { return reveal_button(in_editor("profile-api-token")); }, "Show text"},
            {"editor advanced switch", [this] { return in_editor("profile-advanced-switch"); }, "Advanced"},
            // The Settings page's groups, a switch of its rows and its advanced-mode switch.
            {"settings Startup", [=] { return list_of_group(main_root(), i18n::tr_fmt("Startup")); }, "Startup"},
            {"settings Language & appearance",
             [=] { return list_of_group(main_root(), i18n::tr_fmt("Language & appearance")); },
             "Language & appearance"},
            {"settings Backup conditions",
             [=] { return list_of_group(main_root(), i18n::tr_fmt("Backup conditions")); }, "Backup conditions"},
            {"settings Notifications", [=] { return list_of_group(main_root(), i18n::tr_fmt("Notifications")); },
             "Notifications"},
            {"settings Tray & behavior", [=] { return list_of_group(main_root(), i18n::tr_fmt("Tray & behavior")); },
             "Tray & behavior"},
            {"settings start at login switch",
             [=] { return shown_of_type(list_of_group(main_root(), i18n::tr_fmt("Startup")), GTK_TYPE_SWITCH); },
             "Start at login"},
            {"settings advanced switch", [this] { return find("settings-advanced"); }, "Advanced"},
            // The header's menu, through the toggle button that takes the focus.
            {"header menu", [this] { return shown_of_type(find(primary_menu::kButtonName), GTK_TYPE_TOGGLE_BUTTON); },
             "Main Menu"},
            // Lists that have no title of their own.
            {"profiles partner list", [=] { return list_holding(main_root(), profiles::kPartnerRowName); },
             "Backup as a Service by Quillfern GmbH"},
            {"log status filter list", [=] { return list_holding(main_root(), logs::kStatusFilterName); }, "Status"},
            {"log profile filter list", [=] { return list_holding(main_root(), logs::kProfileFilterName); }, "Profile"},
            {"log search list", [=] { return list_holding(main_root(), logs::kSearchName); }, "Search"},
            {"about version list", [=] { return list_holding(main_root(), "about-version"); }, "Version"},
            {"about updates list", [=] { return list_holding(main_root(), "about-check-updates"); }, "Updates"},
            {"about legal list", [=] { return list_holding(main_root(), "about-legal"); }, "Legal notice and support"},
        };
        return cases;
    }

    // The table, then the token row asking for the secret again and the revealed secret's toggle.
    void read_everything() {
        EXPECT_EQ(misread(table()), std::vector<std::string>{});
        // A changed server asks for the stored secret again: the row says so, once.
        gtk_editable_set_text(GTK_EDITABLE(in_editor("profile-host")), "198.51.100.7");
        EXPECT_EQ(misread({{"editor token row asking again", [this] { return in_editor("profile-api-token"); },
                            "API token: enter its secret again"}}),
                  std::vector<std::string>{});
        // The toggle says what it does next.
        GtkWidget* reveal = reveal_button(in_editor("profile-api-token"));
        ASSERT_NE(reveal, nullptr);
        g_signal_emit_by_name(reveal, "clicked");
        EXPECT_EQ(misread({{"token reveal toggle, secret shown", [=] { return reveal; }, "Hide text"}}),
                  std::vector<std::string>{});
    }
};

TEST_F(ScreenReaderTest, EveryControlIsReadOnceByItsNameInTheLanguageOfTheMoment) {
    const profile::BackupProfile stored = stored_profile();
    ASSERT_NE(stored.id, 0);
    {
        SCOPED_TRACE("English");
        show_everything(stored);
        read_everything();
    }
    // The switch on the Settings page closes the editor and builds the pages again.
    gtk_stack_set_visible_child_name(stack(), "settings");
    ASSERT_TRUE(iterate_until([&] { return find("settings-row-language") != nullptr; }));
    adw_combo_row_set_selected(ADW_COMBO_ROW(find("settings-row-language")), 1);
    ASSERT_TRUE(iterate_until([&] {
        GtkWidget* row = find("settings-row-language");
        return row != nullptr && std::string(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row))) == "Sprache";
    }));
    ASSERT_NE(i18n::tr_fmt("Server address"), "Server address") << "the program speaks German now";
    {
        SCOPED_TRACE("German");
        show_everything(stored);
        read_everything();
    }
}

}  // namespace
}  // namespace corvanta::testing
