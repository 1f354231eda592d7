// The release notes in the real window: the dialog an overview fill opens after an upgrade (once
// per process, only once the first-run guide is completed), the seen version stored however it is
// closed, and the About page's "What's new" notes that leave the seen version alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/jobs/release_notes.hpp"
#include "core/store/app_settings.hpp"
#include "gui/app/window.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/state/release_notes.hpp"
#include "gui/state/release_notes_model.hpp"
#include "gui/state/updates.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

// Each test writes the seen version and the guide flag into the settings, lets the real window
// fill its overview or calls the presenting functions directly, then reads the outcome back from
// the open toplevels and the settings. upgrade_dialog() bundles the usual start, store then
// present then check, for the tests that go on to close the dialog. The upgrade check is state of
// the process, so the fixture forgets it around each test, and a test that needs a second check
// forgets it itself. Label texts are gathered depth first, a widget before its children, so a
// text's position in the list stands for its place in the dialog.
std::vector<std::string> note_label_texts(GtkWidget* root) {
    std::vector<std::string> texts;
    if (GTK_IS_LABEL(root)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        auto more = note_label_texts(c);
        texts.insert(texts.end(), more.begin(), more.end());
    }
    return texts;
}

int dialogs_open() {
    GListModel* toplevels = gtk_window_get_toplevels();
    int n = 0;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        // g_list_model_get_item() hands over a reference of its own, released at the end of each
        // turn; the list of toplevels itself belongs to GTK and is not released.
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (gtk_widget_get_visible(w) && std::string_view(gtk_widget_get_name(w)) == release_notes::kDialogName) ++n;
        g_object_unref(w);
    }
    return n;
}

class ReleaseNotesTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The tests of one process share the check: without this, one that ran earlier would use
        // it up and the next would wait for a dialog that never comes.
        release_notes::detail::forget_upgrade_check();
    }
    // Destroying a window takes it off GTK's toplevels at once, so each loop moves on to the next
    // dialog of that name and ends when none is left. This also clears up after a test that
    // stopped at a failed assertion with a dialog still open.
    void TearDown() override {
        while (GtkWidget* d = toplevel_named(release_notes::kDialogName)) gtk_window_destroy(GTK_WINDOW(d));
        while (GtkWidget* d = toplevel_named(updates::kDialogName)) gtk_window_destroy(GTK_WINDOW(d));
        release_notes::detail::forget_upgrade_check();
        GuiTest::TearDown();
    }
    // An empty `seen` stands for settings that have recorded no version yet. Both values go in
    // with one update, so no reader meets the new version beside the old guide flag.
    static void store(std::optional<std::string> seen, bool onboarding_completed) {
        ASSERT_TRUE(app_settings::update_app_settings([&](app_settings::AppSettings& s) {
            s.release_notes.last_seen_version = seen;
            s.onboarding.completed = onboarding_completed;
        }));
    }
    static std::optional<std::string> seen() {
        return app_settings::load_app_settings_for_query().release_notes.last_seen_version;
    }
    // Shows the window and waits for its first overview fill to end.
    void present_and_fill() {
        present();
        // Waited for first because the two flags below may also be false before any fill has
        // begun; on their own they could end the wait too early.
        ASSERT_TRUE(iterate_until([] { return window::DASHBOARD_POLL != 0; }));
        ASSERT_TRUE(
            iterate_until([] { return !window::DASHBOARD_REFRESH_IN_FLIGHT && !window::DASHBOARD_REFRESH_PENDING; }));
    }
    // On a timeout this records a failure and returns null, so callers check the result before
    // they use it.
    GtkWidget* wait_for_dialog() {
        GtkWidget* dialog = nullptr;
        EXPECT_TRUE(iterate_until([&] { return (dialog = toplevel_named(release_notes::kDialogName)) != nullptr; }));
        return dialog;
    }
    // The upgrade from 1.0.2: one dialog with 1.0.4 above 1.0.3, nothing stored until it closes.
    GtkWidget* upgrade_dialog() {
        store(std::string("1.0.2"), true);
        present();
        GtkWidget* dialog = wait_for_dialog();
        if (dialog == nullptr) return nullptr;
        EXPECT_EQ(dialogs_open(), 1);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "What's new");
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window());
        const auto texts = note_label_texts(dialog);
        // Position of a text, or texts.size() when it is absent. So v104 < v103 < end proves that
        // both headings are there and in that order: a missing 1.0.4 would give end, which is
        // below nothing. A position equal to end, as for 1.0.2, proves absence.
        const auto at = [&](const std::string& text) {
            return std::find(texts.begin(), texts.end(), text) - texts.begin();
        };
        const auto language = app_settings::AppSettings{}.appearance.language;
        const auto v104 = at(release_notes::version_heading({"1.0.4", "2026-06-16", {}}, language));
        const auto v103 = at(release_notes::version_heading({"1.0.3", "2026-06-12", {}}, language));
        const auto end = static_cast<std::ptrdiff_t>(texts.size());
        EXPECT_LT(at("What's new in Corvanta"), end);
        EXPECT_LT(v104, v103);
        EXPECT_LT(v103, end);
        EXPECT_EQ(at(release_notes::version_heading({"1.0.2", "2026-06-07", {}}, language)), end);
        // One such heading for each of the two versions shown.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Highlights"), 2);
        GtkWidget* got_it = find_widget(dialog, release_notes::kGotItButtonName);
        EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), got_it);
        EXPECT_TRUE(got_it != nullptr && gtk_widget_has_css_class(got_it, "suggested-action"));
        EXPECT_EQ(seen(), std::string("1.0.2"));
        return dialog;
    }
};

