// The Restore page under Xvfb against the real service and the fake backup client: the page
// replaces its placeholder, lists a profile's snapshots newest first with size and encryption
// mark, splits its pane once it is wide enough, keeps its buttons and eight file rows in view on
// small windows, browses archives and folders, searches, ticks and unticks entries, opens a
// preview's folder in its own archive, shows a folder that cannot be read, and forgets deleted
// profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/json/codec.hpp"
#include "core/base/json_value.hpp"
#include "core/base/paths.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/window.hpp"
#include "gui/restore/page.hpp"
#include "gui/restore/page_layout.hpp"
#include "gui/restore/page_shared.hpp"
#include "tests/gui/served_fixture.hpp"
#include "tests/integration/bus_monitor.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMay1 = 1714557600;  // 2024-05-01T10:00:00Z
constexpr std::int64_t kMay2 = kMay1 + 86400;

std::vector<std::string> row_names(GtkWidget* list) {
    std::vector<std::string> names;
    for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r)) {
        names.push_back(gtk_widget_get_name(r));
    }
    return names;
}

std::vector<GtkWidget*> children(GtkWidget* list) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r))
        out.push_back(r);
    return out;
}

std::string action_text(GtkWidget* row, bool subtitle) {
    GtkWidget* action = find_widget_of_type(row, ADW_TYPE_ACTION_ROW);
    if (action == nullptr) return "";
    const char* t = subtitle ? adw_action_row_get_subtitle(ADW_ACTION_ROW(action))
                             : adw_preferences_row_get_title(ADW_PREFERENCES_ROW(action));
    return t != nullptr ? t : "";
}

class RestorePageTest : public ServedGuiTest {
protected:
    void SetUp() override {
        ServedGuiTest::SetUp();
        restore::detail::set_toast_observer([this](const std::string& title) { toasts.push_back(title); });
    }
    void TearDown() override {
        restore::detail::set_toast_observer(nullptr);
        // A test that ends early (a failed assertion) must not leave an observer that writes to its
        // gone locals when the next test's answers come.
        restore::detail::set_answer_observer(nullptr);
        ServedGuiTest::TearDown();
    }

    // A snapshot of backup id "pc1" at `time`; `extra` adds JSON members.
    void add_snapshot(std::int64_t time, const std::string& archives, const std::string& entries,
                      const std::string& extra = "") {
        fake().add_snapshot("store1", fmt::format(R"({{"backup-id":"pc1","backup-time":{},"size":1536,
            "archives":{},"entries":{}{}}})",
                                                  time, archives, entries, extra));
    }
    // Gives the recorded snapshot of pc1 at `time` the size `bytes`.
    void resize_snapshot(std::int64_t time, std::uint64_t bytes) {
        json::Value stores = *fake().server().get("datastores");
        json::Value store = *stores.get("store1");
        json::Value snaps = *store.get("snapshots");
        for (json::Value& snap : *snaps.as_array()) {
            if (snap.get("backup-time")->as_i64() == time) snap.set("size", *json::parse_value(std::to_string(bytes)));
        }
        store.set("snapshots", std::move(snaps));
        stores.set("store1", std::move(store));
        fake().set_server_member("datastores", json::to_json(stores));
    }
    // The profile "Laptop" backing up <home>/Documents-1, with a snapshot that holds docs/ and notes.
    void seed_laptop() {
        add_profile("Laptop");
        add_snapshot(kMay1, R"(["Documents-1.pxar"])", R"({"Documents-1.pxar":[
            {"path":"docs","type":"d"},{"path":"docs/a [1]*.txt","type":"f"},{"path":"docs/Report.PDF","type":"f"},
            {"path":"docs/sub","type":"d"},{"path":"docs/sub/c.txt","type":"f"},{"path":"notes.txt","type":"f"}]})");
    }

    // Each helper that waits stops its test when the wait fails: its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, so a missing answer ends the test there.
    void show_page() {
        ASSERT_NO_FATAL_FAILURE(present());
        gtk_stack_set_visible_child_name(stack(), "restore");
        // The page's answer: the snapshots' rows, or a row saying why there are none.
        ASSERT_TRUE(iterate_until([&] { return snapshots() != nullptr && !row_names(snapshots()).empty(); }))
            << "no answer in the snapshot list; toasts: " << ::testing::PrintToString(toasts);
    }
    GtkWidget* snapshots() const { return find("restore-snapshots-list"); }
    GtkWidget* files() const { return find("restore-file-list"); }
    std::vector<std::string> file_rows() const { return row_names(files()); }
    bool shows_text(GtkWidget* list, const std::string& text) const { return find_label(list, text) != nullptr; }
    void select_snapshot(const std::string& path) {
        GtkWidget* row = find("snap|" + path);
        ASSERT_NE(row, nullptr) << path;
        gtk_list_box_select_row(GTK_LIST_BOX(snapshots()), GTK_LIST_BOX_ROW(row));
    }
    // Activates a row of the file list and waits until the list shows `expect` among its rows.
    void activate(const std::string& row, const std::string& expect) {
        GtkWidget* w = find(row);
        ASSERT_NE(w, nullptr) << row;
        ASSERT_TRUE(click(w));
        ASSERT_TRUE(iterate_until([&] { return find(expect) != nullptr; })) << expect;
    }
    void set_search(const std::string& text) {
        gtk_editable_set_text(GTK_EDITABLE(find("restore-search")), text.c_str());
        g_signal_emit_by_name(find("restore-search"), "search-changed");
    }
    GtkWidget* check_of(const std::string& row) const { return find_widget(find(row), "restore-item-check"); }
    std::string path_label() const { return gtk_label_get_text(GTK_LABEL(find("restore-path-label"))); }
    std::string selected_label() const { return gtk_button_get_label(GTK_BUTTON(find("restore-selected-btn"))); }

    // Chooses the snapshot of seed_laptop(), opens docs and ticks "a [1]*.txt".
    void tick_odd_file() {
        ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
        ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
        ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|docs"));
        ASSERT_NO_FATAL_FAILURE(activate("cat|Documents-1.pxar|docs", "cat|Documents-1.pxar|docs/sub"));
        gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|Documents-1.pxar|docs/a [1]*.txt")), TRUE);
    }
    // The visible top-level window named `name`.
    static GtkWidget* toplevel_named(std::string_view name) {
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
            auto* w = static_cast<GtkWidget*>(l->data);
            if (gtk_widget_get_visible(w) && gtk_widget_get_name(w) == name) found = w;
        }
        g_list_free(all);
        return found;
    }
    // Clicks "Restore selected" and waits for the service's answer to show.
    void restore_selected(std::size_t toasts_before) {
        ASSERT_TRUE(gtk_widget_get_sensitive(find("restore-selected-btn")));
        ASSERT_TRUE(click(find("restore-selected-btn")));
        EXPECT_TRUE(gtk_widget_get_visible(find("restore-status-box")));
        EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-selected-btn"))) << "one restore at a time";
        ASSERT_TRUE(
            iterate_until([&] { return toasts.size() > toasts_before || toplevel_named("restore-conflict-dialog"); }));
        EXPECT_FALSE(gtk_widget_get_visible(find("restore-status-box")));
    }
    static std::string request_of(const MonitoredCall& call) { return call.body; }
};

TEST_F(RestorePageTest, SnapshotsNewestFirstWithSizeAndEncryptionMark) {
    seed_laptop();
    add_snapshot(kMay2, R"(["Documents-1.pxar"])", R"({"Documents-1.pxar":[]})",
                 R"(,"crypt-mode":"encrypt","fingerprint":"aa:bb:cc")");
    ASSERT_NO_FATAL_FAILURE(show_page());
    EXPECT_EQ(find("restore-placeholder"), nullptr);
    ASSERT_TRUE(iterate_until([&] { return row_names(snapshots()).size() == 2; }));
    EXPECT_EQ(row_names(snapshots()),
              (std::vector<std::string>{"snap|host/pc1/2024-05-02T10:00:00Z", "snap|host/pc1/2024-05-01T10:00:00Z"}));
    GtkWidget* newest = find("snap|host/pc1/2024-05-02T10:00:00Z");
    EXPECT_EQ(action_text(newest, false), "2024-05-02T10:00:00Z");
    EXPECT_EQ(action_text(newest, true), "1.5 KiB");
    GtkWidget* action = find_widget_of_type(newest, ADW_TYPE_ACTION_ROW);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(action), "host/pc1/2024-05-02T10:00:00Z");
    GtkWidget* mark = find_widget_of_type(newest, GTK_TYPE_IMAGE);
    ASSERT_NE(mark, nullptr);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(mark), "Encrypted — key not stored in Corvanta");
    EXPECT_TRUE(gtk_widget_has_css_class(mark, "success"));
    GtkWidget* plain = find_widget_of_type(find("snap|host/pc1/2024-05-01T10:00:00Z"), GTK_TYPE_IMAGE);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(plain), "Not encrypted");
    EXPECT_FALSE(gtk_widget_has_css_class(plain, "success"));
    // The focused row is heard by the snapshot's time, then its size and encryption.
    gtk_widget_grab_focus(newest);
    EXPECT_TRUE(gtk_widget_has_focus(newest));
    EXPECT_TRUE(accessible_text_is(newest, GTK_ACCESSIBLE_PROPERTY_LABEL, "2024-05-02T10:00:00Z"));
    EXPECT_TRUE(accessible_text_is(newest, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   "1.5 KiB, Encrypted — key not stored in Corvanta"));
    EXPECT_TRUE(accessible_text_is(find("snap|host/pc1/2024-05-01T10:00:00Z"), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   "2024-05-01T10:00:00Z"));

    // Nothing chosen: the right half asks for a snapshot.
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(find("restore-right-stack"))), "idle");
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(find("restore-right-stack"))), "browse");
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-selected-btn")));
}

