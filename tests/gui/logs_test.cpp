// The Log page and the activity rows under Xvfb, against the real service on a private bus whose
// database the tests seed: the listed entries, the status, profile and text filters, the empty
// and error rows, a real click on a row opening its detail window, the copy button, and a profile
// name with markup characters shown as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/window.hpp"
#include "gui/log/logs.hpp"
#include "gui/state/activity_log.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

constexpr const char* kLogMarkupName = "Docs & <b>Photos</b>";

class LogPageTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        now_ = time::now().seconds;
        logs::detail::set_answer_observer([this] { ++answers_; });
    }
    void TearDown() override {
        logs::detail::set_answer_observer(nullptr);
        close_detail_windows();
        GuiTest::TearDown();
        logs::LOG_CTX.reset();
    }

    std::string db_time(std::int64_t ago) const { return time::format_rfc3339_offset({now_ - ago, 0}); }

    std::int64_t add_profile(const std::string& name) {
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "127.0.0.1", "", "store"});
        n.backup_id = "pc-" + std::to_string(++profiles_);
        auto p = db->insert_profile(n);
        EXPECT_TRUE(p) << (p ? "" : p.error().display());
        return p ? p->id : 0;
    }
    void add_run(std::int64_t profile_id, std::int64_t ago, const char* status, const char* message,
                 std::int64_t bytes = 0, const char* snapshot = nullptr) {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto stmt = db->connection().prepare(
            "INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        ASSERT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, profile_id));
        EXPECT_TRUE(stmt->bind(2, db_time(ago + 60)));
        EXPECT_TRUE(stmt->bind(3, std::optional<std::string>(db_time(ago))));
        EXPECT_TRUE(stmt->bind(4, std::string_view(status)));
        EXPECT_TRUE(stmt->bind(5, message ? std::optional<std::string>(message) : std::nullopt));
        EXPECT_TRUE(stmt->bind(6, bytes));
        EXPECT_TRUE(stmt->bind(7, snapshot ? std::optional<std::string>(snapshot) : std::nullopt));
        EXPECT_TRUE(stmt->execute());
    }
    void add_event(std::int64_t ago, const char* kind, const char* name, const char* status, const char* message) {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto stmt = db->connection().prepare(
            "INSERT INTO system_events (kind, display_name, status, message, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        ASSERT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, std::string_view(kind)));
        EXPECT_TRUE(stmt->bind(2, std::string_view(name)));
        EXPECT_TRUE(stmt->bind(3, std::string_view(status)));
        EXPECT_TRUE(stmt->bind(4, message ? std::optional<std::string>(message) : std::nullopt));
        EXPECT_TRUE(stmt->bind(5, db_time(ago)));
        EXPECT_TRUE(stmt->execute());
    }

    // Six entries, newest first: a success of the markup-named profile, a failure of Home (its
    // message with markup characters), a skipped start of "home", a mount event named "Home", a
    // failed client installation, and an older success of Home.
    void seed_six() {
        const auto docs = add_profile(kLogMarkupName);
        const auto home = add_profile("Home");
        const auto lower = add_profile("home");
        add_run(docs, 60, "success", nullptr, 1536, "host/docs/2024");
        add_run(home, 120, "failed", "Error: connection refused <at> 127.0.0.1 & port 8007");
        add_run(lower, 180, "skipped", "Backups are paused");
        add_event(240, "snapshot_mount", "Home", "success", nullptr);
        add_event(300, "pbs_client_install", "Proxmox Backup Client", "failed", "no network");
        add_run(home, 360, "success", nullptr, 0, nullptr);
    }

    // Shows the Log page and waits until its list holds something other than the loading row.
    void open_log_page() {
        present();
        gtk_stack_set_visible_child_name(stack(), "logs");
        ASSERT_TRUE(iterate_until([&] { return list() != nullptr && !showing(logs::kLoadingRowName); }));
    }

    GtkListBox* list() const { return GTK_LIST_BOX(find(logs::kListName)); }
    // Every row of the list, hidden ones too, in order.
    std::vector<GtkWidget*> all_rows() const {
        std::vector<GtkWidget*> out;
        for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(list())); c != nullptr;
             c = gtk_widget_get_next_sibling(c)) {
            if (GTK_IS_LIST_BOX_ROW(c)) out.push_back(c);
        }
        return out;
    }
    // Scrolls the list to its end again and again until `done` holds.
    bool scroll_down_until(const std::function<bool()>& done) {
        GtkWidget* scrolled = gtk_widget_get_ancestor(GTK_WIDGET(list()), GTK_TYPE_SCROLLED_WINDOW);
        GtkAdjustment* range = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
        return iterate_until([&] {
            gtk_adjustment_set_value(range, gtk_adjustment_get_upper(range) - gtk_adjustment_get_page_size(range));
            return done();
        });
    }
    std::vector<GtkWidget*> rows() const {
        std::vector<GtkWidget*> out;
        if (list() == nullptr) return out;
        for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(list())); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            // Filtering hides rows; the user sees the visible ones.
            if (GTK_IS_LIST_BOX_ROW(c) && gtk_widget_get_visible(c)) out.push_back(c);
        }
        return out;
    }
    bool showing(const char* row_name) const {
        auto r = rows();
        return r.size() == 1 && std::string(gtk_widget_get_name(r[0])) == row_name;
    }
    // The titles of the listed activity rows, as their labels show them.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (GtkWidget* row : rows()) {
            if (std::string(gtk_widget_get_name(row)) != activity_log::kRowName) continue;
            GtkWidget* action = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row));
            out.emplace_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(action)));
        }
        return out;
    }
    std::string only_row_label() const {
        auto r = rows();
        if (r.size() != 1) return "<" + std::to_string(r.size()) + " rows>";
        GtkWidget* label = find_widget_of_type(r[0], GTK_TYPE_LABEL);
        return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "";
    }
    GtkWidget* status_combo() const { return find(logs::kStatusFilterName); }
    GtkWidget* profile_combo() const { return find(logs::kProfileFilterName); }
    GtkWidget* search() const { return find(logs::kSearchName); }

    static GtkWindow* detail_window() {
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
            g_object_unref(w);  // the list keeps it alive
            if (std::string(gtk_widget_get_name(w)) == activity_log::kDetailWindowName && gtk_widget_get_visible(w)) {
                return GTK_WINDOW(w);
            }
        }
        return nullptr;
    }
    static void close_detail_windows() {
        while (GtkWindow* w = detail_window()) gtk_window_destroy(w);
        drain_main_context();
    }
    static std::string text_of(GtkWidget* text_view) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text_view));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string out = text;
        g_free(text);
        return out;
    }

    // A pointer click on `row` the way GTK delivers one: the list box's own click gesture gets the
    // press and the release at the row's position.
    static void pointer_click_row(GtkWidget* row) {
        GtkWidget* box = gtk_widget_get_parent(row);
        ASSERT_TRUE(GTK_IS_LIST_BOX(box));
        GtkGesture* gesture = nullptr;
        GListModel* controllers = gtk_widget_observe_controllers(box);
        for (guint i = 0; i < g_list_model_get_n_items(controllers) && gesture == nullptr; ++i) {
            auto* c = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
            if (GTK_IS_GESTURE_CLICK(c)) gesture = GTK_GESTURE(c);
            g_object_unref(c);
        }
        g_object_unref(controllers);
        ASSERT_NE(gesture, nullptr);
        graphene_point_t inside = GRAPHENE_POINT_INIT(20.0F, static_cast<float>(gtk_widget_get_height(row)) / 2.0F);
        graphene_point_t at;
        ASSERT_TRUE(gtk_widget_compute_point(row, box, &inside, &at));
        g_signal_emit_by_name(gesture, "pressed", 1, static_cast<double>(at.x), static_cast<double>(at.y));
        g_signal_emit_by_name(gesture, "released", 1, static_cast<double>(at.x), static_cast<double>(at.y));
    }

    std::int64_t now_ = 0;
    int profiles_ = 0;
    int answers_ = 0;  // answers of the page's refreshes so far
};

