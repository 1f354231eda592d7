// What a screen reader is told the controls are called, read as an AT-SPI client reads it from the
// accessibility bus (tests/gui/screen_reader.hpp): every row and list of the profile editor with
// Advanced on, every group of the Settings page, the lists of the Profiles, Log and About pages and
// the header's menu, each named once and in the language of the moment, before and after a switch
// on the Settings page; and the Restore page's rows, where the focus stops in them, the switch's
// state after a refusal, and the message dialogs' buttons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/base/child_language.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/primary_menu.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/log/logs.hpp"
#include "gui/profiles/editor.hpp"
#include "gui/profiles/page.hpp"
#include "gui/profiles/profile_io.hpp"
#include "gui/restore/page_shared.hpp"
#include "gui/widgets/form_fields.hpp"
#include "gui/widgets/message.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"
#include "tests/gui/screen_reader.hpp"
#include "tests/gui/served_fixture.hpp"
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

// The shown list boxes below `root` (or root), in the order of the tree.
void shown_lists(GtkWidget* root, std::vector<GtkWidget*>& out) {
    if (root == nullptr || !gtk_widget_get_visible(root)) return;
    if (GTK_IS_LIST_BOX(root)) out.push_back(root);
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        shown_lists(c, out);
    }
}

// The shown list boxes of the group titled `title`: its rows' own list, then the lists of the
// blocks placed after them.
std::vector<GtkWidget*> lists_of_group(GtkWidget* root, const std::string& title) {
    std::vector<GtkWidget*> out;
    shown_lists(group_titled(root, title), out);
    return out;
}

GtkWidget* nth(const std::vector<GtkWidget*>& widgets, std::size_t i) {
    return i < widgets.size() ? widgets[i] : nullptr;
}

// The widgets the focus stops at, one Tab after another, from entering `row` until it leaves it.
std::vector<GtkWidget*> focus_stops(GtkWidget* row) {
    std::vector<GtkWidget*> out;
    GtkRoot* root = row != nullptr ? gtk_widget_get_root(row) : nullptr;
    if (root == nullptr) return out;
    gtk_root_set_focus(root, nullptr);
    for (int i = 0; i < 8 && gtk_widget_child_focus(row, GTK_DIR_TAB_FORWARD); ++i) {
        GtkWidget* focus = gtk_root_get_focus(root);
        if (focus == nullptr || (!out.empty() && out.back() == focus)) break;
        out.push_back(focus);
    }
    return out;
}

// What a screen reader says at each of `row`'s focus stops.
std::vector<std::string> spoken_stops(GtkWidget* row) {
    std::vector<std::string> out;
    for (GtkWidget* stop : focus_stops(row)) {
        const screen_reader::Spoken spoken = screen_reader::name_of(stop);
        out.push_back(spoken.error.empty() ? spoken.name : "(" + spoken.error + ")");
    }
    return out;
}

// The object a screen reader is told has the focus when `focus` takes it: GTK tells of the text
// part of an entry, a search entry or a spin button by the widget it edits for; anything else
// itself.
GtkWidget* told_of(GtkWidget* focus) {
    GtkWidget* parent = focus != nullptr ? gtk_widget_get_parent(focus) : nullptr;
    if (parent != nullptr && GTK_IS_EDITABLE(parent) &&
        gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(focus)) == GTK_ACCESSIBLE_ROLE_NONE &&
        gtk_editable_get_delegate(GTK_EDITABLE(parent)) == GTK_EDITABLE(focus)) {
        return parent;
    }
    return focus;
}

