// The shared widget helpers under Xvfb: toasts, rows that show outside text as written, widget
// search, the clipboard, the advanced-mode switch, password entry rows and accessible names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/store/app_settings.hpp"
#include "glib/main_context.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/state/debug.hpp"
#include "gui/widgets/advanced_ui.hpp"
#include "gui/widgets/form_fields.hpp"
#include "gui/widgets/keyed_rows.hpp"
#include "gui/widgets/label_row.hpp"
#include "gui/widgets/util.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

// Shows whether a text went through the markup parser: parsed, the tags would vanish from the
// label's text, and the bare "&" followed by a space is not valid markup at all.
const char* kHostile = "Docs & <b>Photos</b>";

// Walks the tree depth first, so texts come in the order of the widgets. gtk_label_get_text
// returns the text after markup has been applied, so a label that took "<b>" as a tag yields a
// text without it. Hidden labels are included, and a null root gives an empty list.
std::vector<std::string> label_texts(GtkWidget* root) {
    std::vector<std::string> texts;
    if (root == nullptr) return texts;
    if (GTK_IS_LABEL(root)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        auto more = label_texts(c);
        texts.insert(texts.end(), more.begin(), more.end());
    }
    return texts;
}

// Compares whole label texts, so a label that merely contains the text does not count.
bool has_text(GtkWidget* root, const std::string& text) {
    for (const auto& t : label_texts(root)) {
        if (t == text) return true;
    }
    return false;
}

// The layout-counting tests start counting once the window is quiet. A page shown on the way
// leaves an answer on its way (the About page asks the backup client for its version, a child
// process that takes seconds on a loaded machine): quiet means that answer has landed too, or it
// lays out its hidden page inside the count. The client's version is held back here until half a
// second after the window has moved on to another page.
TEST_F(GuiTest, TheWindowIsQuietOnlyOnceAnotherPagesAnswerHasLanded) {
    // The fake client answers "version" once a file named "go" exists in its state directory.
    // Showing the About page below sends that question, and the answer stays open while the window
    // moves on.
    fake().add_rule(R"({"command":"version","until_file":"go"})");
    present();
    gtk_stack_set_visible_child_name(stack(), "about");
    drain_main_context();
    gtk_stack_set_visible_child_name(stack(), "encryption");
    drain_main_context();
    const std::filesystem::path go = fake().state_dir() / "go";
    // The timer fires from the main loop that draw_until_quiet runs. If that call returned before
    // the 500 ms were over, the file would not exist yet and the version check below would fail.
    glib::timeout_ms_once(500, [go] { Sandbox::write_file(go, "\n"); });
    ASSERT_TRUE(draw_until_quiet(window()));
    GtkWidget* version = find("about-version");
    ASSERT_NE(version, nullptr);
    EXPECT_NE(std::string(adw_action_row_get_subtitle(ADW_ACTION_ROW(version))).find("proxmox-backup-client"),
              std::string::npos)
        << "the version is still on its way";
    // Counting starts after the window is quiet. The frame forced next must then cause no layout,
    // which shows that nothing was still pending.
    const LayoutCount layouts(window());
    ASSERT_TRUE(draw_frame(window()));
    EXPECT_EQ(layouts.layouts(), 0);
}

TEST_F(GuiTest, ToastShowsOutsideTextAsWritten) {
    present();
    util::show_toast(kHostile);
    GtkWidget* overlay = GTK_WIDGET(window::TOAST_OVERLAY.get());
    ASSERT_TRUE(iterate_until([&] { return has_text(overlay, kHostile); }));
}

// The visible message dialog named "message-dialog", if any.
GtkWidget* message_dialog() {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWidget* found = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels) && found == nullptr; ++i) {
        // g_list_model_get_item hands out a reference, released at the end of each turn. The
        // returned pointer is therefore borrowed: it stays valid while the dialog is an open
        // toplevel, and callers must not unref it.
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) &&
            std::string(gtk_widget_get_name(w)) == "message-dialog") {
            found = w;
        }
        g_object_unref(w);
    }
    return found;
}