TEST_F(LogPageTest, ListsTheServicesEntriesNewestFirstWithTextsAsWritten) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6; })) << titles().size();
    EXPECT_EQ(titles(), (std::vector<std::string>{
                            "Backup «Docs & <b>Photos</b>» completed successfully",
                            "Backup «Home» failed",
                            "Backup «home» was skipped",
                            "Backup mounted read-only in file manager",
                            "Proxmox Backup Client installation failed",
                            "Backup «Home» completed successfully",
                        }));
    // What the labels show: the markup characters literally, in titles and subtitles.
    GtkWidget* page = find(logs::kPageName);
    EXPECT_NE(find_label(page, "Backup «Docs & <b>Photos</b>» completed successfully"), nullptr);
    GtkWidget* failed_row = rows()[1];
    bool subtitle_literal = false;
    // Every label of the failed row, for the subtitle.
    std::vector<GtkWidget*> pending{failed_row};
    while (!pending.empty()) {
        GtkWidget* w = pending.back();
        pending.pop_back();
        if (GTK_IS_LABEL(w)) {
            const std::string text = gtk_label_get_text(GTK_LABEL(w));
            if (text.ends_with(" — connection refused <at> 127.0.0.1 & port 8007")) subtitle_literal = true;
        }
        for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) pending.push_back(c);
    }
    EXPECT_TRUE(subtitle_literal);
    // The profile filter offers the runs' profiles once each, in byte order.
    GListModel* model = adw_combo_row_get_model(ADW_COMBO_ROW(profile_combo()));
    std::vector<std::string> items;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        items.emplace_back(gtk_string_list_get_string(GTK_STRING_LIST(model), i));
    }
    EXPECT_EQ(items, (std::vector<std::string>{"All profiles", kLogMarkupName, "Home", "home"}));
}

