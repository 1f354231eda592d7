// The update check in the real window against the real service on a private bus, which asks a
// loopback release server: the Settings page's "Check for updates now" and the About page's row, the
// status row, the toast and the update dialog (its three forms and their answers), and the prompt
// that offers a stored release once per tag.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/jobs/updates/release.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "core/jobs/updates/release_check.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/update_state.hpp"
#include "gui/state/updates.hpp"
#include "gui/widgets/util.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/listener.hpp"

namespace corvanta::testing {
namespace {

constexpr const char* kListPath = "/api/v1/repos/Corvanta/App/releases?limit=50";
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Release notes are the forge's text: markup characters in them show as written.
constexpr const char* kNotes = "Fixes <b>crashes</b> & more.";

// The rows a check can be started from, with the page each is on.
struct CheckRow {
    const char* page;
    const char* row;
};
constexpr CheckRow kCheckRows[] = {{"settings", "settings-check-now"}, {"about", "about-check-updates"}};

class UpdateCheckTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        stop_daemon();
        // A Debian system, for the service's choice of package and the dialog's install form.
        serve_releases_from(sandbox(), server_, kListPath);
        sandbox().env().unset("FLATPAK_ID");
        start_daemon();
        ASSERT_TRUE(app_settings::update_app_settings([](app_settings::AppSettings& s) {
            s.appearance.advanced_mode = true;  // the Updates group shows in advanced mode
        }));
        updates::detail::set_uri_opener([this](const std::string& uri) { opened_.push_back(uri); });
        updates::detail::forget_prompted_tags();
        util::detail::set_toast_observer([this](const std::string& text) { toasts_.push_back(text); });
    }
    void TearDown() override {
        for (GtkWidget* d : update_dialogs()) gtk_window_destroy(GTK_WINDOW(d));
        iterate_until([] { return false; }, std::chrono::milliseconds(50));
        updates::detail::set_uri_opener(nullptr);
        updates::detail::forget_prompted_tags();
        util::detail::set_toast_observer(nullptr);
        updates::register_about_status_row(nullptr);
        if (status_row_ != nullptr) g_object_unref(status_row_);
        GuiTest::TearDown();
    }

    // The release list answers after `delay` (a slow forge).
    void serve_release_105(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        const std::string pkg = updates::expected_package_name(updates::PackageFormat::Deb, "1.0.5");
        HttpServer::Route list;
        list.delay = delay;
        list.body = fmt::format(
            R"([{{"tag_name":"v1.0.5","body":{0},"draft":false,"prerelease":false,"assets":[)"
            R"({{"name":"{1}","browser_download_url":"{2}"}},{{"name":"{1}.sha256","browser_download_url":"{3}"}}]}}])",
            json::to_json(std::string(kNotes)), pkg, server_.url("/dl/pkg"), server_.url("/dl/side"));
        server_.route(kListPath, list);
        HttpServer::Route side;
        side.body = fmt::format("{}  {}\n", kDigest, pkg);
        server_.route("/dl/side", side);
    }
    // A stand-in for the About page's status row, registered as the status row.
    AdwActionRow* register_status_row() {
        status_row_ = g_object_ref_sink(adw_action_row_new());
        updates::register_about_status_row(status_row_);
        return ADW_ACTION_ROW(status_row_);
    }
    void open_settings() {
        present();
        gtk_stack_set_visible_child_name(stack(), "settings");
        ASSERT_TRUE(iterate_until([&] { return find("settings-check-now") != nullptr; }));
    }
    static std::string subtitle(GtkWidget* row) {
        const char* s = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
        return s != nullptr ? s : "";
    }
    // The update dialogs on screen.
    static std::vector<GtkWidget*> update_dialogs() {
        std::vector<GtkWidget*> found;
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
            if (gtk_widget_get_name(w) == std::string(updates::kDialogName) && gtk_widget_get_visible(w)) {
                found.push_back(w);
            }
            g_object_unref(w);
        }
        return found;
    }
    // Waits for exactly one update dialog (none more within a short while) and returns it.
    static GtkWidget* the_one_dialog() {
        if (!iterate_until([] { return !update_dialogs().empty(); })) return nullptr;
        iterate_until([] { return false; }, std::chrono::milliseconds(200));
        auto dialogs = update_dialogs();
        return dialogs.size() == 1 ? dialogs.front() : nullptr;
    }
    // Answers as a click on the response's button does: the response, then the dialog closes.
    static void answer(GtkWidget* dialog, const char* response) {
        adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), response);
        gtk_window_destroy(GTK_WINDOW(dialog));
        iterate_until([&] { return update_dialogs().empty(); });
    }
    bool toast_shown(const std::string& text) const {
        return std::find(toasts_.begin(), toasts_.end(), text) != toasts_.end();
    }
    // The last toast that starts with `prefix`; empty when none.
    std::string toast_starting(const std::string& prefix) const {
        for (auto it = toasts_.rbegin(); it != toasts_.rend(); ++it) {
            if (it->starts_with(prefix)) return *it;
        }
        return "";
    }
    static updates::UpdateAvailability sample(std::string release_url) {
        updates::UpdateAvailability a;
        a.version = "1.0.5";
        a.tag = "v1.0.5";
        a.download_url = "https://code.quillfern.ch/dl/pkg.deb";
        a.package_filename = "pkg.deb";
        a.release_url = std::move(release_url);
        return a;
    }

    HttpServer server_;
    GtkWidget* status_row_ = nullptr;
    std::vector<std::string> opened_;
    // Shows `c`'s page once its row is built, with no toast counted yet.
    void show_check_row(const CheckRow& c) {
        gtk_stack_set_visible_child_name(stack(), c.page);
        ASSERT_TRUE(iterate_until([&] { return find(c.row) != nullptr; }));
        toasts_.clear();
    }

    std::vector<std::string> toasts_;
};

