// The profile editor's list editors, test panels and message dialogs under Xvfb: entries added
// through the input window and removed again, a stored profile's hooks and preflight run by the
// real service (with the fake backup client), a failed call shown in place of the old report.
#include <gtest/gtest.h>

#include <adwaita.h>

#include <memory>
#include <string>
#include <vector>

#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/profiles/editor_dialogs.hpp"
#include "gui/profiles/post_backup_panel.hpp"
#include "gui/profiles/pre_backup_panel.hpp"
#include "gui/profiles/preflight_panel.hpp"
#include "gui/profiles/string_list_editor.hpp"
#include "gui/widgets/info_callout.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace sle = profiles::string_list_editor;

// The GtkListBoxRow children of a list box, in order.
std::vector<GtkWidget*> rows_of(GtkWidget* list) {
    // Only real GtkListBoxRow children count. A widget set through gtk_list_box_set_placeholder
    // would be left out, so where the tests count one row for an empty list, the placeholder text
    // sits in an ordinary row.
    std::vector<GtkWidget*> rows;
    for (GtkWidget* c = gtk_widget_get_first_child(list); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_LIST_BOX_ROW(c)) rows.push_back(c);
    }
    return rows;
}

// The row's child: an action row's title, or a label's text.
std::string row_text(GtkWidget* row) {
    GtkWidget* child = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row));
    // The title comes back as it was set, before any markup parsing. A title escaped for markup
    // would read "&lt;b&gt;" here, so comparing with the plain text also shows that it was not
    // escaped.
    if (ADW_IS_PREFERENCES_ROW(child)) return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(child));
    if (GTK_IS_LABEL(child)) return gtk_label_get_text(GTK_LABEL(child));
    // A row without a child ends up here too: the type checks are false for null, so the text is
    // empty.
    return {};
}

// Searches depth first, with the root itself tried before its children, and returns the first
// button whose label matches exactly, "…" included. Null when there is none.
GtkWidget* find_button(GtkWidget* root, std::string_view label) {
    if (root == nullptr) return nullptr;
    // A button built around an icon or another child widget has a null label. It has to be ruled
    // out before the comparison, because a string_view must not be made from null.
    if (GTK_IS_BUTTON(root) && gtk_button_get_label(GTK_BUTTON(root)) != nullptr &&
        label == gtk_button_get_label(GTK_BUTTON(root)))
        return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = find_button(c, label)) return found;
    }
    return nullptr;
}

// The first open top-level window of this type (above `parent` when given); null when there is
// none. An earlier test's dialog may still be open above another window.
GtkWindow* toplevel_of_type(GType type, GtkWindow* parent = nullptr) {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        // The list model hands out a new reference, which is dropped at once. GTK keeps its own
        // reference to an open top-level window, so the pointer stays usable, but the caller only
        // borrows it and must not unref it.
        auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        g_object_unref(w);
        // The check also accepts types derived from the one asked for.
        if (!G_TYPE_CHECK_INSTANCE_TYPE(w, type)) continue;
        if (parent == nullptr || gtk_window_get_transient_for(w) == parent) return w;
    }
    return nullptr;
}

// The open top-level window with this title; null when there is none.
GtkWindow* window_titled(std::string_view title) {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        g_object_unref(w);
        const char* t = gtk_window_get_title(w);
        // A window that is hidden but not yet destroyed counts as closed, which lets answer_prompt
        // use a null result as the sign that the input window has gone.
        if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) return w;
    }
    return nullptr;
}

