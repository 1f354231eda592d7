// The process-wide catalog cache, its keys, and loading catalogs through it with the fake client.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/restore/catalog/catalog.hpp"
#include "tests/support/catalog_fixture.hpp"

namespace corvanta::restore {
namespace {

using corvanta::testing::CatalogLoadTest;

class CatalogCacheTest : public ::testing::Test {
protected:
    void SetUp() override { clear_all_catalog_cache(); }
    void TearDown() override {
        catalog_cache::set_line_budget(catalog_cache::kDefaultLineBudget);
        clear_all_catalog_cache();
    }
};

SharedCatalog make(std::vector<CatalogLine> lines) { return std::make_shared<const Catalog>(std::move(lines)); }

// A catalog of `n` files, distinct by `tag`.
SharedCatalog make_sized(std::size_t n, const std::string& tag) {
    std::vector<CatalogLine> lines;
    lines.reserve(n);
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
    const std::string b = catalog_cache_key(1, "s", "root.pxar", 4);

    EXPECT_EQ(catalog_cache::lookup(a), nullptr);
    catalog_cache::store(a, first);
    catalog_cache::store(b, second);
    EXPECT_EQ(catalog_cache::lookup(a), first);  // the same object, not a copy
    EXPECT_EQ(catalog_cache::lookup(b), second);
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
    EXPECT_EQ(catalog_cache::store("k2", same, "1:snap"), one);
    EXPECT_EQ(catalog_cache::store("k3", other, "1:snap"), other);
    EXPECT_EQ(catalog_cache::store("k4", same, "2:snap"), same);  // another group shares nothing
    EXPECT_EQ(catalog_cache::size(), 4U);
    EXPECT_EQ(catalog_cache::distinct_catalogs(), 3U);
    EXPECT_EQ(catalog_cache::lookup("k2"), one);
}

TEST_F(CatalogCacheTest, TheDefaultBudgetKeepsAFewLargeCatalogs) {
    EXPECT_EQ(catalog_cache::line_budget(), catalog_cache::kDefaultLineBudget);
    EXPECT_GE(catalog_cache::kDefaultLineBudget, 3U * 300'000U);
}

TEST_F(CatalogCacheTest, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
    catalog_cache::set_line_budget(300);
    std::vector<SharedCatalog> held;
    for (int i = 0; i < 10; ++i) {
        const std::string key = catalog_cache_key(1, "snap" + std::to_string(i), "root.pxar", std::nullopt);
        held.push_back(
            catalog_cache::store(key, make_sized(100, "s" + std::to_string(i)), "1:snap" + std::to_string(i)));
        EXPECT_LE(catalog_cache::total_lines(), 300U) << "after catalog " << i;
        EXPECT_EQ(catalog_cache::lookup(key), held.back()) << "the newest stays cached";
        // A look-up makes the first catalog recently used, so it outlives later ones.
        (void)catalog_cache::lookup(catalog_cache_key(1, "snap0", "root.pxar", std::nullopt));
    }
    EXPECT_EQ(catalog_cache::size(), 3U);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap0", "root.pxar", std::nullopt)), held[0]);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap8", "root.pxar", std::nullopt)), held[8]);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap1", "root.pxar", std::nullopt)), nullptr);
    EXPECT_EQ(catalog_cache::lookup(catalog_cache_key(1, "snap7", "root.pxar", std::nullopt)), nullptr);
    // Catalogs dropped from the cache stay whole for the callers still holding them.
    for (const auto& catalog : held) EXPECT_EQ(catalog->size(), 100U);
}

TEST_F(CatalogCacheTest, ACatalogUnderSeveralKeysCountsOnce) {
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
    const SharedCatalog huge = catalog_cache::store("huge", make_sized(80, "h"));
    EXPECT_EQ(catalog_cache::lookup("huge"), huge);
    EXPECT_EQ(catalog_cache::lookup("small"), nullptr);
    EXPECT_EQ(catalog_cache::size(), 1U);
    catalog_cache::store("next", make_sized(10, "n"));
    EXPECT_EQ(catalog_cache::lookup("huge"), nullptr);
    EXPECT_EQ(catalog_cache::total_lines(), 10U);
    // Lowering the budget drops what no longer fits at once.
    catalog_cache::store("more", make_sized(10, "m"));
    catalog_cache::set_line_budget(15);
    EXPECT_EQ(catalog_cache::size(), 1U);
    EXPECT_NE(catalog_cache::lookup("more"), nullptr);
}

TEST_F(CatalogCacheTest, ConcurrentUseIsSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const std::string key = catalog_cache_key(t, "snap", "root.pxar", i);
                catalog_cache::store(key, make({{"root.pxar", "f" + std::to_string(i % 7), false}}), "g");
                (void)catalog_cache::lookup(key);
                if (i % 50 == 0) clear_all_catalog_cache();
            }
        });
    }
    for (auto& th : threads) th.join();
    clear_all_catalog_cache();
    EXPECT_EQ(catalog_cache::size(), 0U);
}

// ---- loading through the cache, with the fake client ---------------------------------------------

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
        {R"({"command":"catalog dump","stderr":["Error: missing key"],"exit":255})",
         "pbs command failed: Error: missing key"},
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
    EXPECT_EQ(r.error().display(), "pbs command failed: could not parse catalog dump (output starts with: \"" +
                                       std::string(240, 'z') + "\")");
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
    fake().add_rule(
        R"({"command":"catalog dump","stdout":["f \"./root.pxar.didx/a\""],"stderr":["f \"./root.pxar.didx/b\""],"exit":0})");
    auto r = load_catalog_lines(std::nullopt, make_profile(), kSnap, "root.pxar", false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)->size(), 2u);
}

}  // namespace
}  // namespace corvanta::restore
