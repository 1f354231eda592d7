// The Settings page in the real window against the real service on a private bus: rows changed and
// read back from app-settings.json (sandboxed configuration folder) and from the profiles, the
// one-field save, the checks' toasts, start at login with the systemctl stand-in, and the reset
// (through the service, locally, cancelled, failed).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "gui/settings/settings.hpp"
#include "gui/widgets/util.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/undeletable.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using app_settings::AppSettings;

class SettingsPageTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_EXIT");
        // Saved before a window exists, because with advanced mode off the page hides rows that
        // the tests look at, such as settings-row-pause.
        ASSERT_TRUE(app_settings::update_app_settings([](AppSettings& s) { s.appearance.advanced_mode = true; }));
        util::detail::set_toast_observer([this](const std::string& text) { toasts_.push_back(text); });
    }
    void TearDown() override {
        // Calls still in flight end on this test's bus and main loop.
        iterate_until([] { return false; }, std::chrono::milliseconds(50));
        // The observer writes to this fixture's toasts_, so it stays for the short wait above,
        // when late calls may still show a toast, and is removed before the fixture is destroyed.
        util::detail::set_toast_observer(nullptr);
        GuiTest::TearDown();
        // The style manager outlives the window: back to the desktop's scheme for the next tests.
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
    }
    void open_page() {
        present();
        gtk_stack_set_visible_child_name(stack(), "settings");
        // Showing the stack child only asks for the page; its widgets can be looked up by name
        // once settings-page exists, so tests must not call find() for a row before this wait has
        // ended.
        ASSERT_TRUE(iterate_until([&] { return find("settings-page") != nullptr; }));
    }
    // Loads the settings again on each call, so a test compares with what was saved and not with
    // what the widgets show.
    static AppSettings stored() { return app_settings::load_app_settings_for_query(); }
    GtkSwitch* switch_named(const char* name) const { return GTK_SWITCH(find(name)); }
    GtkSpinButton* spin_named(const char* name) const { return GTK_SPIN_BUTTON(find(name)); }
    AdwComboRow* combo_named(const char* name) const { return ADW_COMBO_ROW(find(name)); }
    // Shown, or waiting behind another toast (the overlay shows one at a time).
    bool toast_shown(const std::string& text) const {
        // toasts_ is not emptied during a test, so a text that was recorded once keeps matching
        // until the test ends. A test that waits for the same toast a second time needs to clear
        // the list first.
        return std::find(toasts_.begin(), toasts_.end(), text) != toasts_.end() ||
               find_label(GTK_WIDGET(window()), text) != nullptr;
    }
    // Writes the profile straight to the database without going through the service. Returns its
    // id, or 0 when the insert failed, which is also recorded as a test failure.
    std::int64_t seed_profile() {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = "Home";
        n.enabled = true;
        n.repository = pbs_repository::encode_repository(
            {"alice", "backup-nas", "nightly=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "store1"});
        n.backup_id = "pc1";
        n.paths = {"/home/alice"};
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? stored->id : 0;
    }

    std::vector<std::string> toasts_;
};

TEST_F(SettingsPageTest, RowsAreSavedAndReadBackAndTheDefaultsReachTheProfiles) {
    const std::int64_t id = seed_profile();
    open_page();
    ASSERT_NE(find("settings-ac-power"), nullptr);
    EXPECT_EQ(find("settings-placeholder"), nullptr);

    // Setting the switch from code raises the same property change as a click. The save happens
    // inside this call, so the file can be checked on the next line without running the main loop.
    gtk_switch_set_active(switch_named("settings-ac-power"), TRUE);
    EXPECT_TRUE(stored().conditions.require_ac_power);
    gtk_switch_set_active(switch_named("settings-close-to-tray"), FALSE);
    EXPECT_FALSE(stored().tray.close_to_tray);
    gtk_switch_set_active(switch_named("settings-notify-success"), TRUE);
    EXPECT_TRUE(stored().notifications.notify_on_success);
    // Combo rows are chosen by position: index 2 is the dark scheme here, and index 1 of the
    // channel row below is Beta. Reordering the entries of either row would break these checks.
    adw_combo_row_set_selected(combo_named("settings-row-appearance"), 2);
    EXPECT_EQ(stored().appearance.color_scheme, app_settings::ColorScheme::Dark);
    EXPECT_EQ(adw_style_manager_get_color_scheme(adw_style_manager_get_default()), ADW_COLOR_SCHEME_FORCE_DARK);
    adw_combo_row_set_selected(combo_named("settings-row-channel"), 1);
    EXPECT_EQ(stored().updates.channel, app_settings::UpdateChannel::Beta);

    // Spin steps settle on their last value before one save.
    for (int days = 3; days <= 9; ++days) gtk_spin_button_set_value(spin_named("settings-critical-days"), days);
    // The loop above never returns to the main loop, so a delayed save cannot have run: the row is
    // at 9 while the file still holds the default 5. All steps from 3 to 9 stay above the default
    // warning threshold of 2, so none of them is rejected.
    EXPECT_EQ(stored().health_check.critical_after_days, 5u);  // not saved yet
    ASSERT_TRUE(iterate_until([] { return stored().health_check.critical_after_days == 9; }));

    // The service copied the conditions and thresholds into the profile.
    ASSERT_TRUE(iterate_until([&] {
        // The profile is changed by another process, so each try opens the database anew. A failed
        // open or read counts as "not yet" and the wait goes on.
        auto db = db::Database::open();
        if (!db) return false;
        auto p = db->get_profile(id);
        return p && p->conditions.require_ac_power && p->health_check.critical_after_days == 9;
    }));
}

TEST_F(SettingsPageTest, RejectedValuesShowTheirToastAndTheRowsReturnToTheFile) {
    open_page();
    // 3 lies in the gap between 0 (keep all) and the minimum of 7, so it is refused. Both the row
    // and the file must then hold the default of 90.
    gtk_spin_button_set_value(spin_named("settings-retain-days"), 3);
    ASSERT_TRUE(
        iterate_until([&] { return toast_shown("Log retention must be 0 (keep all) or between 7 and 3650 days."); }));
    EXPECT_EQ(gtk_spin_button_get_value(spin_named("settings-retain-days")), 90.0);
    EXPECT_EQ(stored().log_retention.retain_days, 90u);

    // 10 is a valid number of days by itself but exceeds the critical default of 5, so the pair is
    // refused and the warning row goes back to 2.
    gtk_spin_button_set_value(spin_named("settings-warn-days"), 10);
    ASSERT_TRUE(iterate_until(
        [&] { return toast_shown("Critical threshold must be greater than or equal to the warning threshold."); }));
    EXPECT_EQ(gtk_spin_button_get_value(spin_named("settings-warn-days")), 2.0);
    EXPECT_EQ(stored().health_check.warn_after_days, 2u);
}

TEST_F(SettingsPageTest, APauseSetThroughTheServiceSurvivesAnUnrelatedChange) {
    open_page();
    EXPECT_FALSE(gtk_switch_get_active(switch_named("settings-pause")));
    // The pause is switched on behind the page's back, after its rows were filled with "off". If
    // the page saved all its rows at the next change, it would write that old value over the
    // pause; saving one field keeps it.
    ASSERT_TRUE(client().call_bool("TogglePauseAllBackups"));
    ASSERT_TRUE(stored().tray.pause_all_backups);
    gtk_switch_set_active(switch_named("settings-server-reachable"), TRUE);
    EXPECT_TRUE(stored().conditions.require_server_reachable);
    EXPECT_TRUE(stored().tray.pause_all_backups);
    // Asked of the service as well, so that its own view and the file are known to agree.
    EXPECT_TRUE(client().call_bool("PauseAllBackups"));
}

TEST_F(SettingsPageTest, StartAtLoginOnAndOffAndTheRowRevertsOnError) {
    Sandbox::write_file(sandbox().home() / ".local/bin/corvanta-daemon", "#!/bin/sh\n");
    open_page();
    GtkSwitch* login = switch_named("settings-start-at-login");
    ASSERT_NE(login, nullptr);
    EXPECT_FALSE(gtk_switch_get_active(login));
    gtk_switch_set_active(login, TRUE);
    EXPECT_TRUE(stored().start_at_login);
    EXPECT_TRUE(fs::exists(sandbox().config_home() / "autostart/ch.quillfern.corvanta.desktop"));
    gtk_switch_set_active(login, FALSE);
    EXPECT_FALSE(stored().start_at_login);
    EXPECT_FALSE(fs::exists(sandbox().config_home() / "autostart/ch.quillfern.corvanta.desktop"));

    sandbox().env().set("CORVANTA_FAKE_SYSTEMCTL_EXIT", "1");
    gtk_switch_set_active(login, TRUE);
    EXPECT_FALSE(gtk_switch_get_active(login));
    EXPECT_FALSE(stored().start_at_login);
    EXPECT_TRUE(iterate_until([&] { return toast_shown("systemctl failed: exit code 1"); }));
}

TEST_F(SettingsPageTest, AdvancedModeOffHidesTheAdvancedRowsAndGroups) {
    open_page();
    EXPECT_TRUE(gtk_widget_get_visible(find("settings-row-pause")));
    gtk_switch_set_active(switch_named("settings-advanced"), FALSE);
    EXPECT_FALSE(stored().appearance.advanced_mode);
    EXPECT_FALSE(gtk_widget_get_visible(find("settings-row-pause")));
    EXPECT_FALSE(gtk_widget_get_visible(find("settings-row-notify-success")));
    // Advanced mode has to be on again for the next check, which is about a different state:
    // turning notifications off leaves the dependent row in place but insensitive, whereas
    // advanced mode off hides it.
    gtk_switch_set_active(switch_named("settings-advanced"), TRUE);
    gtk_switch_set_active(switch_named("settings-notifications"), FALSE);
    EXPECT_FALSE(gtk_widget_get_sensitive(find("settings-row-notify-success")));
    EXPECT_FALSE(stored().notifications.enabled);
}

// The shown toplevel named `name`; null when none.
GtkWidget* shown_dialog(const char* name) {
    GtkWidget* dialog = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        // The name is compared as a std::string, since comparing two C strings with == would
        // compare their addresses. If several shown toplevels carry the name, the last one in the
        // list is returned.
        if (gtk_widget_get_name(w) == std::string(name) && gtk_widget_get_visible(w)) dialog = w;
    }
    // The caller owns the list but not the windows in it, so only the list is freed and the
    // returned pointer is borrowed.
    g_list_free(tops);
    return dialog;
}

