// The process-wide catalog cache, its keys, and loading catalogs through it with the fake client.
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "tests/support/catalog_fixture.hpp"

namespace corvanta::restore {
namespace {

using corvanta::testing::CatalogLoadTest;

// Checks the catalog cache from three sides: direct stores and look-ups, loads that run the fake
// client on a miss, and dumps of awkward shape or size. Budgets are set small so that evictions
// can be counted, and cached catalogs are compared as shared pointers, so equality there means the
// same object, not equal lines. The cache and its budgets outlive a single test, which is why this
// fixture empties the cache before and after each one and puts the budgets back. The load tests
// use the fake client's call list to tell a cache hit from a new dump.
class CatalogCacheTest : public ::testing::Test {
protected:
    void SetUp() override { clear_all_catalog_cache(); }
    void TearDown() override {
        // The budgets are process-wide, so a small one left behind would make later tests evict
        // entries, and the test that compares the budgets with their defaults would fail. TearDown
        // also runs after a failed ASSERT.
        catalog_cache::set_line_budget(catalog_cache::kDefaultLineBudget);
        catalog_cache::set_byte_budget(catalog_cache::kDefaultByteBudget);
        clear_all_catalog_cache();
    }
};

// Two calls with equal lines give two distinct objects. The sharing tests depend on this to see
// which of two equal catalogs the cache kept.
SharedCatalog make(std::vector<CatalogLine> lines) { return std::make_shared<const Catalog>(std::move(lines)); }

// A catalog of `n` files, distinct by `tag`.
SharedCatalog make_sized(std::size_t n, const std::string& tag) {
    std::vector<CatalogLine> lines;
    lines.reserve(n);
    // With tag "s0" and n = 100 the paths run from "s0/f0" to "s0/f99". No line is given for the
    // folder "s0" and none is added, so size() is exactly n and the line budgets below can be
    // worked out by hand.
    for (std::size_t i = 0; i < n; ++i) lines.push_back({"root.pxar", tag + "/f" + std::to_string(i), false});
    return make(std::move(lines));
}

TEST_F(CatalogCacheTest, KeyNamesProfileSnapshotArchiveAndOverride) {
    struct Case {
        std::int64_t profile;
        std::string snapshot;
        std::string archive;
        std::optional<std::int64_t> key_override;
        std::string expected;
    };
    // The parts are joined with colons and nothing is escaped, so empty parts leave bare colons:
    // profile 0 with an empty snapshot and archive gives "0:::". An override of -1 still counts as
    // one and reads Some(-1); None stands for an absent override alone.
    const std::vector<Case> cases = {
        {7, "host/desk/2024-05-01T10:00:00Z", "root.pxar", std::nullopt,
         "7:host/desk/2024-05-01T10:00:00Z:root.pxar:key=None"},
        {-3, "ns/x", "home.pxar", 12, "-3:ns/x:home.pxar:key=Some(12)"},
        {0, "", "", -1, "0:::key=Some(-1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalog_cache_key(c.profile, c.snapshot, c.archive, c.key_override), c.expected);
    }
}

TEST_F(CatalogCacheTest, StoreLookUpReplaceAndClear) {
    const SharedCatalog first = make({{"root.pxar", "etc", true}, {"root.pxar", "etc/hosts", false}});
    const SharedCatalog second = make({{"root.pxar", "usr", true}});
    const std::string a = catalog_cache_key(1, "s", "root.pxar", std::nullopt);
    // Differs from the first key in the override alone, which is enough for a separate entry.
    const std::string b = catalog_cache_key(1, "s", "root.pxar", 4);

    EXPECT_EQ(catalog_cache::lookup(a), nullptr);
    catalog_cache::store(a, first);
    catalog_cache::store(b, second);
    EXPECT_EQ(catalog_cache::lookup(a), first);  // the same object, not a copy
    EXPECT_EQ(catalog_cache::lookup(b), second);
    // Storing under a key in use replaces its catalog instead of adding an entry, so the size
    // stays at 2 although both keys now lead to the same object.
    catalog_cache::store(a, second);
    EXPECT_EQ(catalog_cache::lookup(a), second);
    EXPECT_EQ(catalog_cache::size(), 2U);

    clear_all_catalog_cache();
    EXPECT_EQ(catalog_cache::size(), 0U);
    EXPECT_EQ(catalog_cache::lookup(a), nullptr);
    EXPECT_EQ(catalog_cache::lookup(b), nullptr);
    clear_all_catalog_cache();  // an empty cache clears without trouble
    EXPECT_EQ(catalog_cache::size(), 0U);
    // A caller's catalog outlives the cache entry it came from.
    EXPECT_EQ(first->size(), 2U);
}

TEST_F(CatalogCacheTest, EqualCatalogsOfOneGroupAreOneObject) {
    const SharedCatalog one = make({{"root.pxar", "etc", true}});
    const SharedCatalog same = make({{"root.pxar", "etc", true}});
    const SharedCatalog other = make({{"root.pxar", "usr", true}});
    EXPECT_EQ(catalog_cache::store("k1", one, "1:snap"), one);
    // store returns the object the cache really holds. Here that is the catalog stored under k1,
    // not the equal one passed in, so callers should go on with the returned pointer.
    EXPECT_EQ(catalog_cache::store("k2", same, "1:snap"), one);
    EXPECT_EQ(catalog_cache::store("k3", other, "1:snap"), other);
    EXPECT_EQ(catalog_cache::store("k4", same, "2:snap"), same);  // another group shares nothing
    EXPECT_EQ(catalog_cache::size(), 4U);
    // Four keys but three objects: k1 and k2 share one, k3 has its own, and k4 has its own because
    // its group differs.
    EXPECT_EQ(catalog_cache::distinct_catalogs(), 3U);
    EXPECT_EQ(catalog_cache::lookup("k2"), one);
}

TEST_F(CatalogCacheTest, TheDefaultBudgetKeepsAFewLargeCatalogs) {
    // Holds only while the tests that lower the budget restore it in TearDown.
    EXPECT_EQ(catalog_cache::line_budget(), catalog_cache::kDefaultLineBudget);
    EXPECT_GE(catalog_cache::kDefaultLineBudget, 3U * 300'000U);
}

TEST_F(CatalogCacheTest, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
    catalog_cache::set_line_budget(300);
    std::vector<SharedCatalog> held;
    for (int i = 0; i < 10; ++i) {
        const std::string key = catalog_cache_key(1, fmt::format("snap{}", i), "root.pxar", std::nullopt);
        // Each catalog has its own tag and its own group, so none are merged and each adds a full
        // 100 lines to the total.
        held.push_back(catalog_cache::store(key, make_sized(100, fmt::format("s{}", i)), fmt::format("1:snap{}", i)));
        EXPECT_LE(catalog_cache::total_lines(), 300U) << "after catalog " << i;
        EXPECT_EQ(catalog_cache::lookup(key), held.back()) << "the newest stays cached";
        // A look-up makes the first catalog recently used, so it outlives later ones.
        (void)catalog_cache::lookup(catalog_cache_key(1, "snap0", "root.pxar", std::nullopt));
    }
    // Three catalogs of 100 lines fit into 300. Storing snap3 makes 400, and snap1 goes because
    // snap0 was looked up after it. The same happens in each later round, until storing snap9
    // drops snap7 and leaves snap0, snap8 and snap9.
    EXPECT_EQ(catalog_cache::size(), 3U);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap0", "root.pxar", std::nullopt)), held[0]);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap8", "root.pxar", std::nullopt)), held[8]);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap1", "root.pxar", std::nullopt)), nullptr);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap7", "root.pxar", std::nullopt)), nullptr);
    // Catalogs dropped from the cache stay whole for the callers still holding them.
    for (const auto& catalog : held) EXPECT_EQ(catalog->size(), 100U);
}

