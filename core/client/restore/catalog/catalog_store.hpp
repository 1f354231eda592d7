// What the files of the catalog module share and callers never use: the builder that turns
// collected lines into a compact Catalog (for the Catalog constructor and the dump reader), and the
// module's log target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/client/restore/catalog/catalog.hpp"

namespace corvanta::restore {

inline constexpr std::string_view kCatalogLogTarget = "corvanta::restore::catalog";

// Collects lines (copying their paths into one text block) and turns them into a Catalog.
class CatalogBuilder {
    static_assert(sizeof(Catalog::Entry) == 16, "a catalog line takes sixteen bytes");

public:
    void reserve(std::size_t lines) { entries_.reserve(lines); }
    void add(std::string_view archive, std::string_view path, bool is_dir);
    // Makes `archive` one of the catalog's archives, also when no line of it follows (an archive
    // without files).
    void add_archive(std::string_view archive) { (void)archive_id(archive); }
    // The catalog of the lines added: sorted, equal lines merged, and with `add_ancestors` a folder
    // for every ancestor of a line that has no line of its own. The builder is spent afterwards.
    [[nodiscard]] Catalog finish(bool add_ancestors);

private:
    std::uint32_t archive_id(std::string_view archive);
    // Merges runs of equal lines; returns the path bytes the dropped lines leave unused.
    template <class Same>
    static std::size_t merge_equal(std::vector<Catalog::Entry>& entries, Same same);
    // Puts the lines of each archive together (in archive order), keeping their order otherwise.
    static void group_by_archive(std::vector<Catalog::Entry>& entries, std::size_t archives);
    // Sorts lines of one archive that are mostly in order already, as the client lists them.
    template <class Less>
    static void sort_mostly_ordered(std::vector<Catalog::Entry>::iterator first,
                                    std::vector<Catalog::Entry>::iterator last, Less less);
    // Folders for every ancestor of a line that the catalog does not hold.
    template <class View, class Less>
    std::vector<Catalog::Entry> missing_ancestors(View view, Less less) const;

    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::uint32_t last_id_ = kNone;
    PathText text_;
    std::vector<Catalog::Entry> entries_;
};

namespace catalog {

// Reads a dump line by line as it arrives (the grammar is in catalog_parse.cpp), so that no more
// than the line at hand is held besides the catalog being built.
class DumpReader {
public:
    // Lines without an archive of their own belong to `fallback_archive` ("root.pxar" when empty).
    explicit DumpReader(std::string_view fallback_archive);
    // One line, without its line end. True when it named an entry.
    bool line(std::string_view text);
    // The catalog of the lines read, with folders for their ancestors; logs "parsed catalog dump".
    // The reader is spent afterwards.
    [[nodiscard]] Catalog finish();
    void reserve(std::size_t lines) { builder_.reserve(lines); }

private:
    std::string fallback_;
    std::string scratch_;
    std::size_t unparsed_ = 0;
    CatalogBuilder builder_;
};

}  // namespace catalog

}  // namespace corvanta::restore
