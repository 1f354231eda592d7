// The Profiles page and the run history under Xvfb, against the real service on a private bus whose
// database the tests seed: the rows in the service's order with their summaries and status lines,
// the rows kept when the page is shown again (only changed profiles' rows replaced), the empty and
// the error row, a backup started and cancelled from a row, a duplicate with its toast, and the run
// history with at most 50 rows, its empty and its error row. Names with markup characters show as
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/base/time.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/window.hpp"
#include "gui/profiles/page.hpp"
#include "gui/profiles/run_history.hpp"
#include "gui/state/status_poll.hpp"
#include "tests/gui/served_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarkupName = "R&D <i>Docs</i>";
constexpr const char* kStalledProfileBackup =
    R"({"command":"backup","times":1,"stderr":["Uploading chunk 1 of 3"],"ready_file":"ready","until_file":"go"})";

class ProfilesPageTest : public ServedGuiTest {
protected:
    void TearDown() override {
        profiles::detail::set_answer_observer({});
        close_history();
        ServedGuiTest::TearDown();
    }

    struct Seed {
        std::string name;
        bool enabled = true;
        bool encrypted = false;
    };
    std::int64_t add_profile(const Seed& seed) {
        if (seed.encrypted && key_id_ == 0) {
            auto db = db::Database::open();
            EXPECT_TRUE(db);
            EXPECT_TRUE(
                db->connection().execute_batch("INSERT INTO encryption_keys (name, key_file, created_at) "
                                               "VALUES ('k', '/nonexistent', '2024-01-01T00:00:00Z')"));
            key_id_ = 1;
        }
        const std::string backup_id = "pc-" + std::to_string(profiles_ + 1);
        return ServedGuiTest::add_profile(seed.name, [&](profile::NewProfile& n) {
            n.enabled = seed.enabled;
            n.backup_id = backup_id;
            if (seed.encrypted) n.encryption_key_id = key_id_;
        });
    }
    // A finished run `ago` seconds back; later calls get higher ids.
    void add_run(std::int64_t profile_id, std::int64_t ago, const char* status, const char* message = nullptr) {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto stmt = db->connection().prepare(
            "INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded) "
            "VALUES (?1, ?2, ?2, ?3, ?4, 0)");
        ASSERT_TRUE(stmt);
        const std::int64_t at = time::now().seconds - ago;
        EXPECT_TRUE(stmt->bind(1, profile_id));
        EXPECT_TRUE(stmt->bind(2, time::format_rfc3339_offset({at, 0})));
        EXPECT_TRUE(stmt->bind(3, std::string_view(status)));
        EXPECT_TRUE(stmt->bind(4, message ? std::optional<std::string>(message) : std::nullopt));
        EXPECT_TRUE(stmt->execute());
    }
    // Takes the runs table away under the running service: its profiles still list, every run query fails.
    void break_runs_table() {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->connection().execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE runs;"));
    }

    // Shows the Profiles page and waits until its list holds rows.
    void open_page() {
        present();
        window::switch_to_profiles();
        ASSERT_TRUE(iterate_until([&] { return !rows().empty(); }, std::chrono::seconds(30)));
    }
    GtkWidget* list() const { return find(profiles::kListName); }
    std::vector<GtkWidget*> rows() const {
        std::vector<GtkWidget*> out;
        if (list() == nullptr) return out;
        for (GtkWidget* c = gtk_widget_get_first_child(list()); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            if (GTK_IS_LIST_BOX_ROW(c)) out.push_back(c);
        }
        return out;
    }
    static std::string label_text(GtkWidget* root, const char* name) {
        GtkWidget* w = find_widget(root, name);
        return w != nullptr ? gtk_label_get_text(GTK_LABEL(w)) : "<none>";
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (GtkWidget* row : rows()) out.push_back(label_text(row, profiles::kRowTitleName));
        return out;
    }
    GtkWidget* row_of(const std::string& name) const {
        for (GtkWidget* row : rows()) {
            if (label_text(row, profiles::kRowTitleName) == name) return row;
        }
        return nullptr;
    }
    // The only row's label, or a note of how many rows there are.
    std::string only_row_label(GtkWidget* box) const {
        GtkWidget* first = gtk_widget_get_first_child(box);
        if (first == nullptr || gtk_widget_get_next_sibling(first) != nullptr) return "<not one row>";
        GtkWidget* label = find_widget_of_type(first, GTK_TYPE_LABEL);
        return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "";
    }

