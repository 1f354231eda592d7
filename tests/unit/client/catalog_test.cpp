// Catalogs: the dump grammar, folders added for ancestors, browsing one folder, the main archive,
// and loading through the fake client with its cache.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "core/base/log.hpp"
#include "core/client/restore/restore.hpp"
#include "core/client/restore/catalog.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::restore {
namespace {

using corvanta::testing::ClientTest;
using catalog::list_children;
using catalog::parse_catalog_dump;

const std::string kSnap = "host/pc1/2024-05-01T10:00:00Z";
constexpr std::int64_t kMay1 = 1714557600;

std::vector<CatalogLine> parse(std::string_view text, std::string_view fallback = "fb.pxar") {
    return parse_catalog_dump(text, fallback).lines();
}

std::vector<std::string> names_of(const std::vector<CatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
}

// Debug events of the catalog reader while alive.
class DebugEvents {
public:
    DebugEvents() { log::init(log::Filter::parse("corvanta=debug"), log::Output::CaptureOnly); }
    ~DebugEvents() { log::init(log::Filter::parse("warn"), log::Output::Stdout); }
    DebugEvents(const DebugEvents&) = delete;
    DebugEvents& operator=(const DebugEvents&) = delete;
    log::CaptureSink sink;
};

TEST(CatalogGrammar, OneLine) {
    struct Case {
        const char* line;
        std::vector<CatalogLine> lines;
    };
    const std::vector<Case> cases = {
        {R"(d "./root.pxar.didx/etc")", {{"root.pxar", "etc", true}}},
        {R"(f "./root.pxar.didx/etc/hosts")", {{"root.pxar", "etc", true}, {"root.pxar", "etc/hosts", false}}},
        {R"(d "./root.pxar.didx")", {{"fb.pxar", "root.pxar.didx", true}}},
        {R"(INFO: f 'home/a b.txt')", {{"fb.pxar", "home", true}, {"fb.pxar", "home/a b.txt", false}}},
        {R"(INFO: f home/a b.txt)", {{"fb.pxar", "home", true}, {"fb.pxar", "home/a", false}}},
        {R"(WARN: ERROR F ./x)", {{"fb.pxar", "x", false}}},
        {R"(l "./root.pxar.didx/bin" )", {{"root.pxar", "bin", false}}},
        {R"(L x)", {{"fb.pxar", "x", false}}},
        {R"(- x)", {{"fb.pxar", "x", false}}},
        {R"(D x)", {{"fb.pxar", "x", true}}},
        {"dx", {{"fb.pxar", "x", true}}},
        // Hard links, devices, FIFOs and sockets are entries that are not folders.
        {R"(h "./root.pxar.didx/etc/hostlink")", {{"root.pxar", "etc", true}, {"root.pxar", "etc/hostlink", false}}},
        {R"(b "./root.pxar.didx/dev/sda")", {{"root.pxar", "dev", true}, {"root.pxar", "dev/sda", false}}},
        {R"(c "./root.pxar.didx/dev/null")", {{"root.pxar", "dev", true}, {"root.pxar", "dev/null", false}}},
        {R"(p "./root.pxar.didx/fifo")", {{"root.pxar", "fifo", false}}},
        {R"(s "./root.pxar.didx/sock")", {{"root.pxar", "sock", false}}},
        {R"(2024-05-01 10:00:00 s "./root.pxar.didx/sock")", {{"root.pxar", "sock", false}}},
        // ... but only with a blank after the letter, unlike d, f and l.
        {"hx", {}},
        {"syncing done", {}},
        // What the client prints after a file's path is not part of it.
        {R"(f "./root.pxar.didx/etc/hosts" 220 2024-05-01T10:00:00Z)",
         {{"root.pxar", "etc", true}, {"root.pxar", "etc/hosts", false}}},
        {R"(f ./usr.pxar.didx/bin/[ size=55720 mtime=2025-06-04T15:14:05Z)",
         {{"usr.pxar", "bin", true}, {"usr.pxar", "bin/[", false}}},
        // Text before the entry: it starts at the first type marker that stands before any quote.
        {R"(2024-05-01 10:00:00 d "./root.pxar.didx/etc")", {{"root.pxar", "etc", true}}},
        {R"(catalog: l "./root.pxar.didx/a f b")", {{"root.pxar", "a f b", false}}},
        // A line that starts with its type keeps its path whole, marker-like text and all.
        {R"(f "./root.pxar.didx/docs/Plan f 2024.pdf")",
         {{"root.pxar", "docs", true}, {"root.pxar", "docs/Plan f 2024.pdf", false}}},
        {R"(d "./root.pxar.didx/x d y")", {{"root.pxar", "x d y", true}}},
        // Escapes inside quotes are undone; the quote they protect does not end the path.
        {R"(f "./root.pxar.didx/say \"hi\" \\ now")", {{"root.pxar", "say \"hi\" \\ now", false}}},
        {R"(f "./root.pxar.didx/tab\there\u{e9}\x41")", {{"root.pxar", "tab\there\xC3\xA9" "A", false}}},
        {R"(f 'it\'s')", {{"fb.pxar", "it's", false}}},
        {R"(f "./root.pxar.didx/odd\q")", {{"root.pxar", "odd\\q", false}}},
        // Quoted paths are exact at their ends too.
        {R"(f "./root.pxar.didx/notes' ")", {{"root.pxar", "notes' ", false}}},
        {R"(f ./x.pxar.didx/'quoted')", {{"x.pxar", "'quoted", false}}},
        {R"(f 'x.pxar.didx/a''b)", {{"x.pxar", "a", false}}},
        {R"(f "/abs//path/")", {{"fb.pxar", "abs", true}, {"fb.pxar", "abs/", true}, {"fb.pxar", "abs//path", false}}},
        // Lines without a usable archive or path are dropped.
        {R"(d "./.didx/x")", {}},
        {R"(d "./root.pxar.didx/")", {}},
        {R"(d "/")", {}},
        // Rejected lines.
        {R"(x "./root.pxar.didx/etc")", {}},
        {"d", {}},
        {"d   ", {}},
        {R"(f "./root.pxar.didx/etc)", {}},
        {R"(f "")", {}},
        {R"(junk "a d b")", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.lines) << c.line;
    EXPECT_EQ(parse("f x", ""), (std::vector<CatalogLine>{{"root.pxar", "x", false}}));
}

TEST(CatalogGrammar, WholeDumps) {
    // Folder wins over file; CRLF line ends; duplicates merge; lines from several archives sort.
    const auto lines = parse("f \"./root.pxar.didx/a\"\r\nd \"./root.pxar.didx/a\"\r\n\r\n"
                             "f \"./etc.pxar.didx/hosts\"\nf \"./root.pxar.didx/a\"\n");
    EXPECT_EQ(lines, (std::vector<CatalogLine>{{"etc.pxar", "hosts", false}, {"root.pxar", "a", true}}));

    const auto tree = parse_catalog_dump("f \"./r.pxar.didx/a/b/c.txt\"\nf \"./r.pxar.didx/a-b\"\nd \"./r.pxar.didx/a\"", "");
    EXPECT_EQ(tree.lines(), (std::vector<CatalogLine>{{"r.pxar", "a", true},
                                                      {"r.pxar", "a-b", false},
                                                      {"r.pxar", "a/b", true},
                                                      {"r.pxar", "a/b/c.txt", false}}));
    EXPECT_EQ(tree.archives(), std::vector<std::string>{"r.pxar"});
}

TEST(CatalogGrammar, CountsRejectedLinesInItsDebugEvent) {
    DebugEvents events;
    (void)parse_catalog_dump("x foo\nd\n\n   \nd \"./.didx/x\"\nf \"./r.pxar.didx/a\"\n", "fb.pxar");
    EXPECT_TRUE(events.sink.contains("parsed catalog dump fallback_archive=fb.pxar entries=1 unparsed_lines=2 archives=r.pxar"))
        << (events.sink.lines().empty() ? "" : events.sink.lines().back());
}

TEST(CatalogBrowse, ChildrenOfOneFolder) {
    const Catalog cat = parse_catalog_dump("f \"./root.pxar.didx/a/b/c.txt\"\n", "");
    EXPECT_EQ(list_children(cat, "", "root.pxar"), (std::vector<CatalogEntry>{{"a", "a", true, "root.pxar"}}));
    EXPECT_EQ(list_children(cat, "a", "root.pxar"), (std::vector<CatalogEntry>{{"b", "a/b", true, "root.pxar"}}));
    EXPECT_EQ(list_children(cat, " /a/b/ ", "root.pxar"),
              (std::vector<CatalogEntry>{{"c.txt", "a/b/c.txt", false, "root.pxar"}}));
    EXPECT_TRUE(list_children(cat, "a/b/c.txt", "root.pxar").empty());
    EXPECT_TRUE(list_children(cat, "nowhere", "root.pxar").empty());
    EXPECT_TRUE(list_children(cat, "", "other.pxar").empty());
    EXPECT_TRUE(list_children(cat, "", " root.pxar").empty());  // the archive name is matched exactly
}

TEST(CatalogBrowse, FoldersFirstThenCaseFoldedNames) {
    const Catalog cat = parse_catalog_dump(
        "f \"./r.pxar.didx/Zeta\"\nf \"./r.pxar.didx/alpha\"\nf \"./r.pxar.didx/Beta\"\nd \"./r.pxar.didx/zz\"\n"
        "f \"./r.pxar.didx/beta\"\nf \"./r.pxar.didx/\xC3\x84rger\"\nf \"./r.pxar.didx/\xC3\xA4pfel\"\nd \"./r.pxar.didx/Docs\"\n",
        "");
    EXPECT_EQ(names_of(list_children(cat, "", "r.pxar")),
              (std::vector<std::string>{"Docs/", "zz/", "alpha", "Beta", "beta", "Zeta", "\xC3\xA4pfel", "\xC3\x84rger"}));
}

TEST(CatalogBrowse, IndexEntriesAndWhatLiesBelowThemStayHidden) {
    // Built without ancestor folders, so a folder shows only through lines below it.
    const Catalog cat(std::vector<CatalogLine>{{"r.pxar", "root.pxar.didx", true},
                                               {"r.pxar", "a/x.didx/y", false},
                                               {"r.pxar", "b/x.fidx", false},
                                               {"r.pxar", "b/x.fidx/deep/er", false},
                                               {"r.pxar", "b/z", false},
                                               {"r.pxar", "c", false},
                                               {"r.pxar", "c/d", false},
                                               {"r.pxar", "e.didx/f", false}});
    EXPECT_EQ(names_of(list_children(cat, "", "r.pxar")), (std::vector<std::string>{"b/", "c/"}));
    EXPECT_EQ(names_of(list_children(cat, "b", "r.pxar")), (std::vector<std::string>{"z"}));
    EXPECT_TRUE(list_children(cat, "e.didx", "r.pxar").empty());
    EXPECT_TRUE(list_children(cat, "a/x.didx", "r.pxar").empty());

    const Catalog parsed = parse_catalog_dump("d \"./root.pxar.didx\"\nf \"./root.pxar.didx/etc/hosts\"\n", "root.pxar");
    EXPECT_EQ(names_of(list_children(parsed, "", "root.pxar")), (std::vector<std::string>{"etc/"}));
}

TEST(CatalogBrowse, MainArchiveAndArchiveNames) {
    std::vector<CatalogLine> lines;
    for (int i = 0; i < 10; ++i) {
        lines.push_back({"a.pxar", "f" + std::to_string(i), false});
        lines.push_back({"b.pxar", "f" + std::to_string(i), false});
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
        {"d \"./root.pxar.didx\"\nd \"./etc.pxar.didx\"\nf \"./disk.img.fidx\"\n", false},
        {"d \"./root.pxar.didx\"\nd \"./root.pxar.didx/etc\"\n", true},
        {"f \"./root.pxar.didx/a\"\n", true},
        {"f \"plain\"\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump);
        const Catalog parsed = parse_catalog_dump(c.dump, "root.pxar");
        EXPECT_FALSE(parsed.empty());
        EXPECT_EQ(catalog::has_entries(parsed), c.has_entries);
    }
    EXPECT_FALSE(catalog::has_entries(Catalog()));
}

TEST(CatalogRecords, JsonForms) {
    auto req = json::from_json<ListCatalogRequest>(R"({"profile_id":9,"snapshot":"s","archive_name":"root.pxar","x":1})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(*req, (ListCatalogRequest{9, "s", "root.pxar", "", std::nullopt, false}));
    req = json::from_json<ListCatalogRequest>(
        R"({"profile_id":9,"snapshot":"s","archive_name":"a","parent_path":"/etc/","encryption_key_id":null,"force_refresh":true})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(*req, (ListCatalogRequest{9, "s", "a", "/etc/", std::nullopt, true}));
    req = json::from_json<ListCatalogRequest>(R"({"profile_id":9,"snapshot":"s","archive_name":"a","encryption_key_id":4})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->encryption_key_id, 4);

    auto missing = json::from_json<ListCatalogRequest>(R"({"profile_id":9,"snapshot":"s"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.starts_with("missing field `archive_name`")) << missing.error().text();
    auto twice = json::from_json<ListCatalogRequest>(R"({"profile_id":9,"snapshot":"s","snapshot":"t","archive_name":"a"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().message.starts_with("duplicate field `snapshot`")) << twice.error().text();

    const ListCatalogResponse resp{"etc", {{"hosts", "etc/hosts", false, "root.pxar"}}, {"root.pxar"}, "root.pxar"};
    EXPECT_EQ(json::to_json(resp),
              R"({"parent_path":"etc","entries":[{"name":"hosts","path":"etc/hosts","is_dir":false,"archive":"root.pxar"}],)"
              R"("archives":["root.pxar"],"suggested_archive":"root.pxar"})");
}

TEST(CatalogOutput, JoiningTheTwoStreams) {
    EXPECT_EQ(combine_catalog_output("a", "b"), "a\nb");
    EXPECT_EQ(combine_catalog_output("a\n", "b\n"), "a\nb\n");
    EXPECT_EQ(combine_catalog_output("  \n", " b"), " b");
    EXPECT_EQ(combine_catalog_output(" a ", "\t"), " a \n");
    EXPECT_EQ(combine_catalog_output("", ""), "");
}

class CatalogLoadTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        add_snapshot(kMay1, R"(["root.pxar","etc.pxar"])",
                     R"({"entries":{"root.pxar":[{"path":"home","type":"d"},{"path":"home/a.txt","type":"f"}],
                                    "etc.pxar":[{"path":"hosts","type":"f"}]}})");
    }
};

TEST_F(CatalogLoadTest, DumpsOnceThenAnswersFromTheCache) {
    store_key(4);
    auto p = make_profile();
    p.encryption_key_id = 4;
    p.namespace_ = "";
    auto first = load_catalog_lines(std::nullopt, p, kSnap, "root.pxar", false);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ((*first)->lines(), (std::vector<CatalogLine>{{"etc.pxar", "hosts", false},
                                                           {"root.pxar", "etc.pxar.didx", true},
                                                           {"root.pxar", "home", true},
                                                           {"root.pxar", "home/a.txt", false},
                                                           {"root.pxar", "root.pxar.didx", true}}));
    auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"catalog", "dump", kSnap, kRepositoryArg, keyfile_arg(4)}));
    // The dump comes through the client's log, which must not be silenced.
    EXPECT_EQ(calls[0].env.count("PBS_LOG"), 0u);
    EXPECT_EQ(calls[0].env.at("PBS_ENCRYPTION_PASSWORD"), "pw");

    auto again = load_catalog_lines(std::nullopt, p, kSnap, "root.pxar", false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);  // the cached object itself
    EXPECT_EQ(fake().calls().size(), 1u);

    auto fresh = load_catalog_lines(std::nullopt, p, kSnap, "root.pxar", true);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fake().calls().size(), 2u);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(9, kSnap, "root.pxar", std::nullopt)), *fresh);

    clear_all_catalog_cache();
    ASSERT_TRUE(load_catalog_lines(std::nullopt, p, kSnap, "root.pxar", false).has_value());
    EXPECT_EQ(fake().calls().size(), 3u);
}