TEST_F(CatalogCacheTest, ACatalogUnderSeveralKeysCountsOnce) {
    // Counted per key, the two entries would come to 400 lines and one would be dropped. Counted
    // per object they are 200, so both keys stay under a budget of 250.
    catalog_cache::set_line_budget(250);
    const SharedCatalog big = make_sized(200, "a");
    EXPECT_EQ(catalog_cache::store("k1", big, "1:snap"), big);
    EXPECT_EQ(catalog_cache::store("k2", make_sized(200, "a"), "1:snap"), big);
    EXPECT_EQ(catalog_cache::size(), 2U);
    EXPECT_EQ(catalog_cache::total_lines(), 200U);
}

TEST_F(CatalogCacheTest, OneCatalogOverTheBudgetStaysWhileItIsTheNewest) {
    catalog_cache::set_line_budget(50);
    const SharedCatalog small = catalog_cache::store("small", make_sized(10, "s"));
    // The total becomes 90 against a budget of 50. Dropping "small" still leaves 80, but the entry
    // just stored is kept even though it exceeds the budget alone.
    const SharedCatalog huge = catalog_cache::store("huge", make_sized(80, "h"));
    EXPECT_EQ(catalog_cache::lookup("huge"), huge);
    EXPECT_EQ(catalog_cache::lookup("small"), nullptr);
    EXPECT_EQ(catalog_cache::size(), 1U);
    // "huge" is now the older entry and loses its exemption: 80 + 10 is over 50, so it goes and 10
    // lines remain.
    catalog_cache::store("next", make_sized(10, "n"));
    EXPECT_EQ(catalog_cache::lookup("huge"), nullptr);
    EXPECT_EQ(catalog_cache::total_lines(), 10U);
    // Lowering the budget drops what no longer fits at once.
    catalog_cache::store("more", make_sized(10, "m"));
    // "next" and "more" hold 20 lines together. The new limit of 15 takes effect in this call,
    // without waiting for another store, and drops "next" as the less recently used.
    catalog_cache::set_line_budget(15);
    EXPECT_EQ(catalog_cache::size(), 1U);
    EXPECT_NE(catalog_cache::lookup("more"), nullptr);
}