TEST_F(LogPageTest, StatusProfileAndTextFiltersNarrowTheRowsWithoutAServiceCall) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6; }));

    struct StatusCase {
        guint item;
        std::vector<std::string> titles;
    };
    const StatusCase status_cases[] = {
        {1, {"Backup «Docs & <b>Photos</b>» completed successfully", "Backup «Home» completed successfully"}},
        {2, {"Backup «Home» failed"}},
        {3, {"Backup «home» was skipped"}},
        {6, {"Backup mounted read-only in file manager", "Proxmox Backup Client installation failed"}},
        {0, {"Backup «Docs & <b>Photos</b>» completed successfully", "Backup «Home» failed", "Backup «home» was skipped",
             "Backup mounted read-only in file manager", "Proxmox Backup Client installation failed",
             "Backup «Home» completed successfully"}},
    };
    for (const auto& c : status_cases) {
        SCOPED_TRACE(c.item);
        // Filtering happens in the handler itself: no main-loop turn, so no service call, is needed.
        adw_combo_row_set_selected(ADW_COMBO_ROW(status_combo()), c.item);
        EXPECT_EQ(titles(), c.titles);
    }
    adw_combo_row_set_selected(ADW_COMBO_ROW(status_combo()), 4);  // cancelled: none
    EXPECT_EQ(only_row_label(), "No log entries match the current filters.");
    adw_combo_row_set_selected(ADW_COMBO_ROW(status_combo()), 0);

    // "Home" (item 2): its runs and the system event carrying the same name; not "home".
    adw_combo_row_set_selected(ADW_COMBO_ROW(profile_combo()), 2);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Backup «Home» failed", "Backup mounted read-only in file manager",
                                                  "Backup «Home» completed successfully"}));
    adw_combo_row_set_selected(ADW_COMBO_ROW(profile_combo()), 0);

    GtkWidget* failed_row = rows()[1];
    gtk_editable_set_text(GTK_EDITABLE(search()), "  REFUSED ");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Backup «Home» failed"}));
    // The load's rows are shown and hidden, not built again.
    EXPECT_EQ(rows()[0], failed_row);
    gtk_editable_set_text(GTK_EDITABLE(search()), "photos</b>");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Backup «Docs & <b>Photos</b>» completed successfully"}));
    gtk_editable_set_text(GTK_EDITABLE(search()), "nothing like this");
    EXPECT_EQ(only_row_label(), "No log entries match the current filters.");
    gtk_editable_set_text(GTK_EDITABLE(search()), "");
    EXPECT_EQ(titles().size(), 6U);

    // The mount event's title for the search is its display name, "Home".
    gtk_editable_set_text(GTK_EDITABLE(search()), "home");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Backup «Home» failed", "Backup «home» was skipped",
                                                  "Backup mounted read-only in file manager",
                                                  "Backup «Home» completed successfully"}));

    // A refresh keeps all three filters as the user set them.
    adw_combo_row_set_selected(ADW_COMBO_ROW(status_combo()), 2);
    adw_combo_row_set_selected(ADW_COMBO_ROW(profile_combo()), 2);
    const int before = answers_;
    logs::refresh();
    ASSERT_TRUE(iterate_until([&] { return answers_ > before; }));
    drain_main_context();
    EXPECT_EQ(adw_combo_row_get_selected(ADW_COMBO_ROW(status_combo())), 2U);
    EXPECT_EQ(adw_combo_row_get_selected(ADW_COMBO_ROW(profile_combo())), 2U);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(search())), "home");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Backup «Home» failed"}));
}