    static GtkWindow* history_window() {
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
            g_object_unref(w);  // the list keeps it alive
            if (std::string(gtk_widget_get_name(w)) == profiles::run_history::kWindowName) return GTK_WINDOW(w);
        }
        return nullptr;
    }
    static void close_history() {
        while (GtkWindow* w = history_window()) gtk_window_destroy(w);
        drain_main_context();
    }
    // Opens the history of the row's profile with its button and waits for the load to fill it.
    GtkWidget* open_history(const std::string& name) {
        GtkWidget* row = row_of(name);
        EXPECT_NE(row, nullptr);
        if (row == nullptr) return nullptr;
        EXPECT_TRUE(click(find_widget(row, profiles::kHistoryButtonName)));
        GtkWidget* history = nullptr;
        EXPECT_TRUE(iterate_until(
            [&] {
                GtkWindow* w = history_window();
                history = w != nullptr ? find_widget(GTK_WIDGET(w), profiles::run_history::kListName) : nullptr;
                return history != nullptr && gtk_widget_get_first_child(history) != nullptr;
            },
            std::chrono::seconds(30)));
        return history;
    }

    std::int64_t key_id_ = 0;
};

TEST_F(ProfilesPageTest, RowsFollowTheServicesOrderWithTheirSummariesAndStatusLines) {
    const auto home = add_profile({"home"});
    const auto zeta = add_profile({"Zeta", false, true});
    const auto markup = add_profile({kMarkupName});
    add_profile({"Archive"});
    add_run(home, 600, "success");
    add_run(markup, 300, "failed", "connection refused <at> 127.0.0.1 & port 8007");
    (void)zeta;
    open_page();
    // Byte order: upper case before lower case; the markup name as written.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Archive", kMarkupName, "Zeta", "home"}));
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    EXPECT_EQ(label_text(row_of("Archive"), profiles::kRowSummaryName),
              "Active \u00B7 Not encrypted \u00B7 pc-4 \u00B7 " + host + "\nNo backup run yet");
    EXPECT_EQ(label_text(row_of(kMarkupName), profiles::kRowSummaryName),
              "Active \u00B7 Not encrypted \u00B7 pc-3 \u00B7 " + host +
                  "\nLast run: failed — connection refused <at> 127.0.0.1 & port 8007");
    EXPECT_EQ(label_text(row_of("Zeta"), profiles::kRowSummaryName),
              "Paused \u00B7 Encrypted \u00B7 pc-2 \u00B7 " + host + "\nNo backup run yet");
    EXPECT_EQ(label_text(row_of("home"), profiles::kRowSummaryName),
              "Active \u00B7 Not encrypted \u00B7 pc-1 \u00B7 " + host + "\nLast run: successful");

    // A paused profile: the pause icon, an insensitive start; the other buttons stay usable.
    GtkWidget* paused = row_of("Zeta");
    EXPECT_NE(find_widget(paused, profiles::kRowPausedName), nullptr);
    EXPECT_EQ(find_widget(row_of("home"), profiles::kRowPausedName), nullptr);
    EXPECT_FALSE(gtk_widget_get_sensitive(find_widget(paused, profiles::kStartButtonName)));
    EXPECT_TRUE(gtk_widget_get_sensitive(find_widget(row_of("home"), profiles::kStartButtonName)));
    EXPECT_TRUE(gtk_widget_has_css_class(find_widget(paused, profiles::kRowEncryptionName), "success"));
    EXPECT_TRUE(gtk_widget_has_css_class(find_widget(row_of("home"), profiles::kRowEncryptionName), "dim-label"));
    for (const char* button : {profiles::kExportButtonName, profiles::kEditButtonName, profiles::kDuplicateButtonName,
                               profiles::kHistoryButtonName, profiles::kStartButtonName}) {
        SCOPED_TRACE(button);
        GtkWidget* b = find_widget(paused, button);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(b)), nullptr);  // icon only
        EXPECT_NE(gtk_widget_get_tooltip_text(b), nullptr);
        EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL));
        if (std::string(button) != profiles::kStartButtonName) {
            EXPECT_TRUE(gtk_widget_get_sensitive(b));
        }
    }
    // A screen reader hears each row by its profile's name and summary, and each row button with
    // the profile it acts on (its tooltip stays short: the eye takes the profile from the row).
    struct Spoken {
        const char* button;
        const char* tooltip;
        std::string name;
    };
    for (const std::string& profile : {std::string("Zeta"), std::string(kMarkupName)}) {
        SCOPED_TRACE(profile);
        GtkWidget* row = row_of(profile);
        ASSERT_NE(row, nullptr);
        gtk_widget_grab_focus(row);
        EXPECT_TRUE(gtk_widget_has_focus(row));
        EXPECT_TRUE(accessible_text_is(row, GTK_ACCESSIBLE_PROPERTY_LABEL, profile));
        EXPECT_TRUE(
            accessible_text_is(row, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, label_text(row, profiles::kRowSummaryName)));
        const std::vector<Spoken> spoken = {
            {profiles::kExportButtonName, "Export profile to YAML", "Export profile " + profile + " to YAML"},
            {profiles::kEditButtonName, "Edit profile", "Edit profile " + profile},
            {profiles::kDuplicateButtonName, "Duplicate profile", "Duplicate profile " + profile},
            {profiles::kHistoryButtonName, "Backup history", "Backup history of " + profile},
            {profiles::kStartButtonName, "Start backup", "Start backup of " + profile},
        };
        for (const auto& s : spoken) {
            SCOPED_TRACE(s.button);
            GtkWidget* b = find_widget(row, s.button);
            ASSERT_NE(b, nullptr);
            EXPECT_STREQ(gtk_widget_get_tooltip_text(b), s.tooltip);
            EXPECT_TRUE(accessible_text_is(b, GTK_ACCESSIBLE_PROPERTY_LABEL, s.name));
        }
    }
    for (const char* button : {profiles::kAddButtonName, profiles::kImportButtonName}) {
        EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(find(button)), GTK_ACCESSIBLE_PROPERTY_LABEL));
    }
    // Shown again: refreshed, with the same rows.
    window::switch_to_overview();
    window::switch_to_profiles();
    drain_main_context();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 4; }, std::chrono::seconds(30)));
}

