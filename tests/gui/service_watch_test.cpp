// A service that dies while the window shows any page: the page says so at once, and the program
// starts the service again without the user visiting the overview. Three kills in a row, each on
// another page, and the service is back each time.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/app/window.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/service_watch.hpp"
#include "gui/widgets/util.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

class ServiceWatchTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Where the program looks for the service first: the build's own.
        const fs::path bin = sandbox().home() / ".local/bin";
        fs::create_directories(bin);
        fs::create_symlink(daemon_program(), bin / "corvanta-daemon");
        window::SERVICE_WATCH_OPTIONS.first_pause = std::chrono::milliseconds(100);
        window::SERVICE_WATCH_OPTIONS.lifecycle.wait_pause = std::chrono::milliseconds(100);
        window::SERVICE_WATCH_OPTIONS.lifecycle.wait_tests = 100;
        util::detail::set_toast_observer([this](const std::string& text) { toasts_.push_back(text); });
    }
    void TearDown() override {
        util::detail::set_toast_observer(nullptr);
        window::SERVICE_WATCH_OPTIONS = {};
        // The service the program started is a child of this process: ended here, before the bus.
        if (const auto pid = owner_pid(); pid && (!daemon_started() || *pid != daemon().pid())) {
            ::kill(*pid, SIGTERM);
        }
        GuiTest::TearDown();
    }
    std::optional<pid_t> owner_pid() {
        auto connection = dbus_client::open_session_connection();
        if (!connection) return std::nullopt;
        auto owner = dbus_client::get_name_owner(connection->get(), dbus_client::kBusName);
        if (!owner) return std::nullopt;
        auto pid = dbus_client::get_connection_unix_process_id(connection->get(), *owner);
        if (!pid) return std::nullopt;
        return static_cast<pid_t>(*pid);
    }
    bool toasted(const std::string& text) const {
        for (const auto& t : toasts_) {
            if (t == text) return true;
        }
        return false;
    }
    std::vector<std::string> toasts_;
};

TEST_F(ServiceWatchTest, AServiceKilledOnThreePagesInARowIsBackEachTime) {
    present();
    ASSERT_TRUE(iterate_until([&] { return owner_pid().has_value(); }));
    for (const std::string page : {"profiles", "logs", "settings"}) {
        SCOPED_TRACE(page);
        gtk_stack_set_visible_child_name(stack(), page.c_str());
        ASSERT_TRUE(iterate_until([&] { return visible_page() == page; }));
        // Let the watch see the service that runs now before it goes (on a busy machine its first
        // answer can come after the window is shown).
        ASSERT_TRUE(iterate_until([] { return service_watch::service_seen(); }, std::chrono::seconds(30)));
        const auto before = owner_pid();
        ASSERT_TRUE(before.has_value());
        toasts_.clear();
        ASSERT_EQ(::kill(*before, SIGKILL), 0);
        EXPECT_TRUE(iterate_until([&] { return toasted("The backup service stopped. Starting it again…"); }));
        EXPECT_TRUE(
            iterate_until([&] { return toasted("The backup service is running again."); }, std::chrono::seconds(60)));
        const auto after = owner_pid();
        ASSERT_TRUE(after.has_value());
        EXPECT_NE(*after, *before);
        EXPECT_EQ(visible_page(), page);
    }
}

}  // namespace
}  // namespace corvanta::testing
