#include "gui/restore/browser_model.hpp"

#include <algorithm>
#include <set>

#include "core/base/text.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/client/restore/restore_paths.hpp"
#include "core/jobs/pre_backup.hpp"
#include "core/model/pre_backup.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::restore::browser {

namespace {

constexpr std::string_view kPxar = ".pxar";

bool ends_with_pxar(std::string_view name) {
    return name.size() >= kPxar.size() && name.substr(name.size() - kPxar.size()) == kPxar;
}

std::string entry_key(const CatalogEntry& entry) {
    std::string key = text::to_lower_unicode(entry.name);
    key += '\0';
    key += text::to_lower_unicode(entry.path);
    key += '\0';
    key += text::to_lower_unicode(entry.archive);
    return key;
}

}  // namespace

IndexedEntries index_entries(std::vector<CatalogEntry> entries) {
    IndexedEntries out;
    out.keys.reserve(entries.size());
    for (const auto& e : entries) out.keys.push_back(entry_key(e));
    out.entries = std::move(entries);
    return out;
}

std::string search_key(std::string_view query) { return text::to_lower_unicode(text::trim_whitespace(query)); }

std::vector<std::size_t> matching(const IndexedEntries& listing, std::string_view query) {
    const std::string q = search_key(query);
    std::vector<std::size_t> out;
    out.reserve(listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (q.empty() || listing.keys[i].find(q) != std::string::npos) out.push_back(i);
    }
    return out;
}

std::vector<CatalogEntry> filter_entries(const IndexedEntries& listing, std::string_view query) {
    std::vector<CatalogEntry> out;
    for (std::size_t i : matching(listing, query)) out.push_back(listing.entries[i]);
    return out;
}

std::vector<ArchiveBrowseItem> filter_archive_items(const std::vector<ArchiveBrowseItem>& items,
                                                    std::string_view query) {
    const std::string q = search_key(query);
    std::vector<ArchiveBrowseItem> out;
    for (const auto& item : items) {
        if (q.empty() || text::to_lower_unicode(item.label).find(q) != std::string::npos ||
            text::to_lower_unicode(item.archive).find(q) != std::string::npos) {
            out.push_back(item);
        }
    }
    return out;
}

std::vector<ArchiveBrowseItem> resolve_archive_items(const PbsSnapshotInfo& snapshot,
                                                     const profile::BackupProfile& profile) {
    std::vector<ArchiveBrowseItem> items;
    std::set<std::string> used;
    auto add = [&](std::string archive, std::string label) {
        if (!used.insert(archive).second) return;
        items.push_back({std::move(archive), std::move(label)});
    };
    auto held = [&](const std::string& name) {
        return std::find(snapshot.archives.begin(), snapshot.archives.end(), name) != snapshot.archives.end();
    };
    // A snapshot whose archives are listed offers those alone: a folder added since, or named
    // otherwise when it was made, has no archive in it, and opening one would show an empty
    // folder as if the folder had been empty then. Only a listing without archives offers what
    // the profile names.
    const bool listed = std::any_of(snapshot.archives.begin(), snapshot.archives.end(),
                                    [](const std::string& name) { return ends_with_pxar(name); });
    const auto names = pbs::backup_archive_names(profile.paths);
    for (std::size_t i = 0; i < profile.paths.size(); ++i) {
        if (listed && !held(names[i])) continue;
        // The snapshot's archive of that name may be another folder's (one since removed from the
        // list had the name then): it is labelled below, by what is certain of it.
        if (held(names[i]) && restore_paths::archive_source_root(profile.paths, names[i], snapshot.archives) !=
                                  text::trim_whitespace(profile.paths[i])) {
            continue;
        }
        add(names[i], profile.paths[i]);
    }
    if (pre_backup::staging_path_for_backup(profile)) {
        if (auto staging = pre_backup::hook_staging_archive_name(profile); staging && (!listed || held(*staging))) {
            add(*staging, i18n::tr_fmt("Pre-backup staging"));
        }
    }
    for (const auto& name : snapshot.archives) {
        if (!ends_with_pxar(name)) continue;
        // A snapshot made while the paths were others may name a path differently.
        auto source = restore_paths::archive_source_root(profile.paths, name, snapshot.archives);
        if (source) {
            add(name, *source);
            continue;
        }
        add(name, unknown_place_label(name));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const ArchiveBrowseItem& a, const ArchiveBrowseItem& b) { return a.label < b.label; });
    return items;
}

std::string unknown_place_label(std::string_view archive) {
    // Never "/" and a name: that reads as a folder at the top of the disk.
    return i18n::tr_fmt("{archive} (original folder unknown)", {{"archive", archive}});
}

std::optional<std::string> parent_path(std::string_view path) {
    // A catalog's path: blanks at the ends of its names belong to them.
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return std::nullopt;
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    return std::string(p.substr(0, slash));
}

std::string selection_key(const CatalogEntry& entry) { return "cat|" + entry.archive + "|" + entry.path; }

void select_entries_in_view(Selection& selection, const std::vector<CatalogEntry>& entries) {
    for (const auto& e : entries) selection.insert_or_assign(selection_key(e), e);
}

std::vector<CatalogEntry> selected_catalog_entries(const Selection& selection) {
    std::vector<CatalogEntry> out;
    out.reserve(selection.size());
    for (const auto& [key, entry] : selection) out.push_back(entry);
    return out;
}

std::vector<std::pair<std::string, std::string>> selection_folders(const Selection& selection) {
    std::set<std::pair<std::string, std::string>> folders;
    for (const auto& [key, entry] : selection) folders.emplace(entry.archive, parent_path(entry.path).value_or(""));
    return {folders.begin(), folders.end()};
}

std::vector<std::string> selection_keys_missing(const Selection& selection, const std::vector<CatalogEntry>& listed) {
    std::set<std::string> held;
    for (const auto& e : listed) held.insert(selection_key(e));
    std::vector<std::string> out;
    for (const auto& [key, entry] : selection) {
        if (held.count(key) == 0) out.push_back(key);
    }
    return out;
}

std::string dropped_selection_text(std::size_t count) {
    return i18n::tr_fmt("{count} ticked item(s) are not in this snapshot and were unticked.",
                        {{"count", std::to_string(count)}});
}

std::vector<std::string> patterns_for_entries(const std::vector<CatalogEntry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.is_dir ? e.path + "/**" : e.path);
    return out;
}

std::vector<std::string> dedupe_patterns(const std::vector<std::string>& patterns) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& p : patterns) {
        if (seen.insert(p).second) out.push_back(p);
    }
    return out;
}

}  // namespace corvanta::restore::browser