TEST_F(RestorePageTest, AllOfManySnapshotsArriveNewestFirst) {
    add_profile("Laptop");
    for (int day = 0; day < 130; ++day) add_snapshot(kMay1 + day * 86400, R"(["Documents-1.pxar"])", "{}");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_TRUE(iterate_until([&] { return row_names(snapshots()).size() == restore::kEagerSnapshotRows; }));
    drain_main_context();
    EXPECT_EQ(row_names(snapshots()).size(), restore::kEagerSnapshotRows) << "the rest follows on scrolling";
    GtkWidget* scrolled = gtk_widget_get_ancestor(snapshots(), GTK_TYPE_SCROLLED_WINDOW);
    GtkAdjustment* range = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    ASSERT_TRUE(iterate_until([&] {
        gtk_adjustment_set_value(range, gtk_adjustment_get_upper(range) - gtk_adjustment_get_page_size(range));
        return row_names(snapshots()).size() == 130;
    }));
    const auto names = row_names(snapshots());
    EXPECT_EQ(names.front(), "snap|host/pc1/2024-09-07T10:00:00Z");
    EXPECT_EQ(names.back(), "snap|host/pc1/2024-05-01T10:00:00Z");
    EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend()));
}

// A view taller than the first batch of snapshots (as on a tall screen): no scroll will come, and
// the list grows on its own until there is more than a screenful below what it shows, then waits
// for a scroll again.
TEST_F(RestorePageTest, ASnapshotListShorterThanItsViewGrowsWithoutAScroll) {
    add_profile("Laptop");
    for (int day = 0; day < 300; ++day) add_snapshot(kMay1 + day * 86400, R"(["Documents-1.pxar"])", "{}");
    present();
    gtk_stack_set_visible_child_name(stack(), "restore");
    ASSERT_TRUE(iterate_until([&] { return snapshots() != nullptr; }));
    GtkWidget* scrolled = gtk_widget_get_ancestor(snapshots(), GTK_TYPE_SCROLLED_WINDOW);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 1600);
    GtkAdjustment* range = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    // Two screenfuls: less than one left below what the list shows would make it grow again.
    const auto filled = [range] {
        const double page = gtk_adjustment_get_page_size(range);
        return page >= 1600 && gtk_adjustment_get_upper(range) >= 2 * page;
    };
    ASSERT_TRUE(iterate_until(filled)) << row_names(snapshots()).size() << " rows";
    drain_main_context();
    EXPECT_GT(row_names(snapshots()).size(), restore::kEagerSnapshotRows);
    EXPECT_LT(row_names(snapshots()).size(), 300u) << "past two screenfuls the rest waits for a scroll";
    EXPECT_EQ(gtk_adjustment_get_value(range), 0.0) << "never scrolled";
    EXPECT_EQ(row_names(snapshots()).front(), "snap|host/pc1/2025-02-24T10:00:00Z");
}

TEST_F(RestorePageTest, PaneSplitsOnceWhenWideEnough) {
    // A pane alone in a window that starts narrow: it keeps its split until it is 820 wide.
    GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_paned_set_start_child(GTK_PANED(paned), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_paned_set_end_child(GTK_PANED(paned), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_paned_set_position(GTK_PANED(paned), 380);
    gtk_paned_set_resize_start_child(GTK_PANED(paned), FALSE);  // as on the page: the left column keeps its width
    GtkWidget* narrow = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(narrow), 700, 400);
    gtk_window_set_child(GTK_WINDOW(narrow), restore::bind_restore_paned_split(paned));
    gtk_window_present(GTK_WINDOW(narrow));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(paned) > 0; }));
    drain_main_context();
    ASSERT_LT(gtk_widget_get_width(paned), 820);
    EXPECT_EQ(gtk_paned_get_position(GTK_PANED(paned)), 380);
    gtk_window_set_default_size(GTK_WINDOW(narrow), 1200, 400);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(paned) == 1200; }));
    ASSERT_TRUE(iterate_until([&] { return gtk_paned_get_position(GTK_PANED(paned)) == 456; }));
    gtk_window_set_default_size(GTK_WINDOW(narrow), 1260, 400);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(paned) == 1260; }));
    drain_main_context();
    EXPECT_EQ(gtk_paned_get_position(GTK_PANED(paned)), 456) << "set once, at 1200 wide, never again";
    gtk_window_destroy(GTK_WINDOW(narrow));

    // The page in the main window (at least 820 wide here) is split too.
    seed_laptop();
    ASSERT_NO_FATAL_FAILURE(show_page());
    GtkWidget* page_paned = find("restore-paned");
    ASSERT_NE(page_paned, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_paned_get_position(GTK_PANED(page_paned)) != 380; }))
        << gtk_widget_get_width(page_paned) << " wide";
    EXPECT_GE(gtk_paned_get_position(GTK_PANED(page_paned)), 320);
}

// The whole of `widget` lies inside every scrolled view around it and inside the window: it is
// seen without scrolling.
bool fully_in_view(GtkWidget* widget) {
    graphene_rect_t b;
    for (GtkWidget* a = gtk_widget_get_parent(widget); a != nullptr; a = gtk_widget_get_parent(a)) {
        if (!GTK_IS_SCROLLED_WINDOW(a) && !GTK_IS_WINDOW(a)) continue;
        if (!gtk_widget_compute_bounds(widget, a, &b)) return false;
        if (b.origin.y < 0 || b.origin.y + b.size.height > gtk_widget_get_height(a) + 0.5f) return false;
        if (b.origin.x < 0 || b.origin.x + b.size.width > gtk_widget_get_width(a) + 0.5f) return false;
    }
    return gtk_widget_get_mapped(widget);
}

// At the first start's window size and on a small screen the restore buttons are in view without
// scrolling and the file list shows at least 8 rows.
TEST_F(RestorePageTest, ButtonsInViewAndEightFileRowsAtSmallWindowSizes) {
    add_profile("Laptop");
    std::string entries = R"({"path":"docs","type":"d"})";
    for (int i = 0; i < 12; ++i) entries += fmt::format(R"(,{{"path":"docs/file {}.txt","type":"f"}})", i);
    add_snapshot(kMay1, R"(["Documents-1.pxar"])", R"({"Documents-1.pxar":[)" + entries + "]}");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|docs"));
    ASSERT_NO_FATAL_FAILURE(activate("cat|Documents-1.pxar|docs", "cat|Documents-1.pxar|docs/file 9.txt"));
    for (const auto& [width, height] : {std::pair{1100, 720}, std::pair{800, 600}}) {
        SCOPED_TRACE(fmt::format("{}x{}", width, height));
        ASSERT_TRUE(resize(width, height));
        drain_main_context();
        GtkWidget* row = find("cat|Documents-1.pxar|docs/file 0.txt");
        ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_height(row) > 0; }));
        GtkWidget* list_view = gtk_widget_get_ancestor(files(), GTK_TYPE_SCROLLED_WINDOW);
        EXPECT_GE(gtk_widget_get_height(list_view), 8 * gtk_widget_get_height(row))
            << "rows of " << gtk_widget_get_height(row) << " in " << gtk_widget_get_height(list_view);
        for (const char* button : {"restore-full-btn", "restore-selected-btn", "restore-target-entry"}) {
            EXPECT_TRUE(fully_in_view(find(button))) << button;
        }
    }
}

// Browsing, searching and ticking: a suite of its own, so that it runs beside the others.
class RestoreBrowseTest : public RestorePageTest {};

TEST_F(RestoreBrowseTest, BrowseSearchAndTick) {
    seed_laptop();
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    GtkWidget* archive = find("arc|Documents-1.pxar");
    EXPECT_EQ(action_text(archive, false), (sandbox().home() / "Documents-1").string());
    EXPECT_EQ(action_text(archive, true), "Archive Documents-1.pxar");
    EXPECT_EQ(path_label(), "Backup paths in this snapshot");
    // The focused archive row is heard by its name and what it offers.
    gtk_widget_grab_focus(archive);
    EXPECT_TRUE(gtk_widget_has_focus(archive));
    EXPECT_TRUE(
        accessible_text_is(archive, GTK_ACCESSIBLE_PROPERTY_LABEL, (sandbox().home() / "Documents-1").string()));
    EXPECT_TRUE(accessible_text_is(archive, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, "Archive Documents-1.pxar"));
    GtkWidget* mount = find_widget(archive, "restore-archive-mount");
    ASSERT_NE(mount, nullptr);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(mount), "Mount read-only in file manager…");

    // Into the archive, then into docs.
    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|docs"));
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"cat|Documents-1.pxar|docs", "cat|Documents-1.pxar|notes.txt"}));
    EXPECT_EQ(path_label(), "Inside archive Documents-1.pxar");
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-back-btn")));
    ASSERT_NO_FATAL_FAILURE(activate("cat|Documents-1.pxar|docs", "cat|Documents-1.pxar|docs/sub"));
    EXPECT_EQ(path_label(), "/docs");
    // In the service's order: folders first, then by name in any case.
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"catalog-parent", "cat|Documents-1.pxar|docs/sub",
                                                     "cat|Documents-1.pxar|docs/a [1]*.txt",
                                                     "cat|Documents-1.pxar|docs/Report.PDF"}));

    // Search: any case, blanks around it; nothing found says so.
    set_search("  report.pdf ");
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"catalog-parent", "cat|Documents-1.pxar|docs/Report.PDF"}));
    set_search("nothing here");
    EXPECT_TRUE(shows_text(files(), "No files match your search."));
    set_search("");

    // Tick one, tick all shown, clear.
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|Documents-1.pxar|docs/a [1]*.txt")), TRUE);
    EXPECT_EQ(selected_label(), "Restore selected (1)");
    ASSERT_TRUE(click(find("restore-select-all-btn")));
    EXPECT_EQ(selected_label(), "Restore selected (3)");
    EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check_of("cat|Documents-1.pxar|docs/sub"))));
    // Without a target folder nothing can be restored yet.
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-selected-btn")));
    gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), "/tmp/somewhere");
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-selected-btn")));
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-full-btn")));

    // The selection survives going up; the rows there show it.
    ASSERT_TRUE(click(find("restore-back-btn")));
    ASSERT_TRUE(iterate_until([&] { return find("cat|Documents-1.pxar|notes.txt") != nullptr; }));
    EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check_of("cat|Documents-1.pxar|docs"))));
    EXPECT_EQ(selected_label(), "Restore selected (3)");
    ASSERT_TRUE(click(find("restore-clear-sel-btn")));
    EXPECT_EQ(selected_label(), "Restore selected (0)");
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-selected-btn")));

    // Back at the archive's top, back once more to the archive list.
    ASSERT_TRUE(click(find("restore-back-btn")));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    EXPECT_EQ(path_label(), "Backup paths in this snapshot");
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-back-btn")));
}

