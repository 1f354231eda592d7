// The overview's fetch against the real service on a private bus: seven calls on one connection,
// the decoded data, and the start-and-retry when the service is not there.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/overview/dashboard_model.hpp"
#include "tests/integration/bus_monitor.hpp"
#include "tests/integration/daemon_fixture.hpp"

namespace corvanta::testing {
namespace {

// With profiles the first-run card cannot show, so the keys (a listing on the server) are not asked.
const std::vector<std::string> kFetchMembers{"PbsClientAvailable",    "ListStatuses",    "ListRecentActivity",
                                             "IsOnboardingCompleted", "PauseAllBackups", "ListActiveMounts"};

class DashboardFetchTest : public DaemonTest {
protected:
    DashboardFetchTest() : DaemonTest({.session_bus = true}) {}
    void SetUp() override {
        DaemonTest::SetUp();
        daemon_lifecycle::detail::reset_restart_memory();
    }
    void add_profile(const std::string& name) {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "127.0.0.1", "tok", "store"});
        n.backup_id = "pc";
        ASSERT_TRUE(db->insert_profile(n));
    }
};

TEST_F(DashboardFetchTest, SixCallsOnOneConnectionAndNoKeyListingOnceProfilesExist) {
    add_profile("Docs & <b>Photos</b>");
    add_profile("Archive");
    start_daemon();
    ASSERT_TRUE(eventually([] { return daemon_lifecycle::is_daemon_reachable(); }));
    BusMonitor monitor(bus());

    auto data = window::fetch_dashboard_data();
    ASSERT_TRUE(data) << data.error().display();
    ASSERT_EQ(data->statuses.size(), 2u);
    std::vector<std::string> names{data->statuses[0].profile_name, data->statuses[1].profile_name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Archive", "Docs & <b>Photos</b>"}));
    EXPECT_FALSE(data->onboarding_completed);
    EXPECT_FALSE(data->pause_all_backups);
    EXPECT_TRUE(data->active_mounts.empty());
    EXPECT_EQ(data->encryption_key_count, 0u);

    // The monitor sees the calls asynchronously; wait until all six have been seen.
    ASSERT_TRUE(eventually([&] { return monitor.calls().size() >= kFetchMembers.size(); }));
    auto calls = monitor.calls();
    ASSERT_EQ(calls.size(), kFetchMembers.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].member, kFetchMembers[i]);
        EXPECT_EQ(calls[i].sender, calls[0].sender);
    }
}

TEST_F(DashboardFetchTest, AMissingServiceIsStartedAndTheFetchRetriedOnce) {
    int ensures = 0;
    window::FetchLink link{[] { return dbus_client::connect(); },
                           [&] {
                               ++ensures;
                               start_daemon();
                               ASSERT_TRUE(eventually([] { return daemon_lifecycle::is_daemon_reachable(); }));
                           }};
    // Opening a connection succeeds while the bus is up: without the service the first call fails,
    // so the fetch must treat "no owner" like a failed connect.
    auto data = window::fetch_dashboard_data(link);
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_EQ(ensures, 1);
}

TEST_F(DashboardFetchTest, ServiceAbsentGivesTheServiceUnknownError) {
    window::FetchLink link{[] { return dbus_client::connect(); }, [] {}};
    auto data = window::fetch_dashboard_data(link);
    ASSERT_FALSE(data);
    EXPECT_TRUE(dbus_client::is_service_unreachable(data.error())) << data.error().display();
}

}  // namespace
}  // namespace corvanta::testing