TEST_F(GuiTest, AMessageTooLongForAToastIsADialogWithoutInternalPrefixes) {
    present();
    GtkWidget* overlay = GTK_WIDGET(window::TOAST_OVERLAY.get());
    // Whether a text fits a toast depends on the window's width, so the overlay needs its real
    // width before the first message. Before the first allocation that width is 0.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(overlay) > 0; }));
    // Short: a toast, whole.
    util::show_toast("Could not delete: pbs command failed: in use");
    // The inner "pbs command failed: " is dropped, while the part before it, which says what was
    // tried, stays.
    ASSERT_TRUE(iterate_until([&] { return has_text(overlay, "Could not delete: in use"); }));
    EXPECT_EQ(message_dialog(), nullptr);
    // Longer than the window is wide: a dialog with all of it.
    const std::string folder = "/home/alice/.local/share/corvanta/mounts/" + std::string(150, 'x');
    util::show_toast("Mounted at: pbs command failed: " + folder);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = message_dialog()) != nullptr; }));
    // The message is split at its first ": ". "Mounted at" becomes the heading, and the rest,
    // without the internal prefix, becomes the body.
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog)), "Mounted at");
    EXPECT_EQ(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog))), folder);
    EXPECT_FALSE(has_text(overlay, "Mounted at: " + folder));
    gtk_window_destroy(GTK_WINDOW(dialog));
}

// The rows below `root` that are list box rows, in order.
void list_rows(GtkWidget* root, std::vector<GtkWidget*>& rows) {
    // Stops at a row without looking inside it, so a list nested in a row adds nothing to the
    // result.
    if (GTK_IS_LIST_BOX_ROW(root)) {
        rows.push_back(root);
        return;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        list_rows(c, rows);
    }
}

TEST_F(GuiTest, SidebarRowsCarryTheirPageNamesForScreenReaders) {
    present();
    GtkWidget* sidebar = find("main-sidebar");
    ASSERT_NE(sidebar, nullptr);
    // Also after a page built on demand joins the stack.
    gtk_stack_set_visible_child_name(stack(), "logs");
    drain_main_context();
    std::vector<GtkWidget*> rows;
    list_rows(sidebar, rows);
    // Without a minimum, an empty result would let the loop below pass having checked nothing.
    ASSERT_GE(rows.size(), 5u);
    for (GtkWidget* row : rows) {
        GtkWidget* label = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row));
        ASSERT_TRUE(label != nullptr && GTK_IS_LABEL(label));
        // Returns null when the label matches, otherwise a newly allocated string with the actual
        // value, which the caller frees. The failure message is evaluated only when the check
        // fails, so a null is not streamed.
        char* wrong = gtk_test_accessible_check_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                         gtk_label_get_text(GTK_LABEL(label)));
        EXPECT_EQ(wrong, nullptr) << wrong;
        g_free(wrong);
    }
}

TEST_F(GuiTest, RowsShowOutsideTextAsWritten) {
    present();
    GtkWidget* list = gtk_list_box_new();
    GtkWidget* row = compat::plain_action_row(kHostile, "a < b && c > d");
    auto [button_row, button] = util::preferences_action_row_with_button(kHostile, "x & y", "Open");
    auto [switch_row, sw] = compat::switch_row_new(kHostile, "");
    gtk_list_box_append(GTK_LIST_BOX(list), row);
    gtk_list_box_append(GTK_LIST_BOX(list), button_row);
    gtk_list_box_append(GTK_LIST_BOX(list), switch_row);
    // The overview's own box, inside the page's scrolled window.
    GtkWidget* dashboard = util::find_child_by_name(window::DASHBOARD_PAGE.get(), "dashboard-page");
    ASSERT_NE(dashboard, nullptr);
    gtk_box_append(GTK_BOX(dashboard), list);
    // The list has to be on screen before the click and the picture below: a GtkButton ignores
    // activation until it is realized.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(list); }));
    EXPECT_TRUE(has_text(row, kHostile));
    EXPECT_TRUE(has_text(row, "a < b && c > d"));
    EXPECT_TRUE(has_text(button_row, "x & y"));
    EXPECT_TRUE(has_text(switch_row, kHostile));
    EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(button_row)));
    EXPECT_TRUE(gtk_widget_has_css_class(button, "flat"));
    EXPECT_EQ(gtk_widget_get_valign(button), GTK_ALIGN_CENTER);
    EXPECT_FALSE(gtk_widget_get_hexpand(button));
    // Nested in a list-box row, the button still takes a click.
    int clicks = 0;
    // The plus sign turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast. The counter travels as user data instead of a capture.
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); }), &clicks);
    // GtkButton shows itself pressed and emits "clicked" from a short timeout, so the count
    // changes once the main loop has run, not when this call returns.
    EXPECT_TRUE(gtk_widget_activate(button));
    EXPECT_TRUE(iterate_until([&] { return clicks == 1; }));
    // The switch row's switch carries the row's title as its accessible name.
    EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(sw), GTK_ACCESSIBLE_PROPERTY_LABEL));
    EXPECT_TRUE(iterate_until([&] { return save_png(list, sandbox().root() / "rows.png"); }));
}

