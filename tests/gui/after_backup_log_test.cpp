// What ran after a backup, as the Log page shows it: with "Verify after upload" and "Prune
// automatically after backup" on, real backups through the service and the fake backup client end
// in entries whose subtitle and details say that the new snapshot was verified and how many old
// snapshots were removed, or why either did not happen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/store/db/db.hpp"
#include "gui/log/logs.hpp"
#include "gui/state/activity_log.hpp"
#include "tests/gui/served_fixture.hpp"

namespace corvanta::testing {
namespace {

// The next snapshot listing fails; a verification starts with one.
constexpr const char* kFailingListing =
    R"({"command":"snapshot list","times":1,"stderr":["Error: datastore is in maintenance mode"],"exit":255})";

class AfterBackupLogTest : public ServedGuiTest {
protected:
    void TearDown() override {
        while (GtkWindow* w = detail_window()) gtk_window_destroy(w);
        drain_main_context();
        ServedGuiTest::TearDown();
        logs::LOG_CTX.reset();
    }

    // A profile verified and pruned (keep the last one) after each backup.
    std::int64_t add_checked_profile(const std::string& name) {
        return add_profile(name, [](profile::NewProfile& p) {
            p.retention.enabled = true;
            p.retention.keep_last = 1;
            p.retention.run_after_backup = true;
            p.verification.enabled = true;
            p.verification.run_after_backup = true;
        });
    }
    // One backup through the service, to its end.
    void backup(std::int64_t id) {
        const std::size_t before = finished_runs(id);
        ASSERT_TRUE(client().call("RunBackup", g_variant_new("(x)", gint64{id})).ok());
        ASSERT_TRUE(iterate_until([&] { return finished_runs(id) == before + 1; }, std::chrono::seconds(60)));
    }
    static std::size_t finished_runs(std::int64_t id) {
        auto db = db::Database::open();
        if (!db) return 0;
        auto runs = db->list_runs_for_profile(id, 100);
        if (!runs) return 0;
        std::size_t n = 0;
        for (const auto& r : *runs) n += r.finished_at && r.status != profile::RunStatus::Running ? 1 : 0;
        return n;
    }

    void open_log_page() {
        present();
        gtk_stack_set_visible_child_name(stack(), "logs");
    }
    std::vector<GtkWidget*> activity_rows() const {
        std::vector<GtkWidget*> out;
        GtkWidget* list = find(logs::kListName);
        if (list == nullptr) return out;
        for (GtkWidget* c = gtk_widget_get_first_child(list); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            if (GTK_IS_LIST_BOX_ROW(c) && gtk_widget_get_visible(c) &&
                activity_log::kRowName == std::string_view(gtk_widget_get_name(c))) {
                out.push_back(c);
            }
        }
        return out;
    }
    // The subtitle of the newest entry.
    std::string newest_subtitle() const {
        const auto rows = activity_rows();
        if (rows.empty()) return "";
        GtkWidget* action = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows.front()));
        const char* s = adw_action_row_get_subtitle(ADW_ACTION_ROW(action));
        return s != nullptr ? s : "";
    }
    static GtkWindow* detail_window() {
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
            g_object_unref(w);  // the list keeps it alive
            if (activity_log::kDetailWindowName == std::string_view(gtk_widget_get_name(w)) &&
                gtk_widget_get_visible(w)) {
                return GTK_WINDOW(w);
            }
        }
        return nullptr;
    }
    // The details of the newest entry, opened as Enter on the focused row opens them.
    std::string newest_details() {
        const auto rows = activity_rows();
        if (rows.empty()) return "";
        gtk_widget_grab_focus(rows.front());
        if (!gtk_widget_activate(rows.front())) return "";
        if (!iterate_until([] { return detail_window() != nullptr; })) return "";
        GtkWidget* view = find_widget(GTK_WIDGET(detail_window()), activity_log::kDetailTextName);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string out = text;
        g_free(text);
        gtk_window_destroy(detail_window());
        drain_main_context();
        return out;
    }
};

// Each case is one more backup of the same profile, its Log entry read afresh: the first has no
// older snapshot to remove, the second removes the first, a failed verification names its reason
// and the skipped prune, and a prune the server refuses says why.
TEST_F(AfterBackupLogTest, AVerifiedAndPrunedBackupShowsBothInItsEntryAndDetails) {
    const std::int64_t id = add_checked_profile("Documents");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"first backup", [] {}, "Verified; No old snapshots to remove"},
        {"second backup", [] {}, "Verified; Removed 1 old snapshot"},
        {"verification fails", [this] { fake().add_rule(kFailingListing); },
         "Verification of the new snapshot failed: Error: datastore is in maintenance mode; Prune skipped: the new "
         "snapshot could not be verified"},
        {"prune refused",
         [this] {
             fake().set_server_member(
                 "credentials",
                 fmt::format(R"([{{"auth_id":"alice@pbs!nightly","secret":"{}","deny":["prune"]}}])", kSecret));
         },
         "Verified; Prune after backup failed: Error: permission check failed - missing Datastore.Prune on "
         "/datastore/store1"},
    };
    open_log_page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        backup(id);
        logs::refresh();
        // The subtitle ends with the note, cut with "…" where the row has no room for all of it;
        // the details have it whole.
        const std::string shown = " — " + c.note.substr(0, 40);
        ASSERT_TRUE(iterate_until([&] { return newest_subtitle().find(shown) != std::string::npos; }))
            << activity_rows().size() << " rows, the newest: " << newest_subtitle();
        const std::string subtitle = newest_subtitle();
        EXPECT_TRUE(subtitle.ends_with(" — " + c.note) || subtitle.ends_with("…")) << subtitle;
        const std::string details = newest_details();
        EXPECT_NE(details.find("\n\nDetails:\n" + c.note), std::string::npos) << details;
    }
}

}  // namespace
}  // namespace corvanta::testing
