#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/restore/catalog.hpp"

namespace corvanta::restore {
namespace {

class CatalogCacheTest : public ::testing::Test {
protected:
    void SetUp() override { clear_all_catalog_cache(); }
    void TearDown() override { clear_all_catalog_cache(); }
};

SharedCatalog make(std::vector<CatalogLine> lines) { return std::make_shared<const Catalog>(std::move(lines)); }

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

}  // namespace
}  // namespace corvanta::restore