// A confirmation offers its two answers in order, the dismissing one first and also the answer of
// closing it; only the affirming answer reads as affirmed.
TEST_F(GuiTest, ConfirmationDialogOffersTwoAnswersAndTellsWhichWasChosen) {
    present();
    // The default answer is what Enter chooses. Running both values shows that it moves the
    // default response alone: the close response stays "keep" even when "drop" is the default.
    for (const auto default_answer : {compat::DefaultAnswer::Dismiss, compat::DefaultAnswer::Affirm}) {
        std::vector<bool> answers;
        GtkWidget* dialog = compat::confirmation_dialog_new(
            window::MAIN_WINDOW.get(), "test-confirmation", kHostile, "a < b", {"keep", "Keep"}, {"drop", "Drop"},
            ADW_RESPONSE_DESTRUCTIVE, default_answer, [&answers](bool affirmed) { answers.push_back(affirmed); });
        auto* message = ADW_MESSAGE_DIALOG(dialog);
        EXPECT_STREQ(gtk_widget_get_name(dialog), "test-confirmation");
        EXPECT_STREQ(adw_message_dialog_get_heading(message), kHostile);
        EXPECT_FALSE(adw_message_dialog_get_heading_use_markup(message));
        EXPECT_STREQ(adw_message_dialog_get_body(message), "a < b");
        EXPECT_STREQ(adw_message_dialog_get_response_label(message, "keep"), "Keep");
        EXPECT_STREQ(adw_message_dialog_get_response_label(message, "drop"), "Drop");
        EXPECT_EQ(adw_message_dialog_get_response_appearance(message, "keep"), ADW_RESPONSE_DEFAULT);
        EXPECT_EQ(adw_message_dialog_get_response_appearance(message, "drop"), ADW_RESPONSE_DESTRUCTIVE);
        EXPECT_STREQ(adw_message_dialog_get_default_response(message),
                     default_answer == compat::DefaultAnswer::Affirm ? "drop" : "keep");
        EXPECT_STREQ(adw_message_dialog_get_close_response(message), "keep");
        // Sending a response does not close the dialog, so one dialog can take both answers in
        // turn. The callback gets false for "keep" and then true for "drop". The dialog is
        // destroyed before `answers`, which the callback holds by reference, goes out of scope.
        adw_message_dialog_response(message, "keep");
        adw_message_dialog_response(message, "drop");
        EXPECT_EQ(answers, (std::vector<bool>{false, true}));
        gtk_window_destroy(GTK_WINDOW(dialog));
    }
}

TEST_F(GuiTest, FindChildByNameSearchesPreOrderFromTheRoot) {
    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The tree is never put in a window, so the test takes over the floating reference and frees
    // everything with the unref at the end.
    g_object_ref_sink(root);
    gtk_widget_set_name(root, "target");
    EXPECT_EQ(util::find_child_by_name(root, "target"), root) << "the root itself is tested first";
    // Takes the searched name off the root, so that the next search has to go down to the
    // children.
    gtk_widget_set_name(root, "root");
    GtkWidget* a = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* a_child = gtk_label_new("x");
    GtkWidget* b = gtk_label_new("y");
    gtk_widget_set_name(a_child, "target");
    gtk_widget_set_name(b, "target");
    gtk_box_append(GTK_BOX(a), a_child);
    gtk_box_append(GTK_BOX(root), a);
    gtk_box_append(GTK_BOX(root), b);
    EXPECT_EQ(util::find_child_by_name(root, "target"), a_child) << "depth first: a's child before a's sibling";
    // Names are compared whole and with their case: neither the prefix "targe" nor "Target"
    // matches.
    EXPECT_EQ(util::find_child_by_name(root, "targe"), nullptr);
    EXPECT_EQ(util::find_child_by_name(root, "Target"), nullptr);
    EXPECT_EQ(util::find_child_by_name(nullptr, "target"), nullptr);
    g_object_unref(root);
}