// The same, waiting for it to show.
GtkWidget* wait_for_dialog(const char* name) {
    // The result of the wait is not used: after a timeout the second lookup returns null, and the
    // callers assert on that.
    iterate_until([&] { return shown_dialog(name) != nullptr; });
    return shown_dialog(name);
}

// Confirms the reset dialog the "Reset…" button opened.
void confirm_reset() {
    GtkWidget* dialog = wait_for_dialog("reset-dialog");
    ASSERT_NE(dialog, nullptr);
    // Answers by response id, as the button would, so the test does not depend on the button's
    // label.
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "reset");
}

TEST_F(SettingsPageTest, ResetWithTheServiceRunningEndsWithDefaultsEverywhere) {
    seed_profile();
    // Changed before the page opens, so the retention row starts at 30 and can reach the default
    // of 90 only if the reset also refreshes the rows. The power switch below is changed through
    // the page itself, which covers both ways a value can get into the file.
    ASSERT_TRUE(app_settings::update_app_settings([](AppSettings& s) { s.log_retention.retain_days = 30; }));
    open_page();
    gtk_switch_set_active(switch_named("settings-ac-power"), TRUE);
    ASSERT_TRUE(click(find("settings-reset")));
    confirm_reset();
    ASSERT_TRUE(iterate_until([&] { return toast_shown("All local data was reset."); }));
    const AppSettings after = stored();
    EXPECT_FALSE(after.conditions.require_ac_power);
    EXPECT_EQ(after.log_retention.retain_days, 90u);
    EXPECT_FALSE(gtk_switch_get_active(switch_named("settings-ac-power")));
    EXPECT_EQ(gtk_spin_button_get_value(spin_named("settings-retain-days")), 90.0);
    EXPECT_FALSE(gtk_switch_get_active(switch_named("settings-start-at-login")));
    // Opened only after the success toast, so this also shows that a usable database exists after
    // the reset, now without the seeded profile.
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    auto profiles = db->list_profiles();
    ASSERT_TRUE(profiles);
    EXPECT_TRUE(profiles->empty());
}

