#include "core/client/restore/restore_paths.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/pbs/backup.hpp"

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
        // A catalog's names keep the blanks at their ends.
        {" lead/x.txt", "/home/user/Documents/ lead"},
        {"trail /x.txt", "/home/user/Documents/trail "},
        {" lead.txt", "/home/user/Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(original_restore_target_dir(paths, "Documents.pxar", c.entry), c.target);
    }
}

// A second folder of the same last name: the first keeps the plain name. Both names a snapshot may
// carry for each folder (the plain one, and the one of a digest that every folder of the name had
// while the first was named so too) lead to its own place.
TEST(RestorePaths, TwinFoldersEachTraceToTheirOwnPlace) {
    const std::vector<std::string> paths{"/home/a/docs", "/mnt/nas/docs"};
    const auto names = pbs::backup_archive_names(paths);
    ASSERT_EQ(names[0], "docs.pxar");
    ASSERT_EQ(names[1], pbs::colliding_archive_name("/mnt/nas/docs", 1));
    struct Case {
        std::string archive;
        std::string root;
    };
    const Case cases[] = {
        {"docs.pxar", "/home/a/docs"},
        {pbs::colliding_archive_name("/home/a/docs", 0), "/home/a/docs"},
        {pbs::colliding_archive_name("/mnt/nas/docs", 1), "/mnt/nas/docs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        EXPECT_EQ(archive_source_root(paths, c.archive), c.root);
        EXPECT_EQ(original_restore_target_dir(paths, c.archive, "sub/x.txt"), c.root + "/sub");
    }
}

}  // namespace
}  // namespace corvanta::restore_paths