// Shown again, the page keeps its rows while the service is asked, and the same answer changes no
// widget (no layout); a changed answer replaces only the row of the profile that changed, drops
// (and frees) the row of a profile gone and adds a new profile's row at its place, every other row
// staying the same widget.
TEST_F(ProfilesPageTest, ShownAgainThePageKeepsItsRowsAndChangesOnlyWhatChanged) {
    std::map<std::string, std::int64_t> ids;
    for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta"}) ids[name] = add_profile({name});
    add_run(ids["Bravo"], 600, "success");
    int answers = 0;
    profiles::detail::set_answer_observer([&answers] { ++answers; });  // reset in TearDown
    open_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == 4; }));
    const std::vector<GtkWidget*> first = rows();
    const std::string bravo_summary = label_text(first[1], profiles::kRowSummaryName);

    // Shown again: the rows are there before the answer, and the same answer keeps them.
    window::switch_to_overview();
    drain_main_context();
    int before = answers;
    window::switch_to_profiles();
    EXPECT_EQ(rows(), first);
    ASSERT_TRUE(iterate_until([&] { return answers > before; }));
    drain_main_context();
    EXPECT_EQ(rows(), first);
    // What each showing does, watched from a drawn window: no widget asks for a layout.
    // Another part of the window may change meanwhile (the service's own start-up signals arrive
    // late on a loaded machine): a showing that lays nothing out in one of three tries passes,
    // while a page that lays itself out at every showing fails all three.
    std::vector<int> counted;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(draw_until_quiet(window()));
        const LayoutCount layouts(window());
        before = answers;
        window::refresh_profiles_public();
        ASSERT_TRUE(iterate_until([&] { return answers > before; }));
        drain_main_context();
        ASSERT_TRUE(draw_frame(window()));
        counted.push_back(layouts.layouts());
        if (counted.back() == 0) break;
    }
    EXPECT_EQ(counted.back(), 0) << ::testing::PrintToString(counted);
    EXPECT_EQ(rows(), first);

    // Bravo's last run failed, Charlie is gone, "Bravo 2" is new.
    add_run(ids["Bravo"], 60, "failed", "disk full");
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            db->connection().execute_batch("DELETE FROM profiles WHERE id = " + std::to_string(ids["Charlie"])));
    }
    add_profile({"Bravo 2"});
    const FreedWatch replaced({first[1], first[2]});
    window::switch_to_overview();
    drain_main_context();
    before = answers;
    window::switch_to_profiles();
    ASSERT_TRUE(iterate_until([&] { return answers > before; }));
    drain_main_context();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Bravo", "Bravo 2", "Delta"}));
    const std::vector<GtkWidget*> now = rows();
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now[0], first[0]) << "Alpha is unchanged";
    EXPECT_NE(now[1], first[1]) << "Bravo's status changed";
    EXPECT_EQ(std::count(first.begin(), first.end(), now[2]), 0) << "Bravo 2 is new";
    EXPECT_EQ(now[3], first[3]) << "Delta is unchanged";
    EXPECT_EQ(replaced.alive(), 0u) << "Bravo's old row and Charlie's row are freed";
    const std::string summary = label_text(now[1], profiles::kRowSummaryName);
    EXPECT_NE(summary, bravo_summary);
    EXPECT_NE(summary.find("\nLast run: failed — disk full"), std::string::npos) << summary;
    // The kept and the new rows act on their profiles: a click on a kept row's history opens it.
    GtkWidget* history = open_history("Delta");
    ASSERT_NE(history, nullptr);
    close_history();
}

