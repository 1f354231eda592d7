// File catalogs of snapshots and their process-wide cache.
//
// A catalog, once fetched for a (profile, snapshot, archive, key override) combination, is kept for
// the life of the process; nothing expires or is evicted one entry at a time. Only the local data
// wipe empties the cache, through clear_all_catalog_cache().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::restore {

// One entry of a parsed catalog.
struct CatalogLine {
    std::string archive;  // archive name, e.g. "root.pxar"; never empty
    std::string path;     // path inside the archive without leading or trailing '/'; never empty
    bool is_dir = false;

    friend bool operator==(const CatalogLine&, const CatalogLine&) = default;
};

// A parsed catalog: no two lines for the same archive and path, sorted by archive, then path.
using Catalog = std::vector<CatalogLine>;

// The cache key "{profile}:{snapshot}:{archive}:key={override}", the override written as "None" or
// "Some(<id>)". The profile's own key id is not part of it.
[[nodiscard]] std::string catalog_cache_key(std::int64_t profile_id, std::string_view snapshot,
                                            std::string_view archive_name,
                                            std::optional<std::int64_t> key_id_override);

namespace catalog_cache {

// A copy of the catalog stored under `key`, if any. The cache lock is held only while copying.
[[nodiscard]] std::optional<Catalog> lookup(const std::string& key);
// Stores `catalog` under `key`, replacing what was there.
void store(const std::string& key, Catalog catalog);
// How many catalogs are cached.
[[nodiscard]] std::size_t size();

}  // namespace catalog_cache

// Empties the process-wide catalog cache. Never fails.
void clear_all_catalog_cache() noexcept;

}  // namespace corvanta::restore