// What a screen reader is told at each stop of `window`, Tab after Tab from `start` (which is not
// read) for at most `limit` steps or until the focus leaves `within` or comes back to `start`:
// the name heard, or "(why none is heard)".
std::vector<std::string> told_stops(GtkWindow* window, GtkWidget* start, GtkWidget* within, int limit) {
    std::vector<std::string> out;
    if (!gtk_widget_grab_focus(start)) return {"(the first stop takes no focus)"};
    for (int i = 0; i < limit; ++i) {
        g_signal_emit_by_name(window, "move-focus", GTK_DIR_TAB_FORWARD);
        drain_main_context();
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        if (focus == nullptr || focus == start || !gtk_widget_is_ancestor(focus, within)) break;
        const screen_reader::Spoken spoken = screen_reader::name_of(told_of(focus));
        if (!spoken.error.empty()) {
            out.push_back("(" + spoken.error + ")");
        } else if (spoken.name.empty() || spoken.name.starts_with("Gtk") || spoken.name.starts_with("Adw") ||
                   spoken.name == G_OBJECT_TYPE_NAME(told_of(focus))) {
            out.push_back(std::string("(a ") + G_OBJECT_TYPE_NAME(focus) + " without a name: \"" + spoken.name + "\")");
        } else {
            out.push_back(spoken.name);
        }
    }
    return out;
}

// `root` and every widget below it that is mapped (below a widget that is not, none is).
std::vector<GtkWidget*> mapped_below(GtkWidget* root) {
    std::vector<GtkWidget*> out;
    std::vector<GtkWidget*> todo{root};
    while (!todo.empty()) {
        GtkWidget* w = todo.back();
        todo.pop_back();
        if (!gtk_widget_get_mapped(w)) continue;
        out.push_back(w);
        for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c))
            todo.push_back(c);
    }
    return out;
}

// The shown panes, lists and labels below `root` that can take the focus themselves and that a
// screen reader finds without a name of their own (a nameless stop), as "Type: why".
std::vector<std::string> nameless_focusables(GtkWidget* root) {
    std::vector<std::string> out;
    for (GtkWidget* w : mapped_below(root)) {
        const bool kind = GTK_IS_SCROLLED_WINDOW(w) || GTK_IS_VIEWPORT(w) || GTK_IS_LIST_BOX(w) || GTK_IS_LABEL(w);
        if (!kind || !gtk_widget_get_focusable(w) || !gtk_widget_get_can_focus(w)) continue;
        const screen_reader::Spoken spoken = screen_reader::name_of(w);
        if (!spoken.error.empty()) {
            out.push_back(std::string(G_OBJECT_TYPE_NAME(w)) + ": " + spoken.error);
        } else if (spoken.name.empty() || spoken.name.starts_with("Gtk") || spoken.name.starts_with("Adw")) {
            out.push_back(std::string(G_OBJECT_TYPE_NAME(w)) + ": \"" + spoken.name + "\"");
        }
    }
    return out;
}

// The text of a row that holds one label.
std::string label_of_row(GtkWidget* row) {
    GtkWidget* label =
        row != nullptr && GTK_IS_LIST_BOX_ROW(row) ? gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)) : nullptr;
    return label != nullptr && GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// The button of `dialog` showing `text`.
GtkWidget* button_showing(GtkWidget* root, std::string_view text) {
    if (root == nullptr) return nullptr;
    if (GTK_IS_BUTTON(root)) {
        GtkWidget* child = gtk_button_get_child(GTK_BUTTON(root));
        if (child != nullptr && GTK_IS_LABEL(child) && text == gtk_label_get_text(GTK_LABEL(child))) return root;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = button_showing(c, text)) return found;
    }
    return nullptr;
}

// The text an entry row shows as its title (its markup, when it has markup on, taken away).
std::string shown_title(GtkWidget* row) {
    const char* title = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
    std::string shown = title != nullptr ? title : "";
    char* text = nullptr;
    if (adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row)) &&
        pango_parse_markup(shown.c_str(), -1, 0, nullptr, &text, nullptr, nullptr)) {
        shown = text;
        g_free(text);
    }
    return shown;
}

// The text box of every shown entry row below `root` that a screen reader does not read by the
// row's title, as "title: read \"…\""; `seen` counts the text boxes read.
std::vector<std::string> misread_text_boxes(GtkWidget* root, int& seen) {
    std::vector<std::string> out;
    for (GtkWidget* w : mapped_below(root)) {
        if (!ADW_IS_ENTRY_ROW(w)) continue;
        ++seen;
        const std::string title = shown_title(w);
        const screen_reader::Spoken spoken =
            screen_reader::name_of(GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(w))));
        if (!spoken.error.empty()) {
            out.push_back(title + ": " + spoken.error);
        } else if (spoken.name != title) {
            out.push_back(title + ": read \"" + spoken.name + "\"");
        }
    }
    return out;
}