TEST_F(SettingsPageTest, ResetWithTheServiceStoppedWipesLocally) {
    seed_profile();
    // The default is true, so storing false makes the wipe visible: both the file and the switch
    // must come back as true.
    ASSERT_TRUE(app_settings::update_app_settings([](AppSettings& s) { s.tray.close_to_tray = false; }));
    open_page();
    // Stopped after the page is open and before the click, so the page was built with the service
    // present and the reset has to do without it.
    stop_daemon();
    ASSERT_TRUE(click(find("settings-reset")));
    confirm_reset();
    ASSERT_TRUE(iterate_until([&] { return toast_shown("All local data was reset."); }));
    EXPECT_TRUE(stored().tray.close_to_tray);
    EXPECT_TRUE(gtk_switch_get_active(switch_named("settings-close-to-tray")));
}

// Cancelling, pressing Escape or closing the confirmation never starts the reset.
TEST_F(SettingsPageTest, ACancelledResetChangesNothing) {
    seed_profile();
    ASSERT_TRUE(app_settings::update_app_settings([](AppSettings& s) { s.tray.close_to_tray = false; }));
    open_page();
    for (const char* how : {"cancel", "escape"}) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(click(find("settings-reset")));
        GtkWidget* dialog = wait_for_dialog("reset-dialog");
        ASSERT_NE(dialog, nullptr);
        if (std::string(how) == "cancel") {
            adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
            // Sending the response does not close the dialog, so it is destroyed here. Otherwise
            // the lookup below would still find it, and the next round could pick up the old one.
            gtk_window_destroy(GTK_WINDOW(dialog));
        } else {
            gtk_window_close(GTK_WINDOW(dialog));  // what Escape does
        }
        // The condition is never true, so this runs the main loop for the full 300 ms. A reset
        // that was started by mistake gets time to show its effects before the checks that nothing
        // changed.
        iterate_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(shown_dialog("reset-dialog"), nullptr);
    }
    EXPECT_FALSE(toast_shown("All local data was reset."));
    EXPECT_FALSE(stored().tray.close_to_tray);
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    auto profiles = db->list_profiles();
    ASSERT_TRUE(profiles);
    EXPECT_EQ(profiles->size(), 1u);
}

