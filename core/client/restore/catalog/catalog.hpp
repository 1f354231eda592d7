// File catalogs of snapshots: fetching them with the client's "catalog dump", reading the dump,
// browsing one folder at a time, and the process-wide cache of parsed catalogs.
//
// A catalog can hold millions of lines, so it is kept compactly: the paths in a few large text
// blocks, sixteen bytes per line, archive names stored once, lines sorted by archive and path. Browsing a
// folder searches that order instead of walking every line. A parsed catalog never changes; the
// cache and its callers share it, and catalogs of equal content cached under several keys are
// one object.
//
// A catalog, once fetched for a (profile, snapshot, archive, key override) combination, stays cached
// while the cache's memory and lines (each distinct catalog counted once) fit its budgets; past
// them, the least recently used keys are dropped until they fit again. The most recently used key always stays, so
// one catalog larger than the whole budget is still browsed without a dump per folder. A dropped
// catalog lives on while a caller still holds it. The local data wipe empties the cache, through
// clear_all_catalog_cache().
//
// A dump is read line by line while the client prints it, into the catalog being built; the client's
// output is never held whole.
//
// The definitions are split by concern: catalog_store (the compact form and its builder),
// catalog_parse (reading a dump), catalog_browse (one folder at a time) and catalog_cache (the
// cache and loading through it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/model/profile.hpp"

namespace corvanta::restore {

// Time limit of a catalog dump.
inline constexpr std::chrono::milliseconds kCatalogDumpLimit = std::chrono::seconds(600);

// One entry of a parsed catalog, as a value.
struct CatalogLine {
    std::string archive;  // archive name, e.g. "root.pxar"; never empty
    std::string path;     // path inside the archive without leading or trailing '/'; never empty
    bool is_dir = false;

    friend bool operator==(const CatalogLine&, const CatalogLine&) = default;
};

// One entry of a parsed catalog, pointing into the catalog (valid while the catalog lives).
struct CatalogLineView {
    std::string_view archive;
    std::string_view path;
    bool is_dir = false;
};

// The path bytes of a catalog, in blocks of up to 4 MiB (the first up to 256 KiB). A catalog grows
// without copying what it holds already (a block grows on its own, the ones before it stay as they
// are), and an offset names its block in its upper bits. A path never spans two blocks; a longer one has a block of its
// own. Views are taken only once nothing is appended any more.
class PathText {
public:
    static constexpr unsigned kBlockBits = 22;
    static constexpr std::uint64_t kBlockSize = std::uint64_t{1} << kBlockBits;
    // The first block holds less: small catalogs stay in it, large ones go on in full blocks.
    static constexpr std::uint64_t kFirstBlockSize = std::uint64_t{256} << 10;

    // Appends `path`; its offset.
    std::uint64_t append(std::string_view path);
    [[nodiscard]] std::string_view view(std::uint64_t offset, std::uint32_t length) const {
        return {blocks_[offset >> kBlockBits].data() + (offset & (kBlockSize - 1)), length};
    }
    // Gives back spare room of blocks that are much larger than what they hold.
    void shrink_to_fit();
    [[nodiscard]] std::size_t used_bytes() const;
    [[nodiscard]] std::size_t memory_bytes() const;

private:
    std::vector<std::string> blocks_;
};

// A parsed catalog: no two lines for the same archive and path, sorted by archive, then path, in
// ascending byte order. Immutable once built.
class Catalog {
public:
    Catalog() = default;
    // The lines sorted, with lines of the same archive and path merged (a folder when either is).
    // No folders are added for the lines' ancestors.
    explicit Catalog(std::vector<CatalogLine> lines);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] CatalogLineView operator[](std::size_t index) const;
    [[nodiscard]] std::string_view path_at(std::size_t index) const;
    [[nodiscard]] bool is_dir_at(std::size_t index) const { return (entries_[index].archive & 1U) != 0; }
    // Every line as a value, in order.
    [[nodiscard]] std::vector<CatalogLine> lines() const;

    // The distinct archive names that have lines or (read from a dump) an own entry, ascending.
    [[nodiscard]] const std::vector<std::string>& archives() const { return archives_; }
    // The index range [first, last) of the lines of exactly `archive`; empty when it has none.
    [[nodiscard]] std::pair<std::size_t, std::size_t> archive_range(std::string_view archive) const;
    // The first index in [first, last) whose path is not below `path` in byte order; `first` and
    // `last` must lie within one archive's range.
    [[nodiscard]] std::size_t lower_bound(std::size_t first, std::size_t last, std::string_view path) const;
    // The index of a line, if the catalog has it.
    [[nodiscard]] std::optional<std::size_t> find(std::string_view archive, std::string_view path) const;

