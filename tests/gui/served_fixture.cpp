/*
 * Opens a listening port and writes its number both into the fake server's settings and into the
 * repository of each stored profile, so a profile made here leads to the port opened in SetUp.
 * That is why add_profile may run only after SetUp. TearDown takes things apart in the order that
 * lets running work finish first: the base fixture ends after the wait, and the port closes last.
 */
#include "tests/gui/served_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/state/backup_actions.hpp"
#include "gui/state/status_poll.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {

namespace fs = std::filesystem;

void ServedGuiTest::SetUp() {
    GuiTest::SetUp();
    fake().add_datastore("store1");
    fake().add_credential("alice@pbs!nightly", kSecret);
    server_.emplace();
    fake().set_server_member("host", R"("127.0.0.1")");
    fake().set_server_member("port", std::to_string(server_->port()));
    backup_actions::detail::set_toast_observer([this](const std::string& title) { toasts.push_back(title); });
}

void ServedGuiTest::TearDown() {
    std::ofstream(fake().state_dir() / "go").put('\n');
    status_poll::stop_polling();
    // The observer holds a pointer to this fixture, so it has to go before the object does.
    backup_actions::detail::set_toast_observer(nullptr);
    // Let every overview cycle and action under way end on this test's bus.
    iterate_until([] { return !window::DASHBOARD_REFRESH_IN_FLIGHT; }, std::chrono::seconds(30));
    GuiTest::TearDown();
    server_.reset();
}

std::int64_t ServedGuiTest::add_profile(const std::string& name,
                                        const std::function<void(profile::NewProfile&)>& adjust) {
    auto db = db::Database::open();
    EXPECT_TRUE(db);
    profile::NewProfile n;
    n.name = name;
    n.enabled = true;
    n.repository = pbs_repository::encode_repository(
        parts("alice", "127.0.0.1:" + std::to_string(server_->port()), std::string("nightly=") + kSecret, "store1"));
    n.backup_id = "pc1";
    // The counter is raised before it is used: the first profile gets Documents-1, the second
    // Documents-2, and no two share a folder.
    const fs::path docs = sandbox().home() / ("Documents-" + std::to_string(++profiles_));
    fs::create_directories(docs);
    std::ofstream(docs / "notes.txt") << "notes";
    n.paths = {docs.string()};
    // Runs after the defaults are filled in, so it can replace each of them, the paths included.
    if (adjust) adjust(n);
    auto stored = db->insert_profile(n);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().display());
    return stored ? stored->id : 0;
}

int ServedGuiTest::count_toasts(const std::string& title) const {
    return static_cast<int>(std::count(toasts.begin(), toasts.end(), title));
}

}  // namespace corvanta::testing