// A list's rows brought from one answer to the next: the rows of unchanged items stay the same
// widgets (moved only when out of order), every other item gets a new row at its place, and the
// rows of items gone (and any other row) are taken out and freed.
TEST_F(GuiTest, KeyedRowsKeepTheRowsOfUnchangedItemsAndReplaceTheRest) {
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::vector<std::string> after;    // the new answer's items, in order
        std::vector<std::string> changed;  // items of `after` whose rows must be built again
        bool hint_before = false;          // a hint row (no item) in the list before
    };
    // In the reordered case, d, a and b keep their rows and c is built again, so three kept and
    // one built make the four items shown. In "one gone, one new", b2 has no earlier row, so it is
    // built without being listed as changed.
    const std::vector<Case> cases = {
        {"the same answer", {"a", "b", "c"}, {"a", "b", "c"}, {}},
        {"one item changed", {"a", "b", "c"}, {"a", "b", "c"}, {"b"}},
        {"one gone, one new", {"a", "b", "c"}, {"a", "b2", "c"}, {}},
        {"new at both ends", {"b"}, {"a", "b", "c"}, {}},
        {"kept items in a new order", {"a", "b", "c", "d"}, {"d", "a", "c", "b"}, {"c"}},
        {"a hint row before", {}, {"a"}, {}, true},
        {"everything gone", {"a", "b"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GtkWidget* list = gtk_list_box_new();
        g_object_ref_sink(list);
        // Attaches the key to the row as its item, which is how the lookup below recognises the
        // row later. The widget name serves the failure messages.
        auto row_for = [](const std::string& key) {
            GtkWidget* row = gtk_list_box_row_new();
            gtk_widget_set_name(row, ("row-" + key).c_str());
            keyed_rows::set_row_item(row, key);
            return row;
        };
        std::map<std::string, GtkWidget*> old_rows;
        // The hint row carries no item, so no lookup can match it and update_rows has to take it
        // out.
        if (c.hint_before) gtk_list_box_append(GTK_LIST_BOX(list), util::label_row("Nothing yet", "hint", 10, {}));
        for (const std::string& key : c.before) gtk_list_box_append(GTK_LIST_BOX(list), old_rows[key] = row_for(key));
        std::vector<GtkWidget*> before_children;
        for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r))
            before_children.push_back(r);
        // Watches the rows from before the update, the hint row included. Rows built by the update
        // are not part of its count.
        const FreedWatch watch(before_children);

        std::vector<std::string> built;
        // The first callback returns the existing row to keep for item i, or null when there is
        // none. The second builds a row and is meant to run just for those nulls; `built` records
        // each call.
        keyed_rows::update_rows(
            GTK_LIST_BOX(list), c.after.size(),
            [&](std::size_t i) -> GtkWidget* {
                const std::string& key = c.after[i];
                // Answering null although a row with this key exists stands for an item whose
                // content changed under the same key.
                if (std::find(c.changed.begin(), c.changed.end(), key) != c.changed.end()) return nullptr;
                for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr;
                     r = gtk_widget_get_next_sibling(r)) {
                    const auto* item = keyed_rows::row_item<std::string>(r);
                    if (item != nullptr && *item == key) return r;
                }
                return nullptr;
            },
            [&](std::size_t i) {
                built.push_back(c.after[i]);
                return row_for(c.after[i]);
            });

        std::vector<std::string> shown;
        std::size_t kept = 0;
        for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r)) {
            const auto* item = keyed_rows::row_item<std::string>(r);
            // A row without an item here would be a hint row left behind.
            ASSERT_NE(item, nullptr) << gtk_widget_get_name(r);
            shown.push_back(*item);
            const auto old = old_rows.find(*item);
            const bool changed = std::find(c.changed.begin(), c.changed.end(), *item) != c.changed.end();
            if (old != old_rows.end() && !changed) {
                EXPECT_EQ(r, old->second) << *item << " keeps its row";
                ++kept;
            } else {
                // Runs before the main loop is drained below, since the address of a freed row
                // could be given to a new one and make the comparison meaningless. The first
                // condition covers keys that had no row before.
                EXPECT_TRUE(old == old_rows.end() || r != old->second) << *item << " has a new row";
            }
        }
        EXPECT_EQ(shown, c.after);
        // Each item is either kept or built. A row built and then thrown away in favour of the old
        // one would push the sum above the number of items.
        EXPECT_EQ(built.size() + kept, c.after.size());
        // The rows taken out are freed once the main loop is idle; the kept ones live on.
        drain_main_context();
        // Of the rows watched, just the kept ones may survive. In the hint and "everything gone"
        // cases that is 0, so a leaked reference to a removed row shows up here.
        EXPECT_EQ(watch.alive(), kept);
        g_object_unref(list);
    }
}