TEST_F(CatalogLoadTest, KeyOverrideAndNamespace) {
    store_key(4);
    store_key(5);
    auto p = make_profile();
    p.encryption_key_id = 4;
    ASSERT_TRUE(load_catalog_lines(5, p, kSnap, "root.pxar", false).has_value());
    ASSERT_TRUE(load_catalog_lines(std::nullopt, p, kSnap, "root.pxar", false).has_value());
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args.back(), keyfile_arg(5));
    EXPECT_EQ(calls[1].args.back(), keyfile_arg(4));
    // Equal catalogs of one snapshot cached under two keys are one object.
    EXPECT_EQ(catalog_cache::size(), 2u);
    EXPECT_EQ(catalog_cache::distinct_catalogs(), 1u);

    auto q = make_profile();
    q.namespace_ = "team";
    fake().add_snapshot("store1", R"({"ns":"team","backup-id":"pc1","backup-time":1714557600,"archives":["root.pxar"],
                                      "catalog":["f \"./root.pxar.didx/x\""]})");
    ASSERT_TRUE(load_catalog_lines(std::nullopt, q, kSnap, "root.pxar", true).has_value());
    EXPECT_EQ(fake().calls().back().args,
              (std::vector<std::string>{"catalog", "dump", kSnap, kRepositoryArg, "--ns=team"}));
}

