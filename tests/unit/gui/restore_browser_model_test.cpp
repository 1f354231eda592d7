// The Restore page's browser rules on plain data: parent paths, the search over indexed listings
// and archive items, the archive list of a snapshot, and the paths a selection restores.
#include "gui/restore/browser_model.hpp"

#include "core/client/pbs/backup.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/language.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::restore::browser {
namespace {

CatalogEntry entry(const std::string& path, bool is_dir, const std::string& archive = "docs.pxar") {
    const auto slash = path.rfind('/');
    return {slash == std::string::npos ? path : path.substr(slash + 1), path, is_dir, archive};
}

std::vector<std::string> paths_of(const std::vector<CatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

TEST(RestoreBrowser, ParentPath) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
    };
    const Case cases[] = {
        {"a/b/c", "a/b"},
        {"a", ""},
        {"/a/b/", "a"},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//x//", ""},
        // Blanks at the ends of a catalog's names belong to them.
        {" a/b ", " a"},
        {"  a/b  ", "  a"},
        {" lead/x", " lead"},
        {"trail /x", "trail "},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent_path(c.path), c.parent);
    }
}

TEST(RestoreBrowser, SearchMatchesNamePathOrArchiveInAnyCaseAndKeepsOrder) {
    const IndexedEntries listing = index_entries({entry("Reports/Q1 Summary.PDF", false), entry("photos", true),
                                                  entry("notes/ÄRGER.txt", false), entry("misc", true, "Home.pxar")});
    struct Case {
        const char* query;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"", {"Reports/Q1 Summary.PDF", "photos", "notes/ÄRGER.txt", "misc"}},
        {"   ", {"Reports/Q1 Summary.PDF", "photos", "notes/ÄRGER.txt", "misc"}},
        {"  q1 SUMMARY ", {"Reports/Q1 Summary.PDF"}},
        {"reports/", {"Reports/Q1 Summary.PDF"}},  // the path, not only the name
        {"ärger", {"notes/ÄRGER.txt"}},            // Unicode lower case
        {"home.PXAR", {"misc"}},                   // the archive
        {"y.pdf\n", {"Reports/Q1 Summary.PDF"}},
        {"zzz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(paths_of(filter_entries(listing, c.query)), c.paths);
    }
    // A match never spans the name and the path: "pdfreports" is in neither.
    EXPECT_TRUE(matching(listing, "pdfreports").empty());
}

TEST(RestoreBrowser, ArchiveItemFilter) {
    const std::vector<ArchiveBrowseItem> items = {{"home.pxar", "/home/Alice"}, {"path1.pxar", "/srv/data d"}};
    EXPECT_EQ(filter_archive_items(items, " ALICE ").size(), 1u);
    EXPECT_EQ(filter_archive_items(items, "path1").size(), 1u);
    EXPECT_EQ(filter_archive_items(items, "").size(), 2u);
    EXPECT_TRUE(filter_archive_items(items, "nope").empty());
}