// The list's only label row stays as it is while its text does not change.
TEST_F(GuiTest, KeyedRowsKeepTheOnlyLabelRowWhileItsTextStays) {
    GtkWidget* list = gtk_list_box_new();
    g_object_ref_sink(list);
    int built = 0;
    // Asks for a label row and returns the list's first child, so callers can compare widgets,
    // while `built` tells whether the builder ran.
    auto show = [&](const std::string& name, const std::string& text) {
        keyed_rows::show_only_label_row(GTK_LIST_BOX(list), name.c_str(), text, [&] {
            ++built;
            return util::label_row(text, name.c_str(), 10, {});
        });
        return gtk_widget_get_first_child(list);
    };
    GtkWidget* empty = show("empty", "No items yet.");
    EXPECT_EQ(show("empty", "No items yet."), empty);
    EXPECT_EQ(built, 1);
    GtkWidget* error = show("error", "Error: gone");
    EXPECT_NE(error, empty);
    // The name is the same as in the call before and the text differs, which is enough for a new
    // row.
    EXPECT_NE(show("error", "Error: still gone"), error);
    // One build for the first "empty" row, none for its repetition, and one for each of the two
    // error texts.
    EXPECT_EQ(built, 3);
    EXPECT_EQ(gtk_widget_get_next_sibling(gtk_widget_get_first_child(list)), nullptr) << "one row only";
    g_object_unref(list);
}

TEST_F(GuiTest, StatusPrefixWidget) {
    GtkWidget* image = util::status_prefix_widget("emblem-ok-symbolic", "success");
    // The image gets no parent here, so the test takes the floating reference and releases it
    // itself.
    g_object_ref_sink(image);
    EXPECT_EQ(gtk_image_get_pixel_size(GTK_IMAGE(image)), 18);
    EXPECT_TRUE(gtk_widget_has_css_class(image, "success"));
    EXPECT_EQ(gtk_widget_get_valign(image), GTK_ALIGN_CENTER);
    EXPECT_EQ(gtk_widget_get_margin_end(image), 4);
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(image)), "emblem-ok-symbolic");
    g_object_unref(image);
}

TEST_F(GuiTest, ClipboardHoldsTheCopiedText) {
    ASSERT_TRUE(util::copy_text_to_clipboard("snapshot host/pc1 & <more>"));
    GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
    // Filled by the callback below. It lives on the stack, so the test has to wait for the read to
    // end before leaving. `done` tells an empty text from one that has not arrived.
    struct Read {
        bool done = false;
        std::string text;
    } read;
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            // Returns a newly allocated string, or null when the read failed, which is stored as
            // an empty text and fails the comparison below.
            char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            r->text = text != nullptr ? text : "";
            g_free(text);
            r->done = true;
        },
        &read);
    ASSERT_TRUE(iterate_until([&] { return read.done; }));
    EXPECT_EQ(read.text, "snapshot host/pc1 & <more>");
    GdkContentFormats* formats = gdk_clipboard_get_formats(clipboard);
    EXPECT_TRUE(gdk_content_formats_contain_mime_type(formats, "text/plain;charset=utf-8"));
}

// Tells whether a file was saved: a save that puts a new file in the old one's place changes the
// inode number, even when the content is the same. A missing file gives 0.
ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(GuiTest, AdvancedSwitchStoresChangesOnlyAndDrivesItsWidgets) {
    // Stores a known value first, because binding the switch takes its starting state from the
    // settings.
    ASSERT_TRUE(app_settings::update_app_settings([](auto& s) { s.appearance.advanced_mode = false; }).has_value());
    auto file = app_settings::settings_path();
    GtkWidget* sw = gtk_switch_new();
    GtkWidget* extra1 = gtk_label_new("advanced 1");
    GtkWidget* extra2 = gtk_label_new("advanced 2");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(box);
    gtk_box_append(GTK_BOX(box), extra1);
    gtk_box_append(GTK_BOX(box), extra2);
    GtkWidget* strip = advanced_ui::build_settings_advanced_strip(GTK_SWITCH(sw));
    gtk_box_append(GTK_BOX(box), strip);
    EXPECT_EQ(gtk_widget_get_halign(strip), GTK_ALIGN_END);
    EXPECT_EQ(gtk_widget_get_margin_bottom(strip), 8);
    EXPECT_NE(find_label(strip, "Advanced"), nullptr);

    // Binding applies the stored value at once: the switch is off and both widgets are hidden
    // before anyone touches it.
    advanced_ui::bind_advanced_mode_switch(GTK_SWITCH(sw), {extra1, extra2});
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(sw)));
    EXPECT_FALSE(gtk_widget_get_visible(extra1));
    EXPECT_FALSE(gtk_widget_get_visible(extra2));

    ino_t before = inode_of(file);
    advanced_ui::persist_advanced_mode(false);
    EXPECT_EQ(inode_of(file), before) << "the stored value again: no write";

    // The change is stored and the widgets are shown within this call. The checks that follow do
    // not run the main loop in between.
    gtk_switch_set_active(GTK_SWITCH(sw), TRUE);
    EXPECT_TRUE(advanced_ui::advanced_mode_enabled());
    EXPECT_TRUE(gtk_widget_get_visible(extra1));
    EXPECT_TRUE(gtk_widget_get_visible(extra2));
    ino_t after_on = inode_of(file);
    EXPECT_NE(after_on, before);
    gtk_switch_set_active(GTK_SWITCH(sw), FALSE);
    EXPECT_FALSE(advanced_ui::advanced_mode_enabled());
    EXPECT_FALSE(gtk_widget_get_visible(extra1));
    // Compared with the inode of the save just before, not with the first one: a number freed by
    // an earlier save may be used again.
    EXPECT_NE(inode_of(file), after_on) << "toggled twice: saved twice";
    g_object_unref(box);
}