// More rows than the page builds at once: the rest follow in chunks, and of two refreshes that
// complete in turn only the later one's rows are listed, each once.
TEST_F(ProfilesPageTest, ManyProfilesAreListedOnceEachAfterOverlappingRefreshes) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("Profile " + std::string(i < 10 ? "0" : "") + std::to_string(i));
        add_profile({names.back()});
    }
    open_page();
    ASSERT_TRUE(iterate_until([&] { return titles().size() == names.size(); }, std::chrono::seconds(30)));
    window::refresh_profiles_public();
    window::refresh_profiles_public();
    // Both answers arrive and are listed in turn; afterwards exactly one set remains.
    iterate_until([&] { return titles().size() != names.size(); }, std::chrono::seconds(5));
    ASSERT_TRUE(iterate_until([&] { return titles() == names; }, std::chrono::seconds(30)));
    drain_main_context();
    EXPECT_EQ(titles(), names);
}

TEST_F(ProfilesPageTest, NoProfilesShowsOneRowAndAFailedStatusListingOnlyTheErrorRow) {
    open_page();
    EXPECT_EQ(only_row_label(list()), "No profiles yet. Click + to create your first backup profile.");
    add_profile({"Home"});
    window::refresh_profiles_public();
    ASSERT_TRUE(iterate_until([&] { return titles() == std::vector<std::string>{"Home"}; }, std::chrono::seconds(30)));
    break_runs_table();
    window::refresh_profiles_public();
    ASSERT_TRUE(iterate_until([&] { return row_of("Home") == nullptr; }, std::chrono::seconds(30)));
    const std::string text = only_row_label(list());
    EXPECT_EQ(text.rfind("Error: ", 0), 0u) << text;
    EXPECT_NE(find(profiles::kErrorRowName), nullptr);
}

