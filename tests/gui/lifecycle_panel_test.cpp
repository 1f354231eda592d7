// The profile editor's retention and verification sections under Xvfb against the real service
// with the fake backup client: the prune-permission probe (allowed, refused, failed), the dry-run
// and verify dialogs, and a test whose editor closes while its call runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "glib/glib_ptr.hpp"
#include "gui/profiles/lifecycle_panel.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

using namespace profiles::lifecycle_panel;

const std::string kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
const std::string kReadOnlySecret = "0c4d3e2f-1a2b-4c5d-8e9f-a0b1c2d3e4f5";
constexpr std::int64_t kMay1 = 1714557600;
constexpr std::int64_t kDay = 86400;

struct Dialog {
    std::string heading;
    std::string body;
};

class LifecyclePanelTest : public GuiTest {
protected:
    // The service starts after the test has stored its profiles.
    LifecyclePanelTest() { with_daemon_ = false; }
    void SetUp() override {
        GuiTest::SetUp();
        fake().add_datastore("store1");
        fake().set_server_member("host", R"("backup-nas")");
        fake().add_credential("alice@pbs!nightly", kSecret);
        fake().add_credential("bob@pbs!readonly", kReadOnlySecret, R"({"deny":["prune"]})");
    }
    void TearDown() override {
        close_dialogs();
        if (editor_ != nullptr) gtk_window_destroy(editor_);
        editor_ = nullptr;
        // Calls still in flight end on this test's bus and main loop.
        iterate_until([] { return false; }, std::chrono::milliseconds(50));
        GuiTest::TearDown();
    }

    // Stores a profile for backup id "pc1" on store1; `edit` changes it.
    profile::BackupProfile seed(const std::string& name, const std::function<void(profile::NewProfile&)>& edit = {}) {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice", "backup-nas", "nightly=" + kSecret, "store1"});
        n.backup_id = "pc1";
        n.paths = {"/home/alice"};
        n.retention = {true, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
        if (edit) edit(n);
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? *stored : profile::BackupProfile{};
    }
    void add_snapshot(std::int64_t time, const std::string& archives = R"(["root.pxar"])") {
        fake().add_snapshot("store1", R"({"ns": "", "backup-type": "host", "backup-id": "pc1", "backup-time": )" +
                                          std::to_string(time) + R"(, "archives": )" + archives + "}");
    }

    // Builds the sections for `profile` in an editor window of their own and wires the tests.
    LifecycleWidgets open(const std::optional<profile::BackupProfile>& profile) {
        LifecycleWidgets w = build_lifecycle_sections(profile);
        editor_ = GTK_WINDOW(gtk_window_new());
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_box_append(GTK_BOX(box), w.retention_group);
        gtk_box_append(GTK_BOX(box), w.verification_group);
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), box);
        gtk_window_set_child(editor_, scroller);
        gtk_window_set_default_size(editor_, 800, 600);
        gtk_window_present(editor_);
        wire_test_actions(profile ? std::optional(profile->id) : std::nullopt, w, editor_);
        return w;
    }

    static std::vector<GtkWidget*> dialogs() {
        std::vector<GtkWidget*> out;
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
            if (ADW_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window)) out.push_back(window);
            g_object_unref(window);
        }
        return out;
    }
    // Waits for the one message dialog, reads it and closes it.
    std::optional<Dialog> take_dialog() {
        if (!iterate_until([] { return !dialogs().empty(); })) return std::nullopt;
        GtkWidget* dialog = dialogs().front();
        Dialog d{adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog)),
                 adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog))};
        gtk_window_destroy(GTK_WINDOW(dialog));
        return d;
    }
    static void close_dialogs() {
        for (GtkWidget* dialog : dialogs()) gtk_window_destroy(GTK_WINDOW(dialog));
    }

    static bool sensitive(GtkWidget* widget) { return gtk_widget_get_sensitive(widget) != FALSE; }
    static bool active(GtkWidget* sw) { return gtk_switch_get_active(GTK_SWITCH(sw)) != FALSE; }
    static std::string label(GtkWidget* l) { return gtk_label_get_text(GTK_LABEL(l)); }

    GtkWindow* editor_ = nullptr;
};