// A row shaped like a password entry row: the toolkit's edit button inside an inner box, a suffix
// box with other buttons, and the reveal toggle.
struct FakePasswordRow {
    // The holder of a FakePasswordRow has one reference, to this widget, and must release it. The
    // other pointers are borrowed from its tree and end with it.
    GtkWidget* row;
    GtkWidget* builtin;
    GtkWidget* suffix;
    GtkWidget* reveal;
};

// The flag chooses between two layouts. With true the suffix box holds clear, reveal and add; with
// false it holds clear alone, and the reveal toggle sits in the inner box.
FakePasswordRow make_row(bool reveal_inside_suffix) {
    FakePasswordRow r{};
    r.row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* holder = gtk_center_box_new();  // not a box: the edit button sits outside the suffix box
    r.builtin = gtk_button_new_from_icon_name("document-edit-symbolic");
    gtk_center_box_set_center_widget(GTK_CENTER_BOX(holder), r.builtin);
    gtk_box_append(GTK_BOX(inner), holder);
    r.suffix = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* first = gtk_button_new_from_icon_name("edit-clear-symbolic");
    gtk_box_append(GTK_BOX(r.suffix), first);
    r.reveal = gtk_toggle_button_new();
    gtk_button_set_icon_name(GTK_BUTTON(r.reveal), "view-reveal-symbolic");
    if (reveal_inside_suffix) {
        gtk_box_append(GTK_BOX(r.suffix), r.reveal);
        // A button behind the reveal toggle, so that "right after the toggle" and "at the end of
        // the box" are different places and the test can tell them apart.
        gtk_box_append(GTK_BOX(r.suffix), gtk_button_new_from_icon_name("list-add-symbolic"));
    } else {
        GtkWidget* elsewhere = gtk_center_box_new();
        gtk_center_box_set_end_widget(GTK_CENTER_BOX(elsewhere), r.reveal);
        gtk_box_append(GTK_BOX(inner), elsewhere);
    }
    gtk_box_append(GTK_BOX(r.row), inner);
    gtk_box_append(GTK_BOX(r.row), r.suffix);
    g_object_ref_sink(r.row);
    return r;
}

TEST_F(GuiTest, PasswordRowGetsItsEditButtonAfterTheRevealToggle) {
    for (bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "reveal toggle in the suffix box" : "reveal toggle elsewhere");
        auto r = make_row(inside);
        ASSERT_TRUE(form_fields::align_password_entry_suffix_icons_once(r.row));
        // The new button belongs behind the reveal toggle when that is in the suffix box, giving
        // clear, reveal, edit, add. Otherwise it follows the box's first button, giving clear,
        // edit.
        GtkWidget* anchor = inside ? r.reveal : gtk_widget_get_first_child(r.suffix);
        GtkWidget* ours = gtk_widget_get_next_sibling(anchor);
        ASSERT_NE(ours, nullptr);
        ASSERT_TRUE(GTK_IS_BUTTON(ours));
        EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(ours)), "document-edit-symbolic");
        // The toolkit's button stays in the tree, marked with a class and hidden, because the new
        // button copies its state and passes clicks on to it.
        EXPECT_TRUE(gtk_widget_has_css_class(r.builtin, "corvanta-password-entry-builtin-edit"));
        EXPECT_FALSE(gtk_widget_get_visible(r.builtin));
        EXPECT_TRUE(gtk_widget_get_visible(ours));
        // Sensitivity follows the toolkit's button.
        gtk_widget_set_sensitive(r.builtin, FALSE);
        EXPECT_FALSE(gtk_widget_get_sensitive(ours));
        gtk_widget_set_sensitive(r.builtin, TRUE);
        EXPECT_TRUE(gtk_widget_get_sensitive(ours));
        // Visibility follows what the toolkit asks for its own button.
        gtk_widget_set_child_visible(r.builtin, TRUE);
        EXPECT_TRUE(gtk_widget_get_visible(ours));
        // A click on ours reaches the toolkit's button.
        int clicks = 0;
        g_signal_connect(r.builtin, "clicked", G_CALLBACK(+[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); }),
                         &clicks);
        // Emits the signal directly, because this row is in no window and a button that is not
        // realized ignores activation. The count must reach exactly 1, so one click is passed on
        // once.
        g_signal_emit_by_name(ours, "clicked");
        EXPECT_TRUE(iterate_until([&] { return clicks == 1; }));
        g_object_unref(r.row);
    }
}