// The toplevel window shown last that is not `other`; null when none.
GtkWidget* newest_toplevel_but(GtkWidget* other) {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWidget* found = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (w != other && gtk_widget_get_mapped(w) && !GTK_IS_POPOVER(w)) found = w;
        g_object_unref(w);
    }
    return found;
}

class ScreenReaderTest : public ServedGuiTest {
protected:
    void SetUp() override {
        ServedGuiTest::SetUp();
        restore::detail::set_toast_observer([this](const std::string& title) { restore_toasts.push_back(title); });
        ASSERT_TRUE(screen_reader::started()) << "this suite runs with an accessibility bus only";
        // This build's own catalogues, as an installed program finds its.
        sandbox().env().set("CORVANTA_LOCALE_DIR", CORVANTA_TEST_BUILD_LOCALE_DIR);
        // Advanced mode shows every group of the Settings page and every row of the editor.
        ASSERT_TRUE(
            app_settings::update_app_settings([](app_settings::AppSettings& s) { s.appearance.advanced_mode = true; }));
    }
    void TearDown() override {
        if (GtkWindow* w = editor::EDITOR_WINDOW.get()) gtk_window_destroy(w);
        restore::detail::set_toast_observer(nullptr);
        ServedGuiTest::TearDown();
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

    std::vector<std::string> restore_toasts;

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
            // With Advanced on: the lists that follow a group's own rows.
            {"editor commands before backup",
             [this] { return nth(lists_of_group(editor_root(), i18n::tr_fmt("Before backup")), 1); },
             "Commands before backup"},
            {"editor options before backup",
             [this] { return nth(lists_of_group(editor_root(), i18n::tr_fmt("Before backup")), 2); },
             "Options before backup"},
            {"editor commands after backup",
             [this] { return nth(lists_of_group(editor_root(), i18n::tr_fmt("After backup")), 1); },
             "Commands after backup"},
            {"editor options after backup",
             [this] { return nth(lists_of_group(editor_root(), i18n::tr_fmt("After backup")), 2); },
             "Options after backup"},
            {"editor exclude patterns",
             [this] { return nth(lists_of_group(editor_root(), i18n::tr_fmt("Skip these files")), 0); },
             "Exclude patterns"},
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
            {"log search text box",
             [this] { return GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(find(logs::kSearchName)))); }, "Search"},
            {"about version list", [=] { return list_holding(main_root(), "about-version"); }, "Version"},
            {"about updates list", [=] { return list_holding(main_root(), "about-check-updates"); }, "Updates"},
            {"about legal list", [=] { return list_holding(main_root(), "about-legal"); }, "Legal notice and support"},
        };
        return cases;
    }

    // Every list the editor shows with Advanced on, read by a name of its own rather than its
    // widget type; and the folder list's row, where the focus stops at the row (named by its
    // folder) and its remove button, no nameless stop between.
    void read_editor_lists(const std::string& folder) {
        ASSERT_TRUE(gtk_switch_get_active(GTK_SWITCH(in_editor("profile-advanced-switch"))));
        std::vector<GtkWidget*> lists;
        shown_lists(editor_root(), lists);
        EXPECT_GE(lists.size(), 12u);
        std::vector<std::string> unnamed;
        for (GtkWidget* list : lists) {
            const screen_reader::Spoken spoken = screen_reader::name_of(list);
            if (!spoken.error.empty() || spoken.name.empty() || spoken.name.starts_with("Gtk") ||
                spoken.name.starts_with("Adw")) {
                unnamed.push_back(spoken.error.empty() ? spoken.name : spoken.error);
            }
        }
        EXPECT_EQ(unnamed, std::vector<std::string>{});
        GtkWidget* folders = list_of_group(editor_root(), i18n::tr_fmt("Folders to back up"));
        ASSERT_NE(folders, nullptr);
        EXPECT_EQ(spoken_stops(gtk_widget_get_first_child(folders)),
                  (std::vector<std::string>{folder, i18n::tr_fmt("Remove {item}", {{"item", folder}})}));
    }

    // The table, then the token row asking for the secret again and the revealed secret's toggle.
    void read_everything() {
        EXPECT_EQ(misread(table()), std::vector<std::string>{});
        int text_boxes = 0;
        EXPECT_EQ(misread_text_boxes(GTK_WIDGET(window()), text_boxes), std::vector<std::string>{});
        EXPECT_EQ(misread_text_boxes(editor_root(), text_boxes), std::vector<std::string>{});
        EXPECT_GE(text_boxes, 8);
        read_editor_lists(sandbox().home().string());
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

// The Restore page as a screen reader meets it: the profile row titled as it is read, every row of
// the file list one focus stop with the entry's name (its check box the next), the empty folder's
// row and the keys list's hint named by their text, the menu's popover and the dialogs' buttons
// named once, and "Restore to original location" heard as it is drawn after it was refused.
TEST_F(ScreenReaderTest, TheRestorePageAndTheDialogsAreReadAsTheyAreShown) {
    add_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714557600,"size":1536,
        "archives":["Documents-1.pxar","other.pxar"],
        "entries":{"Documents-1.pxar":[{"path":"empty","type":"d"},{"path":"notes.txt","type":"f"}],
                   "other.pxar":[{"path":"a.txt","type":"f"}]}})");
    present();
    gtk_stack_set_visible_child_name(stack(), "restore");
    const std::string snapshot = "snap|host/pc1/2024-05-01T10:00:00Z";
    ASSERT_TRUE(iterate_until([&] { return find(snapshot) != nullptr; }));
    GtkWidget* combo = find_widget_of_type(find("restore-page"), ADW_TYPE_COMBO_ROW);
    ASSERT_NE(combo, nullptr);
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(combo)), "Profile");
    EXPECT_EQ(misread({{"profile row", [=] { return combo; }, "Profile"}}), std::vector<std::string>{});
    gtk_list_box_select_row(GTK_LIST_BOX(find("restore-snapshots-list")), GTK_LIST_BOX_ROW(find(snapshot)));
    ASSERT_TRUE(iterate_until([&] { return find("arc|other.pxar") != nullptr; }));

    // The archive without a certain place: its file row, then the switch refused for it.
    ASSERT_TRUE(click(find("arc|other.pxar")));
    ASSERT_TRUE(iterate_until([&] { return find("cat|other.pxar|a.txt") != nullptr; }));
    EXPECT_EQ(spoken_stops(find("cat|other.pxar|a.txt")), (std::vector<std::string>{"a.txt", "Restore file a.txt"}));
    GtkWidget* original = find("restore-original-path");
    gtk_switch_set_active(GTK_SWITCH(original), TRUE);
    ASSERT_TRUE(iterate_until([&] { return !restore_toasts.empty(); }));
    drain_main_context();
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(original)));
    EXPECT_FALSE(gtk_switch_get_state(GTK_SWITCH(original)));
    screen_reader::Checked heard = screen_reader::checked_of(original);
    EXPECT_EQ(heard.error, "");
    EXPECT_FALSE(heard.checked) << "drawn off, read as on";

    // The next archive, one with a place, starts from the switch as it is: off, heard off, and
    // turned on it fills the target and lets the whole archive be restored.
    ASSERT_TRUE(click(find("restore-back-btn")));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    ASSERT_TRUE(click(find("arc|Documents-1.pxar")));
    ASSERT_TRUE(iterate_until([&] { return find("cat|Documents-1.pxar|empty") != nullptr; }));
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(original)));
    heard = screen_reader::checked_of(original);
    EXPECT_EQ(heard.error, "");
    EXPECT_FALSE(heard.checked);
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-full-btn")));
    gtk_switch_set_active(GTK_SWITCH(original), TRUE);
    drain_main_context();
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(find("restore-target-entry")))),
              (sandbox().home() / "Documents-1").string());
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-full-btn")));
    heard = screen_reader::checked_of(original);
    EXPECT_EQ(heard.error, "");
    EXPECT_TRUE(heard.checked);
    EXPECT_EQ(restore_toasts.size(), 1u);

    // A folder row, and the row an empty folder shows.
    EXPECT_EQ(spoken_stops(find("cat|Documents-1.pxar|empty")),
              (std::vector<std::string>{"empty", "Restore folder empty"}));
    ASSERT_TRUE(click(find("cat|Documents-1.pxar|empty")));
    ASSERT_TRUE(iterate_until([&] { return find("restore-info-row") != nullptr; }));
    GtkWidget* empty_row = find("restore-info-row");
    const std::string empty_text = label_of_row(empty_row);
    ASSERT_NE(empty_text, "");
    const screen_reader::Spoken empty_spoken = screen_reader::name_of(empty_row);
    EXPECT_EQ(empty_spoken.error, "");
    EXPECT_EQ(empty_spoken.name, empty_text);

    // The keys list without keys says so, by its text.
    gtk_stack_set_visible_child_name(stack(), "encryption");
    ASSERT_TRUE(iterate_until([&] { return find("key-hint") != nullptr; }));
    const screen_reader::Spoken hint = screen_reader::name_of(find("key-hint"));
    EXPECT_EQ(hint.error, "");
    EXPECT_EQ(hint.name, label_of_row(find("key-hint")));

    // The header's menu, open.
    GtkWidget* menu_button = find(primary_menu::kButtonName);
    ASSERT_NE(menu_button, nullptr);
    gtk_menu_button_popup(GTK_MENU_BUTTON(menu_button));
    GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(menu_button));
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
    EXPECT_EQ(misread({{"main menu", [=] { return GTK_WIDGET(popover); }, "Main Menu"}}), std::vector<std::string>{});
    gtk_menu_button_popdown(GTK_MENU_BUTTON(menu_button));

    // Dialogs: a message too long for a toast, a question, and what an import of several profiles did.
    AdwToastOverlay* overlay = ADW_TOAST_OVERLAY(find_widget_of_type(GTK_WIDGET(window()), ADW_TYPE_TOAST_OVERLAY));
    ASSERT_NE(overlay, nullptr);
    message::show_message(overlay, "Export failed: " + std::string(400, 'x'));
    ASSERT_TRUE(iterate_until([] {
        GtkWidget* d = toplevel_named("message-dialog");
        return d != nullptr && gtk_widget_get_mapped(d);
    }));
    GtkWidget* message_dialog = toplevel_named("message-dialog");
    GtkWidget* question = compat::confirmation_dialog_new(
        window(), "question-dialog", "Files already exist", "Overwrite them?", {"cancel", "Cancel"},
        {"overwrite", "Overwrite"}, ADW_RESPONSE_DESTRUCTIVE, compat::DefaultAnswer::Dismiss, [](bool) {});
    gtk_window_present(GTK_WINDOW(question));
    using Kind = profiles::profile_io::ImportReport::Kind;
    profiles::profile_io::show_import_result(
        overlay, profiles::profile_io::ImportReport{
                     Kind::Several,
                     {},
                     {},
                     false,
                     {{"Laptop", false,
                       "repository lacks the API token's secret: add it after the token name, as in "
                       "user@realm!token=SECRET@host:port:datastore"},
                      {"Home", false, "The port 8008 is not the port 8007."}}});
    ASSERT_TRUE(iterate_until([&] {
        GtkWidget* d = toplevel_named("import-result-dialog");
        return d != nullptr && gtk_widget_get_mapped(d) && gtk_widget_get_mapped(question);
    }));
    GtkWidget* imported = toplevel_named("import-result-dialog");
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(imported)), "No profile was imported");
    EXPECT_EQ(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(imported))),
              "Profile Laptop not imported: Repository lacks the API token's secret: add it after the token name, as "
              "in user@realm!token=SECRET@host:port:datastore.\n"
              "Profile Home not imported: The port 8008 is not the port 8007.");
    EXPECT_EQ(misread({
                  {"message dialog's button", [=] { return button_showing(message_dialog, "Close"); }, "Close"},
                  {"question's dismissal", [=] { return button_showing(question, "Cancel"); }, "Cancel"},
                  {"question's answer", [=] { return button_showing(question, "Overwrite"); }, "Overwrite"},
                  {"import result dialog", [=] { return imported; }, "No profile was imported"},
                  {"import result's button", [=] { return button_showing(imported, "Close"); }, "Close"},
              }),
              std::vector<std::string>{});
    for (GtkWidget* d : {message_dialog, question, imported}) gtk_window_destroy(GTK_WINDOW(d));
}