TEST_F(RestoreBrowseTest, RowsShownAgainBySearchActOnTheirNewEntries) {
    seed_laptop();
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|docs"));
    ASSERT_NO_FATAL_FAILURE(activate("cat|Documents-1.pxar|docs", "cat|Documents-1.pxar|docs/sub"));
    const std::string sub = "cat|Documents-1.pxar|docs/sub";
    const std::string report = "cat|Documents-1.pxar|docs/Report.PDF";
    const std::string odd = "cat|Documents-1.pxar|docs/a [1]*.txt";
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of(report)), TRUE);
    ASSERT_EQ(selected_label(), "Restore selected (1)");

    // Each search shows the second row as another entry, of the other kind; its texts, its check
    // button and what that button ticks follow the entry it shows.
    struct Step {
        std::string search;
        std::vector<std::string> rows;
        std::string subtitle;  // of the second row
        std::string tip;       // of its check button
        bool ticked;
        std::string after_toggle;  // the button's label once that check button is toggled
        std::string spoken;        // the check button's accessible name
    };
    const std::vector<Step> steps = {
        {"report",
         {"catalog-parent", report},
         "docs/Report.PDF",
         "Restore this file",
         true,
         "Restore selected (0)",
         "Restore file Report.PDF"},
        {"SUB",
         {"catalog-parent", sub},
         "Folder — click to open, checkbox to restore all contents",
         "Restore this folder and everything inside it",
         false,
         "Restore selected (1)",
         "Restore folder sub"},
        {"[1]",
         {"catalog-parent", odd},
         "docs/a [1]*.txt",
         "Restore this file",
         false,
         "Restore selected (2)",
         "Restore file a [1]*.txt"},
        {"",
         {"catalog-parent", sub, odd, report},
         "Folder — click to open, checkbox to restore all contents",
         "Restore this folder and everything inside it",
         true,
         "Restore selected (1)",
         "Restore folder sub"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("search \"" + step.search + "\"");
        set_search(step.search);
        ASSERT_TRUE(iterate_until([&] { return file_rows() == step.rows; })) << ::testing::PrintToString(file_rows());
        GtkWidget* second = find(step.rows[1]);
        EXPECT_EQ(action_text(second, true), step.subtitle);
        GtkWidget* check = check_of(step.rows[1]);
        EXPECT_STREQ(gtk_widget_get_tooltip_text(check), step.tip.c_str());
        char* spoken = gtk_test_accessible_check_property(GTK_ACCESSIBLE(check), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                          step.spoken.c_str());
        EXPECT_EQ(spoken, nullptr) << spoken;
        g_free(spoken);
        EXPECT_EQ(gtk_check_button_get_active(GTK_CHECK_BUTTON(check)), step.ticked);
        gtk_check_button_set_active(GTK_CHECK_BUTTON(check), !step.ticked);
        EXPECT_EQ(selected_label(), step.after_toggle);
    }
    // Ticked now: the odd file; the folder and the report were unticked again.
    EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check_of(report))));
    EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check_of(odd))));

    // The row that showed the file last opens the folder it shows now; nothing matching says so.
    set_search("report");
    set_search("sub");
    ASSERT_NO_FATAL_FAILURE(activate(sub, "cat|Documents-1.pxar|docs/sub/c.txt"));
    EXPECT_EQ(path_label(), "/docs/sub");
    set_search("nothing here");
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"catalog-parent", "restore-info-row"}));
    EXPECT_TRUE(shows_text(files(), "No files match your search."));
    set_search("c.TXT");
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"catalog-parent", "cat|Documents-1.pxar|docs/sub/c.txt"}));
}

TEST_F(RestoreBrowseTest, ASearchOverARowsScrolledInBringsThemAllUpToDate) {
    // 10 files "a…" and 80 files "b…": more rows than the list adds before it is scrolled.
    std::string entries = R"({"path":"many","type":"d"})";
    for (int i = 0; i < 10; ++i) entries += fmt::format(R"(,{{"path":"many/a{}","type":"f"}})", i);
    for (int i = 0; i < 80; ++i) entries += fmt::format(R"(,{{"path":"many/b{:02}","type":"f"}})", i);
    add_profile("Laptop");
    add_snapshot(kMay1, R"(["Documents-1.pxar"])", R"({"Documents-1.pxar":[)" + entries + "]}");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|many"));
    ASSERT_NO_FATAL_FAILURE(activate("cat|Documents-1.pxar|many", "cat|Documents-1.pxar|many/a0"));
    ASSERT_TRUE(iterate_until([&] { return file_rows().size() == restore::kEagerRows; }));
    drain_main_context();
    EXPECT_EQ(file_rows().size(), restore::kEagerRows) << "the rest follows on scrolling";
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(gtk_widget_get_ancestor(files(), GTK_TYPE_SCROLLED_WINDOW)));
    ASSERT_TRUE(iterate_until([&] {
        gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj));
        return file_rows().size() == 91;
    }));
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|Documents-1.pxar|many/b75")), TRUE);

    // Every row there shows its new entry, those past the first ones too.
    set_search("b");
    std::vector<std::string> expected = {"catalog-parent"};
    for (int i = 0; i < 80; ++i) expected.push_back(fmt::format("cat|Documents-1.pxar|many/b{:02}", i));
    ASSERT_TRUE(iterate_until([&] { return file_rows() == expected; })) << ::testing::PrintToString(file_rows());
    drain_main_context();
    EXPECT_EQ(file_rows(), expected);
    for (int i = 0; i < 80; ++i) {
        const std::string row = fmt::format("cat|Documents-1.pxar|many/b{:02}", i);
        EXPECT_EQ(gtk_check_button_get_active(GTK_CHECK_BUTTON(check_of(row))), i == 75) << row;
        EXPECT_EQ(action_text(find(row), false), fmt::format("b{:02}", i));
    }
}

TEST_F(RestoreBrowseTest, PreviewFolderOpensInItsOwnArchive) {
    add_profile("Laptop", [](profile::NewProfile& n) { n.paths.push_back("/srv/Second"); });
    add_snapshot(kMay1, R"(["Documents-1.pxar","Second.pxar"])", R"({
        "Documents-1.pxar":[{"path":"docs","type":"d"},{"path":"docs/first.txt","type":"f"}],
        "Second.pxar":[{"path":"docs","type":"d"},{"path":"docs/second.txt","type":"f"}]})");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Second.pxar") != nullptr; }));
    // Expand both; each preview shows its own docs.
    for (const char* archive : {"arc|Documents-1.pxar", "arc|Second.pxar"}) {
        GtkWidget* toggle = find_widget(find(archive), "restore-archive-expand");
        ASSERT_NE(toggle, nullptr);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), TRUE);
        const std::string preview = std::string("cat|") + (archive + 4) + "|docs";
        ASSERT_TRUE(iterate_until([&] { return find(preview) != nullptr; })) << preview;
    }
    EXPECT_TRUE(gtk_widget_has_css_class(find("cat|Second.pxar|docs"), "restore-archive-preview"));
    // Sorted by label, each archive followed by its preview: "/srv/Second" before the sandbox's "/tmp/...".
    ASSERT_EQ(sandbox().home().string().rfind("/tmp/", 0), 0u);
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"arc|Second.pxar", "cat|Second.pxar|docs", "arc|Documents-1.pxar",
                                                     "cat|Documents-1.pxar|docs"}));

    // Ticking everything shown takes both previews' rows.
    ASSERT_TRUE(click(find("restore-select-all-btn")));
    EXPECT_EQ(selected_label(), "Restore selected (2)");

    // The second archive's docs opens in the second archive, although the first has a docs too.
    ASSERT_NO_FATAL_FAILURE(activate("cat|Second.pxar|docs", "cat|Second.pxar|docs/second.txt"));
    EXPECT_EQ(path_label(), "/docs");
    EXPECT_EQ(find("cat|Documents-1.pxar|docs/first.txt"), nullptr);
}