TEST_F(UpdateCheckTest, AnUpdateFoundShowsTheRowAndTheDialogOnce) {
    serve_release_105();
    AdwActionRow* status = register_status_row();
    EXPECT_EQ(subtitle(GTK_WIDGET(status)), "Installed version " + std::string(updates::kProgramVersion));
    open_settings();
    GtkWidget* check = find("settings-check-now");
    ASSERT_TRUE(click(check));
    EXPECT_EQ(subtitle(check), "Checking for updates…");
    EXPECT_EQ(subtitle(GTK_WIDGET(status)), "Checking for updates…");
    EXPECT_TRUE(toast_shown("Checking for updates…"));

    GtkWidget* dialog = the_one_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog)), "New version available");
    const std::string body = std::string("Version 1.0.5 is available. Do you want to update now?\n\n") + kNotes;
    EXPECT_NE(find_label(dialog, body), nullptr) << "the notes show as written";
    EXPECT_TRUE(toast_shown("Version 1.0.5 is available."));
    EXPECT_EQ(subtitle(GTK_WIDGET(status)), "Version 1.0.5 is available.");
    EXPECT_EQ(subtitle(check), "Version 1.0.5 is available.");  // the row asked: it has the answer too
    ASSERT_TRUE(updates::load_update_state().available);

    // "Update now" hands over to the installation and dismisses nothing.
    answer(dialog, "update");
    EXPECT_TRUE(iterate_until([&] { return toast_shown("Downloading update…"); }));
    EXPECT_FALSE(updates::load_update_state().dismissed_tag);

    // The prompt after start-up offers the stored release once per tag.
    updates::maybe_present_pending_update();
    updates::maybe_present_pending_update();
    dialog = the_one_dialog();
    ASSERT_NE(dialog, nullptr);
    answer(dialog, "later");
    EXPECT_EQ(updates::load_update_state().dismissed_tag, "v1.0.5");
    updates::detail::forget_prompted_tags();  // a later process: the dismissed tag is not offered
    updates::maybe_present_pending_update();
    iterate_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(update_dialogs().empty());

    // A check by hand still offers it, and so does the overview's row.
    ASSERT_TRUE(click(check));
    dialog = the_one_dialog();
    ASSERT_NE(dialog, nullptr);
    gtk_window_close(GTK_WINDOW(dialog));  // Escape: declined
    iterate_until([&] { return update_dialogs().empty(); });
    updates::present_pending_update_if_any();
    EXPECT_NE(the_one_dialog(), nullptr);
}

