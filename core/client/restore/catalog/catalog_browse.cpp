#include "core/client/restore/catalog/catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/base/json/writer.hpp"
#include "core/base/text.hpp"
#include "core/client/restore/command.hpp"
#include "core/client/restore/snapshots.hpp"

namespace corvanta::restore {

namespace {

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Listing a folder checks every name and compares neighbours, so both go eight bytes at a time
// where they can.
bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        if ((load8(s.data() + i) & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    }
    return true;
}

// Byte-wise comparison of two texts with ASCII capitals read as small letters. On texts already
// folded by the Unicode tables (whose ASCII letters are small) it is their plain byte order.
bool ascii_folded_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    // Equal bytes are equal folded: a shared start is passed over whole.
    while (i + 8 <= n && load8(a.data() + i) == load8(b.data() + i)) i += 8;
    for (; i < n; ++i) {
        const auto x = static_cast<unsigned char>(text::lower_ascii(a[i]));
        const auto y = static_cast<unsigned char>(text::lower_ascii(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// A name directly below the folder being listed, and whether it is a folder.
struct Child {
    std::string_view name;
    bool is_dir;
};

// The children below `prefix` ("" or "folder/") among the lines [first, last) of one archive, in
// the order found (a name may come twice: as a line of its own and as a run of lines below it).
std::vector<Child> scan_children(const Catalog& catalog, const std::string& prefix, std::size_t first,
                                 std::size_t last) {
    std::vector<Child> children;
    std::string probe;
    std::size_t i = catalog.lower_bound(first, last, prefix);
    // Lines under the prefix form one run in byte order. A child with lines below it forms a run
    // of its own ("name/..."), which is passed over with one search.
    while (i < last) {
        const std::string_view path = catalog.path_at(i);
        if (!path.starts_with(prefix)) break;
        const std::string_view rest = path.substr(prefix.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            // A user's file or folder is shown whatever its name ends with: the archives' own
            // entries were never made lines.
            if (!rest.empty()) children.push_back({rest, catalog.is_dir_at(i)});
            ++i;
            continue;
        }
        const std::string_view name = rest.substr(0, slash);
        probe.assign(prefix).append(name).push_back('0');  // '0' follows '/' in byte order
        const std::size_t block_end = catalog.lower_bound(i, last, probe);
        if (!name.empty()) children.push_back({name, true});
        i = block_end;
    }
    return children;
}

// Children in byte order of their names, each name once (a folder when any of its lines is).
void merge_same_names(std::vector<Child>& children) {
    auto by_name = [](const Child& a, const Child& b) { return a.name < b.name; };
    if (!std::is_sorted(children.begin(), children.end(), by_name))
        std::sort(children.begin(), children.end(), by_name);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (kept > 0 && children[kept - 1].name == children[k].name) {
            children[kept - 1].is_dir = children[kept - 1].is_dir || children[k].is_dir;
        } else {
            children[kept++] = children[k];
        }
    }
    children.resize(kept);
}

// The order the children are shown in: folders first and case-folded names, stably. Names of
// plain ASCII are folded while comparing; only the others get a folded copy.
std::vector<std::uint32_t> display_order(const std::vector<Child>& children) {
    std::vector<std::string> folded_storage;
    std::vector<std::string_view> keys(children.size());
    std::vector<std::uint32_t> non_ascii;
    for (std::uint32_t k = 0; k < children.size(); ++k) {
        keys[k] = children[k].name;
        if (!is_ascii(children[k].name)) non_ascii.push_back(k);
    }
    // The folded copies are made once their count is known, so that none moves after its key
    // points at it.
    folded_storage.reserve(non_ascii.size());
    for (std::uint32_t k : non_ascii) {
        folded_storage.push_back(text::to_lower_unicode(children[k].name));
        keys[k] = folded_storage.back();
    }
    std::vector<std::uint32_t> order(children.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    // The children are in byte order of their names, which in most folders (names of one case,
    // digits) is already the order of the folded names: then putting the folders first, each part
    // keeping its order, is all the sort would do.
    bool folded_in_order = true;
    for (std::size_t k = 1; k < keys.size() && folded_in_order; ++k) {
        folded_in_order = !ascii_folded_less(keys[k], keys[k - 1]);
    }
    if (folded_in_order) {
        std::stable_partition(order.begin(), order.end(), [&](std::uint32_t k) { return children[k].is_dir; });
    } else {
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (children[a].is_dir != children[b].is_dir) return children[a].is_dir;
            return ascii_folded_less(keys[a], keys[b]);
        });
    }
    return order;
}

// The children of one folder of one archive in the order they are shown: names pointing into
// the catalog, which must outlive them.
struct FolderChildren {
    std::vector<Child> children;
    std::vector<std::uint32_t> order;  // indices into children, folders first, then by folded name
};

FolderChildren folder_children(const Catalog& catalog, std::string_view parent, std::string_view archive_name) {
    FolderChildren folder;
    const std::string prefix = parent.empty() ? std::string() : std::string(parent) + "/";
    const auto [archive_first, archive_last] = catalog.archive_range(archive_name);
    folder.children = scan_children(catalog, prefix, archive_first, archive_last);
    merge_same_names(folder.children);
    folder.order = display_order(folder.children);
    return folder;
}

// Appends `folder` as the JSON array of its CatalogEntry values, as the JSON writer would, in place
// at its exact length: a folder of 10,000 files is a megabyte, and appending it piece by piece cost
// twice as much. The constant parts of each entry are copied whole, and a name's literal serves its
// path too: escaping works byte by byte, so "parent/" escaped followed by the name escaped is the
// path escaped.
void append_entries_json(std::string& out, const FolderChildren& folder, std::string_view parent,
                         std::string_view archive) {
    std::string archive_json;
    json::escape_string(archive_json, archive);
    std::string parent_json;  // the path's opening quote and "parent/" escaped, without a closing quote
    if (!parent.empty()) {
        json::escape_string(parent_json, std::string(parent) + "/");
        parent_json.pop_back();
    }
    constexpr std::string_view kName = R"({"name":)", kPath = R"(,"path":)", kDir = R"(,"is_dir":)",
                               kArchive = R"(,"archive":)", kTrue = "true", kFalse = "false";
    const std::size_t fixed = kName.size() + kPath.size() + kDir.size() + kArchive.size() + archive_json.size() + 1;
    // Almost no name needs an escape; the few that do are escaped once to be measured and once more
    // where they are written.
    std::vector<bool> escaped(folder.children.size());
    std::string escaped_name;
    std::size_t length = 2 + (folder.order.empty() ? 0 : folder.order.size() - 1);
    for (std::size_t k = 0; k < folder.children.size(); ++k) {
        const Child& c = folder.children[k];
        std::size_t literal = c.name.size() + 2;
        if (json::needs_escape(c.name)) {
            escaped[k] = true;
            escaped_name.clear();
            json::escape_string(escaped_name, c.name);
            literal = escaped_name.size();
        }
        const std::size_t path_literal = parent.empty() ? literal : parent_json.size() + literal - 1;
        length += fixed + literal + path_literal + (c.is_dir ? kTrue.size() : kFalse.size());
    }

    const std::size_t at = out.size();
    out.resize(at + length);
    char* d = out.data() + at;
    const auto put = [&d](std::string_view piece) {
        std::memcpy(d, piece.data(), piece.size());
        d += piece.size();
    };
    // A name's literal, with or without its opening quote.
    const auto put_literal = [&](std::string_view name, bool is_escaped, bool opening_quote) {
        if (is_escaped) {
            escaped_name.clear();
            json::escape_string(escaped_name, name);
            put(std::string_view(escaped_name).substr(opening_quote ? 0 : 1));
            return;
        }
        if (opening_quote) *d++ = '"';
        put(name);
        *d++ = '"';
    };
    *d++ = '[';
    bool first = true;
    for (std::uint32_t k : folder.order) {
        const Child& c = folder.children[k];
        if (!first) *d++ = ',';
        first = false;
        put(kName);
        put_literal(c.name, escaped[k], true);
        put(kPath);
        if (!parent.empty()) put(parent_json);
        put_literal(c.name, escaped[k], parent.empty());
        put(kDir);
        put(c.is_dir ? kTrue : kFalse);
        put(kArchive);
        put(archive_json);
        *d++ = '}';
    }
    *d++ = ']';
}

// The folder a listing shows for a requested path: without "/" at both ends. Blanks stay: the
// path is a catalog's, whose names may begin or end with one.
std::string_view listed_folder(std::string_view parent_path) { return text::strip_slashes(parent_path); }

std::vector<CatalogEntry> entries_of(const FolderChildren& folder, std::string_view parent,
                                     std::string_view archive_name) {
    std::vector<CatalogEntry> out;
    out.reserve(folder.order.size());
    const std::string archive(archive_name);
    for (std::uint32_t k : folder.order) {
        CatalogEntry e;
        e.name = std::string(folder.children[k].name);
        if (parent.empty()) {
            e.path = e.name;
        } else {
            e.path.reserve(parent.size() + 1 + e.name.size());
            e.path.append(parent).append("/").append(e.name);
        }
        e.is_dir = folder.children[k].is_dir;
        e.archive = archive;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

namespace catalog {

std::vector<CatalogEntry> list_children(const Catalog& catalog, std::string_view parent_path,
                                        std::string_view archive_name) {
    const std::string_view parent = listed_folder(parent_path);
    return entries_of(folder_children(catalog, parent, archive_name), parent, archive_name);
}

std::optional<std::string> primary_archive(const Catalog& catalog) {
    std::optional<std::string> best;
    std::size_t best_count = 0;
    for (const auto& a : catalog.archives()) {
        const auto [first, last] = catalog.archive_range(a);
        if (last - first >= best_count && last > first) {
            best = a;
            best_count = last - first;
        }
    }
    return best;
}

std::vector<std::string> archives_in_lines(const Catalog& catalog) { return catalog.archives(); }

bool has_entries(const Catalog& catalog) { return !catalog.empty(); }

}  // namespace catalog

// ---- browsing ----------------------------------------------------------------------------------

namespace {

// A browsed folder before it is written out either way: everything of the answer but its
// entries, and the children those are made of (pointing into `catalog`).
struct BrowsedFolder {
    SharedCatalog catalog;
    std::string parent_path;
    std::vector<std::string> archives;
    std::string suggested_archive;
    std::string archive;        // the request's archive, trimmed
    std::string listed_parent;  // parent_path as the listing reads it (listed_folder() once more)
    FolderChildren folder;
};

Result<BrowsedFolder> browse_folder(const profile::BackupProfile& profile, const ListCatalogRequest& request) {
    CORVANTA_TRY_VOID(check_positional_argument(request.snapshot, "snapshot"));
    CORVANTA_TRY_VOID(check_positional_argument(request.archive_name, "archive name"));
    const auto key_id = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    // Snapshot and archive name go to the client and into the cache key exactly as received.
    CORVANTA_TRY(auto catalog,
                 load_catalog_lines(key_id, profile, request.snapshot, request.archive_name, request.force_refresh));
    BrowsedFolder browsed;
    browsed.archive = std::string(text::trim_whitespace(request.archive_name));
    browsed.parent_path = std::string(listed_folder(request.parent_path));
    browsed.listed_parent = std::string(listed_folder(browsed.parent_path));
    browsed.archives = catalog::archives_in_lines(*catalog);
    if (browsed.archives.empty()) {
        // A catalog without archive names still belongs to a snapshot whose archives the server
        // can list; a failure to list them leaves the list empty.
        if (auto listed = list_snapshot_archives(profile, request.snapshot)) browsed.archives = std::move(*listed);
    }
    browsed.folder = folder_children(*catalog, browsed.listed_parent, browsed.archive);
    if (auto primary = catalog::primary_archive(*catalog)) {
        browsed.suggested_archive = std::move(*primary);
    } else if (!browsed.archives.empty()) {
        browsed.suggested_archive = browsed.archives.front();
    } else {
        browsed.suggested_archive = browsed.archive;
    }
    // The archives' own index entries are lines of the catalog too, but name nothing a person can
    // browse: a catalog of only those is as empty as one without lines.
    if (browsed.folder.order.empty() && browsed.parent_path.empty() && !catalog::has_entries(*catalog)) {
        return fail(CoreError::pbs_command(
            "backup catalog is empty or could not be read — try “Reload file list” or restore via CLI"));
    }
    browsed.catalog = std::move(catalog);
    return browsed;
}

}  // namespace

Result<ListCatalogResponse> list_catalog(const profile::BackupProfile& profile, const ListCatalogRequest& request) {
    CORVANTA_TRY(auto browsed, browse_folder(profile, request));
    ListCatalogResponse response;
    response.entries = entries_of(browsed.folder, browsed.listed_parent, browsed.archive);
    response.parent_path = std::move(browsed.parent_path);
    response.archives = std::move(browsed.archives);
    response.suggested_archive = std::move(browsed.suggested_archive);
    return response;
}

Result<ListCatalogJson> list_catalog_json(const profile::BackupProfile& profile, const ListCatalogRequest& request,
                                          std::size_t max_entries) {
    CORVANTA_TRY(auto browsed, browse_folder(profile, request));
    ListCatalogJson answer;
    answer.entries = browsed.folder.order.size();
    if (answer.entries > max_entries) return answer;
    // The fields in the order of ListCatalogResponse's record.
    std::string& out = answer.json;
    out += R"({"parent_path":)";
    json::escape_string(out, browsed.parent_path);
    out += R"(,"entries":)";
    append_entries_json(out, browsed.folder, browsed.listed_parent, browsed.archive);
    out += R"(,"archives":[)";
    for (std::size_t i = 0; i < browsed.archives.size(); ++i) {
        if (i > 0) out += ',';
        json::escape_string(out, browsed.archives[i]);
    }
    out += R"(],"suggested_archive":)";
    json::escape_string(out, browsed.suggested_archive);
    out += '}';
    return answer;
}

}  // namespace corvanta::restore