TEST_F(GuiTest, PasswordRowWithoutEditButtonIsLeftAlone) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    g_object_ref_sink(row);
    GtkWidget* suffix = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_append(GTK_BOX(suffix), gtk_button_new_from_icon_name("edit-clear-symbolic"));
    gtk_box_append(GTK_BOX(row), suffix);
    EXPECT_FALSE(form_fields::align_password_entry_suffix_icons_once(row));
    // First and last child being the same widget means the suffix box still holds its one button
    // and none was added.
    EXPECT_EQ(gtk_widget_get_first_child(suffix), gtk_widget_get_last_child(suffix));
    g_object_unref(row);
}

TEST_F(GuiTest, RealPasswordEntryRowIsPreparedAndTextIsRead) {
    present();
    GtkWidget* list = gtk_list_box_new();
    GtkWidget* row = adw_password_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), "API token");
    gtk_editable_set_text(GTK_EDITABLE(row), "s3cret & <x>");
    // Called while the row is not yet in a window. The checks wait until it is mapped and the main
    // loop is drained, so preparation put off until then has been done.
    form_fields::align_password_entry_suffix_icons(row);
    gtk_list_box_append(GTK_LIST_BOX(list), row);
    GtkWidget* dashboard = util::find_child_by_name(window::DASHBOARD_PAGE.get(), "dashboard-page");
    ASSERT_NE(dashboard, nullptr);
    gtk_box_append(GTK_BOX(dashboard), list);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(row); }));
    drain_main_context();
    EXPECT_TRUE(gtk_widget_has_css_class(row, "corvanta-password-entry"));
    EXPECT_EQ(form_fields::TextEntryRow::text(row), "s3cret & <x>");
}

// Every widget a user can act on has a name a screen reader can say: a text of its own, or an
// accessible label.
void collect_unnamed(GtkWidget* w, std::vector<std::string>& unnamed) {
    bool interactive = GTK_IS_BUTTON(w) || GTK_IS_SWITCH(w) || GTK_IS_SPIN_BUTTON(w) || GTK_IS_ENTRY(w) ||
                       GTK_IS_CHECK_BUTTON(w) || GTK_IS_DROP_DOWN(w) || GTK_IS_MENU_BUTTON(w);
    // A widget with the role "none" (a spin button's own arrows) is left out of the accessible tree.
    bool presented = gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(w)) != GTK_ACCESSIBLE_ROLE_NONE;
    // gtk_widget_get_visible reads the widget's own flag and not its parents', so controls on
    // stack pages that are not showing are checked as well.
    if (interactive && presented && gtk_widget_get_visible(w)) {
        // GTK relates every button to its child as its label, also an icon-only button to its
        // image: that relation names nothing, so only an accessible label or a text counts.
        bool named = gtk_test_accessible_has_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL);
        // A single non-empty label anywhere below the widget is enough, such as the text inside a
        // button's content box.
        if (!named) {
            for (const auto& t : label_texts(w)) named = named || !t.empty();
        }
        if (!named) unnamed.push_back(std::string(G_OBJECT_TYPE_NAME(w)) + " " + gtk_widget_get_name(w));
    }
    for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        collect_unnamed(c, unnamed);
    }
}