TEST_F(ReleaseNotesTest, UpgradeDialogClosedByGotItStoresTheVersionAndOpensOncePerProcess) {
    GtkWidget* dialog = upgrade_dialog();
    ASSERT_NE(dialog, nullptr);
    std::vector<std::string> opened;
    // The address is recorded here, so the click can be compared with changelog_url().
    release_notes::detail::set_uri_opener([&](const std::string& uri) { opened.push_back(uri); });
    ASSERT_TRUE(click(find_widget(dialog, release_notes::kChangelogButtonName)));
    release_notes::detail::set_uri_opener(nullptr);
    EXPECT_EQ(opened, std::vector<std::string>{release_notes::changelog_url()});
    EXPECT_NE(toplevel_named(release_notes::kDialogName), nullptr);  // the changelog leaves it open

    ASSERT_TRUE(click(find_widget(dialog, release_notes::kGotItButtonName)));
    ASSERT_TRUE(iterate_until([] { return toplevel_named(release_notes::kDialogName) == nullptr; }));
    // Read without waiting: the version has to be stored by the time the dialog is gone.
    EXPECT_EQ(seen(), std::string("1.0.4"));

    // Due again, but this process has had its check: neither a later fill nor a direct call opens one.
    store(std::string("1.0.2"), true);
    window::refresh_dashboard(window());
    ASSERT_TRUE(
        iterate_until([] { return !window::DASHBOARD_REFRESH_IN_FLIGHT && !window::DASHBOARD_REFRESH_PENDING; }));
    release_notes::maybe_present_after_upgrade(window());
    EXPECT_EQ(dialogs_open(), 0);
    // Still the value put back above; a dialog closed or a baseline stored meanwhile would have
    // left 1.0.4.
    EXPECT_EQ(seen(), std::string("1.0.2"));
}

TEST_F(ReleaseNotesTest, UpgradeDialogClosedByEscapeStoresTheVersion) {
    GtkWidget* dialog = upgrade_dialog();
    ASSERT_NE(dialog, nullptr);
    // What the Escape shortcut does.
    ASSERT_TRUE(gtk_widget_activate_action(dialog, "window.close", nullptr));
    ASSERT_TRUE(iterate_until([] { return toplevel_named(release_notes::kDialogName) == nullptr; }));
    EXPECT_EQ(seen(), std::string("1.0.4"));
}

