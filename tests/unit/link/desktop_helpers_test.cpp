// The shared library's helpers that only the desktop program calls.
#include <gtest/gtest.h>

#include <string>

#include "core/client/restore/restore_paths.hpp"
#include "core/jobs/network.hpp"
#include "core/jobs/pre_backup.hpp"
#include "core/model/health.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "gui/link/daemon_lifecycle.hpp"

namespace corvanta {
namespace {

TEST(DesktopHelpersTest, HealthThresholds) {
    EXPECT_TRUE(app_settings::validate_health_check({7, 7}));
    EXPECT_TRUE(app_settings::validate_health_check({0, 0}));
    auto bad = app_settings::validate_health_check({8, 7});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Critical threshold must be greater than or equal to the warning threshold.");
}

TEST(DesktopHelpersTest, FailureDetailFilter) {
    EXPECT_TRUE(health::should_show_backup_failure_detail(std::string(160, 'a')));
    EXPECT_FALSE(health::should_show_backup_failure_detail(std::string(161, 'a')));
    std::string umlauts;
    for (int i = 0; i < 160; ++i) umlauts += "ä";
    EXPECT_TRUE(health::should_show_backup_failure_detail(umlauts));
    EXPECT_FALSE(health::should_show_backup_failure_detail("x Starting backup: y"));
    EXPECT_FALSE(health::should_show_backup_failure_detail("Unable to ACQUIRE backup group lock"));
    EXPECT_TRUE(health::should_show_backup_failure_detail("connection refused"));
}

TEST(DesktopHelpersTest, SavedConnections) {
    EXPECT_EQ(network::parse_saved_connections("Home\nWork \n\nHome\r\n"), (std::vector<std::string>{"Home", "Work"}));
    EXPECT_EQ(network::parse_saved_connections("b\na\xff"), (std::vector<std::string>{"a\xef\xbf\xbd", "b"}));
}

TEST(DesktopHelpersTest, RestoreTargets) {
    const std::vector<std::string> paths{"/home/user/Documents", " ", "/srv/data.old"};
    EXPECT_EQ(restore_paths::archive_source_root(paths, "Documents.pxar"), "/home/user/Documents");
    EXPECT_EQ(restore_paths::archive_source_root(paths, "path2.pxar"), "/srv/data.old");
    EXPECT_EQ(restore_paths::archive_source_root(paths, "data.old.pxar"), "/srv/data.old");
    EXPECT_FALSE(restore_paths::archive_source_root(paths, "other.pxar"));
    EXPECT_FALSE(restore_paths::archive_source_root({}, "Documents.pxar"));
    struct Case {
        const char* entry;
        const char* target;
    };
    const Case cases[] = {
        {"/reports/2024/q1.ods", "/home/user/Documents/reports/2024"},
        {"/reports/2024/", "/home/user/Documents/reports/2024/"},
        {"/notes.txt", "/home/user/Documents"},
        {"", "/home/user/Documents"},
        {"a/..", "/home/user/Documents/a/.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(restore_paths::original_restore_target_dir(paths, "Documents.pxar", c.entry), c.target);
    }
}

TEST(DesktopHelpersTest, TokenAndUserNames) {
    namespace pr = pbs_repository;
    EXPECT_EQ(pr::ensure_token_name_with_secret("nightly", " 0123456789abcdef0123456789abcdef0123 "),
              "nightly=0123456789abcdef0123456789abcdef0123");
    EXPECT_EQ(pr::ensure_token_name_with_secret("nightly", "other=0123456789abcdef0123456789abcdef0123"),
              "other=0123456789abcdef0123456789abcdef0123");
    EXPECT_EQ(pr::ensure_token_name_with_secret("", " x "), "x");
    EXPECT_EQ(pr::ensure_token_name_with_secret(" id ", ""), "id");
    pr::PbsRepositoryParts parts{"alice", "h", "nightly", "ds"};
    EXPECT_EQ(pr::display_pbs_username(parts), "alice@pbs!nightly");
    EXPECT_EQ(pr::display_pbs_username(pr::PbsRepositoryParts{"alice", "h", "", "ds"}), "alice@pbs");
    EXPECT_EQ(parts.to_storage(), R"({"user":"alice","host":"h","token":"nightly","datastore":"ds"})");
}

TEST(DesktopHelpersTest, OutdatedRule) {
    struct Case {
        const char* reported;
        bool outdated;
    };
    const Case cases[] = {
        {"1.0.3", true}, {"0.9.9", true}, {"1.0.4-rc.1", true}, {"1.0.4", false}, {"1.0.5", false},
        {"2.0.0", false}, {"1.0.4\n", false}, {"", false}, {"garbage", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(daemon_lifecycle::version_is_outdated(c.reported, "1.0.4"), c.outdated);
    }
}

}  // namespace
}  // namespace corvanta
