/*
 * Exercises a process-wide catalog cache: how its string keys are built, how entries are stored,
 * replaced and cleared, and how it holds up under several threads. Lookups return an optional, so
 * a missing entry differs from an empty catalog.
 */
#include "core/restore/catalog.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::restore {
namespace {

// Clearing before each test matters because the cache outlives the fixture, and leftover entries
// would upset the size checks.
class CatalogCacheTest : public ::testing::Test {
protected:
    void SetUp() override { clear_all_catalog_cache(); }
    void TearDown() override { clear_all_catalog_cache(); }
};

TEST_F(CatalogCacheTest, KeyNamesProfileSnapshotArchiveAndOverride) {
    struct Case {
        std::int64_t profile;
        std::string snapshot;
        std::string archive;
        std::optional<std::int64_t> key_override;
        std::string expected;
    };
    // Parts are joined by colons without escaping, so empty ones leave bare colons, as in "0:::".
    // Some(-1) keeps a negative override apart from None.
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
    const Catalog first = {{"root.pxar", "etc", true}, {"root.pxar", "etc/hosts", false}};
    const Catalog second = {{"root.pxar", "usr", true}};
    // The two keys differ only in the override, so sharing one entry would break the size of 2
    // below.
    const std::string a = catalog_cache_key(1, "s", "root.pxar", std::nullopt);
    const std::string b = catalog_cache_key(1, "s", "root.pxar", 4);

    EXPECT_EQ(catalog_cache::lookup(a), std::nullopt);
    catalog_cache::store(a, first);
    catalog_cache::store(b, second);
    EXPECT_EQ(catalog_cache::lookup(a), first);
    EXPECT_EQ(catalog_cache::lookup(b), second);
    catalog_cache::store(a, second);
    EXPECT_EQ(catalog_cache::lookup(a), second);
    EXPECT_EQ(catalog_cache::size(), 2U);

    clear_all_catalog_cache();
    EXPECT_EQ(catalog_cache::size(), 0U);
    EXPECT_EQ(catalog_cache::lookup(a), std::nullopt);
    EXPECT_EQ(catalog_cache::lookup(b), std::nullopt);
    clear_all_catalog_cache();  // an empty cache clears without trouble
    EXPECT_EQ(catalog_cache::size(), 0U);
}

TEST_F(CatalogCacheTest, ConcurrentUseIsSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const std::string key = catalog_cache_key(t, "snap", "root.pxar", i);
                catalog_cache::store(key, {{"root.pxar", "f" + std::to_string(i), false}});
                (void)catalog_cache::lookup(key);
                // This also wipes the other threads' entries, so a lookup may rightly find nothing
                // and its result is ignored.
                if (i % 50 == 0) clear_all_catalog_cache();
            }
        });
    }
    for (auto& th : threads) th.join();
    // Threads go on storing after their last clear at i = 150, so entries remain once all have
    // joined.
    clear_all_catalog_cache();
    EXPECT_EQ(catalog_cache::size(), 0U);
}

}  // namespace
}  // namespace corvanta::restore