    // Bytes held by the catalog (paths, lines, archive names).
    [[nodiscard]] std::size_t memory_bytes() const;

    friend bool operator==(const Catalog& a, const Catalog& b);

private:
    friend class CatalogBuilder;
    struct Entry {
        std::uint64_t offset = 0;   // of the path in text_
        std::uint32_t length = 0;   // of the path
        std::uint32_t archive = 0;  // index into archives_ shifted left by one; the low bit marks a folder
    };
    [[nodiscard]] std::string_view path_of(const Entry& e) const { return text_.view(e.offset, e.length); }
    // Drops path bytes that no line uses any more (`unused` of them, left by merged duplicates) and
    // spare capacity.
    void compact_text(std::size_t unused);

    std::vector<std::string> archives_;
    std::vector<std::size_t> archive_starts_;  // archives_.size() + 1 bounds into entries_
    PathText text_;
    std::vector<Entry> entries_;
};

using SharedCatalog = std::shared_ptr<const Catalog>;

// One child of a browsed folder.
struct CatalogEntry {
    std::string name;     // the child's own name
    std::string path;     // parent path, "/" and name; the name alone at the archive's top
    bool is_dir = false;
    std::string archive;  // the archive browsed

    friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// What the desktop program asks to browse.
struct ListCatalogRequest {
    std::int64_t profile_id = 0;
    std::string snapshot;
    std::string archive_name;
    std::string parent_path;  // empty: the archive's top folder
    std::optional<std::int64_t> encryption_key_id;  // replaces the profile's own key
    bool force_refresh = false;
    // The key fingerprint the snapshot listing gave: without a key id the service uses the stored
    // key it matches, else the profile's own key.
    std::optional<std::string> snapshot_fingerprint = std::nullopt;

    friend bool operator==(const ListCatalogRequest&, const ListCatalogRequest&) = default;
};

// One browsed folder.
struct ListCatalogResponse {
    std::string parent_path;             // without leading or trailing "/", blanks kept
    std::vector<CatalogEntry> entries;   // folders first, then by case-folded name
    std::vector<std::string> archives;   // every archive of the catalog, ascending
    std::string suggested_archive;       // the archive with the most lines