// A catalog of `n` files shaped like a home folder's ("home/user{N}/project{M}/src/module_{K}.cpp").
SharedCatalog make_home(std::size_t n) {
    std::vector<CatalogLine> lines;
    lines.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The index is split into digits so that no path repeats: i = 43217 gives user4, project32
        // and module_17.cpp. The long shared folder prefixes matter because the byte budget is
        // measured on this shape.
        lines.push_back({"root.pxar",
                         fmt::format("home/user{}/project{}/src/module_{}.cpp", i / 10'000, i / 100 % 100, i % 100),
                         false});
    }
    return make(std::move(lines));
}

TEST_F(CatalogCacheTest, TheDefaultByteBudgetHoldsThreeCatalogsOfAMillionFiles) {
    EXPECT_EQ(catalog_cache::byte_budget(), catalog_cache::kDefaultByteBudget);
    const SharedCatalog tenth = make_home(100'000);
    // Building a million files would be slow, so a catalog of 100,000 is measured and scaled:
    // times 10 for a million files, times 3 for three such catalogs.
    EXPECT_LE(3 * 10 * tenth->memory_bytes(), catalog_cache::kDefaultByteBudget);
    EXPECT_GE(catalog_cache::kDefaultLineBudget, 3U * 1'000'000U);
}

TEST_F(CatalogCacheTest, StaysWithinItsByteBudgetDroppingTheLeastRecentlyUsed) {
    const std::size_t one = make_sized(1000, "x")->memory_bytes();
    // Room for two and a half catalogs: two fit and a third forces a drop. The spare half also
    // absorbs small size differences, since tags such as "s0" make the paths one character longer
    // than the "x" used for measuring.
    catalog_cache::set_byte_budget(one * 5 / 2);
    std::vector<SharedCatalog> held;
    for (int i = 0; i < 6; ++i) {
        const std::string key = catalog_cache_key(1, fmt::format("snap{}", i), "root.pxar", std::nullopt);
        held.push_back(catalog_cache::store(key, make_sized(1000, fmt::format("s{}", i)), fmt::format("1:{}", key)));
        EXPECT_LE(catalog_cache::total_bytes(), one * 5 / 2) << "after catalog " << i;
        EXPECT_EQ(catalog_cache::lookup(key), held.back()) << "the newest stays cached";
        (void)catalog_cache::lookup(catalog_cache_key(1, "snap0", "root.pxar", std::nullopt));
    }
    // From the third store on, the catalog of the round before is dropped, because snap0 was
    // looked up after it. Storing snap5 therefore drops snap4 and leaves snap0 and snap5.
    EXPECT_EQ(catalog_cache::size(), 2U);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap0", "root.pxar", std::nullopt)), held[0]);
    // The order of these two look-ups matters: this one makes snap5 the most recently used, so it
    // is the one that survives the lower budget below. Swapped, snap0 would stay instead.
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap5", "root.pxar", std::nullopt)), held[5]);
    // One catalog over the whole budget stays while it is the most recently used; lowering the
    // budget drops what no longer fits at once.
    catalog_cache::set_byte_budget(one / 2);
    EXPECT_EQ(catalog_cache::size(), 1U);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap5", "root.pxar", std::nullopt)), held[5]);
}

TEST_F(CatalogCacheTest, ConcurrentUseIsSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const std::string key = catalog_cache_key(t, "snap", "root.pxar", i);
                // The keys differ by thread and index, but there are just seven different contents
                // in one group, so the threads keep meeting on the same shared catalogs. The
                // look-up result is not checked because another thread may clear the cache in
                // between.
                catalog_cache::store(key, make({{"root.pxar", fmt::format("f{}", i % 7), false}}), "g");
                (void)catalog_cache::lookup(key);
                if (i % 50 == 0) clear_all_catalog_cache();
            }
        });
    }
    // Joining comes before the final clear: a thread still storing could refill the cache and
    // spoil the size check, and destroying a joinable std::thread ends the program.
    for (auto& th : threads) th.join();
    clear_all_catalog_cache();
    EXPECT_EQ(catalog_cache::size(), 0U);
}