// Gives each test its own presented window with a scrolled vertical box. Tests append the widgets
// under test to box_ and pass host_ as the parent for the windows that the editors open.
class ProfileListsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        host_ = GTK_WINDOW(adw_window_new());
        gtk_window_set_default_size(host_, 700, 500);
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), box_);
        // An AdwWindow takes its child through its own content setter; gtk_window_set_child is not
        // supported on it.
        adw_window_set_content(ADW_WINDOW(host_), scroller);
        gtk_window_present(host_);
    }
    void TearDown() override {
        // The window goes before the fixture's own tear-down, and draining the main context then
        // runs what its widgets left queued, so that it does not run during the next test.
        gtk_window_destroy(host_);
        drain_main_context();
        GuiTest::TearDown();
    }
    // Types into the open input window and presses its button ("Add" or "Cancel"), or without
    // one presses Enter in the entry.
    void answer_prompt(std::string_view title, const char* text, const char* button) {
        // The ASSERT macros return from this helper only. After a failure here the calling test is
        // marked as failed but still runs on.
        GtkWindow* prompt = nullptr;
        ASSERT_TRUE(iterate_until([&] { return (prompt = window_titled(title)) != nullptr; })) << title;
        GtkWidget* entry = find_widget_of_type(GTK_WIDGET(prompt), ADW_TYPE_ENTRY_ROW);
        ASSERT_NE(entry, nullptr);
        // Replaces the whole text of the entry, so leading and trailing spaces reach the editor
        // exactly as the test gives them.
        gtk_editable_set_text(GTK_EDITABLE(entry), text);
        if (button == nullptr) {
            // The entry row is a list row wrapped around a GtkText, and it is this inner widget
            // that receives the Enter key.
            GtkWidget* typed = find_widget_of_type(entry, GTK_TYPE_TEXT);
            ASSERT_NE(typed, nullptr);
            // What Enter does in the text: its "activate" signal, which the row passes on.
            g_signal_emit_by_name(typed, "activate");
        } else {
            ASSERT_TRUE(click(find_button(GTK_WIDGET(prompt), button)));
        }
        // Callers check the command list right after this returns, so the wait for the window to
        // close has to be part of the helper.
        ASSERT_TRUE(iterate_until([&] { return window_titled(title) == nullptr; }));
    }
    // A stored profile with two pre-backup steps, the service restarted to find it; its id.
    std::int64_t seed_profile() {
        // The profile is written straight to the database, so the service is kept down until the
        // insert is done.
        stop_daemon();
        auto db = db::Database::open();
        // EXPECT is used because ASSERT macros cannot be used in a function that returns a value.
        // The error text is only read when the check fails.
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = "Nightly DB";
        n.repository = pbs_repository::encode_repository(
            {"alice@pbs", "127.0.0.1:1", "nightly=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "store1"});
        n.backup_id = "pc";
        n.paths = {sandbox().home().string()};
        n.pre_backup.enabled = true;
        // The first step succeeds and carries markup characters; the second has no name and fails
        // with code 2. The hook test relies on both, down to the exact row texts.
        n.pre_backup.steps = {{"dump", "echo '<b>ok</b>' && true", {}}, {"", "exit 2", {}}};
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        start_daemon();
        return stored ? stored->id : 0;
    }

    // Plain pointers: GTK holds the window until TearDown destroys it, and box_ goes with it as
    // part of its content.
    GtkWindow* host_ = nullptr;
    GtkWidget* box_ = nullptr;
};

TEST_F(ProfileListsTest, CommandsAreAddedTrimmedOnceAndRemovedToThePlaceholder) {
    auto commands = std::make_shared<std::vector<std::string>>();
    auto [switch_row, sw] = compat::switch_row_new("Run commands before each backup");
    GtkWidget* block = sle::build_backup_commands_block(host_, commands, switch_row, false);
    gtk_box_append(GTK_BOX(box_), switch_row);
    gtk_box_append(GTK_BOX(box_), block);
    GtkWidget* list = gtk_widget_get_first_child(block);
    ASSERT_TRUE(GTK_IS_LIST_BOX(list));
    ASSERT_EQ(rows_of(list).size(), 1u);
    EXPECT_EQ(row_text(rows_of(list)[0]), "No commands configured yet.");

    // A duplicate or empty input closes the window and leaves the hook switch as it was.
    commands->push_back("pg_dump db");
    ASSERT_TRUE(click(find_button(block, "Add…")));
    answer_prompt("Command before backup", "  pg_dump db ", "Add");
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(sw)));
    ASSERT_TRUE(click(find_button(block, "Add…")));
    answer_prompt("Command before backup", "   ", "Add");
    EXPECT_EQ(*commands, std::vector<std::string>{"pg_dump db"});
    // Emptied directly as well, so that the next added command is the only entry and the list ends
    // up with one row.
    commands->clear();

    // A new command is stored trimmed, shown as written and switches the hook on.
    ASSERT_TRUE(click(find_button(block, "Add…")));
    answer_prompt("Command before backup", "  echo <b>x</b> && true > /tmp/y  ", "Add");
    EXPECT_EQ(*commands, std::vector<std::string>{"echo <b>x</b> && true > /tmp/y"});
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(sw)));
    ASSERT_EQ(rows_of(list).size(), 1u);
    EXPECT_EQ(row_text(rows_of(list)[0]), "echo <b>x</b> && true > /tmp/y");

    // A long one (added with Enter) is shortened in its row, whole in its tooltip.
    const std::string long_cmd = "/opt/" + std::string(76, 'a');  // 81 characters
    ASSERT_TRUE(click(find_button(block, "Add…")));
    answer_prompt("Command before backup", long_cmd.c_str(), nullptr);
    ASSERT_EQ(rows_of(list).size(), 2u);
    GtkWidget* long_row = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows_of(list)[1]));
    // With 81 characters, the first 39 stay, the three at positions 39 to 41 become "…", and the
    // last 39 follow from position 42, which gives 79 characters in the row.
    EXPECT_EQ(row_text(rows_of(list)[1]), long_cmd.substr(0, 39) + "…" + long_cmd.substr(42));
    EXPECT_EQ(gtk_widget_get_tooltip_text(long_row), long_cmd);

    // Cancel adds nothing; removing both brings the placeholder back.
    ASSERT_TRUE(click(find_button(block, "Add…")));
    answer_prompt("Command before backup", "never", "Cancel");
    EXPECT_EQ(commands->size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // The first row is looked up afresh on each pass, because the previous removal changed the
        // list and an old row pointer may no longer be valid.
        GtkWidget* first = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows_of(list)[0]));
        GtkWidget* remove = nullptr;
        ASSERT_TRUE(iterate_until([&] {
            remove = find_widget_of_type(first, GTK_TYPE_BUTTON);
            return remove != nullptr;
        }));
        ASSERT_TRUE(click(remove));
    }
    EXPECT_TRUE(commands->empty());
    ASSERT_EQ(rows_of(list).size(), 1u);
    EXPECT_EQ(row_text(rows_of(list)[0]), "No commands configured yet.");
}