// Every focus stop of the profile editor with Advanced on and of the Restore page is something to
// act on and is heard by a name: the entry rows' text parts (which libadwaita 1.2 announces as
// nothing), no nameless scroll pane, no list met twice or empty (the three test groups' result
// lists), and on the Restore page no stop at its message line and none without an object between
// the snapshot list and "Choose folder…".
TEST_F(ScreenReaderTest, EveryFocusStopOfTheEditorAndTheRestorePageIsNamedOnce) {
    const profile::BackupProfile stored = stored_profile();
    ASSERT_NE(stored.id, 0);
    show_everything(stored);
    GtkWindow* editor_window = editor::EDITOR_WINDOW.get();
    ASSERT_TRUE(gtk_switch_get_active(GTK_SWITCH(in_editor("profile-advanced-switch"))));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(in_editor("profile-warn-days")); }));
    const std::vector<std::string> editor_stops =
        told_stops(editor_window, in_editor("profile-advanced-switch"), editor_root(), 150);
    std::vector<std::string> unheard;
    for (const auto& stop : editor_stops) {
        if (stop.starts_with("(")) unheard.push_back(stop);
    }
    EXPECT_EQ(unheard, std::vector<std::string>{});
    for (const char* field :
         {"Name", "Server address", "Username", "API token", "Datastore", "Name on the backup server", "Time of day"}) {
        EXPECT_EQ(std::count(editor_stops.begin(), editor_stops.end(), std::string(field)), 1) << field;
    }
    EXPECT_EQ(nameless_focusables(editor_root()), std::vector<std::string>{});
    // Each shown list once by its name, none of them empty.
    std::vector<GtkWidget*> lists;
    shown_lists(editor_root(), lists);
    std::map<std::string, int> named;
    std::vector<std::string> empty;
    for (GtkWidget* list : lists) {
        const screen_reader::Spoken spoken = screen_reader::name_of(list);
        ++named[spoken.error.empty() ? spoken.name : spoken.error];
        if (gtk_widget_get_first_child(list) == nullptr) empty.push_back(spoken.name);
    }
    std::vector<std::string> twice;
    for (const auto& [name, count] : named) {
        if (count > 1) twice.push_back(name);
    }
    EXPECT_EQ(twice, std::vector<std::string>{});
    EXPECT_EQ(empty, std::vector<std::string>{});
    gtk_window_destroy(editor_window);

    // The Restore page with a snapshot chosen, an archive open and the page's message shown.
    add_profile("Laptop");
    fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714557600,"size":1536,
        "archives":["other.pxar"],"entries":{"other.pxar":[{"path":"a.txt","type":"f"}]}})");
    gtk_stack_set_visible_child_name(stack(), "restore");
    ASSERT_TRUE(iterate_until([&] { return find("restore-page") != nullptr; }));
    // The editor's profile comes first; the served one is chosen.
    GtkWidget* combo = find_widget_of_type(find("restore-page"), ADW_TYPE_COMBO_ROW);
    ASSERT_NE(combo, nullptr);
    ASSERT_TRUE(iterate_until([&] {
        GListModel* model = adw_combo_row_get_model(ADW_COMBO_ROW(combo));
        return model != nullptr && g_list_model_get_n_items(model) == 2;
    }));
    GListModel* profiles = adw_combo_row_get_model(ADW_COMBO_ROW(combo));
    for (guint i = 0; i < g_list_model_get_n_items(profiles); ++i) {
        if (std::string_view(gtk_string_list_get_string(GTK_STRING_LIST(profiles), i)) == "Laptop")
            adw_combo_row_set_selected(ADW_COMBO_ROW(combo), i);
    }
    const std::string snapshot = "snap|host/pc1/2024-05-01T10:00:00Z";
    ASSERT_TRUE(iterate_until([&] { return find(snapshot) != nullptr; }));
    gtk_list_box_select_row(GTK_LIST_BOX(find("restore-snapshots-list")), GTK_LIST_BOX_ROW(find(snapshot)));
    ASSERT_TRUE(iterate_until([&] { return find("arc|other.pxar") != nullptr; }));
    ASSERT_TRUE(click(find("arc|other.pxar")));
    ASSERT_TRUE(iterate_until([&] { return find("cat|other.pxar|a.txt") != nullptr; }));
    gtk_switch_set_active(GTK_SWITCH(find("restore-original-path")), TRUE);
    ASSERT_TRUE(iterate_until([&] { return !restore_toasts.empty(); }));
    drain_main_context();
    ASSERT_TRUE(gtk_widget_get_visible(find("restore-message-row")));
    const std::vector<std::string> restore_stops = told_stops(window(), find(snapshot), find("restore-page"), 30);
    const std::vector<std::string> expected = {"Folder on this computer",
                                               "Choose folder…",
                                               "Restore to original location",
                                               "Restore to original location",
                                               "Overwrite existing files",
                                               "Overwrite existing files",
                                               "Go up",
                                               "Search in this folder",
                                               "Check all files and folders in this folder",
                                               "Uncheck all selected items",
                                               "a.txt",
                                               "Restore file a.txt"};
    EXPECT_EQ(restore_stops, expected);
    EXPECT_EQ(nameless_focusables(find("restore-page")), std::vector<std::string>{});
}