TEST(RestoreBrowser, ArchiveItemsFromPathsStagingAndSnapshot) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool staging;
        std::vector<std::string> archives;
        std::vector<ArchiveBrowseItem> items;
    };
    const Case cases[] = {
        {"nothing", {}, false, {"index.json", ".pxa"}, {}},
        {"paths of one name each have their own archive, the first the plain name, sorted by label",
         {"/srv/docs", "/home/docs", "/home/alice"},
         false,
         {},
         {{"alice.pxar", "/home/alice"},
          {pbs::colliding_archive_name("/home/docs"), "/home/docs"},
          {"docs.pxar", "/srv/docs"}}},
        {"a snapshot that named every path of the name by its digest is labelled with the paths; the "
         "plain name it lacks is not offered",
         {"/srv/docs", "/home/docs"},
         false,
         {pbs::colliding_archive_name("/srv/docs"), pbs::colliding_archive_name("/home/docs")},
         {{pbs::colliding_archive_name("/home/docs"), "/home/docs"},
          {pbs::colliding_archive_name("/srv/docs"), "/srv/docs"}}},
        {"a snapshot from before the second path, under the plain name, is the first path's; the "
         "second path's archive, which it lacks, is not offered",
         {"/srv/docs", "/home/docs"},
         false,
         {"docs.pxar"},
         {{"docs.pxar", "/srv/docs"}}},
        // The first of two folders of the name removed: the snapshot's plain name was that
        // folder's (it also holds the other's digest name), not the remaining folder's.
        {"the first twin removed: its archive is labelled by its name only",
         {"/mnt/b/docs"},
         false,
         {"docs.pxar", pbs::colliding_archive_name("/mnt/b/docs")},
         {{pbs::colliding_archive_name("/mnt/b/docs"), "/mnt/b/docs"},
          {"docs.pxar", "docs.pxar (original folder unknown)"}}},
        {"the first twin removed and added again: each archive with its own folder",
         {"/mnt/b/docs", "/home/u/a/docs"},
         false,
         {"docs.pxar", pbs::colliding_archive_name("/mnt/b/docs")},
         {{"docs.pxar", "/home/u/a/docs"}, {pbs::colliding_archive_name("/mnt/b/docs"), "/mnt/b/docs"}}},
        {"a snapshot archive a path also names is listed once, with the path",
         {"/home/alice"},
         false,
         {"alice.pxar", "extra.pxar", "drive.img", ".pxar"},
         {{".pxar", ".pxar (original folder unknown)"},
          {"alice.pxar", "/home/alice"},
          {"extra.pxar", "extra.pxar (original folder unknown)"}}},
        {"a path with other characters is named by its path",
         {"/home/My Files"},
         false,
         {},
         {{pbs::colliding_archive_name("/home/My Files"), "/home/My Files"}}},
        // An older snapshot of [/home/docs, /home/Téléchargements, /home/Vidéos], the second
        // removed since: its archives named by place belong to no folder.
        {"an older snapshot's archives named by place",
         {"/home/docs", "/home/Vid\xC3\xA9os"},
         false,
         {"docs.pxar", "path1.pxar", "path2.pxar"},
         {{"docs.pxar", "/home/docs"},
          {"path1.pxar", "path1.pxar (original folder unknown)"},
          {"path2.pxar", "path2.pxar (original folder unknown)"}}},
        {"staging after the paths, labelled",
         {"/home/alice"},
         true,
         {"alice.pxar", "staging.pxar", "Zeta.pxar"},
         {{"alice.pxar", "/home/alice"},
          {"staging.pxar", "Pre-backup staging"},
          {"Zeta.pxar", "Zeta.pxar (original folder unknown)"}}},
        {"a snapshot from before the staging folder offers none",
         {"/home/alice"},
         true,
         {"alice.pxar"},
         {{"alice.pxar", "/home/alice"}}},
        // The same folders with the names they have now, and ~/.config added since: the snapshot
        // offers what it holds, and no folder whose archive it lacks.
        {"an older snapshot offers only what it holds",
         {"/home/u/Documents",
          "/home/u/T\xC3\xA9l\xC3\xA9"
          "chargements",
          "/home/u/Vid\xC3\xA9os", "/home/u/.config"},
         false,
         {"Documents.pxar", "path1.pxar", "path2.pxar", "catalog.pcat1", "index.json"},
         {{"Documents.pxar", "/home/u/Documents"},
          {"path1.pxar", "path1.pxar (original folder unknown)"},
          {"path2.pxar", "path2.pxar (original folder unknown)"}}},
        // A listing that names no archive tells nothing of them: the profile's folders are offered.
        {"archives not listed",
         {"/home/u/Documents", "/home/u/.config"},
         false,
         {"index.json"},
         {{pbs::colliding_archive_name("/home/u/.config"), "/home/u/.config"},
          {"Documents.pxar", "/home/u/Documents"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        profile::BackupProfile p;
        p.id = 7;
        p.paths = c.paths;
        if (c.staging) {
            p.pre_backup.enabled = true;
            p.pre_backup.include_staging_in_backup = true;
            p.pre_backup.steps.push_back({});
            p.pre_backup.steps.back().command = "pg_dump";
        }
        PbsSnapshotInfo snap;
        snap.archives = c.archives;
        EXPECT_EQ(resolve_archive_items(snap, p), c.items);
    }
}

class RestoreBrowserLabel : public testing::SandboxTest {};

// An archive no listed folder certainly comes from is named as what it is, an archive, never as
// "/" and its name, which reads as a folder at the top of the disk.
TEST_F(RestoreBrowserLabel, AnArchiveWithoutACertainFolderSaysSo) {
    profile::BackupProfile p;
    p.paths = {"/home/docs"};
    PbsSnapshotInfo snap;
    snap.archives = {"docs.pxar", "path1.pxar"};
    struct Case {
        i18n::UiLanguage language;
        const char* label;
    };
    const Case cases[] = {
        {i18n::UiLanguage::English, "path1.pxar (original folder unknown)"},
        {i18n::UiLanguage::German, "path1.pxar (ursprünglicher Ordner unbekannt)"},
        {i18n::UiLanguage::French, "path1.pxar (dossier d’origine inconnu)"},
        {i18n::UiLanguage::Italian, "path1.pxar (cartella originale sconosciuta)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::LanguageScope language(sandbox(), c.language);
        EXPECT_EQ(unknown_place_label("path1.pxar"), c.label);
        EXPECT_EQ(resolve_archive_items(snap, p),
                  (std::vector<ArchiveBrowseItem>{{"docs.pxar", "/home/docs"}, {"path1.pxar", c.label}}));
    }
}

TEST(RestoreBrowser, TickedEntriesAnotherSnapshotLacks) {
    Selection selection;
    select_entries_in_view(selection, {entry("x/a.txt", false), entry("x/b.txt", false), entry("top", true),
                                       entry("x/a.txt", false, "other.pxar")});
    EXPECT_EQ(selection_folders(selection), (std::vector<std::pair<std::string, std::string>>{
                                                {"docs.pxar", ""}, {"docs.pxar", "x"}, {"other.pxar", "x"}}));
    // The listings of those folders in the new snapshot: b.txt and the other archive's file are gone.
    const std::vector<CatalogEntry> listed = {entry("top", true), entry("x/a.txt", false), entry("x/c.txt", false)};
    EXPECT_EQ(selection_keys_missing(selection, listed),
              (std::vector<std::string>{"cat|docs.pxar|x/b.txt", "cat|other.pxar|x/a.txt"}));
    EXPECT_EQ(dropped_selection_text(2), "2 ticked item(s) are not in this snapshot and were unticked.");
}

TEST(RestoreBrowser, SelectionAndPaths) {
    Selection selection;
    select_entries_in_view(selection,
                           {entry("x/y", true), entry("x/y/a.txt", false), entry("x/y", true, "other.pxar")});
    select_entries_in_view(selection, {entry("x/y", true)});  // again: replaced, not added
    EXPECT_EQ(selection.size(), 3u);
    EXPECT_TRUE(selection.contains("cat|docs.pxar|x/y/a.txt"));
    EXPECT_EQ(selection_key(entry("a [1]*.txt", false)), "cat|docs.pxar|a [1]*.txt");

    // The same folder in two archives gives one path; a file inside a ticked folder keeps its own.
    const auto patterns = dedupe_patterns(patterns_for_entries(selected_catalog_entries(selection)));
    EXPECT_EQ(patterns, (std::vector<std::string>{"x/y/**", "x/y/a.txt"}));
    // Names are sent as they are: the service anchors and escapes them for the client.
    EXPECT_EQ(patterns_for_entries({entry("docs/a [1]*.txt", false), entry("", true)}),
              (std::vector<std::string>{"docs/a [1]*.txt", "/**"}));
    EXPECT_EQ(dedupe_patterns({"b", "a", "b", "a", "c"}), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace corvanta::restore::browser