TEST_F(ProfileListsTest, StoredFoldersShowAtOnceAndTheRemoveButtonIsNamed) {
    auto paths = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"/home/ann", "/srv/a & b"});
    GtkWidget* block = sle::build_backup_paths_block(host_, paths);
    gtk_box_append(GTK_BOX(box_), block);
    GtkWidget* list = gtk_widget_get_first_child(block);
    ASSERT_EQ(rows_of(list).size(), 2u);
    EXPECT_EQ(row_text(rows_of(list)[1]), "/srv/a & b");
    EXPECT_NE(find_button(block, "Browse…"), nullptr);
    GtkWidget* remove =
        find_widget_of_type(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows_of(list)[0])), GTK_TYPE_BUTTON);
    ASSERT_NE(remove, nullptr);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(remove), "Remove");
}

TEST_F(ProfileListsTest, ALongListShowsItsFirstRowsAtOnceAndTheRestInOrderWhenIdle) {
    auto paths = std::make_shared<std::vector<std::string>>();
    // The count has to stay above kFirstRows, even after the removals below, or there would be no
    // later rows to wait for.
    for (int i = 0; i < 130; ++i) paths->push_back("/srv/folder-" + std::to_string(i));
    GtkWidget* block = sle::build_backup_paths_block(host_, paths);
    gtk_box_append(GTK_BOX(box_), block);
    GtkWidget* list = gtk_widget_get_first_child(block);
    EXPECT_EQ(rows_of(list).size(), sle::StringListEditor::kFirstRows);
    // The remaining rows are added from the main loop, so they only appear while it is being run
    // here.
    ASSERT_TRUE(iterate_until([&] { return rows_of(list).size() == paths->size(); }));
    auto rows = rows_of(list);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(row_text(rows[i]), (*paths)[i]) << i;

    // A removal while the rows are still coming starts over: no row twice, none of the old fill.
    paths->push_back("/srv/last");
    GtkWidget* remove =
        find_widget_of_type(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows_of(list)[0])), GTK_TYPE_BUTTON);
    // The first click drops folder-0 and starts a new fill. The second drops folder-1 before that
    // fill is done. From 130 entries plus one, two removals leave 129, starting at folder-2.
    ASSERT_TRUE(click(remove));
    ASSERT_TRUE(
        click(find_widget_of_type(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows_of(list)[0])), GTK_TYPE_BUTTON)));
    EXPECT_EQ(rows_of(list).size(), sle::StringListEditor::kFirstRows);
    drain_main_context();
    ASSERT_TRUE(iterate_until([&] { return rows_of(list).size() == paths->size(); }));
    // Reaching the right count is not enough: a leftover fill could still add rows afterwards.
    // Draining once more gives it the chance, and the exact count below would then fail.
    drain_main_context();
    rows = rows_of(list);
    ASSERT_EQ(rows.size(), 129u);
    EXPECT_EQ(row_text(rows.front()), "/srv/folder-2");
    EXPECT_EQ(row_text(rows.back()), "/srv/last");
}