// "Check for updates now" clicked twice while the forge is slow: both checks end with the release,
// and one dialog shows it.
TEST_F(UpdateCheckTest, ASlowCheckClickedTwiceShowsOneDialog) {
    serve_release_105(std::chrono::milliseconds(1500));
    open_settings();
    GtkWidget* check = find("settings-check-now");
    ASSERT_TRUE(click(check));
    ASSERT_TRUE(click(check));
    const auto found = [&] {
        return std::count(toasts_.begin(), toasts_.end(), std::string("Version 1.0.5 is available."));
    };
    ASSERT_TRUE(iterate_until([&] { return found() == 2; })) << "both checks ended";
    drain_main_context();
    EXPECT_EQ(update_dialogs().size(), 1U);
    GtkWidget* dialog = the_one_dialog();
    ASSERT_NE(dialog, nullptr);
    // Answering the one dialog leaves none behind.
    answer(dialog, "later");
    EXPECT_TRUE(update_dialogs().empty());
}

// A later outcome with another release replaces the open dialog rather than stacking a second one;
// the same release again keeps it. Replacing it is no answer: nothing is dismissed.
TEST_F(UpdateCheckTest, ALaterOutcomeReplacesTheOpenDialog) {
    present();
    auto release = [](const char* version) {
        updates::UpdateAvailability a =
            sample("https://code.quillfern.ch/Corvanta/App/releases/tag/v" + std::string(version));
        a.version = version;
        a.tag = std::string("v") + version;
        return a;
    };
    updates::handle_check_outcome(updates::UpdateCheckOutcome::update_available(release("1.0.5")));
    GtkWidget* first = the_one_dialog();
    ASSERT_NE(first, nullptr);
    updates::handle_check_outcome(updates::UpdateCheckOutcome::update_available(release("1.0.5")));
    EXPECT_EQ(the_one_dialog(), first) << "the same release keeps its dialog";
    updates::handle_check_outcome(updates::UpdateCheckOutcome::update_available(release("1.0.6")));
    GtkWidget* second = the_one_dialog();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(find_label(second, "Version 1.0.6 is available. Do you want to update now?"), nullptr);
    EXPECT_FALSE(updates::load_update_state().dismissed_tag) << "a replaced dialog dismisses nothing";
}

TEST_F(UpdateCheckTest, WithNotifyWhenAvailableOffNoPromptYetTheStatusShowsTheRelease) {
    serve_release_105();
    ASSERT_TRUE(client().call("CheckForUpdates", g_variant_new("(s)", "stable")).ok());
    ASSERT_TRUE(app_settings::update_app_settings(
        [](app_settings::AppSettings& s) { s.updates.notify_when_available = false; }));
    present();
    AdwActionRow* status = register_status_row();
    updates::maybe_present_pending_update();
    iterate_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(update_dialogs().empty());
    updates::refresh_status_from_state();
    EXPECT_EQ(subtitle(GTK_WIDGET(status)), "Version 1.0.5 is available.");
}

TEST_F(UpdateCheckTest, AFailedCheckShowsItsText) {
    AdwActionRow* status = register_status_row();
    open_settings();
    // The release server answers 404 (no route): the service reports its failure inside the reply.
    ASSERT_TRUE(click(find("settings-check-now")));
    std::string toast;
    ASSERT_TRUE(iterate_until([&] {
        toast = toast_starting("Update check failed: release API error");
        return !toast.empty();
    }));
    EXPECT_EQ(subtitle(GTK_WIDGET(status)), toast);
    updates::apply_status_from_state();
    EXPECT_TRUE(subtitle(GTK_WIDGET(status)).starts_with("Last check failed: release API error"))
        << subtitle(GTK_WIDGET(status));

    // With no service the call's own error is the detail.
    stop_daemon();
    ASSERT_TRUE(click(find("settings-check-now")));
    ASSERT_TRUE(iterate_until([&] {
        const std::string now = subtitle(GTK_WIDGET(status));
        return now.starts_with("Update check failed: ") && now.find("release API error") == std::string::npos;
    })) << subtitle(GTK_WIDGET(status));
    EXPECT_TRUE(update_dialogs().empty());
}