// ---- loading through the cache, with the fake client ---------------------------------------------

TEST_F(CatalogLoadTest, DumpsOnceThenAnswersFromTheCache) {
    store_key(4);
    auto p = make_profile();
    p.encryption_key_id = 4;
    // An empty namespace must add no --ns argument, which the exact argument list below confirms.
    p.namespace_ = "";
    auto first = load_catalog_lines(std::nullopt, p, kSnap, "root.pxar", false);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // The first dereference opens the result, the second the shared catalog. Although root.pxar
    // was asked for, the lines of etc.pxar are there too: the catalog covers the whole dump, and
    // "home" is listed as a folder of its own.
    EXPECT_EQ((*first)->lines(),
              (std::vector<CatalogLine>{
                  {"etc.pxar", "hosts", false}, {"root.pxar", "home", true}, {"root.pxar", "home/a.txt", false}}));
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

    // The last argument forces a new dump even though the entry is cached, hence the second client
    // call.
    auto fresh = load_catalog_lines(std::nullopt, p, kSnap, "root.pxar", true);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fake().calls().size(), 2u);
    // The cache key is built from the override argument, which is absent here. The profile's own
    // key 4 reaches the client's arguments but not this cache key.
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
    // The override 5 wins over the profile's key 4. The next load has no override, so it has
    // another cache key and runs the client again instead of reusing this result.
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
    // The backup time 1714557600 is 2024-05-01T10:00:00Z.
    fake().add_snapshot("store1", R"({"ns":"team","backup-id":"pc1","backup-time":1714557600,"archives":["root.pxar"],
                                      "catalog":["f \"./root.pxar.didx/x\""]})");
    // The refresh makes sure that the client runs, whatever the loads above left in the cache;
    // otherwise the last recorded call could be an older one.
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
    // Three different outcomes: blank output on both streams counts as no data, exit 0 without a
    // readable entry quotes the output, and a failing exit reports the client's message. In the
    // quote standard output comes before standard error, each line ends in \n, and quotes, tabs
    // and line ends appear escaped.
    const std::vector<Case> cases = {
        {R"({"command":"catalog dump","stdout":[" "],"stderr":["  "],"exit":0})",
         "pbs command failed: catalog dump returned no data (snapshot may have no file catalog)"},
        {R"({"command":"catalog dump","stdout":["garbage"],"stderr":["x \"tab\there\""],"exit":0})",
         R"(pbs command failed: could not parse catalog dump (output starts with: "garbage\nx \"tab\there\"\n"))"},
        {R"({"command":"catalog dump","stderr":["Error: missing key"],"exit":255})",
         "pbs command failed: Error: missing key"},
    };
    for (const auto& c : cases) {
        // Drops the rule of the previous round so that it cannot answer in place of the new one.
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
    // The line of 300 letters is quoted up to 240 characters. The cut falls before the line's end,
    // so no \n shows up in the message.
    EXPECT_EQ(r.error().display(), "pbs command failed: could not parse catalog dump (output starts with: \"" +
                                       std::string(240, 'z') + "\")");
    // None of the failed loads may leave an entry, or a later load without refresh would be
    // answered from it.
    EXPECT_EQ(catalog_cache::size(), 0u);
}