    friend bool operator==(const ListCatalogResponse&, const ListCatalogResponse&) = default;
};

// The cache key "{profile}:{snapshot}:{archive}:key={override}", the override written as "None" or
// "Some(<id>)". The profile's own key id is not part of it.
[[nodiscard]] std::string catalog_cache_key(std::int64_t profile_id, std::string_view snapshot,
                                            std::string_view archive_name,
                                            std::optional<std::int64_t> key_id_override);

namespace catalog_cache {

// The catalog stored under `key`, shared, or nullptr. The cache lock is held only for the look-up.
[[nodiscard]] SharedCatalog lookup(const std::string& key);
// Stores `catalog` under `key`, replacing what was there, and returns what was stored. When a
// catalog of equal content is already cached under another key of the same `group` (by convention
// profile and snapshot), that one is stored under `key` too and the new one is dropped. The lock is not held
// while catalogs are compared.
SharedCatalog store(const std::string& key, SharedCatalog catalog, const std::string& group = {});
// How many keys are cached, and how many distinct catalogs they hold.
[[nodiscard]] std::size_t size();
[[nodiscard]] std::size_t distinct_catalogs();
// The lines of all distinct cached catalogs together.
[[nodiscard]] std::size_t total_lines();

// The cache is bounded by the memory its distinct catalogs take (memory_bytes()): the default
// holds three catalogs of 1,000,000 files with paths of about 40 bytes (some 60 MiB each).
inline constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;
// A second bound in catalog lines, for catalogs of very short paths.
inline constexpr std::size_t kDefaultLineBudget = 4'000'000;
// The budgets; setting one drops least recently used keys until the cache fits.
[[nodiscard]] std::size_t byte_budget();
void set_byte_budget(std::size_t bytes);
[[nodiscard]] std::size_t line_budget();
void set_line_budget(std::size_t lines);
// The memory of all distinct cached catalogs together.
[[nodiscard]] std::size_t total_bytes();

}  // namespace catalog_cache

// Empties the process-wide catalog cache. Never fails.
void clear_all_catalog_cache() noexcept;

// The text a catalog dump's two streams are read as: standard output, a newline when it does not
// end with one, then standard error; a stream that is blank contributes nothing.
[[nodiscard]] std::string combine_catalog_output(std::string_view stdout_text, std::string_view stderr_text);

// The parsed catalog of a snapshot: from the cache unless `force_refresh`, else from "catalog dump
// {snapshot}" run with the key `key_id_override` (or the profile's own) in read mode and the client's
// log output switched off; a fresh catalog replaces the cached one. Failures: the runner's; the
// client's failure text; "catalog dump returned no data (snapshot may have no file catalog)";
// "could not parse catalog dump (output starts with: {quoted start})". Nothing is cached on failure.
[[nodiscard]] Result<SharedCatalog> load_catalog_lines(std::optional<std::int64_t> key_id_override,
                                                       const profile::BackupProfile& profile,
                                                       std::string_view snapshot, std::string_view archive_name,
                                                       bool force_refresh,
                                                       std::chrono::milliseconds limit = kCatalogDumpLimit);

// One folder of a snapshot's catalog (loaded or taken from the cache, see load_catalog_lines)
// with the request's key override, else the profile's key. Snapshot or archive texts that start
// with "-" are refused. The folder is stripped of "/" at both ends, never of blanks; the children are
// those of the request's archive name, trimmed. The archives are the catalog's, else (none in the
// catalog) what "snapshot files" lists, else none. The suggested archive is the one with the most
// lines, else the first archive, else the trimmed request archive. A listing of the top folder that
// finds nothing in a catalog naming no file or folder fails with "backup catalog is empty or could
// not be read — try “Reload file list” or restore via CLI".
[[nodiscard]] Result<ListCatalogResponse> list_catalog(const profile::BackupProfile& profile,
                                                       const ListCatalogRequest& request);

// One browsed folder as the JSON text of list_catalog()'s answer, written straight from the
// catalog: a folder of many children costs no CatalogEntry of its own per child.
struct ListCatalogJson {
    std::string json;         // exactly json::to_json() of list_catalog()'s answer; empty when not written
    std::size_t entries = 0;  // the folder's children
};

// The same as list_catalog(), answered as text. A folder of more children than `max_entries` is
// counted, and its text not written.
[[nodiscard]] Result<ListCatalogJson> list_catalog_json(const profile::BackupProfile& profile,
                                                        const ListCatalogRequest& request,
                                                        std::size_t max_entries = SIZE_MAX);

namespace catalog {

// Reads a catalog dump (see the grammar in catalog_parse.cpp). Lines without an archive of their own
// belong to `fallback_archive` ("root.pxar" when that is empty). Every ancestor of an entry is added
// as a folder. Never fails; unreadable lines are skipped.
[[nodiscard]] Catalog parse_catalog_dump(std::string_view text, std::string_view fallback_archive);
// The same for a dump that arrives as several texts read one after the other (each ends its last
// line), without joining them first.
[[nodiscard]] Catalog parse_catalog_dump_parts(const std::vector<std::string_view>& texts,
                                               std::string_view fallback_archive);

// The children of one folder of one archive: folders first, then by case-folded name.
[[nodiscard]] std::vector<CatalogEntry> list_children(const Catalog& catalog, std::string_view parent_path,
                                                      std::string_view archive_name);
// The archive with the most lines (of equal counts, the last in byte order); none when empty.
[[nodiscard]] std::optional<std::string> primary_archive(const Catalog& catalog);
// The distinct archive names, ascending.
[[nodiscard]] std::vector<std::string> archives_in_lines(const Catalog& catalog);
[[nodiscard]] bool has_entries(const Catalog& catalog);

}  // namespace catalog

}  // namespace corvanta::restore

namespace corvanta::json {

template <>
struct Record<restore::CatalogEntry> {
    using T = restore::CatalogEntry;
    static constexpr std::string_view name = "CatalogEntry";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("name", &T::name, Write::Always, required),
                                              field("path", &T::path, Write::Always, required),
                                              field("is_dir", &T::is_dir, Write::Always, required),
                                              field("archive", &T::archive, Write::Always, required));
        return t;
    }
};

template <>
struct Record<restore::ListCatalogRequest> {
    using T = restore::ListCatalogRequest;
    static constexpr std::string_view name = "ListCatalogRequest";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(field("profile_id", &T::profile_id, Write::Always, required),
                            field("snapshot", &T::snapshot, Write::Always, required),
                            field("archive_name", &T::archive_name, Write::Always, required),
                            field("parent_path", &T::parent_path, Write::Always, keep_default),
                            field("encryption_key_id", &T::encryption_key_id, Write::Always, keep_default),
                            field("force_refresh", &T::force_refresh, Write::Always, keep_default),
                            field("snapshot_fingerprint", &T::snapshot_fingerprint, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<restore::ListCatalogResponse> {
    using T = restore::ListCatalogResponse;
    static constexpr std::string_view name = "ListCatalogResponse";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("parent_path", &T::parent_path, Write::Always, keep_default),
                                              field("entries", &T::entries, Write::Always, keep_default),
                                              field("archives", &T::archives, Write::Always, keep_default),
                                              field("suggested_archive", &T::suggested_archive, Write::Always, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