// The row a check was started from, on the Settings page and on the About page, ends with the
// outcome: never on "Checking for updates…" once the check has failed.
TEST_F(UpdateCheckTest, AFailedCheckEndsOnTheRowThatStartedIt) {
    present();
    for (const auto& c : kCheckRows) {
        SCOPED_TRACE(c.row);
        ASSERT_NO_FATAL_FAILURE(show_check_row(c));
        // The release server answers 404 (no route): the service reports its failure in the reply.
        ASSERT_TRUE(click(find(c.row)));
        EXPECT_EQ(subtitle(find(c.row)), "Checking for updates…");
        std::string toast;
        ASSERT_TRUE(iterate_until([&] {
            toast = toast_starting("Update check failed: release API error");
            return !toast.empty();
        }));
        EXPECT_EQ(subtitle(find(c.row)), toast);
    }
}

// A failed check is answered with a toast and the text of the row that started it, never with a
// dialog: also where the text is longer than a toast's one line (a narrow window), which other
// messages show in a dialog.
TEST_F(UpdateCheckTest, AFailedCheckOpensNoDialogWhateverTheLengthOfItsText) {
    present();
    ASSERT_TRUE(resize(800, 600));
    for (const auto& c : kCheckRows) {
        SCOPED_TRACE(c.row);
        ASSERT_NO_FATAL_FAILURE(show_check_row(c));
        // The release server answers 404 (no route): the text names the whole address asked.
        ASSERT_TRUE(click(find(c.row)));
        std::string toast;
        ASSERT_TRUE(iterate_until([&] {
            toast = toast_starting("Update check failed: release API error");
            return !toast.empty();
        }));
        EXPECT_GT(toast.size(), 100U) << toast;
        // A dialog would have been presented with the toast, in the same turn.
        EXPECT_EQ(toplevel_named("message-dialog"), nullptr);
        EXPECT_TRUE(update_dialogs().empty());
        EXPECT_EQ(subtitle(find(c.row)), toast);
    }
}

TEST_F(UpdateCheckTest, TheDialogsFormsAndTheirAnswers) {
    present();
    const std::string page = "https://code.quillfern.ch/Corvanta/App/releases/tag/v1.0.5";
    auto store = [](const updates::UpdateAvailability& a) {
        updates::UpdateState state;
        state.available = a;
        ASSERT_TRUE(updates::save_update_state(state));
    };

    // Flatpak: the release page, which does not dismiss; "Not now" does.
    sandbox().env().set("FLATPAK_ID", "ch.quillfern.corvanta");
    store(sample(page));
    GtkWidget* dialog = updates::present_update_dialog(window(), sample(page));
    const std::string flatpak_body =
        "Version 1.0.5 is available. Open the release page to download the Flatpak bundle or installation "
        "instructions.";
    EXPECT_NE(find_label(dialog, flatpak_body), nullptr);
    answer(dialog, "open");
    EXPECT_EQ(opened_, std::vector<std::string>{page});
    EXPECT_FALSE(updates::load_update_state().dismissed_tag);
    answer(updates::present_update_dialog(window(), sample(page)), "later");
    EXPECT_EQ(updates::load_update_state().dismissed_tag, "v1.0.5");

    // No package base: not supported; closing forgets nothing, and only a web address opens.
    sandbox().env().unset("FLATPAK_ID");
    sandbox().env().set(std::string(updates::kPackageFormatRootVar), (sandbox().root() / "bare").string());
    store(sample("file:///etc/passwd"));
    dialog = updates::present_update_dialog(window(), sample("file:///etc/passwd"));
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog)), "Updates not supported");
    answer(dialog, "open");
    EXPECT_EQ(opened_.size(), 1u) << "a file: address is never opened";
    answer(updates::present_update_dialog(window(), sample(page)), "close");
    EXPECT_FALSE(updates::load_update_state().dismissed_tag);
    answer(updates::present_update_dialog(window(), sample(page)), "open");
    EXPECT_EQ(opened_.size(), 2u);

    // The release page row: the stored release's page, else the project's page.
    store(sample(page));
    updates::open_release_page(window());
    ASSERT_TRUE(updates::save_update_state({}));
    updates::open_release_page(window());
    EXPECT_EQ(opened_, (std::vector<std::string>{page, page, page, std::string(updates::kRepositoryPageUrl)}));
}

}  // namespace
}  // namespace corvanta::testing