TEST_F(CatalogLoadTest, OutputThatGivesNoCatalog) {
    struct Case {
        const char* rule;
        std::string error;
    };
    const std::string long_line(300, 'z');
    const std::vector<Case> cases = {
        {R"({"command":"catalog dump","stdout":[" "],"stderr":["  "],"exit":0})",
         "pbs command failed: catalog dump returned no data (snapshot may have no file catalog)"},
        {R"({"command":"catalog dump","stdout":["garbage"],"stderr":["x \"tab\there\""],"exit":0})",
         R"(pbs command failed: could not parse catalog dump (output starts with: "garbage\nx \"tab\there\"\n"))"},
        {R"({"command":"catalog dump","stderr":["Error: missing key"],"exit":255})", "pbs command failed: Error: missing key"},
    };
    for (const auto& c : cases) {
        fake().clear_rules();
        fake().add_rule(c.rule);
        auto r = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", true);
        ASSERT_FALSE(r.has_value()) << c.rule;
        EXPECT_EQ(r.error().display(), c.error);
    }
    fake().clear_rules();
    fake().add_rule(std::string(R"({"command":"catalog dump","stdout":[")") + long_line + R"("],"exit":0})");
    auto r = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "pbs command failed: could not parse catalog dump (output starts with: \"" + std::string(240, 'z') + "\")");
    EXPECT_EQ(catalog_cache::size(), 0u);
}

TEST_F(CatalogLoadTest, AFailedRefreshKeepsTheCachedCatalog) {
    auto cached = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", false);
    ASSERT_TRUE(cached.has_value());
    fake().add_rule(R"({"command":"catalog dump","exit":3})");
    auto failed = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "pbs command failed: exit code 3");
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(9, kSnap, "root.pxar", std::nullopt)), *cached);
}

TEST_F(CatalogLoadTest, LinesOnStandardErrorCountToo) {
    fake().add_rule(R"({"command":"catalog dump","stdout":["f \"./root.pxar.didx/a\""],"stderr":["f \"./root.pxar.didx/b\""],"exit":0})");
    auto r = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)->size(), 2u);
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

    req->parent_path = " /home/ ";
    auto home = PbsRestore::list_catalog(make_profile(), *req);
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->parent_path, "home");
    EXPECT_EQ(home->entries, (std::vector<CatalogEntry>{{"a.txt", "home/a.txt", false, "root.pxar"}}));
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
    ListCatalogRequest req{9, kSnap, " root.pxar ", " / ", std::nullopt, false};
    auto top = PbsRestore::list_catalog(make_profile(), req);
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error().display(),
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
