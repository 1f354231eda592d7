#include "core/client/restore/restore_paths.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::restore_paths {
namespace {

TEST(RestorePaths, RestoreTargets) {
    const std::vector<std::string> paths{"/home/user/Documents", " ", "/srv/data.old"};
    EXPECT_EQ(archive_source_root(paths, "Documents.pxar"), "/home/user/Documents");
    EXPECT_EQ(archive_source_root(paths, "path2.pxar"), "/srv/data.old");
    EXPECT_EQ(archive_source_root(paths, "data.old.pxar"), "/srv/data.old");
    EXPECT_FALSE(archive_source_root(paths, "other.pxar"));
    EXPECT_FALSE(archive_source_root({}, "Documents.pxar"));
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
        EXPECT_EQ(original_restore_target_dir(paths, "Documents.pxar", c.entry), c.target);
    }
}

}  // namespace
}  // namespace corvanta::restore_paths