TEST_F(RestoreBrowseTest, FolderThatCannotBeReadAndDeletedProfiles) {
    seed_laptop();
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    fake().add_rule(R"({"command":"catalog dump","stderr":["Error: <b>catalog</b> & index broken"],"exit":255})");
    ASSERT_TRUE(click(find("arc|Documents-1.pxar")));
    ASSERT_TRUE(iterate_until([&] { return !toasts.empty(); }));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].rfind("Failed to load files: ", 0), 0u) << toasts[0];
    EXPECT_NE(toasts[0].find("<b>catalog</b> & index broken"), std::string::npos) << toasts[0];
    EXPECT_TRUE(shows_text(files(), toasts[0]));
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-search")));

    // The profile goes away; the next showing forgets it and everything of it.
    const auto profiles = client().call_string("ListProfiles");
    ASSERT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", std::int64_t{1})).ok()) << profiles;
    restore::refresh();
    ASSERT_TRUE(iterate_until([&] { return shows_text(snapshots(), "No backup profiles configured yet."); }));
    auto* combo = ADW_COMBO_ROW(find_widget_of_type(find("restore-page"), ADW_TYPE_COMBO_ROW));
    EXPECT_EQ(adw_combo_row_get_model(combo), nullptr);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(find("restore-right-stack"))), "idle");
}

// The snapshot list is read again while its first reading is still on its way (the page shown
// again, the service back): the reading that answers first is shown, and the list is not left
// empty until the last one answers.
TEST_F(RestorePageTest, AReadingOnItsWayIsShownWhenThePageReadsTheListAgain) {
    seed_laptop();
    // The page's first reading stalls until the test lets it go (the stored keys beside it ask no
    // server), so the next reading is the page's own again.
    const auto stall_readings = [&](const std::string& name, int times) {
        fake().add_rule(
            fmt::format(R"({{"command":"snapshot list","times":{1},"ready_file":"{0}-ready","until_file":"{0}-go"}})",
                        name, times));
    };
    const auto stalled = [&](const std::string& name) { return fs::exists(fake().state_dir() / (name + "-ready")); };
    // Every rule taken up by as many calls as it is for.
    const auto rules_taken = [&] {
        const auto control = json::parse_value(read_file(fake().state_dir() / "control.json"));
        if (!control || control->get("rules") == nullptr) return false;
        for (const json::Value& rule : *control->get("rules")->as_array()) {
            if (rule.get("times") != nullptr && rule.get("times")->as_i64() > 0) return false;
        }
        return true;
    };
    stall_readings("first", 1);
    ASSERT_NO_FATAL_FAILURE(present());
    gtk_stack_set_visible_child_name(stack(), "restore");
    ASSERT_TRUE(iterate_until(rules_taken));
    stall_readings("second", 1);
    restore::refresh();
    ASSERT_TRUE(iterate_until([&] { return stalled("second"); }));
    EXPECT_TRUE(row_names(snapshots()).empty());

    std::ofstream(fake().state_dir() / "first-go").put('\n');
    ASSERT_TRUE(iterate_until([&] { return find("snap|host/pc1/2024-05-01T10:00:00Z") != nullptr; }))
        << "the first reading's answer was dropped while the second was on its way";
    std::ofstream(fake().state_dir() / "second-go").put('\n');
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
}

TEST_F(RestorePageTest, LeavingThePageAndComingBackKeepsProfileSnapshotFolderAndTicks) {
    add_profile("Alpha");
    seed_laptop();
    int answers = 0;
    restore::detail::set_answer_observer([&answers](std::string_view what) {
        if (what == "snapshots") ++answers;
    });
    ASSERT_NO_FATAL_FAILURE(show_page());
    auto* combo = ADW_COMBO_ROW(find_widget_of_type(find("restore-page"), ADW_TYPE_COMBO_ROW));
    ASSERT_EQ(g_list_model_get_n_items(adw_combo_row_get_model(combo)), 2u);
    const guint laptop = adw_combo_row_get_selected(combo) == 0 ? 1 : 0;
    int before = answers;
    adw_combo_row_set_selected(combo, laptop);
    ASSERT_TRUE(iterate_until([&] { return answers > before && find("snap|host/pc1/2024-05-01T10:00:00Z"); }));
    ASSERT_NO_FATAL_FAILURE(tick_odd_file());
    gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), "/tmp/somewhere");
    ASSERT_EQ(selected_label(), "Restore selected (1)");

    // To the Encryption page and back: the snapshot list is read again, the rest stays.
    gtk_stack_set_visible_child_name(stack(), "encryption");
    drain_main_context();
    before = answers;
    gtk_stack_set_visible_child_name(stack(), "restore");
    ASSERT_TRUE(iterate_until([&] { return answers > before; }));
    drain_main_context();
    EXPECT_EQ(adw_combo_row_get_selected(combo), laptop);
    GtkListBoxRow* chosen = gtk_list_box_get_selected_row(GTK_LIST_BOX(snapshots()));
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(chosen)), "snap|host/pc1/2024-05-01T10:00:00Z");
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(find("restore-right-stack"))), "browse");
    EXPECT_EQ(path_label(), "/docs");
    ASSERT_NE(check_of("cat|Documents-1.pxar|docs/a [1]*.txt"), nullptr);
    EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check_of("cat|Documents-1.pxar|docs/a [1]*.txt"))));
    EXPECT_EQ(selected_label(), "Restore selected (1)");
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-selected-btn")));

    // A snapshot that is gone by the next visit takes its folder and ticks with it.
    fake().add_rule(R"({"command":"snapshot list","stdout":["[]"],"exit":0})");
    gtk_stack_set_visible_child_name(stack(), "encryption");
    drain_main_context();
    before = answers;
    gtk_stack_set_visible_child_name(stack(), "restore");
    ASSERT_TRUE(iterate_until([&] { return answers > before; }));
    EXPECT_EQ(adw_combo_row_get_selected(combo), laptop);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(find("restore-right-stack"))), "idle");
    EXPECT_EQ(selected_label(), "Restore selected (0)");
    restore::detail::set_answer_observer(nullptr);
}

// Shown again, the page keeps its snapshot rows until the service answers: the same snapshots
// replace no row and leave the profile chooser, the chosen snapshot and its file list alone; a new
// snapshot gets a row at its place, a changed one a new row with its new size, and the others
// stay the same widgets, the chosen one still chosen.
TEST_F(RestorePageTest, ShownAgainTheSnapshotListChangesOnlyWhatChanged) {
    seed_laptop();
    add_snapshot(kMay1 - 86400, R"(["Documents-1.pxar"])", "{}");
    int answers = 0;
    restore::detail::set_answer_observer([&answers](std::string_view what) {
        if (what == "snapshots") ++answers;
    });
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_TRUE(iterate_until([&] { return row_names(snapshots()).size() == 2; }));
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    auto* combo = ADW_COMBO_ROW(find_widget_of_type(find("restore-page"), ADW_TYPE_COMBO_ROW));
    GListModel* names = adw_combo_row_get_model(combo);
    const std::vector<GtkWidget*> first = children(snapshots());
    GtkWidget* archive_row = find("arc|Documents-1.pxar");
    std::vector<GtkWidget*> compared = first;
    compared.push_back(archive_row);
    const HeldWidgets held(compared);
    const auto show_again = [&] {
        gtk_stack_set_visible_child_name(stack(), "encryption");
        drain_main_context();
        const int before = answers;
        gtk_stack_set_visible_child_name(stack(), "restore");
        EXPECT_EQ(children(snapshots()), first) << "the rows stay while the service is asked";
        ASSERT_TRUE(iterate_until([&] { return answers > before; }));
        drain_main_context();
    };

    show_again();
    EXPECT_EQ(children(snapshots()), first);
    EXPECT_EQ(adw_combo_row_get_model(combo), names);
    EXPECT_EQ(GTK_WIDGET(gtk_list_box_get_selected_row(GTK_LIST_BOX(snapshots()))), first[0]);
    EXPECT_EQ(find("arc|Documents-1.pxar"), archive_row) << "the file list is not built again";

    add_snapshot(kMay2, R"(["Documents-1.pxar"])", "{}");
    resize_snapshot(kMay1 - 86400, 4096);
    show_again();
    // The rows beyond those shown before follow gradually.
    ASSERT_TRUE(iterate_until([&] { return row_names(snapshots()).size() == 3; })) << row_names(snapshots()).size();
    const std::vector<GtkWidget*> now = children(snapshots());
    EXPECT_EQ(row_names(snapshots()),
              (std::vector<std::string>{"snap|host/pc1/2024-05-02T10:00:00Z", "snap|host/pc1/2024-05-01T10:00:00Z",
                                        "snap|host/pc1/2024-04-30T10:00:00Z"}));
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(std::count(first.begin(), first.end(), now[0]), 0);
    EXPECT_EQ(now[1], first[0]);
    EXPECT_NE(now[2], first[1]);
    EXPECT_EQ(action_text(now[2], true), "4.0 KiB");
    EXPECT_EQ(GTK_WIDGET(gtk_list_box_get_selected_row(GTK_LIST_BOX(snapshots()))), now[1]);
    restore::detail::set_answer_observer(nullptr);
}

// Restoring what was ticked: a suite of its own, so that it runs beside the others.
class RestoreActionTest : public RestorePageTest {};