TEST_F(CatalogLoadTest, AFailedRefreshKeepsTheCachedCatalog) {
    auto cached = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", false);
    ASSERT_TRUE(cached.has_value());
    // The client fails without printing anything, so the message falls back to the exit code.
    fake().add_rule(R"({"command":"catalog dump","exit":3})");
    auto failed = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "pbs command failed: exit code 3");
    // The old entry must be replaced after a successful dump, not removed before it: the same
    // object is still found here.
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(9, kSnap, "root.pxar", std::nullopt)), *cached);
}

TEST_F(CatalogLoadTest, LinesOnStandardErrorCountToo) {
    fake().add_rule(
        R"({"command":"catalog dump","stdout":["f \"./root.pxar.didx/a\""],"stderr":["f \"./root.pxar.didx/b\""],"exit":0})");
    auto r = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)->size(), 2u);
}

// ---- the dump read while it arrives ---------------------------------------------------------------

class CatalogStreamTest : public CatalogLoadTest {
protected:
    // A snapshot `day` days after May 1 (at most 8) whose dump is exactly `bytes`, printed on
    // standard error as the client prints dumps; its path.
    std::string dump_is(int day, const std::string& bytes) {
        const std::string file = fmt::format("dump{}.txt", day);
        // Binary mode keeps CRLF and stray bytes as given. The temporary stream is closed at the
        // end of this statement, so the file is complete before the client reads it.
        std::ofstream(fake().state_dir() / file, std::ios::binary) << bytes;
        // Doubled braces are fmt's escape for literal ones. Day 3 gives dump3.txt, a time three
        // times 86400 seconds after May 1, and a path with 2024-05-04. The path has a fixed zero
        // before the day, so it holds for single digits only.
        add_snapshot(kMay1 + day * 86400, R"(["root.pxar"])", fmt::format(R"({{"catalog_file":"{}"}})", file));
        return fmt::format("host/pc1/2024-05-0{}T10:00:00Z", 1 + day);
    }
};