TEST_F(LifecyclePanelTest, ANewProfileShowsTheDefaultsAndCannotRunTests) {
    start_daemon();
    LifecycleWidgets w = open(std::nullopt);
    EXPECT_FALSE(active(w.retention_enabled_switch));
    EXPECT_TRUE(active(w.prune_after_backup_switch));
    for (GtkWidget* spin : {w.keep_last_spin_button, w.keep_daily_spin_button, w.keep_weekly_spin_button,
                            w.keep_monthly_spin_button, w.keep_yearly_spin_button}) {
        EXPECT_EQ(gtk_spin_button_get_value(GTK_SPIN_BUTTON(spin)), 0.0);
    }
    EXPECT_FALSE(active(w.verify_enabled_switch));
    EXPECT_EQ(adw_combo_row_get_selected(ADW_COMBO_ROW(w.verify_depth)), 0u);
    EXPECT_TRUE(active(w.verify_after_backup_switch));
    EXPECT_FALSE(active(w.verify_fail_on_error_switch));
    EXPECT_FALSE(sensitive(w.prune_test_button));
    EXPECT_FALSE(sensitive(w.verify_test_button));
    EXPECT_FALSE(gtk_widget_get_visible(w.permission_banner));
    EXPECT_EQ(*w.prune_allowed, PrunePermission::Unchecked);
    EXPECT_EQ(retention_from_widgets(w), (profile::RetentionPolicy{false, {}, {}, {}, {}, {}, true}));
    EXPECT_EQ(verification_from_widgets(w), profile::BackupVerification{});

    // Retention on with every keep spin at 0 is refused with the editor's sentence.
    gtk_switch_set_active(GTK_SWITCH(w.retention_enabled_switch), TRUE);
    const auto refused = retention_from_widgets(w);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Retention is enabled but no keep rule is set. Set at least one keep value above 0.");
    EXPECT_TRUE(fake().calls_of("prune").empty());
}

TEST_F(LifecyclePanelTest, AStoredProfileIsShownAndReadBack) {
    start_daemon();
    profile::BackupProfile stored = seed("Stored", [](profile::NewProfile& n) {
        n.retention = {true, 0, 7, std::nullopt, 12000, std::nullopt, false};
        n.verification = {true, profile::VerificationDepth::Full, false, true};
    });
    LifecycleWidgets w = open(stored);
    EXPECT_TRUE(active(w.retention_enabled_switch));
    EXPECT_FALSE(active(w.prune_after_backup_switch));
    // A stored count above the row's usual bound widens the row rather than being cut to it.
    EXPECT_EQ(gtk_spin_button_get_value(GTK_SPIN_BUTTON(w.keep_monthly_spin_button)), 12000.0);
    EXPECT_EQ(adw_combo_row_get_selected(ADW_COMBO_ROW(w.verify_depth)), 1u);
    // The stored 0 goes back without its rule, the large count unchanged.
    EXPECT_EQ(retention_from_widgets(w), (profile::RetentionPolicy{true, {}, 7, {}, 12000, {}, false}));
    EXPECT_EQ(verification_from_widgets(w),
              (profile::BackupVerification{true, profile::VerificationDepth::Full, false, true}));
}

TEST_F(LifecyclePanelTest, PrunePermissionProbe) {
    const auto allowed = seed("Allowed");
    const auto refused = seed("Refused", [](profile::NewProfile& n) {
        n.repository =
            pbs_repository::encode_repository({"bob", "backup-nas", "readonly=" + kReadOnlySecret, "store1"});
    });
    const auto unreachable = seed("Unreachable", [](profile::NewProfile& n) {
        n.repository = pbs_repository::encode_repository({"alice", "other-host", "nightly=" + kSecret, "store1"});
    });
    add_snapshot(kMay1);
    add_snapshot(kMay1 + kDay);
    start_daemon();

    struct Case {
        const char* what;
        profile::BackupProfile profile;
        bool stop_service;
        PrunePermission cell;
        bool banner;
        std::string banner_text;  // its start
        bool retention_on;
        bool retention_usable;
    };
    const Case cases[] = {
        {"allowed", allowed, false, PrunePermission::Allowed, false, "", true, true},
        {"refused", refused, false, PrunePermission::Refused, true,
         "The PBS API user does not have permission to prune this datastore.", false, false},
        // No answer from the server: the stored settings stay, Save is not refused for it.
        {"server unreachable", unreachable, false, PrunePermission::Unchecked, true,
         "Could not check prune permission: ", true, true},
        {"service not reachable", allowed, true, PrunePermission::Unchecked, true,
         "Could not check prune permission: ", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stop_service) stop_daemon();
        LifecycleWidgets w = open(c.profile);
        refresh_prune_permission(c.profile.id, w);
        ASSERT_TRUE(iterate_until([&] {
            return *w.prune_allowed != PrunePermission::Unchecked || gtk_widget_get_visible(w.permission_banner);
        }));
        EXPECT_EQ(*w.prune_allowed, c.cell);
        EXPECT_EQ(gtk_widget_get_visible(w.permission_banner) != FALSE, c.banner);
        if (c.banner) {
            EXPECT_EQ(label(w.permission_message).rfind(c.banner_text, 0), 0u) << label(w.permission_message);
        }
        EXPECT_EQ(active(w.retention_enabled_switch), c.retention_on);
        for (GtkWidget* row : {w.retention_enabled, w.keep_last_spin, w.keep_daily_spin, w.keep_weekly_spin,
                               w.keep_monthly_spin, w.keep_yearly_spin, w.prune_after_backup, w.prune_test_button}) {
            EXPECT_EQ(sensitive(row), c.retention_usable);
        }
        // The keep values stay as stored in every case; verification is never touched.
        EXPECT_EQ(gtk_spin_button_get_value(GTK_SPIN_BUTTON(w.keep_last_spin_button)), 1.0);
        for (GtkWidget* row :
             {w.verify_enabled, w.verify_depth, w.verify_after_backup, w.verify_fail_on_error, w.verify_test_button}) {
            EXPECT_TRUE(sensitive(row));
        }
        gtk_window_destroy(editor_);
        editor_ = nullptr;
    }
}