// libadwaita 1.2 draws a toast's close button as an unnamed icon: the shell names it.
TEST_F(GuiTest, ToastCloseButtonHasAnAccessibleName) {
    present();
    util::show_toast("saved");
    GtkWidget* overlay = GTK_WIDGET(window::TOAST_OVERLAY.get());
    GtkWidget* toast = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        for (GtkWidget* c = gtk_widget_get_first_child(overlay); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            // The toast's widget type is private to libadwaita and has no public cast or check
            // macro, so it is recognised by its type name.
            if (g_str_equal(G_OBJECT_TYPE_NAME(c), "AdwToastWidget")) toast = c;
        }
        return toast != nullptr && gtk_widget_get_mapped(toast);
    }));
    // Its icon button's only child is an image: a labelled-by relation names nothing there.
    GtkWidget* close = nullptr;
    for (GtkWidget* c = gtk_widget_get_first_child(toast); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        // The icon name tells the close button from a button with a text label, for which this
        // getter returns null.
        if (GTK_IS_BUTTON(c) && gtk_button_get_icon_name(GTK_BUTTON(c)) != nullptr) close = c;
    }
    ASSERT_NE(close, nullptr);
    char* wrong = gtk_test_accessible_check_property(GTK_ACCESSIBLE(close), GTK_ACCESSIBLE_PROPERTY_LABEL, "Close");
    EXPECT_EQ(wrong, nullptr) << (wrong != nullptr ? wrong : "");
    g_free(wrong);
    // The content's own buttons keep their names: only the toast's icon buttons are named.
    GtkWidget* toggle = find("sidebar-toggle");
    ASSERT_NE(toggle, nullptr);
    wrong = gtk_test_accessible_check_property(GTK_ACCESSIBLE(toggle), GTK_ACCESSIBLE_PROPERTY_LABEL, "Close");
    // Here a non-null result is the wanted one: the sidebar toggle also shows an icon, and its
    // label must not have become "Close".
    EXPECT_NE(wrong, nullptr);
    g_free(wrong);
}

// Some pages are built on demand, so the test asks for them first and then checks the whole window
// in one walk.
TEST_F(GuiTest, EveryInteractiveWidgetOfTheShellAndItsPagesHasAnAccessibleName) {
    present();
    window::switch_to_logs();
    window::switch_to_profiles();
    window::schedule_encryption_page();
    window::idle_build_low_priority("settings");
    // Without waiting for these flags, the walk could run before the pages exist and pass without
    // having seen their controls.
    ASSERT_TRUE(iterate_until([] {
        return window::LOGS_PAGE_READY && window::PROFILES_PAGE_READY && window::ENCRYPTION_PAGE_READY &&
               window::SETTINGS_PAGE_READY;
    }));
    drain_main_context();
    std::vector<std::string> unnamed;
    collect_unnamed(GTK_WIDGET(window()), unnamed);
    EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
    GtkWidget* toggle = find("sidebar-toggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(toggle), GTK_ACCESSIBLE_PROPERTY_LABEL));
    // The toggle shows and hides the sidebar.
    GtkWidget* split = find("main-split-view");
    ASSERT_NE(split, nullptr);
    EXPECT_TRUE(compat::split_view_get_show_sidebar(split));
    // Two clicks bring the sidebar back to where it started, so both directions of the toggle are
    // covered.
    click(toggle);
    EXPECT_FALSE(compat::split_view_get_show_sidebar(split));
    click(toggle);
    EXPECT_TRUE(compat::split_view_get_show_sidebar(split));
}

// Calls choose_filter directly with plain values, so it needs neither the window fixture nor a
// changed environment.
TEST(DebugFilter, EnvironmentFilterOnlyWhenEveryDirectiveIsValid) {
    struct Case {
        bool debug;
        const char* env;
        const char* expected;
    };
    // A valid environment filter wins over the debug flag in both directions: "corvanta=trace" is
    // used with debug off, and "corvanta=warn,…" with debug on. With "corvanta=loud" the level is
    // unknown, so the default for debug on is used. Unset, empty and blank values also give the
    // default.
    const Case cases[] = {
        {false, nullptr, "corvanta=info"},
        {true, nullptr, "corvanta=debug,gio=info,gtk=info"},
        {false, "corvanta=trace", "corvanta=trace"},
        {true, "corvanta=warn,corvanta::window=debug", "corvanta=warn,corvanta::window=debug"},
        {true, "corvanta=loud", "corvanta=debug,gio=info,gtk=info"},
        {false, "corvanta=info,,", "corvanta=info"},
        {false, "   ", "corvanta=info"},
        {false, "", "corvanta=info"},
    };
    for (const auto& c : cases) {
        // A null pointer cannot be printed as a string, so the unset case gets a text of its own.
        SCOPED_TRACE(c.env != nullptr ? c.env : "(unset)");
        EXPECT_EQ(debug::choose_filter(c.debug, c.env), c.expected);
    }
}

}  // namespace
}  // namespace corvanta::testing