TEST_F(RestoreActionTest, ASelectionRestoredIntoANewFolderThenOverwritten) {
    seed_laptop();
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(tick_odd_file());
    const fs::path out = sandbox().root() / "restored here";
    gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), ("  " + out.string() + " ").c_str());
    BusMonitor monitor(bus());
    ASSERT_NO_FATAL_FAILURE(restore_selected(0));
    ASSERT_EQ(toasts, (std::vector<std::string>{"Restore started in the background."}));
    auto calls = monitor.calls_of({"RestoreArchive"});
    ASSERT_EQ(calls.size(), 1u);
    // The catalog path travels as it is; the service makes the client's pattern of it.
    EXPECT_EQ(calls[0].body, fmt::format(R"(('{{"profile_id":1,"snapshot":"host/pc1/2024-05-01T10:00:00Z",)"
                                         R"("archive_name":"Documents-1.pxar","target_dir":"{}","overwrite":false,)"
                                         R"("patterns":["docs/a [1]*.txt"],"preserve_metadata":false}}',))",
                                         out.string()));
    // Exactly that file: not its neighbours, whose names the wildcards would match.
    ASSERT_TRUE(iterate_until([&] { return fs::exists(out / "docs" / "a [1]*.txt"); }, std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(out / "docs" / "Report.PDF"));
    EXPECT_FALSE(fs::exists(out / "notes.txt"));
    // The page says when it is done, naming where the files went.
    ASSERT_TRUE(iterate_until([&] { return toasts.size() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(toasts[1], "Restore to " + out.string() + " finished.");

    // Again: the file is there now, so the service asks first; "Overwrite" sends it with overwrite.
    ASSERT_NO_FATAL_FAILURE(restore_selected(2));
    GtkWidget* dialog = toplevel_named("restore-conflict-dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog)), "Files already exist");
    EXPECT_EQ(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog))),
              "1 file(s) already exist at the target. Overwrite them?\n\n" + (out / "docs" / "a [1]*.txt").string());
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "overwrite");
    gtk_window_destroy(GTK_WINDOW(dialog));  // as its button does after answering
    ASSERT_TRUE(iterate_until([&] { return toasts.size() == 3; }));
    EXPECT_EQ(toasts[2], "Restore started in the background.");
    calls = monitor.calls_of({"RestoreArchive"});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[2].body.find(R"("overwrite":true)"), std::string::npos) << calls[2].body;
    ASSERT_TRUE(iterate_until([&] { return toasts.size() == 4; }, std::chrono::seconds(30)));
    EXPECT_EQ(toasts[3], "Restore to " + out.string() + " finished.");
}

TEST_F(RestoreActionTest, OriginalLocationPutsTheFileWhereItCameFrom) {
    seed_laptop();
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(tick_odd_file());
    const fs::path root = sandbox().home() / "Documents-1";
    GtkWidget* original = find("restore-original-path");
    gtk_switch_set_active(GTK_SWITCH(original), TRUE);
    // The entry shows the archive's source folder, whatever folder is being browsed.
    EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(find("restore-target-entry"))), root.string());
    BusMonitor monitor(bus());
    ASSERT_NO_FATAL_FAILURE(restore_selected(0));
    ASSERT_EQ(toasts, (std::vector<std::string>{"Restore started in the background."}));
    auto calls = monitor.calls_of({"RestoreArchive"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].body.find(R"("target_dir":")" + root.string() + R"(")"), std::string::npos) << calls[0].body;
    EXPECT_NE(calls[0].body.find(R"("preserve_metadata":true)"), std::string::npos) << calls[0].body;
    ASSERT_TRUE(iterate_until([&] { return fs::exists(root / "docs" / "a [1]*.txt"); }, std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(root / "docs" / "docs"));
}

// A snapshot of two folders named "docs" (the first as "docs.pxar", the second by its digest),
// then the first folder removed from the profile: that snapshot's "docs.pxar" is the removed
// folder's. The page does not label it with the remaining folder, and "Restore to original
// location" of it asks for a folder instead of writing into the remaining one, also when the
// entry still shows the remaining folder's place from before.
TEST_F(RestoreActionTest, TheRemovedTwinsArchiveAsksForATargetFolder) {
    const fs::path kept = sandbox().root() / "mnt" / "b" / "docs";
    Sandbox::write_file(kept / "notes.txt", "the kept folder's own");
    add_profile("Laptop", [&](profile::NewProfile& n) { n.paths = {kept.string()}; });
    const std::string digest = pbs::colliding_archive_name(kept.string());
    add_snapshot(kMay1, fmt::format(R"(["docs.pxar","{}"])", digest),
                 fmt::format(R"({{"docs.pxar":[{{"path":"notes.txt","type":"f"}},{{"path":"removed.txt","type":"f"}}],
                     "{}":[{{"path":"notes.txt","type":"f"}}]}})",
                             digest));
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|docs.pxar") != nullptr && find("arc|" + digest) != nullptr; }));
    EXPECT_EQ(action_text(find("arc|docs.pxar"), false), "docs.pxar (original folder unknown)");
    EXPECT_EQ(action_text(find("arc|" + digest), false), kept.string());

    // The remaining folder's own archive: its place fills the entry.
    ASSERT_NO_FATAL_FAILURE(activate("arc|" + digest, "cat|" + digest + "|notes.txt"));
    GtkSwitch* original = GTK_SWITCH(find("restore-original-path"));
    gtk_switch_set_active(original, TRUE);
    const auto entry_text = [&] {
        return std::string(gtk_editable_get_text(GTK_EDITABLE(find("restore-target-entry"))));
    };
    EXPECT_EQ(entry_text(), kept.string());

    // The removed folder's archive, opened with the switch still on: it says at once that it has
    // no certain place, before anything is pressed.
    ASSERT_TRUE(click(find("restore-back-btn")));
    ASSERT_TRUE(iterate_until([&] { return find("arc|docs.pxar") != nullptr; }));
    BusMonitor monitor(bus());
    const std::string asks = "This archive has no certain original place. Choose a folder to restore into.";
    ASSERT_NO_FATAL_FAILURE(activate("arc|docs.pxar", "cat|docs.pxar|notes.txt"));
    ASSERT_TRUE(iterate_until([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, std::vector<std::string>{asks});
    // It waits for a folder: the switch is off and the other folder's place is gone from the entry.
    EXPECT_FALSE(gtk_switch_get_active(original));
    EXPECT_EQ(entry_text(), "");
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|docs.pxar|notes.txt")), TRUE);
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|docs.pxar|removed.txt")), TRUE);
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-selected-btn")));
    // Turned on again for it, the switch says the same and goes off.
    gtk_switch_set_active(original, TRUE);
    ASSERT_TRUE(iterate_until([&] { return toasts.size() == 2; }));
    EXPECT_EQ(toasts[1], asks);
    EXPECT_FALSE(gtk_switch_get_active(original));
    EXPECT_EQ(entry_text(), "");
    drain_main_context();
    EXPECT_TRUE(monitor.calls_of({"RestoreArchive"}).empty());

    // Into a folder the user chooses, it restores.
    const fs::path chosen = sandbox().root() / "chosen";
    gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), chosen.string().c_str());
    ASSERT_NO_FATAL_FAILURE(restore_selected(2));
    ASSERT_EQ(toasts.size(), 3u);
    EXPECT_EQ(toasts[2], "Restore started in the background.");
    ASSERT_TRUE(iterate_until([&] { return fs::exists(chosen / "removed.txt"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(fs::exists(chosen / "notes.txt"));
    // The remaining folder was never written to.
    EXPECT_EQ(read_file(kept / "notes.txt"), "the kept folder's own");
    EXPECT_FALSE(fs::exists(kept / "removed.txt"));
    const auto calls = monitor.calls_of({"RestoreArchive"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].body.find(R"("target_dir":")" + chosen.string() + R"(")"), std::string::npos) << calls[0].body;
}

// An older snapshot of [Documents, Téléchargements, Vidéos], made by a version that named the two
// accented folders by their places ("path1.pxar", "path2.pxar"); the downloads folder has been
// removed since, so Vidéos is second in the list now. "path1.pxar" (the downloads) is labelled by
// its name, and "Restore to original location" of it with "Overwrite" on asks for a folder and
// never writes into Vidéos, which holds a file of the same name.
TEST_F(RestorePageTest, AnOlderArchiveNamedByPlaceAsksForATargetFolder) {
    const fs::path docs = sandbox().home() / "Documents";
    const fs::path videos = sandbox().home() / "Vid\xC3\xA9os";
    Sandbox::write_file(docs / "a.txt", "docs");
    Sandbox::write_file(videos / "notes.txt", "the videos' own");
    add_profile("Laptop", [&](profile::NewProfile& n) { n.paths = {docs.string(), videos.string()}; });
    add_snapshot(kMay1, R"(["Documents.pxar","path1.pxar","path2.pxar"])",
                 R"({"Documents.pxar":[{"path":"a.txt","type":"f"}],
                     "path1.pxar":[{"path":"notes.txt","type":"f"},{"path":"setup.iso","type":"f"}],
                     "path2.pxar":[{"path":"clip.mp4","type":"f"}]})");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|path1.pxar") != nullptr && find("arc|path2.pxar") != nullptr; }));
    EXPECT_EQ(action_text(find("arc|path1.pxar"), false), "path1.pxar (original folder unknown)");
    EXPECT_EQ(action_text(find("arc|path2.pxar"), false), "path2.pxar (original folder unknown)");
    EXPECT_EQ(action_text(find("arc|Documents.pxar"), false), docs.string());

    ASSERT_NO_FATAL_FAILURE(activate("arc|path1.pxar", "cat|path1.pxar|notes.txt"));
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|path1.pxar|notes.txt")), TRUE);
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|path1.pxar|setup.iso")), TRUE);
    gtk_switch_set_active(GTK_SWITCH(find("restore-overwrite")), TRUE);
    // Whatever the entry held before, the switch finds no place for this archive.
    gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), videos.string().c_str());
    GtkSwitch* original = GTK_SWITCH(find("restore-original-path"));
    BusMonitor monitor(bus());
    const std::string asks = "This archive has no certain original place. Choose a folder to restore into.";
    gtk_switch_set_active(original, TRUE);
    ASSERT_TRUE(iterate_until([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, std::vector<std::string>{asks});
    EXPECT_FALSE(gtk_switch_get_active(original));
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(find("restore-target-entry")))), "");
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-selected-btn")));
    drain_main_context();
    EXPECT_TRUE(monitor.calls_of({"RestoreArchive"}).empty());
    EXPECT_EQ(read_file(videos / "notes.txt"), "the videos' own");
    EXPECT_FALSE(fs::exists(videos / "setup.iso"));

    // Into a folder the user chooses, it restores; Vidéos is never written to.
    const fs::path chosen = sandbox().root() / "chosen";
    gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), chosen.string().c_str());
    ASSERT_NO_FATAL_FAILURE(restore_selected(1));
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[1], "Restore started in the background.");
    ASSERT_TRUE(iterate_until([&] { return fs::exists(chosen / "setup.iso"); }, std::chrono::seconds(30)));
    EXPECT_EQ(read_file(videos / "notes.txt"), "the videos' own");
    EXPECT_FALSE(fs::exists(videos / "setup.iso"));
    const auto calls = monitor.calls_of({"RestoreArchive"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].body.find(R"("target_dir":")" + chosen.string() + R"(")"), std::string::npos) << calls[0].body;
    EXPECT_NE(calls[0].body.find(R"("archive_name":"path1.pxar")"), std::string::npos) << calls[0].body;
}