TEST_F(LifecyclePanelTest, DryRunPruneShowsTheServiceAnswer) {
    const auto stored = seed("Dry run");
    for (int d = 0; d < 3; ++d) add_snapshot(kMay1 + d * kDay);
    start_daemon();
    LifecycleWidgets w = open(stored);
    // Unsaved keep changes are not what the service tests.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(w.keep_last_spin_button), 3);
    ASSERT_TRUE(click(w.prune_test_button));
    EXPECT_FALSE(sensitive(w.prune_test_button)) << "insensitive while its call runs";
    const auto dialog = take_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->heading, "Dry-run prune");
    EXPECT_EQ(dialog->body, "dry-run: 2 snapshot(s) would be removed");
    EXPECT_TRUE(sensitive(w.prune_test_button));
    const auto prunes = fake().calls_of("prune");
    ASSERT_EQ(prunes.size(), 1u);
    EXPECT_TRUE(prunes[0].has_arg("--dry-run=true"));
    EXPECT_TRUE(prunes[0].has_arg("--keep-last=1"));
    EXPECT_EQ(fake().snapshots("store1").size(), 3u);

    // A profile whose stored retention is off gets the service's answer for that.
    const auto off = seed("Off", [](profile::NewProfile& n) { n.retention.enabled = false; });
    gtk_window_destroy(editor_);
    LifecycleWidgets w2 = open(off);
    ASSERT_TRUE(click(w2.prune_test_button));
    const auto disabled = take_dialog();
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->heading, "Dry-run prune");
    EXPECT_EQ(disabled->body, "retention is disabled");

    // The service gone: the error's text under the failure heading.
    stop_daemon();
    ASSERT_TRUE(click(w2.prune_test_button));
    const auto failed = take_dialog();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->heading, "Dry-run prune failed");
    EXPECT_FALSE(failed->body.empty());
}

TEST_F(LifecyclePanelTest, VerifyLatest) {
    const auto stored = seed("Verify");
    start_daemon();
    LifecycleWidgets w = open(stored);
    ASSERT_TRUE(click(w.verify_test_button));
    EXPECT_FALSE(sensitive(w.verify_test_button));
    const auto empty = take_dialog();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->heading, "Verification failed");
    EXPECT_EQ(empty->body, "No snapshots found for this profile.");
    EXPECT_TRUE(sensitive(w.verify_test_button));
    // Only the listing ran: verifying would have listed again.
    EXPECT_EQ(fake().calls_of("snapshot list").size(), 1u);

    // The newest snapshot is the one verified: the older one has no archive to read back.
    add_snapshot(kMay1, R"(["drive.img"])");
    add_snapshot(kMay1 + kDay);
    ASSERT_TRUE(click(w.verify_test_button));
    const auto verified = take_dialog();
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->heading, "Verification succeeded");
    EXPECT_EQ(verified->body, "manifest readable (1 archive(s))");
}

TEST_F(LifecyclePanelTest, ClosingTheEditorWhileATestRunsIsSafe) {
    const auto stored = seed("Closing");
    add_snapshot(kMay1);
    start_daemon();
    LifecycleWidgets w = open(stored);
    auto button = glib::share(w.prune_test_button);  // the test's own look at it afterwards
    refresh_prune_permission(stored.id, w);
    ASSERT_TRUE(click(w.prune_test_button));
    gtk_window_destroy(editor_);
    editor_ = nullptr;
    // Both completions still run on the widgets they hold; no dialog appears for a closed editor.
    EXPECT_TRUE(iterate_until(
        [&] { return sensitive(w.prune_test_button) && *w.prune_allowed != PrunePermission::Unchecked; }));
    drain_main_context();
    EXPECT_TRUE(dialogs().empty());
}

}  // namespace
}  // namespace corvanta::testing
