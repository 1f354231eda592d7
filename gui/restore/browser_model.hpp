// The Restore page's catalog browser on plain data: the archive list of a snapshot, the search
// filters, the selection of catalog entries and the paths a selection restores.
//
// A folder of a catalog can hold tens of thousands of entries and the search runs on every change
// of the search text, so a listing is kept together with its lower-cased search keys, computed
// once when the listing arrives (on the worker that fetched it), never per keystroke.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/snapshots.hpp"
#include "core/model/profile.hpp"
#include "gui/state/archive_item.hpp"

namespace corvanta::restore::browser {

// One line of the archive list: the archive name as the client names it ("docs.pxar") and the
// row's title (a backup path, "Pre-backup staging", or the archive name saying that its original
// folder is unknown).
using ::corvanta::browser::ArchiveBrowseItem;

// A listing with its search keys: keys[i] holds the lower-cased name, path and archive of
// entries[i], separated by NUL bytes (a search text never holds one, so no match spans two).
struct IndexedEntries {
    std::vector<CatalogEntry> entries;
    std::vector<std::string> keys;

    [[nodiscard]] bool empty() const { return entries.empty(); }
    [[nodiscard]] std::size_t size() const { return entries.size(); }
};

// The listing with its keys computed.
[[nodiscard]] IndexedEntries index_entries(std::vector<CatalogEntry> entries);

// The search text as it is compared: trimmed of Unicode white space, then lower-cased.
[[nodiscard]] std::string search_key(std::string_view query);

// The positions of the entries that a search text lets through, in listing order: all for a
// blank text, else those whose name, path or archive holds the text in any case.
[[nodiscard]] std::vector<std::size_t> matching(const IndexedEntries& listing, std::string_view query);
// The entries themselves.
[[nodiscard]] std::vector<CatalogEntry> filter_entries(const IndexedEntries& listing, std::string_view query);
// The archive items whose label or archive name holds the search text in any case; all for a
// blank text.
[[nodiscard]] std::vector<ArchiveBrowseItem> filter_archive_items(const std::vector<ArchiveBrowseItem>& items,
                                                                  std::string_view query);

// The archives to offer for a snapshot, sorted by label (bytes): each backup path's archive (the
// first path of a name wins; left to the snapshot's own when the snapshot holds an archive of that
// name that is not certainly that path's), the staging folder's when the profile backs one up,
// then the snapshot's own ".pxar" archives that neither names, labelled with the path they
// certainly come from (restore_paths::archive_source_root()), else unknown_place_label(). When
// the snapshot's ".pxar" archives are listed, a path's or the staging folder's archive that the
// snapshot lacks is not offered: only a listing without them offers the profile's names.
[[nodiscard]] std::vector<ArchiveBrowseItem> resolve_archive_items(const PbsSnapshotInfo& snapshot,
                                                                   const profile::BackupProfile& profile);

// The title of an archive whose original folder is not certain: "{archive} (original folder
// unknown)", translated.
[[nodiscard]] std::string unknown_place_label(std::string_view archive);

// The parent folder of a folder path ("/" at both ends ignored, blanks kept as part of the names):
// "a/b" for "a/b/c", "" for "a", " a" for " a/b "; none for a path of only "/" or nothing.
[[nodiscard]] std::optional<std::string> parent_path(std::string_view path);

// "cat|{archive}|{path}": the key of an entry in the selection and its row's widget name.
[[nodiscard]] std::string selection_key(const CatalogEntry& entry);

using Selection = std::map<std::string, CatalogEntry>;

// Puts every entry into the selection under its key (replacing).
void select_entries_in_view(Selection& selection, const std::vector<CatalogEntry>& entries);
// Copies of the selected entries, in key order.
[[nodiscard]] std::vector<CatalogEntry> selected_catalog_entries(const Selection& selection);
// The folders (archive, path inside it) whose listings tell whether a snapshot holds the ticked
// entries: each entry's parent folder, each once.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> selection_folders(const Selection& selection);
// The ticked entries the listings of those folders (entries of another snapshot) do not name.
[[nodiscard]] std::vector<std::string> selection_keys_missing(const Selection& selection,
                                                              const std::vector<CatalogEntry>& listed);
// "{count} ticked item(s) are not in this snapshot and were unticked."
[[nodiscard]] std::string dropped_selection_text(std::size_t count);

// One catalog path per entry, in order: a folder's path followed by "/**", a file's path as it is.
// These are paths, not client patterns: the service anchors and escapes them.
[[nodiscard]] std::vector<std::string> patterns_for_entries(const std::vector<CatalogEntry>& entries);
// The first of each equal text, order kept.
[[nodiscard]] std::vector<std::string> dedupe_patterns(const std::vector<std::string>& patterns);

}  // namespace corvanta::restore::browser