// Shown again, the page keeps its rows and filters until the service answers: the same answer
// replaces no row and leaves the filters' lists alone; a changed answer replaces only the rows of
// entries that changed, adds the new entries' rows at their places and drops the rows of entries
// gone, the other rows staying the same widgets under the same filters.
TEST_F(LogPageTest, ShownAgainThePageKeepsItsRowsAndChangesOnlyWhatChanged) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6; }));
    adw_combo_row_set_selected(ADW_COMBO_ROW(profile_combo()), 2);  // "Home"
    const std::vector<GtkWidget*> first = all_rows();
    ASSERT_EQ(first.size(), 7U);  // six entries and the hidden empty row
    const HeldWidgets held(first);
    GListModel* names = adw_combo_row_get_model(ADW_COMBO_ROW(profile_combo()));

    const auto show_again = [&] {
        gtk_stack_set_visible_child_name(stack(), "encryption");
        drain_main_context();
        const int before = answers_;
        gtk_stack_set_visible_child_name(stack(), "logs");
        // The rows stay while the service is asked: no loading row in between.
        EXPECT_FALSE(showing(logs::kLoadingRowName));
        EXPECT_EQ(all_rows().size(), 7U);
        ASSERT_TRUE(iterate_until([&] { return answers_ > before; }));
        drain_main_context();
    };

    // The same entries: the same rows, the same filter lists, the same choice.
    show_again();
    EXPECT_EQ(all_rows(), first);
    EXPECT_EQ(adw_combo_row_get_model(ADW_COMBO_ROW(profile_combo())), names);
    EXPECT_EQ(adw_combo_row_get_selected(ADW_COMBO_ROW(profile_combo())), 2U);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Backup «Home» failed", "Backup mounted read-only in file manager",
                                                  "Backup «Home» completed successfully"}));

    // A new run of Home, Home's failure with another message, the skipped run of "home" gone.
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            db->connection().execute_batch("UPDATE runs SET error_message = 'Error: disk full' WHERE status = 'failed';"
                                           "DELETE FROM runs WHERE status = 'skipped';"));
    }
    add_run(2, 30, "success", nullptr, 2048);
    show_again();
    const std::vector<GtkWidget*> now = all_rows();
    ASSERT_EQ(now.size(), 7U);
    EXPECT_EQ(std::count(first.begin(), first.end(), now[0]), 0) << "the new run has a new row";
    EXPECT_EQ(now[1], first[0]) << "Docs' run is unchanged";
    EXPECT_NE(now[2], first[1]) << "Home's failure changed";
    EXPECT_EQ(now[3], first[3]);
    EXPECT_EQ(now[4], first[4]);
    EXPECT_EQ(now[5], first[5]);
    EXPECT_EQ(now[6], first[6]) << "the empty row";
    EXPECT_NE(adw_combo_row_get_model(ADW_COMBO_ROW(profile_combo())), names) << "«home» went away";
    EXPECT_EQ(adw_combo_row_get_selected(ADW_COMBO_ROW(profile_combo())), 2U) << "still Home";
    EXPECT_EQ(titles(), (std::vector<std::string>{"Backup «Home» completed successfully", "Backup «Home» failed",
                                                  "Backup mounted read-only in file manager",
                                                  "Backup «Home» completed successfully"}));
    // The replaced row shows the new message.
    bool new_message = false;
    std::vector<GtkWidget*> pending{now[2]};
    while (!pending.empty()) {
        GtkWidget* w = pending.back();
        pending.pop_back();
        if (GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))).ends_with("disk full")) new_message = true;
        for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            pending.push_back(c);
        }
    }
    EXPECT_TRUE(new_message);
}

// The header names the page and the profile its list is narrowed to.
TEST_F(LogPageTest, HeaderNamesThePageAndTheChosenProfile) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6; }));
    AdwWindowTitle* header = window::WINDOW_TITLE.get();
    EXPECT_STREQ(adw_window_title_get_title(header), "Log");
    EXPECT_STREQ(adw_window_title_get_subtitle(header), "All profiles");
    adw_combo_row_set_selected(ADW_COMBO_ROW(profile_combo()), 2);
    EXPECT_STREQ(adw_window_title_get_subtitle(header), "Home");
    adw_combo_row_set_selected(ADW_COMBO_ROW(profile_combo()), 0);
    EXPECT_STREQ(adw_window_title_get_subtitle(header), "All profiles");
}