TEST_F(ReleaseNotesTest, NothingBeforeTheFirstRunGuideIsDoneAndWhatsNewLeavesTheSeenVersion) {
    // The same old version as in upgrade_dialog(); only the guide flag differs, so the flag alone
    // holds the dialog back.
    store(std::string("1.0.2"), false);
    present_and_fill();
    EXPECT_EQ(dialogs_open(), 0);
    // The version must not move on either, or the notes would no longer be due once the guide is
    // completed.
    EXPECT_EQ(seen(), std::string("1.0.2"));

    release_notes::present_installed_version_notes(window());
    GtkWidget* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    const auto texts = note_label_texts(dialog);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "What's new in version 1.0.4"), texts.end());
    ASSERT_TRUE(click(find_widget(dialog, release_notes::kGotItButtonName)));
    ASSERT_TRUE(iterate_until([] { return toplevel_named(release_notes::kDialogName) == nullptr; }));
    // The same button stored 1.0.4 in the upgrade dialog; opened on request, the notes leave 1.0.2
    // in place.
    EXPECT_EQ(seen(), std::string("1.0.2"));
}

TEST_F(ReleaseNotesTest, FreshInstallStoresTheBaselineWithoutADialog) {
    store(std::nullopt, true);
    present_and_fill();
    // Waited for rather than read once, as the end of the fill need not mean that the baseline is
    // already stored.
    ASSERT_TRUE(iterate_until([] { return seen() == std::string("1.0.4"); }));
    EXPECT_EQ(dialogs_open(), 0);
}

// A release far above the installed 1.0.4, with the same values at each call, so repeated askers
// speak of one and the same release.
updates::UpdateAvailability newer_release() {
    updates::UpdateAvailability a;
    a.version = "9.9.9";
    a.tag = "v9.9.9";
    a.release_url = "https://forge.example/releases/tag/v9.9.9";
    return a;
}

// The release notes and the update prompt are never open at once: whichever comes second waits
// until the first is closed, then opens.
TEST_F(ReleaseNotesTest, TheUpdatePromptAndTheNotesTakeTurns) {
    GtkWidget* notes = upgrade_dialog();
    ASSERT_NE(notes, nullptr);
    updates::try_present_update_dialog(newer_release());
    updates::try_present_update_dialog(newer_release());  // a second asker queues no second prompt
    EXPECT_EQ(toplevel_named(updates::kDialogName), nullptr) << "the prompt waits behind the notes";
    // Closing, unlike destroying, goes through the window's close request, as a user's close does.
    gtk_window_close(GTK_WINDOW(notes));
    GtkWidget* prompt = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (prompt = toplevel_named(updates::kDialogName)) != nullptr; }));
    EXPECT_EQ(dialogs_open(), 0);
    gtk_window_close(GTK_WINDOW(prompt));
    ASSERT_TRUE(iterate_until([] { return toplevel_named(updates::kDialogName) == nullptr; }));

    // The other way round: notes due while the prompt is open follow once it is closed.
    release_notes::detail::forget_upgrade_check();
    // Closing the notes above moved the seen version on, so it is set back; together with the
    // forgotten check this makes the notes due a second time.
    store(std::string("1.0.2"), true);
    prompt = updates::present_update_dialog(window(), newer_release());
    release_notes::maybe_present_after_upgrade(window());
    EXPECT_EQ(dialogs_open(), 0) << "the notes wait behind the prompt";
    gtk_window_close(GTK_WINDOW(prompt));
    ASSERT_NE(wait_for_dialog(), nullptr);
    EXPECT_EQ(toplevel_named(updates::kDialogName), nullptr);
}

}  // namespace
}  // namespace corvanta::testing