// Every text box of the Restore page, the key dialogs and the editor's input window is read by the
// title its row shows (a text box labelled by a row without a name of its own is read by the row's
// type name).
TEST_F(ScreenReaderTest, EveryTextBoxOfTheRestorePageAndTheDialogsIsReadByItsTitle) {
    add_profile("Laptop");
    present();
    gtk_stack_set_visible_child_name(stack(), "restore");
    ASSERT_TRUE(iterate_until([&] {
        GtkWidget* target = find("restore-target-entry");
        return target != nullptr && gtk_widget_get_mapped(target);
    }));
    int seen = 0;
    EXPECT_EQ(misread_text_boxes(GTK_WIDGET(window()), seen), std::vector<std::string>{});
    EXPECT_EQ(seen, 1) << "the folder field";

    gtk_stack_set_visible_child_name(stack(), "encryption");
    ASSERT_TRUE(iterate_until([&] { return find("encryption-create-key") != nullptr; }));
    for (const auto& [button, dialog_name, boxes] : {std::tuple{"encryption-create-key", "key-create-dialog", 4},
                                                     {"encryption-import-key", "key-import-dialog", 2}}) {
        SCOPED_TRACE(dialog_name);
        ASSERT_TRUE(click(find(button)));
        ASSERT_TRUE(iterate_until([&] {
            GtkWidget* d = toplevel_named(dialog_name);
            return d != nullptr && gtk_widget_get_mapped(d);
        }));
        GtkWidget* dialog = toplevel_named(dialog_name);
        seen = 0;
        EXPECT_EQ(misread_text_boxes(dialog, seen), std::vector<std::string>{});
        EXPECT_GE(seen, boxes);
        gtk_window_destroy(GTK_WINDOW(dialog));
    }

    editor::present(window(), std::nullopt, [] {});
    GtkWidget* editor_window = editor_root();
    ASSERT_NE(editor_window, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(editor_window); }));
    ASSERT_TRUE(click(button_showing(editor_window, i18n::tr_fmt("Add…"))));
    GtkWidget* prompt = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        prompt = newest_toplevel_but(editor_window);
        return prompt != nullptr && prompt != GTK_WIDGET(window());
    }));
    seen = 0;
    EXPECT_EQ(misread_text_boxes(prompt, seen), std::vector<std::string>{});
    EXPECT_EQ(seen, 1);
    gtk_window_destroy(GTK_WINDOW(prompt));
}

}  // namespace
}  // namespace corvanta::testing