TEST_F(LogPageTest, EmptyRowWhenTheServiceHasNoActivity) {
    open_log_page();
    EXPECT_TRUE(showing(logs::kEmptyRowName));
    EXPECT_EQ(only_row_label(), "No log entries yet.");
}

TEST_F(LogPageTest, ErrorRowWhenTheServiceFailsOrIsGoneAndTheOldEntriesStay) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6; }));

    // The service failing: its activity query cannot run any more.
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto stmt = db->connection().prepare("DROP TABLE system_events");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->execute());
    }
    logs::refresh();
    ASSERT_TRUE(iterate_until([&] { return showing(logs::kErrorRowName); })) << only_row_label();
    EXPECT_TRUE(only_row_label().starts_with("Could not load log: ")) << only_row_label();
    // A filter change lists the earlier entries again.
    gtk_editable_set_text(GTK_EDITABLE(search()), "home");
    EXPECT_EQ(titles().size(), 4U);

    // The service gone: a session bus on which nobody owns its name.
    ASSERT_TRUE(iterate_until([&] { return service_checks_done() > 0; }));
    PrivateBus empty_bus;
    sandbox().env().set("DBUS_SESSION_BUS_ADDRESS", empty_bus.address());
    logs::refresh();
    ASSERT_TRUE(iterate_until([&] { return showing(logs::kErrorRowName); })) << only_row_label();
    EXPECT_TRUE(only_row_label().starts_with("Could not load log: org.freedesktop.DBus.Error.ServiceUnknown")) << only_row_label();
    sandbox().env().set("DBUS_SESSION_BUS_ADDRESS", bus().address());
    gtk_editable_set_text(GTK_EDITABLE(search()), "");
    EXPECT_EQ(titles().size(), 6U);
}

// A service that takes the call and never answers: the page gives the error row at its limit.
TEST_F(LogPageTest, AServiceThatNeverAnswersEndsInTheErrorRow) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6; }));
    logs::set_call_limit(std::chrono::milliseconds(500));
    ASSERT_TRUE(daemon().freeze());
    logs::refresh();
    const bool shown = iterate_until([&] { return showing(logs::kErrorRowName); }, std::chrono::seconds(10));
    daemon().thaw();
    logs::set_call_limit(std::chrono::seconds(20));
    ASSERT_TRUE(shown) << only_row_label();
    EXPECT_TRUE(only_row_label().starts_with("Could not load log: ")) << only_row_label();
}

TEST_F(LogPageTest, ClickingARowOpensItsDetailWindow) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6 && gtk_widget_get_height(rows()[1]) > 0; }));

    // A pointer click on the failed run's row, delivered through the list box as GTK does.
    pointer_click_row(rows()[1]);
    ASSERT_TRUE(iterate_until([] { return detail_window() != nullptr; }));
    GtkWindow* detail = detail_window();
    EXPECT_STREQ(gtk_window_get_title(detail), "Log entry");
    EXPECT_EQ(gtk_window_get_transient_for(detail), window());
    EXPECT_TRUE(gtk_window_get_modal(detail));
    GtkWidget* text_view = find_widget(GTK_WIDGET(detail), activity_log::kDetailTextName);
    ASSERT_NE(text_view, nullptr);
    const std::string text = text_of(text_view);
    EXPECT_TRUE(text.starts_with("Profile: Home (id ")) << text;
    EXPECT_NE(text.find("\nStatus: failed\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n\nError / details:\nError: connection refused <at> 127.0.0.1 & port 8007")) << text;
    EXPECT_NE(find_label(GTK_WIDGET(detail), "Backup «Home» failed"), nullptr);
    // One close button, the header bar's own; Escape (and Ctrl+W) close the window.
    int close_buttons = 0;
    std::function<void(GtkWidget*)> count = [&](GtkWidget* w) {
        if (GTK_IS_BUTTON(w) && gtk_widget_get_visible(w)) {
            GtkWidget* image = find_widget_of_type(w, GTK_TYPE_IMAGE);
            const char* icon = image != nullptr ? gtk_image_get_icon_name(GTK_IMAGE(image)) : nullptr;
            if (icon != nullptr && std::string_view(icon) == "window-close-symbolic") ++close_buttons;
        }
        for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) count(c);
    };
    count(GTK_WIDGET(detail));
    EXPECT_LE(close_buttons, 1);
    bool escape_closes = false;
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(detail));
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
        auto* controller = static_cast<GObject*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
            for (guint j = 0; j < g_list_model_get_n_items(G_LIST_MODEL(controller)); ++j) {
                auto* shortcut = GTK_SHORTCUT(g_list_model_get_item(G_LIST_MODEL(controller), j));
                char* trigger = gtk_shortcut_trigger_to_string(gtk_shortcut_get_trigger(shortcut));
                char* action = gtk_shortcut_action_to_string(gtk_shortcut_get_action(shortcut));
                if (std::string_view(trigger).find("Escape") != std::string_view::npos &&
                    std::string_view(trigger).find("<Control>w") != std::string_view::npos &&
                    std::string_view(action) == "action(window.close)") {
                    escape_closes = true;
                }
                g_free(trigger);
                g_free(action);
                g_object_unref(shortcut);
            }
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    EXPECT_TRUE(escape_closes);
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(detail), "window.close", nullptr));
    ASSERT_TRUE(iterate_until([] { return detail_window() == nullptr; }));

    // The keyboard's activation of the focused row (Enter) takes the same way.
    gtk_widget_grab_focus(rows()[0]);
    ASSERT_TRUE(gtk_widget_activate(rows()[0]));
    ASSERT_TRUE(iterate_until([] { return detail_window() != nullptr; }));
    EXPECT_NE(find_label(GTK_WIDGET(detail_window()), "Backup «Docs & <b>Photos</b>» completed successfully"), nullptr);
    EXPECT_TRUE(text_of(find_widget(GTK_WIDGET(detail_window()), activity_log::kDetailTextName))
                    .starts_with("Profile: Docs & <b>Photos</b> (id "));
}

