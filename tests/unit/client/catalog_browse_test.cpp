// Browsing catalogs: the children of one folder, the main archive, the request and answer records,
// and browsing through the fake client.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/restore.hpp"
#include "tests/support/catalog_fixture.hpp"

namespace corvanta::restore {
namespace {

using catalog::list_children;
using catalog::parse_catalog_dump;
using corvanta::testing::CatalogLoadTest;

std::vector<std::string> names_of(const std::vector<CatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
}

TEST(CatalogBrowse, ChildrenOfOneFolder) {
    const Catalog cat = parse_catalog_dump("f \"./root.pxar.didx/a/b/c.txt\"\n", "");
    EXPECT_EQ(list_children(cat, "", "root.pxar"), (std::vector<CatalogEntry>{{"a", "a", true, "root.pxar"}}));
    EXPECT_EQ(list_children(cat, "a", "root.pxar"), (std::vector<CatalogEntry>{{"b", "a/b", true, "root.pxar"}}));
    EXPECT_EQ(list_children(cat, "/a/b/", "root.pxar"),
              (std::vector<CatalogEntry>{{"c.txt", "a/b/c.txt", false, "root.pxar"}}));
    // A folder's path is a catalog's: blanks are part of the names, never trimmed away.
    EXPECT_TRUE(list_children(cat, " /a/b/ ", "root.pxar").empty());
    EXPECT_TRUE(list_children(cat, "a/b/c.txt", "root.pxar").empty());
    EXPECT_TRUE(list_children(cat, "nowhere", "root.pxar").empty());
    EXPECT_TRUE(list_children(cat, "", "other.pxar").empty());
    EXPECT_TRUE(list_children(cat, "", " root.pxar").empty());  // the archive name is matched exactly
}

TEST(CatalogBrowse, NamesWithBlanksAtTheirEndsBrowseAsTheyAre) {
    const Catalog cat = parse_catalog_dump(
        "d \"./root.pxar.didx/ lead\"\nf \"./root.pxar.didx/ lead/trail.txt \"\nf \"./root.pxar.didx/lead/x\"\n", "");
    EXPECT_EQ(list_children(cat, "", "root.pxar"),
              (std::vector<CatalogEntry>{{" lead", " lead", true, "root.pxar"}, {"lead", "lead", true, "root.pxar"}}));
    EXPECT_EQ(list_children(cat, " lead", "root.pxar"),
              (std::vector<CatalogEntry>{{"trail.txt ", " lead/trail.txt ", false, "root.pxar"}}));
    EXPECT_EQ(list_children(cat, "/ lead/", "root.pxar"), list_children(cat, " lead", "root.pxar"));
    EXPECT_EQ(list_children(cat, "lead", "root.pxar"),
              (std::vector<CatalogEntry>{{"x", "lead/x", false, "root.pxar"}}));
}

TEST(CatalogBrowse, FoldersFirstThenCaseFoldedNames) {
    const Catalog cat = parse_catalog_dump(
        "f \"./r.pxar.didx/Zeta\"\nf \"./r.pxar.didx/alpha\"\nf \"./r.pxar.didx/Beta\"\nd \"./r.pxar.didx/zz\"\n"
        "f \"./r.pxar.didx/beta\"\nf \"./r.pxar.didx/\xC3\x84rger\"\nf \"./r.pxar.didx/\xC3\xA4pfel\"\nd \"./r.pxar.didx/Docs\"\n",
        "");
    EXPECT_EQ(
        names_of(list_children(cat, "", "r.pxar")),
        (std::vector<std::string>{"Docs/", "zz/", "alpha", "Beta", "beta", "Zeta", "\xC3\xA4pfel", "\xC3\x84rger"}));
}

// Folders of one case (where byte order is already the folded order, ties of case included) and
// folders where a character between the capitals and the small letters turns the order round.
TEST(CatalogBrowse, FoldedOrderWhetherOrNotTheByteOrderHasIt) {
    const struct {
        std::vector<CatalogLine> lines;
        std::vector<std::string> names;
    } cases[] = {
        {{{"r", "a1", false}, {"r", "b/x", false}, {"r", "c", false}, {"r", "d/e", false}, {"r", "img_2", false}},
         {"b/", "d/", "a1", "c", "img_2"}},
        {{{"r", "ABC", false}, {"r", "Abc", true}, {"r", "abc", false}, {"r", "abd", false}},
         {"Abc/", "ABC", "abc", "abd"}},
        {{{"r", "IMGA", false}, {"r", "IMG_1", false}, {"r", "IMG_2/x", false}}, {"IMG_2/", "IMG_1", "IMGA"}},
        // Long names: the case and the non-ASCII letters that decide lie past their first eight bytes.
        {{{"r", "Quarterly-Report-B", false},
          {"r", "quarterly-report-C", false},
          {"r", "quarterly-report-a", false},
          {"r", "quarterly-\xC3\x84rger", false},
          {"r", "quarterly-\xC3\xA4pfel", false}},
         {"quarterly-report-a", "Quarterly-Report-B", "quarterly-report-C", "quarterly-\xC3\xA4pfel",
          "quarterly-\xC3\x84rger"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.front());
        EXPECT_EQ(names_of(list_children(Catalog(c.lines), "", "r")), c.names);
    }
}

// Only the snapshot's archives' own entries ("{archive}.didx" at the dump's root) are no entries of
// an archive; a user's own file or folder is listed whatever its name ends with and wherever it lies.
TEST(CatalogBrowse, OnlyTheArchivesOwnEntriesAreLeftOut) {
    // Built without ancestor folders, so a folder shows only through lines below it.
    const Catalog cat(std::vector<CatalogLine>{{"r.pxar", "r.pxar.didx", true},
                                               {"r.pxar", "root.pxar.didx", true},
                                               {"r.pxar", "a/x.didx/y", false},
                                               {"r.pxar", "b/x.fidx", false},
                                               {"r.pxar", "b/x.fidx/deep/er", false},
                                               {"r.pxar", "b/z", false},
                                               {"r.pxar", "c", false},
                                               {"r.pxar", "c/d", false},
                                               {"r.pxar", "e.didx/f", false},
                                               {"r.pxar", "g.didx", true},
                                               {"r.pxar", "kept.pxar.didx", true},
                                               {"r.pxar", "kept.pxar.didx/inside", false},
                                               {"r.pxar", "disk.fidx", false}});
    // Lines of an archive are all the user's, also folders named like an archive's own entry.
    EXPECT_EQ(names_of(list_children(cat, "", "r.pxar")),
              (std::vector<std::string>{"a/", "b/", "c/", "e.didx/", "g.didx/", "kept.pxar.didx/", "r.pxar.didx/",
                                        "root.pxar.didx/", "disk.fidx"}));
    EXPECT_EQ(names_of(list_children(cat, "b", "r.pxar")), (std::vector<std::string>{"x.fidx/", "z"}));
    EXPECT_EQ(names_of(list_children(cat, "e.didx", "r.pxar")), (std::vector<std::string>{"f"}));
    EXPECT_EQ(names_of(list_children(cat, "a/x.didx", "r.pxar")), (std::vector<std::string>{"y"}));
    EXPECT_EQ(names_of(list_children(cat, "b/x.fidx", "r.pxar")), (std::vector<std::string>{"deep/"}));

    const Catalog parsed =
        parse_catalog_dump("d \"./root.pxar.didx\"\nf \"./root.pxar.didx/etc/hosts\"\n", "root.pxar");
    EXPECT_EQ(names_of(list_children(parsed, "", "root.pxar")), (std::vector<std::string>{"etc/"}));
}

TEST(CatalogBrowse, MainArchiveAndArchiveNames) {
    std::vector<CatalogLine> lines;
    for (int i = 0; i < 10; ++i) {
        lines.push_back({"a.pxar", fmt::format("f{}", i), false});
        lines.push_back({"b.pxar", fmt::format("f{}", i), false});
    }
    lines.push_back({"0.pxar", "x", false});
    const Catalog tie(lines);
    EXPECT_EQ(catalog::primary_archive(tie), "b.pxar");
    EXPECT_EQ(catalog::archives_in_lines(tie), (std::vector<std::string>{"0.pxar", "a.pxar", "b.pxar"}));
    lines.push_back({"a.pxar", "extra", false});
    EXPECT_EQ(catalog::primary_archive(Catalog(lines)), "a.pxar");
    EXPECT_EQ(catalog::primary_archive(Catalog()), std::nullopt);
}

TEST(CatalogBrowse, OnlyIndexEntriesMakeNoEntries) {
    struct Case {
        const char* dump;
        bool has_entries;
    };
    const Case cases[] = {
        {"d \"./root.pxar.didx\"\n", false},
        {"d \"./root.pxar.didx\"\nd \"./etc.pxar.didx\"\n", false},
        // Below an archive every line is the user's: an empty folder named like an archive's entry.
        {"d \"./docs.pxar.didx\"\nd \"./docs.pxar.didx/other.pxar.didx\"\n", true},
        // A file of that ending is a user's: the dump names no archive's entry so.
        {"d \"./root.pxar.didx\"\nf \"./root.pxar.didx/disk.fidx\"\n", true},
        {"d \"./root.pxar.didx\"\nd \"./root.pxar.didx/x.didx\"\n", true},
        {"d \"./root.pxar.didx\"\nd \"./root.pxar.didx/etc\"\n", true},
        {"f \"./root.pxar.didx/a\"\n", true},
        {"f \"plain\"\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump);
        const Catalog parsed = parse_catalog_dump(c.dump, "root.pxar");
        EXPECT_FALSE(parsed.archives().empty());
        EXPECT_EQ(catalog::has_entries(parsed), c.has_entries);
    }
    EXPECT_FALSE(catalog::has_entries(Catalog()));
}

TEST(CatalogRecords, JsonForms) {
    auto req =
        json::from_json<ListCatalogRequest>(R"({"profile_id":9,"snapshot":"s","archive_name":"root.pxar","x":1})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(*req, (ListCatalogRequest{9, "s", "root.pxar", "", std::nullopt, false}));
    req = json::from_json<ListCatalogRequest>(
        R"({"profile_id":9,"snapshot":"s","archive_name":"a","parent_path":"/etc/","encryption_key_id":null,"force_refresh":true})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(*req, (ListCatalogRequest{9, "s", "a", "/etc/", std::nullopt, true}));
    req = json::from_json<ListCatalogRequest>(
        R"({"profile_id":9,"snapshot":"s","archive_name":"a","encryption_key_id":4})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->encryption_key_id, 4);

    auto missing = json::from_json<ListCatalogRequest>(R"({"profile_id":9,"snapshot":"s"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.starts_with("missing field `archive_name`")) << missing.error().text();
    auto twice =
        json::from_json<ListCatalogRequest>(R"({"profile_id":9,"snapshot":"s","snapshot":"t","archive_name":"a"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().message.starts_with("duplicate field `snapshot`")) << twice.error().text();

    const ListCatalogResponse resp{"etc", {{"hosts", "etc/hosts", false, "root.pxar"}}, {"root.pxar"}, "root.pxar"};
    EXPECT_EQ(
        json::to_json(resp),
        R"({"parent_path":"etc","entries":[{"name":"hosts","path":"etc/hosts","is_dir":false,"archive":"root.pxar"}],)"
        R"("archives":["root.pxar"],"suggested_archive":"root.pxar"})");
}

TEST_F(CatalogLoadTest, BrowsingThroughTheClient) {
    auto req = json::from_json<ListCatalogRequest>(
        R"({"profile_id":9,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archive_name":"root.pxar"})");
    ASSERT_TRUE(req.has_value());
    auto top = PbsRestore::list_catalog(make_profile(), *req);
    ASSERT_TRUE(top.has_value()) << top.error().display();
    EXPECT_EQ(json::to_json(*top),
              R"({"parent_path":"","entries":[{"name":"home","path":"home","is_dir":true,"archive":"root.pxar"}],)"
              R"("archives":["etc.pxar","root.pxar"],"suggested_archive":"root.pxar"})");

    req->parent_path = "/home/";
    auto home = PbsRestore::list_catalog(make_profile(), *req);
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->parent_path, "home");
    EXPECT_EQ(home->entries, (std::vector<CatalogEntry>{{"a.txt", "home/a.txt", false, "root.pxar"}}));
    // Blanks belong to a folder's name: " home" is another folder, which this catalog lacks.
    req->parent_path = " home";
    auto blank = PbsRestore::list_catalog(make_profile(), *req);
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->parent_path, " home");
    EXPECT_TRUE(blank->entries.empty());
    EXPECT_EQ(fake().calls().size(), 1u);  // the second folder came from the cache

    req->force_refresh = true;
    ASSERT_TRUE(PbsRestore::list_catalog(make_profile(), *req).has_value());
    EXPECT_EQ(fake().calls().size(), 2u);

    // The archive is browsed by its trimmed name.
    req->archive_name = " root.pxar ";
    req->parent_path = "";
    auto padded = PbsRestore::list_catalog(make_profile(), *req);
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(names_of(padded->entries), std::vector<std::string>{"home/"});
}

TEST_F(CatalogLoadTest, BrowsingUsesTheRequestKeyElseTheProfileKey) {
    store_key(4);
    store_key(6);
    auto p = make_profile();
    p.encryption_key_id = 4;
    ListCatalogRequest req{9, kSnap, "root.pxar", "", std::nullopt, false};
    ASSERT_TRUE(PbsRestore::list_catalog(p, req).has_value());
    req.encryption_key_id = 6;
    ASSERT_TRUE(PbsRestore::list_catalog(p, req).has_value());
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args.back(), keyfile_arg(4));
    EXPECT_EQ(calls[1].args.back(), keyfile_arg(6));
    EXPECT_NE(catalog_cache::lookup(catalog_cache_key(9, kSnap, "root.pxar", 4)), nullptr);
}

TEST_F(CatalogLoadTest, ATopFolderOfAnEmptyCatalogIsAnError) {
    fake().add_rule(R"({"command":"catalog dump","stderr":["d \"./root.pxar.didx\""],"exit":0})");
    ListCatalogRequest req{9, kSnap, " root.pxar ", "/", std::nullopt, false};
    auto top = PbsRestore::list_catalog(make_profile(), req);
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(
        top.error().display(),
        "pbs command failed: backup catalog is empty or could not be read — try “Reload file list” or restore via CLI");
    // Below the top it is an empty folder. The catalog is cached under the archive name as given;
    // lines without an archive of their own belong to the trimmed name.
    req.parent_path = "/home/";
    auto below = PbsRestore::list_catalog(make_profile(), req);
    ASSERT_TRUE(below.has_value()) << below.error().display();
    EXPECT_EQ(json::to_json(*below), R"({"parent_path":"home","entries":[],"archives":["root.pxar"],)"
                                     R"("suggested_archive":"root.pxar"})");
    EXPECT_EQ(fake().calls_of("catalog dump").size(), 1u);
    EXPECT_NE(catalog_cache::lookup(catalog_cache_key(9, kSnap, " root.pxar ", std::nullopt)), nullptr);
}

// The service answers with the text written straight from the catalog: it must be exactly the
// answer record's JSON, escapes, order, folders with "/" or blanks at their ends and trimmed
// archives included.
TEST_F(CatalogLoadTest, TheAnswerTextIsTheAnswerRecordsJson) {
    const std::vector<std::string> dump = {
        R"(d "./root.pxar.didx/docs")",
        R"(f "./root.pxar.didx/docs/Zeta.txt")",
        R"(f "./root.pxar.didx/docs/alpha \"quoted\".txt")",
        R"(f "./root.pxar.didx/docs/back\\slash")",
        R"(f "./root.pxar.didx/docs/tab\there")",
        R"(f "./root.pxar.didx/docs/ctl\x01x")",
        "f \"./root.pxar.didx/docs/\xC3\x84pfel.txt\"",
        R"(d "./root.pxar.didx/docs/sub")",
        R"(f "./root.pxar.didx/docs/sub/deep.txt")",
        R"(f "./root.pxar.didx/docs/backup.didx")",
        R"(f "./root.pxar.didx/top.txt")",
        R"(f "./root.pxar.didx/top \"quoted\"")",
        R"(f "./root.pxar.didx/ lead / trail.txt ")",
        R"(f "./etc.pxar.didx/etc/hosts")",
    };
    fake().add_rule(R"({"command":"catalog dump","stdout":)" + json::to_json(dump) + R"(,"exit":0})");
    struct Case {
        std::string parent;
        std::string archive;
    };
    const std::vector<Case> cases = {
        {"", "root.pxar"},
        {"/docs/", "root.pxar"},
        {"docs/sub", " root.pxar "},
        {" lead ", "root.pxar"},  // blanks belong to the folder's name
        {"/ lead /", "root.pxar"},
        {" /docs/ ", "root.pxar"},  // a folder " /docs/ " would have, which this catalog lacks
        {"docs/backup.didx", "root.pxar"},
        {"nowhere", "root.pxar"},
        {"", "etc.pxar"},
        {"etc", "etc.pxar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("parent '" + c.parent + "', archive '" + c.archive + "'");
        const ListCatalogRequest req{9, kSnap, c.archive, c.parent, std::nullopt, false};
        auto entries = PbsRestore::list_catalog(make_profile(), req);
        auto text = PbsRestore::list_catalog_json(make_profile(), req);
        ASSERT_TRUE(entries.has_value()) << entries.error().display();
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_EQ(text->json, json::to_json(*entries));
        EXPECT_EQ(text->entries, entries->entries.size());
    }
    auto docs = PbsRestore::list_catalog_json(make_profile(), {9, kSnap, "root.pxar", "docs", std::nullopt, false});
    ASSERT_TRUE(docs.has_value());
    for (const std::string_view expected :
         {R"({"name":"alpha \"quoted\".txt","path":"docs/alpha \"quoted\".txt","is_dir":false,"archive":"root.pxar"})",
          R"("path":"docs/back\\slash")", R"("path":"docs/tab\there")", R"("path":"docs/ctl\u0001x")",
          R"({"name":"sub","path":"docs/sub","is_dir":true,"archive":"root.pxar"})"}) {
        EXPECT_NE(docs->json.find(expected), std::string::npos) << expected << "\n" << docs->json;
    }
    EXPECT_EQ(fake().calls_of("catalog dump").size(), 3u);  // one per archive name as given

    // A folder of more children than asked for is counted, not written.
    auto counted =
        PbsRestore::list_catalog_json(make_profile(), {9, kSnap, "root.pxar", "docs", std::nullopt, false}, 3);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->entries, 8u);  // backup.didx is a file of the user's
    EXPECT_TRUE(counted->json.empty());
}

TEST_F(CatalogLoadTest, TextsLikeOptionsStartNoClient) {
    for (const auto& req : {ListCatalogRequest{9, "--repository=x", "root.pxar", "", std::nullopt, false},
                            ListCatalogRequest{9, kSnap, "-x", "", std::nullopt, false}}) {
        auto r = PbsRestore::list_catalog(make_profile(), req);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().display().ends_with("must not start with '-'")) << r.error().display();
    }
    EXPECT_TRUE(fake().calls().empty());
}

}  // namespace
}  // namespace corvanta::restore