TEST_F(CatalogStreamTest, ADumpReadWhileItArrivesIsTheDumpReadWhole) {
    const std::string big_folder = [] {
        std::string s;
        // Each line is 44 bytes long, so the folder comes to 220,000 bytes. The entry "zz" added
        // after it in the last case shows that reading goes on to the end.
        for (int i = 0; i < 5000; ++i) s += fmt::format("f \"./root.pxar.didx/big/file {:04}.txt\" 12 x\n", i);
        return s;
    }();
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"CRLF ends and blank lines", "d \"./root.pxar.didx/etc\"\r\n\r\nf \"./root.pxar.didx/etc/hosts\"\r\n"},
        {"escaped line ends and quotes in names",
         "f \"./root.pxar.didx/a\\nb\"\nf \"./root.pxar.didx/q\\\"uote\"\nf './root.pxar.didx/tab\\there'\n"},
        {"bytes that are no UTF-8", "f \"./root.pxar.didx/caf\xE9\"\nf \"./root.pxar.didx/ok\"\n"},
        {"output cut off in its last line", "f \"./root.pxar.didx/a/b\"\nf \"./root.pxar.didx/a/trunc"},
        {"a last line without its end", "d \"./root.pxar.didx/x\"\nf \"./root.pxar.didx/x/y\""},
        {"log lines between entries", "INFO: starting\nf \"./root.pxar.didx/k\"\nsome note\nf \"./etc.pxar.didx/z\"\n"},
        {"more than the kept start of a stream", big_folder + "f \"./root.pxar.didx/zz\"\n"},
    };
    int day = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets its own day, so its snapshot is not cached yet and the load without
        // refresh really reads the dump. The seven cases use days 1 to 7, within the limit of
        // dump_is.
        const std::string snapshot = dump_is(++day, c.bytes);
        auto r = load_catalog_lines(std::nullopt, make_profile(), snapshot, "root.pxar", false);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        // The text as one piece, decoded as the client's output is.
        EXPECT_EQ((*r)->lines(), catalog::parse_catalog_dump(text::utf8_lossy(c.bytes), "root.pxar").lines());
    }
    // Two of them spelled out.
    EXPECT_EQ(catalog::parse_catalog_dump("f \"./root.pxar.didx/a\\nb\"", "root.pxar").lines(),
              (std::vector<CatalogLine>{{"root.pxar", "a\nb", false}}));
    // The line cut off before its closing quote gives no entry, while the folder "a" is added from
    // the path "a/b" although no line names it.
    EXPECT_EQ(
        catalog::parse_catalog_dump("f \"./root.pxar.didx/a/b\"\nf \"./root.pxar.didx/a/trunc", "root.pxar").lines(),
        (std::vector<CatalogLine>{{"root.pxar", "a", true}, {"root.pxar", "a/b", false}}));
}

TEST_F(CatalogStreamTest, AClientThatFailsAfterMuchOfADumpFailsWithItsOwnWords) {
    // Far more dump on standard error than is kept as text, then the client's error.
    std::string rule = R"({"command":"catalog dump","stderr":[)";
    // About 111,000 bytes of well-formed entries come before the error. They must neither be
    // cached as a partial catalog nor crowd the last line out of the message.
    for (int i = 0; i < 3000; ++i) rule += fmt::format(R"("f \"./root.pxar.didx/d/file{:05}\" 1 x",)", i);
    rule += R"("Error: connection reset by peer"],"exit":255})";
    fake().add_rule(rule);
    auto r = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: Error: connection reset by peer");
    EXPECT_EQ(catalog_cache::size(), 0u);

    // Much output that names no entry: its start is quoted.
    fake().clear_rules();
    std::string garbage = R"({"command":"catalog dump","stdout":[)";
    // The first line begins with a non-ASCII letter, which must be quoted as it is and not as an
    // escape. Each element ends in a comma, so the plain "end" element is needed to close the JSON
    // array.
    for (int i = 0; i < 4000; ++i) garbage += fmt::format(R"("{}garbage line {:05}",)", i == 0 ? "\u00e9" : "", i);
    garbage += R"("end"],"exit":0})";
    fake().add_rule(garbage);
    r = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", true);
    ASSERT_FALSE(r.has_value());
    const std::string start = r.error().display();
    // Just the beginning and the closing quote are compared, so this check does not depend on
    // where exactly the long output is cut.
    EXPECT_TRUE(
        start.starts_with("pbs command failed: could not parse catalog dump (output starts with: \"\u00e9garbage "
                          "line 00000\\ngarbage line 00001\\n"))
        << start;
    EXPECT_TRUE(start.ends_with("\")")) << start;
}

}  // namespace
}  // namespace corvanta::restore