// Reads the default clipboard's text (our own content, so no round trip through the X server).
std::string clipboard_text() {
    struct Read {
        bool done = false;
        std::string text;
    } read;
    GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            r->text = text != nullptr ? text : "";
            g_free(text);
            r->done = true;
        },
        &read);
    iterate_until([&] { return read.done; });
    return read.text;
}

TEST_F(LogPageTest, CopyButtonPutsTheRowsTextOnTheClipboard) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6; }));
    // The failed run: its title, an empty line and the raw message.
    ASSERT_TRUE(click(find_widget(rows()[1], activity_log::kCopyButtonName)));
    EXPECT_EQ(clipboard_text(), "Backup «Home» failed\n\nError: connection refused <at> 127.0.0.1 & port 8007");
    // A run without a message: its title and subtitle.
    ASSERT_TRUE(click(find_widget(rows()[0], activity_log::kCopyButtonName)));
    const std::string copied = clipboard_text();
    EXPECT_TRUE(copied.starts_with("Backup «Docs & <b>Photos</b>» completed successfully\nToday at ")) << copied;
    EXPECT_TRUE(copied.ends_with(" — 1.5 KiB saved to backup server, snapshot host/docs/2024")) << copied;
    // Copying opens no detail window.
    drain_main_context();
    EXPECT_EQ(detail_window(), nullptr);
}