// An older snapshot of [Documents, Téléchargements, Vidéos], made by a version that named the two
// accented folders by their places; the profile still backs up all three, now under names of their
// own, and ~/.config, added since. The snapshot is offered as it is: its three archives, none of
// the folders whose archive it lacks, and every row offered opens to what the archive holds, never
// to an empty folder.
TEST_F(RestorePageTest, AnOlderSnapshotOffersOnlyTheArchivesItHolds) {
    const fs::path docs = sandbox().home() / "Documents";
    const fs::path downloads = sandbox().home() /
                               "T\xC3\xA9l\xC3\xA9"
                               "chargements";
    const fs::path videos = sandbox().home() / "Vid\xC3\xA9os";
    const fs::path config = sandbox().home() / ".config";
    add_profile("Laptop", [&](profile::NewProfile& n) {
        n.paths = {docs.string(), downloads.string(), videos.string(), config.string()};
    });
    add_snapshot(kMay1, R"(["Documents.pxar","path1.pxar","path2.pxar"])",
                 R"({"Documents.pxar":[{"path":"a.txt","type":"f"}],
                     "path1.pxar":[{"path":"setup.iso","type":"f"}],
                     "path2.pxar":[{"path":"clip.mp4","type":"f"}]})");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|path2.pxar") != nullptr; }));
    drain_main_context();
    std::vector<std::string> archives;
    for (const auto& row : file_rows()) {
        if (row.starts_with("arc|")) archives.push_back(row);
    }
    std::sort(archives.begin(), archives.end());
    EXPECT_EQ(archives, (std::vector<std::string>{"arc|Documents.pxar", "arc|path1.pxar", "arc|path2.pxar"}));
    for (const auto& lacking : {downloads, videos, config}) {
        EXPECT_EQ(find("arc|" + pbs::colliding_archive_name(lacking.string())), nullptr) << lacking;
    }
    EXPECT_EQ(action_text(find("arc|Documents.pxar"), false), docs.string());
    // Each row opens to the files of its archive.
    const std::pair<const char*, const char*> opened[] = {
        {"Documents.pxar", "a.txt"}, {"path1.pxar", "setup.iso"}, {"path2.pxar", "clip.mp4"}};
    for (const auto& [archive, file] : opened) {
        SCOPED_TRACE(archive);
        ASSERT_NO_FATAL_FAILURE(activate(std::string("arc|") + archive, std::string("cat|") + archive + "|" + file));
        EXPECT_FALSE(shows_text(files(), "No files in this folder. Go up or pick another snapshot."));
        ASSERT_TRUE(click(find("restore-back-btn")));
        ASSERT_TRUE(iterate_until([&] { return find("arc|path2.pxar") != nullptr; }));
    }
}

// Choosing another snapshot keeps only the ticked entries it holds, and says how many it dropped:
// restoring them from there would write nothing.
TEST_F(RestoreActionTest, AnotherSnapshotKeepsOnlyTheTickedEntriesItHolds) {
    seed_laptop();
    add_snapshot(kMay2, R"(["Documents-1.pxar"])", R"({"Documents-1.pxar":[
        {"path":"docs","type":"d"},{"path":"docs/Report.PDF","type":"f"},{"path":"notes.txt","type":"f"}]})");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|docs"));
    ASSERT_NO_FATAL_FAILURE(activate("cat|Documents-1.pxar|docs", "cat|Documents-1.pxar|docs/sub"));
    ASSERT_TRUE(click(find("restore-select-all-btn")));
    EXPECT_EQ(selected_label(), "Restore selected (3)");

    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-02T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, (std::vector<std::string>{"2 ticked item(s) are not in this snapshot and were unticked."}));
    EXPECT_EQ(selected_label(), "Restore selected (1)");
}

TEST_F(RestoreActionTest, RefusalsAndFailuresAreToasts) {
    seed_laptop();
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(tick_odd_file());
    gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), "/does/not/matter");
    // The profile is gone from the service: the call fails with the service's text.
    ASSERT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", std::int64_t{1})).ok());
    ASSERT_TRUE(click(find("restore-full-btn")));
    ASSERT_TRUE(iterate_until([&] { return !toasts.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(toasts[0].rfind("Restore failed: ", 0), 0u) << toasts[0];
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-full-btn"))) << "usable again";
    EXPECT_FALSE(gtk_widget_get_visible(find("restore-status-box")));
}

// A toast lies over the bottom of the window. What the page says about the selection or a restore
// goes to its own message line instead, so "Restore entire archive" and the overwrite switch stay
// usable (a click at their middle reaches them), also in a small window.
TEST_F(RestoreActionTest, MessagesLeaveTheButtonsAndTheOverwriteSwitchUsable) {
    seed_laptop();
    add_snapshot(kMay2, R"(["Documents-1.pxar"])", R"({"Documents-1.pxar":[
        {"path":"docs","type":"d"},{"path":"docs/Report.PDF","type":"f"},{"path":"notes.txt","type":"f"}]})");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_TRUE(resize(800, 600));
    const auto toast_on_screen = [&] {
        std::vector<GtkWidget*> todo{GTK_WIDGET(window())};
        while (!todo.empty()) {
            GtkWidget* w = todo.back();
            todo.pop_back();
            if (std::string_view(G_OBJECT_TYPE_NAME(w)) == "AdwToastWidget" && gtk_widget_get_mapped(w)) return true;
            for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c))
                todo.push_back(c);
        }
        return false;
    };
    const auto reachable = [&](GtkWidget* target) {
        graphene_point_t middle =
            GRAPHENE_POINT_INIT(gtk_widget_get_width(target) / 2.0f, gtk_widget_get_height(target) / 2.0f);
        graphene_point_t at;
        if (!gtk_widget_compute_point(target, GTK_WIDGET(window()), &middle, &at)) return false;
        GtkWidget* picked = gtk_widget_pick(GTK_WIDGET(window()), at.x, at.y, GTK_PICK_INSENSITIVE);
        const bool hit = picked != nullptr && (picked == target || gtk_widget_is_ancestor(picked, target));
        if (!hit) {
            ADD_FAILURE() << gtk_widget_get_name(target) << " at " << at.x << "," << at.y << " reaches "
                          << (picked != nullptr ? G_OBJECT_TYPE_NAME(picked) : "nothing") << " "
                          << (picked != nullptr ? gtk_widget_get_name(picked) : "");
        }
        return hit;
    };
    const auto message = [&] {
        GtkWidget* line = find("restore-message");
        return std::string(line != nullptr ? gtk_label_get_text(GTK_LABEL(line)) : "");
    };
    const auto check = [&](const std::string& text) {
        // Shown somewhere: on the page's line or as a toast.
        ASSERT_TRUE(iterate_until([&] { return message() == text || toast_on_screen(); }));
        drain_main_context();
        EXPECT_FALSE(toast_on_screen());
        EXPECT_EQ(message(), text);
        GtkWidget* row = find("restore-message-row");
        EXPECT_TRUE(row != nullptr && gtk_widget_get_visible(row));
        EXPECT_TRUE(reachable(find("restore-full-btn")));
        EXPECT_TRUE(reachable(find("restore-overwrite")));
    };
    {
        SCOPED_TRACE("a selection narrowed");
        ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
        ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
        ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|docs"));
        ASSERT_NO_FATAL_FAILURE(activate("cat|Documents-1.pxar|docs", "cat|Documents-1.pxar|docs/sub"));
        ASSERT_TRUE(click(find("restore-select-all-btn")));
        ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-02T10:00:00Z"));
        ASSERT_TRUE(iterate_until([&] { return !toasts.empty(); }));
        check("2 ticked item(s) are not in this snapshot and were unticked.");
    }
    {
        SCOPED_TRACE("a restore refused");
        const std::size_t before = toasts.size();
        ASSERT_TRUE(click(find("restore-full-btn")));
        ASSERT_TRUE(iterate_until([&] { return toasts.size() > before; }));
        check(toasts.back());
    }
    {
        SCOPED_TRACE("a restore that fails");
        ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|docs"));
        gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), "/does/not/matter");
        ASSERT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", std::int64_t{1})).ok());
        const std::size_t before = toasts.size();
        ASSERT_TRUE(click(find("restore-full-btn")));
        ASSERT_TRUE(iterate_until([&] { return toasts.size() > before; }, std::chrono::seconds(30)));
        EXPECT_EQ(toasts.back().rfind("Restore failed: ", 0), 0u) << toasts.back();
        check(toasts.back());
    }
    // Elsewhere in the window the page's messages are toasts: its line is not on screen.
    gtk_stack_set_visible_child_name(stack(), "logs");
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_mapped(find("restore-page")); }));
    restore::show_toast(window::TOAST_OVERLAY.get(), "Restore to /tmp/out finished.");
    EXPECT_TRUE(iterate_until(toast_on_screen));
}

}  // namespace
}  // namespace corvanta::testing