// With the service gone and a file the local wipe cannot delete: "Reset failed" with the wipe's
// error, no success toast, and the settings and rows as they were (the data folder goes first,
// and the wipe stops at its first failure).
TEST_F(SettingsPageTest, AFailedResetShowsResetFailed) {
    ASSERT_TRUE(app_settings::update_app_settings([](AppSettings& s) { s.tray.close_to_tray = false; }));
    const fs::path stuck = paths::data_dir() / "locked" / "keep";
    Sandbox::write_file(stuck, "x");
    // The file must exist before the guard is given its path, and the guard must stay in scope
    // until the reset has failed. As a local it is gone again before TearDown runs.
    UndeletableGuard guard(stuck);
    if (!guard.active()) GTEST_SKIP() << "no way to make a file undeletable here";
    open_page();
    stop_daemon();
    ASSERT_TRUE(click(find("settings-reset")));
    confirm_reset();
    GtkWidget* failed = wait_for_dialog("reset-failed-dialog");
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(failed)), "Reset failed");
    // Only the start of the message is compared, because the rest depends on the system's own
    // error text.
    const std::string body = adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(failed));
    EXPECT_TRUE(body.starts_with("Could not reset: io error: ")) << body;
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(failed), "ok");
    gtk_window_destroy(GTK_WINDOW(failed));
    EXPECT_FALSE(toast_shown("All local data was reset."));
    // False is what the test stored and true is the default, so false in the file and in the row
    // shows that neither was reset.
    EXPECT_FALSE(stored().tray.close_to_tray);
    EXPECT_FALSE(gtk_switch_get_active(switch_named("settings-close-to-tray")));
    EXPECT_TRUE(fs::exists(stuck));
}

}  // namespace
}  // namespace corvanta::testing