TEST_F(LogPageTest, RowsOutsideTheLogPageFollowTheirFlags) {
    present();
    profile::ActivityLogEntry entry;
    entry.profile_id = 4;
    entry.profile_name = kLogMarkupName;
    entry.run.id = 9;
    entry.run.status = profile::RunStatus::Cancelled;
    entry.run.started_at = time::now();
    entry.run.error_message = "stopped <by> user";

    GtkWidget* box = gtk_list_box_new();
    GtkWidget* holder = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(holder), box);
    // The overview's form: opens the detail window, no copy button.
    GtkWidget* overview_row = activity_log::build_activity_row(entry, window(), true, false);
    // Opens the detail, but without a parent window: activatable, and nothing happens.
    GtkWidget* orphan_row = activity_log::build_activity_row(entry, nullptr, true, false);
    // Copy only: activating copies.
    GtkWidget* copy_row = activity_log::build_activity_row(entry, window(), false, true);
    // Neither: not activatable.
    GtkWidget* plain_row = activity_log::build_activity_row(entry, window(), false, false);
    for (GtkWidget* r : {overview_row, orphan_row, copy_row, plain_row}) gtk_list_box_append(GTK_LIST_BOX(box), r);
    gtk_window_present(GTK_WINDOW(holder));

    EXPECT_EQ(find_widget(overview_row, activity_log::kCopyButtonName), nullptr);
    EXPECT_NE(find_widget(copy_row, activity_log::kCopyButtonName), nullptr);
    EXPECT_TRUE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(orphan_row)));
    EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(plain_row)));
    EXPECT_NE(find_label(overview_row, "Backup «Docs & <b>Photos</b>» was cancelled"), nullptr);

    gtk_widget_activate(orphan_row);
    drain_main_context();
    EXPECT_EQ(detail_window(), nullptr);

    gtk_widget_activate(copy_row);
    EXPECT_EQ(clipboard_text(), "Backup «Docs & <b>Photos</b>» was cancelled\n\nstopped <by> user");
    EXPECT_EQ(detail_window(), nullptr);

    gtk_widget_activate(overview_row);
    ASSERT_TRUE(iterate_until([] { return detail_window() != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(detail_window()), window());

    // A row moved to another list box follows it (and no longer answers the first one).
    close_detail_windows();
    GtkWidget* other = gtk_list_box_new();
    g_object_ref(overview_row);
    gtk_list_box_remove(GTK_LIST_BOX(box), overview_row);
    gtk_list_box_append(GTK_LIST_BOX(other), overview_row);
    g_object_unref(overview_row);
    g_signal_emit_by_name(box, "row-activated", overview_row);
    drain_main_context();
    EXPECT_EQ(detail_window(), nullptr);
    g_signal_emit_by_name(other, "row-activated", overview_row);
    ASSERT_TRUE(iterate_until([] { return detail_window() != nullptr; }));
    close_detail_windows();
    g_object_ref_sink(other);
    g_object_unref(other);
    gtk_window_destroy(GTK_WINDOW(holder));
}

// A long load shows its first rows at once and builds the rest while the list is scrolled near
// its end; a filter typed before the last rows exist applies to them too, and scrolled down every
// entry has its row.
TEST_F(LogPageTest, ALongLoadBuildsItsRowsInChunksUnderTheCurrentFilter) {
    const auto home = add_profile("Home");
    const auto work = add_profile("Work");
    for (int i = 0; i < 130; ++i) add_run(i % 2 == 0 ? home : work, 60 + i * 60, "success", nullptr, 1024);
    present();
    gtk_stack_set_visible_child_name(stack(), "logs");
    // The search is typed as soon as the first rows are there, before the later chunks are built.
    ASSERT_TRUE(iterate_until([&] { return !titles().empty(); }));
    drain_main_context();
    EXPECT_LT(titles().size(), 130u) << "rows below the first screenfuls wait for a scroll";
    gtk_editable_set_text(GTK_EDITABLE(search()), "work");
    ASSERT_TRUE(scroll_down_until([&] { return titles().size() == 65; })) << titles().size();
    drain_main_context();
    EXPECT_EQ(titles().size(), 65u);
    for (const std::string& t : titles()) EXPECT_EQ(t, "Backup «Work» completed successfully");
    gtk_editable_set_text(GTK_EDITABLE(search()), "");
    ASSERT_TRUE(scroll_down_until([&] { return titles().size() == 130; })) << titles().size();
    EXPECT_EQ(titles().front(), "Backup «Home» completed successfully");
}

// A search that passes few entries leaves the first rows far from filling the list's view: no
// scroll will come, and the list builds more on its own until there is more than a screenful below
// what it shows, then waits for a scroll again.
TEST_F(LogPageTest, AListShorterThanItsViewBuildsMoreRowsWithoutAScroll) {
    const auto home = add_profile("Home");
    const auto work = add_profile("Work");
    for (int i = 0; i < 300; ++i) add_run(i % 10 == 0 ? work : home, 60 + i * 60, "success", nullptr, 1024);
    present();
    gtk_stack_set_visible_child_name(stack(), "logs");
    ASSERT_TRUE(iterate_until([&] { return search() != nullptr; }));
    gtk_editable_set_text(GTK_EDITABLE(search()), "work");
    GtkWidget* scrolled = gtk_widget_get_ancestor(GTK_WIDGET(list()), GTK_TYPE_SCROLLED_WINDOW);
    GtkAdjustment* range = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    // Two screenfuls: less than one left below what the list shows would make it grow again.
    const auto filled = [range] {
        const double page = gtk_adjustment_get_page_size(range);
        return page > 0 && gtk_adjustment_get_upper(range) >= 2 * page;
    };
    ASSERT_TRUE(iterate_until(filled)) << titles().size() << " rows";
    drain_main_context();
    EXPECT_GT(titles().size(), 2u) << "more than the first rows' two matches";
    EXPECT_LT(titles().size(), 30u) << "past two screenfuls the rest waits for a scroll";
    for (const std::string& t : titles()) EXPECT_EQ(t, "Backup «Work» completed successfully");
    EXPECT_EQ(gtk_adjustment_get_value(range), 0.0) << "never scrolled";
}

// Every showing of the page loads again, so over a long run whatever a load leaves behind adds up:
// the rows of the load before that a load takes out of the list are freed (not only taken out; the
// rows of unchanged entries stay as they are), and the list keeps one "row-activated" handler per
// row, not one more per load.
TEST_F(LogPageTest, EachLoadFreesTheRowsOfTheLoadBeforeAndTheirHandlers) {
    seed_six();
    open_log_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 6; }));
    EXPECT_EQ(signal_handler_count(list(), "row-activated"), 6u);
    const auto later = add_profile("Later");
    for (std::size_t load = 1; load <= 3; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        const std::vector<GtkWidget*> shown = rows();
        const FreedWatch before(shown);
        add_run(later, 30 - static_cast<std::int64_t>(load), "success", nullptr);
        {
            // A changed entry: its row is replaced.
            auto db = db::Database::open();
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->connection().execute_batch("UPDATE runs SET error_message = 'Upload stopped, load " +
                                                       std::to_string(load) + "' WHERE status = 'failed'"));
        }
        logs::refresh();
        ASSERT_TRUE(iterate_until([&] { return titles().size() == 6 + load; })) << titles().size();
        drain_main_context();
        // A row of the load before that is still alive is still in the list.
        const std::vector<GtkWidget*> now = rows();
        for (GtkWidget* row : before.survivors()) EXPECT_NE(std::find(now.begin(), now.end(), row), now.end());
        EXPECT_LT(before.alive(), shown.size()) << "the changed entry's old row is freed";
        EXPECT_EQ(signal_handler_count(list(), "row-activated"), 6 + load);
        // The entries' rows and the hidden empty row, nothing else.
        std::size_t children = 0;
        for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(list())); c != nullptr;
             c = gtk_widget_get_next_sibling(c))
            ++children;
        EXPECT_EQ(children, 6 + load + 1);
    }
}