namespace corvanta::testing {
namespace {

// With "Restore to original location" on, the field names the folder the next restore writes
// into whenever an archive is opened: Documents, then Musique after going up. An archive with no
// certain original place opens with the switch off, the field empty and the page saying why, so no
// restore button is offered before any press; that word goes once an archive with a place is open.
TEST_F(RestorePageTest, TheFolderFieldNamesWhereTheNextRestoreWritesAsArchivesAreOpened) {
    const fs::path docs = sandbox().home() / "Documents";
    const fs::path music = sandbox().home() / "Musique";
    const fs::path videos = sandbox().home() / "Vid\xC3\xA9os";
    add_profile("Laptop", [&](profile::NewProfile& n) { n.paths = {docs.string(), music.string(), videos.string()}; });
    add_snapshot(kMay1, R"(["Documents.pxar","Musique.pxar","path2.pxar"])",
                 R"({"Documents.pxar":[{"path":"a.txt","type":"f"}],
                     "Musique.pxar":[{"path":"song.ogg","type":"f"}],
                     "path2.pxar":[{"path":"clip.mp4","type":"f"}]})");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|path2.pxar") != nullptr; }));
    GtkSwitch* original = GTK_SWITCH(find("restore-original-path"));
    const auto field = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(find("restore-target-entry")))); };
    const auto message = [&] {
        GtkWidget* row = find("restore-message-row");
        if (row == nullptr || !gtk_widget_get_visible(row)) return std::string();
        return std::string(gtk_label_get_text(GTK_LABEL(find("restore-message"))));
    };
    const auto go_up = [&] {
        ASSERT_TRUE(click(find("restore-back-btn")));
        ASSERT_TRUE(iterate_until([&] { return find("arc|path2.pxar") != nullptr; }));
    };
    const std::string asks = "This archive has no certain original place. Choose a folder to restore into.";

    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents.pxar", "cat|Documents.pxar|a.txt"));
    gtk_switch_set_active(original, TRUE);
    drain_main_context();
    EXPECT_EQ(field(), docs.string());

    ASSERT_NO_FATAL_FAILURE(go_up());
    ASSERT_NO_FATAL_FAILURE(activate("arc|Musique.pxar", "cat|Musique.pxar|song.ogg"));
    drain_main_context();
    EXPECT_TRUE(gtk_switch_get_active(original));
    EXPECT_EQ(field(), music.string()) << "the field names the folder \"Restore entire archive\" writes into";
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-full-btn")));
    EXPECT_EQ(message(), "");

    // No certain place: said at once, with nothing offered that would do nothing.
    ASSERT_NO_FATAL_FAILURE(go_up());
    BusMonitor monitor(bus());
    ASSERT_NO_FATAL_FAILURE(activate("arc|path2.pxar", "cat|path2.pxar|clip.mp4"));
    drain_main_context();
    EXPECT_FALSE(gtk_switch_get_active(original));
    EXPECT_EQ(field(), "");
    EXPECT_EQ(message(), asks);
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-full-btn")));
    EXPECT_FALSE(gtk_widget_get_sensitive(find("restore-selected-btn")));

    // An archive with a place: the word goes, and the switch fills the field again.
    ASSERT_NO_FATAL_FAILURE(go_up());
    ASSERT_NO_FATAL_FAILURE(activate("arc|Musique.pxar", "cat|Musique.pxar|song.ogg"));
    drain_main_context();
    EXPECT_EQ(message(), "");
    gtk_switch_set_active(original, TRUE);
    drain_main_context();
    EXPECT_TRUE(gtk_switch_get_active(original));
    EXPECT_EQ(field(), music.string());
    EXPECT_EQ(message(), "");

    // A folder typed with the switch on is where the restore then writes: the switch goes off.
    const fs::path typed = sandbox().home() / "Elsewhere";
    gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), typed.string().c_str());
    drain_main_context();
    EXPECT_FALSE(gtk_switch_get_active(original));
    EXPECT_EQ(field(), typed.string());
    EXPECT_TRUE(gtk_widget_get_sensitive(find("restore-full-btn")));
    EXPECT_TRUE(monitor.calls_of({"RestoreArchive"}).empty());
}

// The snapshot list with the keyboard, as the window's Tab binding and the list's own key bindings
// drive it: focus passing over a row chooses nothing, Enter or Space chooses the row with the
// focus, Tab leaves the list with the chosen snapshot, its open archive and its ticks kept, Shift+
// Tab comes back to the chosen row, and the arrows move the focus only.
TEST_F(RestorePageTest, TabLeavesTheSnapshotListAndOnlyEnterOrSpaceChooses) {
    seed_laptop();
    add_snapshot(kMay2, R"(["Documents-1.pxar"])", R"({"Documents-1.pxar":[{"path":"docs","type":"d"}]})");
    ASSERT_NO_FATAL_FAILURE(show_page());
    const std::string newest = "snap|host/pc1/2024-05-02T10:00:00Z";
    const std::string older = "snap|host/pc1/2024-05-01T10:00:00Z";
    ASSERT_TRUE(iterate_until([&] { return find(newest) != nullptr && find(older) != nullptr; }));
    GtkListBox* list = GTK_LIST_BOX(snapshots());
    const auto focus = [&] { return gtk_root_get_focus(GTK_ROOT(window())); };
    const auto chosen = [&] {
        GtkListBoxRow* row = gtk_list_box_get_selected_row(list);
        return std::string(row != nullptr ? gtk_widget_get_name(GTK_WIDGET(row)) : "");
    };
    const auto tab = [&](GtkDirectionType direction) {
        g_signal_emit_by_name(window(), "move-focus", direction);
        drain_main_context();
    };
    const auto in_list = [&] { return focus() != nullptr && gtk_widget_is_ancestor(focus(), GTK_WIDGET(list)); };

    // Tab into the list from the profile row: the focus lands on the first row, nothing chosen.
    GtkWidget* combo = find_widget_of_type(find("restore-page"), ADW_TYPE_COMBO_ROW);
    ASSERT_TRUE(gtk_widget_grab_focus(combo));
    tab(GTK_DIR_TAB_FORWARD);
    EXPECT_EQ(focus(), find(newest));
    EXPECT_EQ(chosen(), "");
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(find("restore-right-stack"))), "idle");

    // Enter chooses it.
    g_signal_emit_by_name(list, "activate-cursor-row");
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    EXPECT_EQ(chosen(), newest);
    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|docs"));
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|Documents-1.pxar|docs")), TRUE);
    EXPECT_EQ(selected_label(), "Restore selected (1)");

    // Tab from the chosen row leaves the list; the choice, the archive and the tick stay.
    ASSERT_TRUE(gtk_widget_grab_focus(find(newest)));
    tab(GTK_DIR_TAB_FORWARD);
    drain_main_context();
    EXPECT_FALSE(in_list()) << (focus() != nullptr ? gtk_widget_get_name(focus()) : "no focus");
    EXPECT_TRUE(focus() != nullptr && gtk_widget_is_ancestor(focus(), find("restore-target-entry")));
    EXPECT_EQ(chosen(), newest);
    EXPECT_NE(find("cat|Documents-1.pxar|docs"), nullptr);
    EXPECT_EQ(selected_label(), "Restore selected (1)");

    // Shift+Tab comes back to the chosen row.
    tab(GTK_DIR_TAB_BACKWARD);
    EXPECT_EQ(focus(), find(newest));
    EXPECT_EQ(chosen(), newest);

    // Down moves the focus to the older snapshot without choosing it.
    g_signal_emit_by_name(list, "move-cursor", GTK_MOVEMENT_DISPLAY_LINES, 1, FALSE, FALSE);
    drain_main_context();
    EXPECT_EQ(focus(), find(older));
    EXPECT_EQ(chosen(), newest);
    EXPECT_NE(find("cat|Documents-1.pxar|docs"), nullptr);

    // Space (the same binding as Enter) chooses it: its archives are offered.
    g_signal_emit_by_name(list, "activate-cursor-row");
    ASSERT_TRUE(iterate_until([&] { return find("cat|Documents-1.pxar|docs") == nullptr; }));
    EXPECT_EQ(chosen(), older);
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
}