TEST_F(ProfileListsTest, HookTestShowsTheReportAndThenAFailedCall) {
    const std::int64_t id = seed_profile();
    auto group = profiles::pre_backup_panel::build_group();
    gtk_box_append(GTK_BOX(box_), group.group);
    profiles::pre_backup_panel::connect_run_button(group.button, group.list, id);
    GtkWidget* list = GTK_WIDGET(group.list);
    EXPECT_EQ(std::string(gtk_widget_get_name(list)), "profile-pre-backup-list");

    ASSERT_TRUE(click(GTK_WIDGET(group.button)));
    // The button is off as soon as the call starts, so a second run cannot be started from it
    // while the first is under way.
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(group.button)));
    ASSERT_TRUE(iterate_until([&] { return !rows_of(list).empty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(group.button)));
    auto rows = rows_of(list);
    // Two rows for the steps and one for the summary.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(row_text(rows[0]), "dump \u2014 echo '<b>ok</b>' && true");  // outside text as written
    auto* first = ADW_ACTION_ROW(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows[0])));
    EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(first)));
    EXPECT_EQ(row_text(rows[1]), "step 2 \u2014 exit 2");  // the service names unnamed steps
    EXPECT_NE(find_widget_of_type(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows[1])), GTK_TYPE_IMAGE), nullptr);
    EXPECT_TRUE(row_text(rows[2]).starts_with("Commands failed: exit code 2")) << row_text(rows[2]);

    // A call that fails (no such profile) replaces the old rows with its failure.
    profiles::pre_backup_panel::run_test(group.button, group.list, id + 1000);
    // Both the count and the text are checked, since the list still holds rows from the first run
    // when the wait begins.
    ASSERT_TRUE(iterate_until([&] {
        auto now = rows_of(list);
        return now.size() == 1 && row_text(now[0]).starts_with("The test could not run: ");
    }));
    const std::string shown = row_text(rows_of(list)[0]);
    EXPECT_NE(shown.find("profile not found"), std::string::npos) << shown;
    EXPECT_TRUE(gtk_widget_has_css_class(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows_of(list)[0])), "error"));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(group.button)));
}

TEST_F(ProfileListsTest, HookReportsWithoutStepsShowOneLine) {
    // The group comes from the post-backup panel but is filled by the pre-backup panel's function,
    // so one fill routine has to suit both lists.
    auto group = profiles::post_backup_panel::build_group();
    gtk_box_append(GTK_BOX(box_), group.group);
    GtkWidget* list = GTK_WIDGET(group.list);
    struct Case {
        bool ok;
        std::optional<std::string> message;
        const char* text;
        const char* css_class;
    };
    // The style follows the ok flag: dimmed when true, error when false. Without a message the
    // hint to run the commands is shown instead, still styled as an error.
    const Case cases[] = {
        {true, "Pre-backup hooks are disabled.", "Pre-backup hooks are disabled.", "dim-label"},
        {false, std::nullopt, "No output yet. Tap «Run commands now».", "error"},
        {false, "<b>boom</b> & more", "<b>boom</b> & more", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        profiles::pre_backup_panel::fill_list(group.list, {}, c.ok, c.message);
        auto rows = rows_of(list);
        // The same list is refilled for every case, so a single row also proves that the previous
        // line was removed.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(row_text(rows[0]), c.text);
        EXPECT_TRUE(gtk_widget_has_css_class(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows[0])), c.css_class));
    }
}