TEST_F(ProfilesPageTest, ARowStartsAndCancelsABackup) {
    add_profile({"Archive"});
    fake().add_rule(kStalledProfileBackup);
    open_page();
    ASSERT_TRUE(click(find_widget(row_of("Archive"), profiles::kStartButtonName)));
    ASSERT_TRUE(iterate_until([&] { return fs::exists(fake().state_dir() / "ready"); }, std::chrono::seconds(30)));
    ASSERT_TRUE(iterate_until(
        [&] {
            return count_toasts("Backup running — see Overview for progress. Large backups can take a while.") == 1;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(visible_page(), "dashboard");
    window::switch_to_profiles();
    GtkWidget* cancel = nullptr;
    ASSERT_TRUE(iterate_until(
        [&] {
            GtkWidget* row = row_of("Archive");
            return row != nullptr && (cancel = find_widget(row, profiles::kCancelButtonName)) != nullptr;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(gtk_widget_has_css_class(cancel, "destructive-action"));
    EXPECT_EQ(find_widget(row_of("Archive"), profiles::kStartButtonName), nullptr);
    const std::string summary = label_text(row_of("Archive"), profiles::kRowSummaryName);
    EXPECT_NE(summary.find("\nBackup in progress"), std::string::npos) << summary;
    ASSERT_TRUE(click(cancel));
    ASSERT_TRUE(
        iterate_until([&] { return count_toasts("Backup cancellation requested…") == 1; }, std::chrono::seconds(30)));
    // The cancel refreshes the list: the start button comes back once the run has ended.
    ASSERT_TRUE(iterate_until([&] { return status_poll::POLL_SOURCE == 0; }, std::chrono::seconds(30)));
    window::switch_to_profiles();
    ASSERT_TRUE(iterate_until(
        [&] {
            GtkWidget* row = row_of("Archive");
            return row != nullptr && find_widget(row, profiles::kStartButtonName) != nullptr;
        },
        std::chrono::seconds(30)))
        << label_text(row_of("Archive"), profiles::kRowSummaryName);
    EXPECT_NE(label_text(row_of("Archive"), profiles::kRowSummaryName).find("\nLast run: cancelled"), std::string::npos)
        << label_text(row_of("Archive"), profiles::kRowSummaryName);
}

TEST_F(ProfilesPageTest, DuplicatingNamesTheCopyInAToastAndListsIt) {
    add_profile({kMarkupName});
    open_page();
    ASSERT_TRUE(click(find_widget(row_of(kMarkupName), profiles::kDuplicateButtonName)));
    const std::string copy = std::string(kMarkupName) + " (copy)";
    ASSERT_TRUE(iterate_until([&] { return row_of(copy) != nullptr; }, std::chrono::seconds(30)));
    EXPECT_EQ(count_toasts("Profile duplicated as \"" + copy + "\"."), 1);
    EXPECT_EQ(titles(), (std::vector<std::string>{kMarkupName, copy}));
}

TEST_F(ProfilesPageTest, TheRunHistoryListsTheFiftyNewestRunsNewestFirst) {
    const auto busy = add_profile({kMarkupName});
    add_profile({"Idle"});
    // Sixty runs, the later ones (higher ids) newer; the newest failed.
    for (int i = 0; i < 59; ++i) add_run(busy, 7200 - i * 60, "success");
    add_run(busy, 30, "failed", "disk <full> & more");
    open_page();
    GtkWidget* history = open_history(kMarkupName);
    ASSERT_NE(history, nullptr);
    EXPECT_STREQ(gtk_window_get_title(history_window()), "Backup history R&D <i>Docs</i>");
    std::vector<GtkWidget*> runs;
    for (GtkWidget* c = gtk_widget_get_first_child(history); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        EXPECT_STREQ(gtk_widget_get_name(c), profiles::run_history::kRowName);
        runs.push_back(c);
    }
    ASSERT_EQ(runs.size(), 50u);
    GtkWidget* newest = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(runs[0]));
    ASSERT_TRUE(ADW_IS_ACTION_ROW(newest));
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(newest)), "Backup «R&D <i>Docs</i>» failed");
    EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(newest)));
    const std::string subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(newest));
    EXPECT_EQ(subtitle.rfind("failed, Today at ", 0), 0u) << subtitle;
    GtkWidget* icon = find_widget_of_type(newest, GTK_TYPE_IMAGE);
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(gtk_widget_has_css_class(icon, "error"));
    GtkWidget* second = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(runs[1]));
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(second)),
                 "Backup «R&D <i>Docs</i>» completed successfully");
    close_history();

    history = open_history("Idle");
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(only_row_label(history), "No backup runs recorded yet.");
    EXPECT_NE(find_widget(history, profiles::run_history::kEmptyRowName), nullptr);
    close_history();

    // A failed load names the failure instead of claiming there are no runs.
    break_runs_table();
    history = open_history("Idle");
    ASSERT_NE(history, nullptr);
    const std::string text = only_row_label(history);
    EXPECT_EQ(text.rfind("Could not load backup history: ", 0), 0u) << text;
    EXPECT_NE(find_widget(history, profiles::run_history::kErrorRowName), nullptr);
}

}  // namespace
}  // namespace corvanta::testing