// The list takes the height the filters leave: a small window still shows a screenful of entries,
// and the three filters stay on screen at every size.
TEST_F(LogPageTest, TheListShowsAScreenfulOfEntriesInSmallAndLargeWindows) {
    const auto home = add_profile("Home");
    for (int i = 0; i < 30; ++i) add_run(home, 60 + i * 60, i % 3 == 0 ? "failed" : "success", "Upload stopped", 2048);
    present();
    gtk_stack_set_visible_child_name(stack(), "logs");
    // The first rows, more than a screenful at either size; the rest waits for a scroll.
    ASSERT_TRUE(iterate_until([&] { return titles().size() >= 24; }));
    const struct {
        int width, height;
        int min_rows;
        bool heading;  // the "Filter" heading above the filters
    } cases[] = {{800, 600, 7, false}, {1280, 800, 8, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ASSERT_TRUE(resize(c.width, c.height));
        GtkWidget* scrolled = gtk_widget_get_ancestor(GTK_WIDGET(list()), GTK_TYPE_SCROLLED_WINDOW);
        ASSERT_NE(scrolled, nullptr);
        drain_main_context();  // the layout settles at the new size
        const int row_height = gtk_widget_get_height(rows().front());
        ASSERT_GT(row_height, 0);
        const int shown = gtk_widget_get_height(scrolled) / row_height;
        EXPECT_GE(shown, c.min_rows) << gtk_widget_get_height(scrolled) << " px, a row " << row_height;
        EXPECT_EQ(find_label(GTK_WIDGET(window()), "Filter") != nullptr, c.heading);
        RecordProperty("rows_" + std::to_string(c.width) + "x" + std::to_string(c.height), shown);
        std::printf("rows shown at %dx%d: %d\n", c.width, c.height, shown);
        for (GtkWidget* filter : {status_combo(), profile_combo(), search()}) {
            EXPECT_TRUE(gtk_widget_get_mapped(filter)) << gtk_widget_get_name(filter);
        }
    }
}

}  // namespace
}  // namespace corvanta::testing
