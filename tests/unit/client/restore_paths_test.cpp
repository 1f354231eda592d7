#include "core/client/restore/restore_paths.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/pbs/backup.hpp"

namespace corvanta::restore_paths {
namespace {

TEST(RestorePaths, RestoreTargets) {
    const std::vector<std::string> paths{"/home/user/Documents", " ", "/srv/data.old"};
    EXPECT_EQ(archive_source_root(paths, "Documents.pxar", {}), "/home/user/Documents");
    // A name by a place in the list says nothing certain of the folder.
    EXPECT_FALSE(archive_source_root(paths, "path2.pxar", {}));
    EXPECT_EQ(archive_source_root(paths, "data.old.pxar", {}), "/srv/data.old");
    EXPECT_FALSE(archive_source_root(paths, "other.pxar", {}));
    EXPECT_FALSE(archive_source_root({}, "Documents.pxar", {}));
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
        EXPECT_EQ(original_restore_target_dir(paths, "Documents.pxar", {"Documents.pxar"}, c.entry), c.target);
    }
}

// Which folder a snapshot's archive was made from, as far as that is certain. The first of two
// folders of the same last name keeps the plain name, the second is named by its digest; an earlier
// version named both by their digests. A digest name is always its folder's; a plain name is the
// first listed folder's of that name whose digest name the snapshot does not also hold (then that
// folder was not the one with the plain name). Where no folder is certain there is no place.
TEST(RestorePaths, ArchivesOfTwinFoldersTraceOnlyToTheirOwnFolder) {
    const std::string a = "/home/u/a/docs";
    const std::string b = "/mnt/b/docs";
    const std::string digest_a = pbs::colliding_archive_name(a);
    const std::string digest_b = pbs::colliding_archive_name(b);
    ASSERT_EQ(pbs::backup_archive_names({a, b}), (std::vector<std::string>{"docs.pxar", digest_b}));
    ASSERT_EQ(pbs::backup_archive_names({b, a}), (std::vector<std::string>{"docs.pxar", digest_a}));
    using Paths = std::vector<std::string>;
    struct Case {
        const char* what;
        Paths paths;                      // the profile's folders now
        Paths snapshot;                   // the snapshot's archives
        std::string archive;              // one of them
        std::optional<std::string> root;  // where it certainly came from
    };
    const Case cases[] = {
        {"one folder", {a}, {"docs.pxar"}, "docs.pxar", a},
        {"one folder, archives not known", {a}, {}, "docs.pxar", a},
        {"twins added: the first keeps its name", {a, b}, {"docs.pxar", digest_b}, "docs.pxar", a},
        {"twins added: the second by its digest", {a, b}, {"docs.pxar", digest_b}, digest_b, b},
        {"twins added: a snapshot from before", {a, b}, {"docs.pxar"}, "docs.pxar", a},
        {"the first twin removed: its plain name is not the other's",
         {b},
         {"docs.pxar", digest_b},
         "docs.pxar",
         std::nullopt},
        {"the first twin removed: the other's digest name", {b}, {"docs.pxar", digest_b}, digest_b, b},
        {"removed and added again: its plain name", {b, a}, {"docs.pxar", digest_b}, "docs.pxar", a},
        {"removed and added again: the other's digest name", {b, a}, {"docs.pxar", digest_b}, digest_b, b},
        {"removed and added again: its later digest name", {b, a}, {"docs.pxar", digest_a}, digest_a, a},
        {"removed and added again: the other's plain name", {b, a}, {"docs.pxar", digest_a}, "docs.pxar", b},
        {"an earlier version's digests: the first", {a, b}, {digest_a, digest_b}, digest_a, a},
        {"an earlier version's digests: the second", {a, b}, {digest_a, digest_b}, digest_b, b},
        {"an earlier version's digests, the first removed", {b}, {digest_a, digest_b}, digest_a, std::nullopt},
        {"an earlier version's digests, the first removed: the second", {b}, {digest_a, digest_b}, digest_b, b},
        {"an earlier version's digests, in the other order", {b, a}, {digest_a, digest_b}, digest_a, a},
        {"a folder of another name", {"/srv/mail"}, {"docs.pxar"}, "docs.pxar", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(archive_source_root(c.paths, c.archive, c.snapshot), c.root);
        const auto target = original_restore_target_dir(c.paths, c.archive, c.snapshot, "sub/x.txt");
        if (c.root) {
            EXPECT_EQ(target, *c.root + "/sub");
        } else {
            EXPECT_EQ(target, std::nullopt);
        }
    }
}

// Two listed folders whose stems and digests agree could each own "cfg_{digest}.pxar" and its
// numbered forms: which one had which when the snapshot was made, the list of now does not tell,
// so such an archive traces to neither. A snapshot that holds two of them shows two folders of
// that digest then, so one left is not certain either. One folder of the digest is certain.
TEST(RestorePaths, ArchivesOfOneDigestForTwoFoldersTraceToNoFolder) {
    const std::string cfg1 = "/x/c80004/.cfg", cfg2 = "/x/c82308/.cfg", docs = "/home/u/Documents";
    const std::string own = "cfg_d4f750da.pxar", second = "cfg_d4f750da_1.pxar";
    ASSERT_EQ(pbs::colliding_archive_name(cfg1), own);
    ASSERT_EQ(pbs::colliding_archive_name(cfg2), own);
    using Paths = std::vector<std::string>;
    struct Case {
        const char* what;
        Paths paths;
        Paths snapshot;
        std::string archive;
        std::optional<std::string> root;
    };
    const Case cases[] = {
        {"one folder of the digest", {docs, cfg1}, {"Documents.pxar", own}, own, cfg1},
        {"one folder, listed twice", {cfg1, cfg1 + "/"}, {own}, own, cfg1},
        {"two folders: the name", {cfg1, cfg2}, {own, second}, own, std::nullopt},
        {"two folders: the numbered name", {cfg1, cfg2}, {own, second}, second, std::nullopt},
        {"two folders, re-ordered: the name", {cfg2, cfg1}, {own, second}, own, std::nullopt},
        {"two folders, re-ordered: the numbered name", {cfg2, cfg1}, {own, second}, second, std::nullopt},
        {"two folders, a snapshot from before the second",
         {cfg1, docs, cfg2},
         {own, "Documents.pxar"},
         own,
         std::nullopt},
        {"two folders then, one left: the name", {cfg2}, {own, second}, own, std::nullopt},
        {"two folders then, one left: the numbered name", {cfg1}, {own, second}, second, std::nullopt},
        {"two folders, archives not known", {cfg1, cfg2}, {}, second, std::nullopt},
        // A folder whose plain name is the digest name could own that name too ...
        {"a plain name of the digest name, its own", {"/z/cfg_d4f750da", cfg1}, {own, second}, own, std::nullopt},
        // ... while the numbered name is then the other's: the plain name goes first.
        {"a plain name of the digest name, the other", {"/z/cfg_d4f750da", cfg1}, {own, second}, second, cfg1},
        {"the plain documents stay certain",
         {cfg1, cfg2, docs},
         {own, second, "Documents.pxar"},
         "Documents.pxar",
         docs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(archive_source_root(c.paths, c.archive, c.snapshot), c.root);
        EXPECT_EQ(original_restore_target_dir(c.paths, c.archive, c.snapshot, "a.txt"), c.root);
    }
}

// Earlier versions named a folder without a plain name by its place ("path1.pxar"). Such an
// archive of an older snapshot belongs to no folder: which folder stood at that place when the
// snapshot was made, the list of now does not tell. The names of now are the folders' own.
TEST(RestorePaths, ANameByPlaceBelongsToNoFolder) {
    const std::string docs = "/home/u/Documents";
    const std::string downloads =
        "/home/u/T\xC3\xA9l\xC3\xA9"
        "chargements";
    const std::string videos = "/home/u/Vid\xC3\xA9os";
    const std::string notes = "/home/u/my.notes", mail = "/home/u/old.mail";
    using Paths = std::vector<std::string>;
    // An older snapshot of [Documents, Téléchargements, Vidéos].
    const Paths older{"Documents.pxar", "path1.pxar", "path2.pxar"};
    const Paths newer = pbs::backup_archive_names({docs, videos});
    struct Case {
        const char* what;
        Paths paths;
        Paths snapshot;
        std::string archive;
        std::optional<std::string> root;
    };
    const Case cases[] = {
        {"a plain name of the older snapshot", {docs, videos}, older, "Documents.pxar", docs},
        {"the removed folder's archive", {docs, videos}, older, "path1.pxar", std::nullopt},
        {"the moved folder's older archive", {docs, videos}, older, "path2.pxar", std::nullopt},
        {"nothing removed", {docs, downloads, videos}, older, "path1.pxar", std::nullopt},
        {"the archives not known", {docs, videos}, {}, "path1.pxar", std::nullopt},
        {"re-ordered", {mail, notes}, {"path0.pxar", "path1.pxar"}, "path0.pxar", std::nullopt},
        {"a newer snapshot's name", {docs, videos}, newer, newer[1], videos},
        {"a newer snapshot's name, the list changed again", {videos}, newer, newer[1], videos},
        {"a name of now for a folder no longer listed", {docs}, newer, newer[1], std::nullopt},
        // An earlier version's twin name by place carries the folder's digest: that is certain.
        {"an earlier twin name by place",
         {"/x/path1", "/x/\xC3\x9C"},
         {"path1.pxar", "path1_" + pbs::archive_path_digest("/x/\xC3\x9C") + ".pxar"},
         "path1_" + pbs::archive_path_digest("/x/\xC3\x9C") + ".pxar",
         "/x/\xC3\x9C"},
        {"an earlier twin name by place, another digest",
         {"/x/\xC3\x9C"},
         {"path1_0badcafe.pxar"},
         "path1_0badcafe.pxar",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(archive_source_root(c.paths, c.archive, c.snapshot), c.root);
        EXPECT_EQ(original_restore_target_dir(c.paths, c.archive, c.snapshot, "a.txt"), c.root);
    }
}

}  // namespace
}  // namespace corvanta::restore_paths
