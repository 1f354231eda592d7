// Installing an offered update in the real window: "Update now" downloads from a loopback server,
// installs through the pkexec stand-in (tests/fakes/bin) while the window keeps running, and ends
// in the error or the success dialog with their exact texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/jobs/updates/package_download.hpp"
#include "gui/state/updates.hpp"
#include "gui/state/updates_install.hpp"
#include "gui/widgets/util.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/http_server.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "corvanta-1.0.5-amd64.deb";
// Served as the package file and hashed in release(), so the digest of an offered release matches
// what the download delivers.
constexpr const char* kBody = "package bytes";

class UpdateInstallFlowTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        serve_releases_from(sandbox(), server_, "/api/releases");
        sandbox().env().set("CORVANTA_FAKE_PKEXEC_LOG", (sandbox().root() / "pkexec.log").string());
        HttpServer::Route pkg;
        pkg.body = kBody;
        server_.route("/dl/pkg", pkg);
        // Replaces the real restart with a counter. This hook and the toast observer capture the
        // fixture, which is why TearDown clears both.
        updates::detail::set_service_restart([this] { ++restarts_; });
        util::detail::set_toast_observer([this](const std::string& text) { toasts_.push_back(text); });
        present();
    }
    // Closes dialogs that a failed assertion may have left open, then lets a running flow end
    // before the hooks go. In the other order a late step of the flow could miss the counter and
    // reach the real restart.
    void TearDown() override {
        for (GtkWidget* d : {toplevel_named(updates::kResultDialogName), toplevel_named(updates::kDialogName)}) {
            if (d != nullptr) gtk_window_destroy(GTK_WINDOW(d));
        }
        iterate_until([] { return !updates::install_flow_running(); });
        updates::detail::set_service_restart(nullptr);
        util::detail::set_toast_observer(nullptr);
        GuiTest::TearDown();
    }
    // The path decides how the flow ends: "/dl/pkg" has a route and delivers kBody, while
    // "/dl/missing" has none and is answered with 404.
    updates::UpdateAvailability release(const std::string& path) const {
        updates::UpdateAvailability a;
        a.version = "1.0.5";
        a.tag = "v1.0.5";
        a.download_url = server_.url(path);
        a.package_filename = kPackage;
        a.sha256 = updates::sha256_hex(kBody);
        a.release_url = "https://code.quillfern.ch/Corvanta/App/releases/tag/v1.0.5";
        return a;
    }
    // The result dialog once it shows: its heading and body.
    static std::pair<std::string, std::string> result() {
        GtkWidget* dialog = nullptr;
        // The predicate keeps the pointer it finds for use below. If no dialog comes, the pair of
        // empty strings makes the caller's comparison fail instead of reading from a null dialog.
        if (!iterate_until([&] { return (dialog = toplevel_named(updates::kResultDialogName)) != nullptr; })) return {};
        auto* m = ADW_MESSAGE_DIALOG(dialog);
        return {adw_message_dialog_get_heading(m), adw_message_dialog_get_body(m)};
    }
    bool toast_shown(const std::string& text) const {
        return std::find(toasts_.begin(), toasts_.end(), text) != toasts_.end();
    }

    HttpServer server_;
    // Atomic, so the count holds whichever thread the flow calls the hook from.
    std::atomic<int> restarts_{0};
    std::vector<std::string> toasts_;
};

TEST_F(UpdateInstallFlowTest, AFailedDownloadEndsInTheErrorDialog) {
    // Answered in the update dialog; a second start while the first runs starts nothing.
    GtkWidget* dialog = updates::present_update_dialog(window(), release("/dl/missing"));
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "update");
    gtk_window_destroy(GTK_WINDOW(dialog));
    EXPECT_TRUE(updates::install_flow_running());
    updates::start_install_flow(release("/dl/pkg"), window());
    EXPECT_EQ(result(),
              std::make_pair(std::string("Update failed"),
                             std::string("Could not install the update: download failed: HTTP 404 Not Found")));
    EXPECT_TRUE(toast_shown("Downloading update…"));
    // The flow counts as over while its result dialog is still open, so an unanswered dialog does
    // not block another start.
    EXPECT_FALSE(updates::install_flow_running());
    EXPECT_EQ(server_.requests().size(), 1U);
    EXPECT_FALSE(fs::exists(sandbox().root() / "pkexec.log"));
}

TEST_F(UpdateInstallFlowTest, TheWindowRunsWhilePkexecWaitsAndADismissalIsShown) {
    const fs::path go = sandbox().root() / "password-given";
    sandbox().env().set("CORVANTA_FAKE_PKEXEC_WAIT_FOR", go.string());
    sandbox().env().set("CORVANTA_FAKE_PKEXEC_STDERR", "Error executing command as another user: Request dismissed");
    // pkexec exits with 126 when the user dismisses the authentication dialog. The flow turns that
    // into the text about administrator rights and leaves out the stderr line set above.
    sandbox().env().set("CORVANTA_FAKE_PKEXEC_EXIT", "126");
    updates::start_install_flow(release("/dl/pkg"), window());
    // The GTK thread keeps running its main loop while the stand-in waits for its "password".
    ASSERT_TRUE(iterate_until([&] { return fs::exists(sandbox().root() / "pkexec.log"); }));
    EXPECT_TRUE(iterate_until([&] { return toast_shown("Installing update…"); }));
    EXPECT_EQ(toplevel_named(updates::kResultDialogName), nullptr);
    Sandbox::write_file(go, "");
    EXPECT_EQ(result(), std::make_pair(std::string("Update failed"),
                                       std::string("Could not install the update: installation failed: Administrator "
                                                   "rights are required to install the update.")));
    EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateInstallFlowTest, ASuccessfulInstallationRestartsTheServiceAndOffersARestart) {
    updates::start_install_flow(release("/dl/pkg"), window());
    EXPECT_EQ(result(), std::make_pair(std::string("Update installed"),
                                       std::string("Restart Corvanta to use the new version. The background service "
                                                   "will be restarted.")));
    // The service restart has been requested by the time the dialog shows, before the user answers
    // it. Answering "later" below concerns the program's own restart.
    EXPECT_EQ(restarts_, 1);
    const std::string log = read_file(sandbox().root() / "pkexec.log");
    EXPECT_TRUE(log.find(kPackage) != std::string::npos) << log;
    GtkWidget* dialog = toplevel_named(updates::kResultDialogName);
    ASSERT_NE(dialog, nullptr);
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "later");
    gtk_window_destroy(GTK_WINDOW(dialog));
    EXPECT_EQ(toplevel_named(updates::kResultDialogName), nullptr);
}

}  // namespace
}  // namespace corvanta::testing