// A letter ticked in Documents, then Musique opened: whatever the folder field says for the open
// archive, the line beside the buttons (and the button's tooltip) names the folder "Restore
// selected" writes the letter into before anything is pressed, and the restore goes exactly there:
// a folder typed, or with "Restore to original location" the letter's own place, Documents, with
// the field naming Musique for "Restore entire archive". Ticks in two archives offer no "Restore
// selected" and say why.
TEST_F(RestoreActionTest, RestoreSelectedNamesTheFolderItWritesIntoWhileAnotherArchiveIsOpen) {
    const fs::path docs = sandbox().home() / "Documents";
    const fs::path music = sandbox().home() / "Musique";
    const fs::path typed = sandbox().root() / "typed folder";
    Sandbox::write_file(docs / "lettre.txt", "a local change");
    fs::create_directories(music);
    add_profile("Laptop", [&](profile::NewProfile& n) { n.paths = {docs.string(), music.string()}; });
    add_snapshot(kMay1, R"(["Documents.pxar","Musique.pxar"])",
                 R"({"Documents.pxar":[{"path":"lettre.txt","type":"f"}],
                     "Musique.pxar":[{"path":"song.ogg","type":"f"}]})");
    Sandbox::write_file(
        fake().archive_dir("store1", "", "pc1", "2024-05-01T10:00:00Z", "Documents.pxar") / "lettre.txt",
        "from the backup");
    ASSERT_NO_FATAL_FAILURE(show_page());
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Musique.pxar") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents.pxar", "cat|Documents.pxar|lettre.txt"));
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|Documents.pxar|lettre.txt")), TRUE);
    ASSERT_TRUE(click(find("restore-back-btn")));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Musique.pxar") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(activate("arc|Musique.pxar", "cat|Musique.pxar|song.ogg"));

    GtkWidget* button = find("restore-selected-btn");
    const auto field = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(find("restore-target-entry")))); };
    const auto line = [&] {
        GtkWidget* l = find("restore-selected-place");
        return l != nullptr && gtk_widget_get_visible(l) ? std::string(gtk_label_get_text(GTK_LABEL(l))) : "";
    };
    const auto tooltip = [](GtkWidget* w) {
        const char* t = gtk_widget_get_tooltip_text(w);
        return std::string(t != nullptr ? t : "");
    };
    struct Case {
        const char* what;
        std::function<void()> choose;
        fs::path field;    // what the folder field then says ("Restore entire archive")
        fs::path written;  // where "Restore selected" writes the letter
    };
    const Case cases[] = {
        {"a folder typed",
         [&] { gtk_editable_set_text(GTK_EDITABLE(find("restore-target-entry")), typed.string().c_str()); }, typed,
         typed},
        {"restore to original location, overwriting",
         [&] {
             gtk_switch_set_active(GTK_SWITCH(find("restore-overwrite")), TRUE);
             gtk_switch_set_active(GTK_SWITCH(find("restore-original-path")), TRUE);
         },
         music, docs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.choose();
        drain_main_context();
        EXPECT_EQ(field(), c.field.string());
        const std::string says =
            "“Restore selected” writes 1 ticked item from Documents.pxar into " + c.written.string() + ".";
        EXPECT_EQ(line(), says) << "said before the press";
        EXPECT_EQ(tooltip(button), says);
        EXPECT_TRUE(accessible_text_is(button, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, says));
        EXPECT_EQ(tooltip(find("restore-full-btn")),
                  "“Restore entire archive” writes all of Musique.pxar into " + c.field.string() + ".");
        const std::size_t restores = fake().calls_of("restore").size();
        const std::size_t before = toasts.size();
        ASSERT_NO_FATAL_FAILURE(restore_selected(before));
        ASSERT_EQ(toasts.size(), before + 1);
        EXPECT_EQ(toasts.back(), "Restore started in the background.");
        // The backup client was told to write where the page said, and the letter is there.
        ASSERT_TRUE(iterate_until([&] { return fake().calls_of("restore").size() > restores; }));
        const FakePbsCall call = fake().calls_of("restore").back();
        EXPECT_TRUE(call.has_arg(c.written.string())) << ::testing::PrintToString(call.args);
        EXPECT_TRUE(call.has_arg("Documents.pxar")) << ::testing::PrintToString(call.args);
        ASSERT_TRUE(iterate_until([&] { return toasts.size() == before + 2; }, std::chrono::seconds(30)));
        EXPECT_EQ(toasts.back(), "Restore to " + c.written.string() + " finished.");
        EXPECT_EQ(read_file(c.written / "lettre.txt"), "from the backup");
        EXPECT_FALSE(fs::exists(music / "lettre.txt"));
    }

    // A tick in Musique too: "Restore selected" would be refused, so it is not offered, and the
    // line and its tooltip say why.
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check_of("cat|Musique.pxar|song.ogg")), TRUE);
    drain_main_context();
    EXPECT_EQ(selected_label(), "Restore selected (2)");
    EXPECT_FALSE(gtk_widget_get_sensitive(button));
    const std::string why =
        "The ticked items come from 2 archives (Documents.pxar, Musique.pxar). “Restore selected” takes one archive "
        "at a time: untick the items of all but one.";
    EXPECT_EQ(line(), why);
    EXPECT_EQ(tooltip(button), why);
    EXPECT_TRUE(accessible_text_is(button, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, why));
    // Nothing ticked: nothing to say.
    ASSERT_TRUE(click(find("restore-clear-sel-btn")));
    drain_main_context();
    EXPECT_EQ(line(), "");
    EXPECT_EQ(tooltip(button), "");
}

// Profile Two's server holds every snapshot listing of its own. The page shows the chosen profile
// One's snapshots all the same, and names the key of One's encrypted snapshot from the service's
// key records, which wait on no server. The snapshot, encrypted with a stored key that is not One's
// own, opens all the same: the service finds the key by the snapshot's fingerprint.
TEST_F(RestorePageTest, TheChosenProfilesSnapshotsShowWhileAnotherProfilesServerHoldsItsListing) {
    fake().add_datastore("store2");
    {
        // A key file the fake opens with any password.
        const fs::path key_file = Sandbox::write_file(paths::data_dir() / "encryption-keys" / "3.json",
                                                      R"({"kdf":null,"fingerprint":"aa:bb:cc"})");
        ASSERT_TRUE(vault::vault_store(vault::SecretKind::EncryptionPassword, 3, "pw").has_value());
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->connection().execute_batch(
            "INSERT INTO encryption_keys (id, name, key_file, created_at, fingerprint) VALUES (3, 'Family', '" +
            key_file.string() + "', '2024-01-01T00:00:00Z', 'aabbcc')"));
    }
    add_profile("One");
    add_snapshot(kMay1, R"(["Documents-1.pxar"])", R"({"Documents-1.pxar":[{"path":"notes.txt","type":"f"}]})",
                 R"(,"crypt-mode":"encrypt","fingerprint":"AA:BB:CC")");
    add_profile("Two", [&](profile::NewProfile& n) {
        n.backup_id = "pc2";
        n.repository = pbs_repository::encode_repository(parts("alice", "127.0.0.1:" + std::to_string(server_->port()),
                                                               std::string("nightly=") + kSecret, "store2"));
    });
    fake().add_rule(
        R"({"command":"snapshot list","repository_contains":"store2","ready_file":"two-asked","until_file":"go"})");
    ASSERT_NO_FATAL_FAILURE(present());
    gtk_stack_set_visible_child_name(stack(), "restore");
    const std::string row = "snap|host/pc1/2024-05-01T10:00:00Z";
    ASSERT_TRUE(iterate_until([&] { return find(row) != nullptr; }, std::chrono::seconds(30)))
        << "One's snapshots wait for Two's server";
    EXPECT_NE(find(row), nullptr);
    const auto mark = [&] {
        GtkWidget* icon = find_widget_of_type(find(row), GTK_TYPE_IMAGE);
        const char* t = icon != nullptr ? gtk_widget_get_tooltip_text(icon) : nullptr;
        return std::string(t != nullptr ? t : "");
    };
    ASSERT_TRUE(iterate_until([&] { return mark() == "Encrypted with key «Family»"; }));
    EXPECT_TRUE(
        accessible_text_is(find(row), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, "1.5 KiB, Encrypted with key «Family»"));
    // The page is usable meanwhile: the snapshot opens to its archive, and the archive to its files.
    ASSERT_NO_FATAL_FAILURE(select_snapshot("host/pc1/2024-05-01T10:00:00Z"));
    ASSERT_TRUE(iterate_until([&] { return find("arc|Documents-1.pxar") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(activate("arc|Documents-1.pxar", "cat|Documents-1.pxar|notes.txt"))
        << ::testing::PrintToString(toasts);
    EXPECT_FALSE(fs::exists(fake().state_dir() / "go"));

    // Nothing of the page asked Two's server: the page needs only One's listing.
    EXPECT_FALSE(fs::exists(fake().state_dir() / "two-asked"));
    std::ofstream(fake().state_dir() / "go").put('\n');
    EXPECT_EQ(mark(), "Encrypted with key «Family»");
    GtkListBoxRow* chosen = gtk_list_box_get_selected_row(GTK_LIST_BOX(snapshots()));
    EXPECT_EQ(GTK_WIDGET(chosen), find(row));
    // The open archive stays open.
    EXPECT_NE(find("cat|Documents-1.pxar|notes.txt"), nullptr);
}

}  // namespace
}  // namespace corvanta::testing
