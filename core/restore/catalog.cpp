#include "core/restore/catalog.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace corvanta::restore {

namespace catalog_cache {
namespace {

// The cache of the whole process, created empty on first use. The mutex is held only for short,
// non-blocking stretches (look up, store, clear), never while a catalog is being fetched.
struct Cache {
    std::mutex mu;
    std::map<std::string, Catalog, std::less<>> entries;  // guarded by mu
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

std::optional<Catalog> lookup(const std::string& key) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return std::nullopt;
    return it->second;
}

void store(const std::string& key, Catalog catalog) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    c.entries.insert_or_assign(key, std::move(catalog));
}

std::size_t size() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    return c.entries.size();
}

}  // namespace catalog_cache

std::string catalog_cache_key(std::int64_t profile_id, std::string_view snapshot, std::string_view archive_name,
                              std::optional<std::int64_t> key_id_override) {
    const std::string key_part = key_id_override ? fmt::format("Some({})", *key_id_override) : std::string("None");
    return fmt::format("{}:{}:{}:key={}", profile_id, snapshot, archive_name, key_part);
}

void clear_all_catalog_cache() noexcept {
    // The entries are moved out under the lock and freed after it, so a large cache never holds
    // other users of the lock while its memory is released.
    std::map<std::string, Catalog, std::less<>> old;
    {
        auto& c = catalog_cache::cache();
        std::lock_guard lock(c.mu);
        old.swap(c.entries);
    }
}

}  // namespace corvanta::restore