TEST_F(ProfileListsTest, PreflightShowsChecksAndAStoppedServiceAsFailure) {
    const std::int64_t id = seed_profile();
    auto group = profiles::preflight_panel::build_group();
    gtk_box_append(GTK_BOX(box_), group.group);
    GtkWidget* list = GTK_WIDGET(group.list);
    profiles::preflight_panel::fill_list(group.list, {});
    ASSERT_EQ(rows_of(list).size(), 1u);
    EXPECT_EQ(row_text(rows_of(list)[0]), "No checks yet — tap «Run preflight now».");

    profiles::preflight_panel::run_test(group.button, group.list, id);
    // The placeholder is itself one row, so only more than one row means that the checks have
    // arrived.
    ASSERT_TRUE(iterate_until([&] { return rows_of(list).size() > 1; }, std::chrono::seconds(60)));
    std::vector<std::string> titles;
    for (GtkWidget* row : rows_of(list)) titles.push_back(row_text(row));
    // The checks are looked up by title anywhere in the list, so their order and the presence of
    // others do not matter.
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Profile enabled"), titles.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "API token stored"), titles.end());

    stop_daemon();
    profiles::preflight_panel::run_test(group.button, group.list, id);
    ASSERT_TRUE(iterate_until([&] {
        auto now = rows_of(list);
        return now.size() == 1 && row_text(now[0]).starts_with("The test could not run: ");
    }));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(group.button)));
}

TEST_F(ProfileListsTest, ErrorDialogShowsTheNamespaceHint) {
    // The caller passes an ordinary widget inside the window; the dialog is expected to find the
    // window around it and become transient for that.
    profiles::editor::show_error_dialog(box_, "parameter verification failed - 'ns': bad value", "Could not save");
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_of_type(ADW_TYPE_MESSAGE_DIALOG, host_)) != nullptr; }));
    ASSERT_TRUE(ADW_IS_MESSAGE_DIALOG(dialog));
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog)), "Could not save");
    // The service's raw text is not shown. An error about the 'ns' parameter is replaced as a
    // whole by this hint.
    EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog)),
                 "Namespace contains invalid characters. Allowed: letters (A-Z/a-z), digits, '-' and '/'. Please "
                 "remove '\\' and spaces.");
    EXPECT_EQ(gtk_window_get_transient_for(dialog), host_);
    // Closed by the test itself, so that it does not stay among the open windows for later tests.
    gtk_window_destroy(dialog);
}

TEST_F(ProfileListsTest, CalloutsShareOneFramedHeaderLayout) {
    GtkWidget* plain = profiles::build_info_callout_with_icon("dialog-warning-symbolic", std::nullopt, "Title", "Body");
    // The optional class is expected on the callout's outer widget, next to the shared frame
    // class, and not on a child.
    GtkWidget* critical =
        profiles::build_info_callout_with_icon("dialog-warning-symbolic", std::string("health-critical"), "T", "B");
    gtk_box_append(GTK_BOX(box_), plain);
    gtk_box_append(GTK_BOX(box_), critical);
    EXPECT_TRUE(gtk_widget_has_css_class(plain, "corvanta-partner-info"));
    EXPECT_FALSE(gtk_widget_has_css_class(plain, "health-critical"));
    EXPECT_TRUE(gtk_widget_has_css_class(critical, "health-critical"));
    GtkWidget* icon = find_widget_of_type(plain, GTK_TYPE_IMAGE);
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(gtk_widget_has_css_class(icon, "partner-info-icon"));
    EXPECT_EQ(gtk_image_get_pixel_size(GTK_IMAGE(icon)), 22);
    EXPECT_TRUE(gtk_widget_has_css_class(find_label(plain, "Title"), "title-4"));
    EXPECT_TRUE(gtk_widget_has_css_class(find_label(plain, "Body"), "dim-label"));
}

}  // namespace
}  // namespace corvanta::testing
