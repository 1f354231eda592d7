#include "core/client/restore/catalog.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/client/restore/command.hpp"
#include "core/client/restore/snapshots.hpp"
#include "core/base/text.hpp"

namespace corvanta::restore {

namespace {

constexpr std::string_view kTarget = "corvanta::restore::catalog";
constexpr std::string_view kDefaultArchive = "root.pxar";
// The parse-failure message quotes this many characters of the output.
constexpr std::size_t kQuotedStartChars = 240;

bool ends_with_index_suffix(std::string_view component) {
    return component.ends_with(".didx") || component.ends_with(".fidx");
}

// The end of the first "/"-separated component at or after `from` that names an index file
// (".didx" or ".fidx"); npos when there is none. `from` must be the start of a component.
std::size_t first_index_component_end(std::string_view path, std::size_t from) {
    while (from <= path.size()) {
        std::size_t end = path.find('/', from);
        if (end == std::string_view::npos) end = path.size();
        if (ends_with_index_suffix(path.substr(from, end - from))) return end;
        from = end + 1;
    }
    return std::string_view::npos;
}

bool has_index_component(std::string_view path) { return first_index_component_end(path, 0) != std::string_view::npos; }

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Byte-wise comparison of two texts with ASCII capitals read as small letters. On texts already
// folded by the Unicode tables (whose ASCII letters are small) it is their plain byte order.
bool ascii_folded_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(text::lower_ascii(a[i]));
        const auto y = static_cast<unsigned char>(text::lower_ascii(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

}  // namespace

// ---- the compact catalog -----------------------------------------------------------------------

// Collects lines (copying their paths into one text block) and turns them into a Catalog.
class CatalogBuilder {
    static_assert(sizeof(Catalog::Entry) == 16, "a catalog line takes sixteen bytes");

public:
    void reserve(std::size_t lines) { entries_.reserve(lines); }

    void add(std::string_view archive, std::string_view path, bool is_dir) {
        Catalog::Entry e;
        e.offset = text_.size();
        e.length = static_cast<std::uint32_t>(path.size());
        e.archive = (archive_id(archive) << 1) | (is_dir ? 1U : 0U);
        text_.append(path);
        entries_.push_back(e);
    }

    Catalog finish(bool add_ancestors) {
        Catalog out;
        // Archive names in ascending order; the lines are renumbered to match.
        std::vector<std::uint32_t> order(names_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
        std::vector<std::uint32_t> rank(names_.size());
        for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
        for (auto& e : entries_) e.archive = (rank[e.archive >> 1] << 1) | (e.archive & 1U);

        out.text_ = std::move(text_);
        const std::string& text = out.text_;
        auto view = [&text](const Catalog::Entry& e) { return std::string_view(text.data() + e.offset, e.length); };
        auto less = [&view](const Catalog::Entry& a, const Catalog::Entry& b) {
            if ((a.archive >> 1) != (b.archive >> 1)) return (a.archive >> 1) < (b.archive >> 1);
            return view(a) < view(b);
        };
        auto same = [&view](const Catalog::Entry& a, const Catalog::Entry& b) {
            return (a.archive >> 1) == (b.archive >> 1) && view(a) == view(b);
        };
        // Dumps usually come in order already; checking is much cheaper than sorting.
        if (!std::is_sorted(entries_.begin(), entries_.end(), less)) std::sort(entries_.begin(), entries_.end(), less);
        const std::size_t unused = merge_equal(entries_, same);

        if (add_ancestors) {
            std::vector<Catalog::Entry> missing = missing_ancestors(view, less);
            if (!missing.empty()) {
                std::sort(missing.begin(), missing.end(), less);
                (void)merge_equal(missing, same);  // ancestors own no bytes of their own
                const std::size_t middle = entries_.size();
                entries_.insert(entries_.end(), missing.begin(), missing.end());
                std::inplace_merge(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(middle),
                                   entries_.end(), less);
            }
        }

        out.archives_.reserve(order.size());
        for (std::uint32_t id : order) out.archives_.push_back(names_[id]);
        out.archive_starts_.assign(out.archives_.size() + 1, entries_.size());
        for (std::size_t i = entries_.size(); i-- > 0;) out.archive_starts_[entries_[i].archive >> 1] = i;
        for (std::size_t a = out.archives_.size(); a-- > 0;) {
            out.archive_starts_[a] = std::min(out.archive_starts_[a], out.archive_starts_[a + 1]);
        }
        entries_.shrink_to_fit();
        out.entries_ = std::move(entries_);
        out.compact_text(unused);
        return out;
    }

private:
    std::uint32_t archive_id(std::string_view archive) {
        if (last_id_ != kNone && names_[last_id_] == archive) return last_id_;
        auto it = ids_.find(std::string(archive));
        if (it == ids_.end()) {
            it = ids_.emplace(std::string(archive), static_cast<std::uint32_t>(names_.size())).first;
            names_.emplace_back(archive);
        }
        last_id_ = it->second;
        return last_id_;
    }

    // Merges runs of equal lines; returns the path bytes the dropped lines leave unused.
    template <class Same>
    static std::size_t merge_equal(std::vector<Catalog::Entry>& entries, Same same) {
        if (entries.empty()) return 0;
        std::size_t out = 0;
        std::size_t unused = 0;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (same(entries[out], entries[i])) {
                entries[out].archive |= entries[i].archive & 1U;
                unused += entries[i].length;
            } else {
                entries[++out] = entries[i];
            }
        }
        entries.resize(out + 1);
        return unused;
    }

    // Folders for every ancestor of a line that the catalog does not hold. Lines come sorted, so
    // the ancestors a line shares with the line before it were looked at already; only the others
    // are searched for.
    template <class View, class Less>
    std::vector<Catalog::Entry> missing_ancestors(View view, Less less) const {
        std::vector<Catalog::Entry> missing;
        std::string_view previous;
        std::uint32_t previous_archive = UINT32_MAX;
        std::size_t archive_begin = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Catalog::Entry& e = entries_[i];
            const std::uint32_t archive = e.archive >> 1;
            const std::string_view path = view(e);
            if (archive != previous_archive) {
                previous = {};
                previous_archive = archive;
                archive_begin = i;
            }
            for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
                const std::string_view ancestor = path.substr(0, slash);
                const bool shared = slash < previous.size() && previous[slash] == '/' &&
                                    previous.compare(0, slash, ancestor) == 0;
                if (shared || ancestor == previous) continue;
                Catalog::Entry probe{e.offset, static_cast<std::uint32_t>(slash), (archive << 1) | 1U};
                const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(archive_begin);
                const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(i);
                const auto it = std::lower_bound(first, last, probe, less);
                if (it == last || (it->archive >> 1) != archive || view(*it) != ancestor) missing.push_back(probe);
            }
            previous = path;
        }
        return missing;
    }

    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::uint32_t last_id_ = kNone;
    std::string text_;
    std::vector<Catalog::Entry> entries_;
};

Catalog::Catalog(std::vector<CatalogLine> lines) {
    CatalogBuilder builder;
    builder.reserve(lines.size());
    for (const auto& l : lines) builder.add(l.archive, l.path, l.is_dir);
    *this = builder.finish(false);
}

CatalogLineView Catalog::operator[](std::size_t index) const {
    const Entry& e = entries_[index];
    return {archives_[e.archive >> 1], path_of(e), (e.archive & 1U) != 0};
}

std::string_view Catalog::path_at(std::size_t index) const { return path_of(entries_[index]); }

std::vector<CatalogLine> Catalog::lines() const {
    std::vector<CatalogLine> out;
    out.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto v = (*this)[i];
        out.push_back({std::string(v.archive), std::string(v.path), v.is_dir});
    }
    return out;
}

std::pair<std::size_t, std::size_t> Catalog::archive_range(std::string_view archive) const {
    const auto it = std::lower_bound(archives_.begin(), archives_.end(), archive,
                                     [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    if (it == archives_.end() || *it != archive) return {0, 0};
    const auto a = static_cast<std::size_t>(it - archives_.begin());
    return {archive_starts_[a], archive_starts_[a + 1]};
}

std::size_t Catalog::lower_bound(std::size_t first, std::size_t last, std::string_view path) const {
    const auto it = std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(first),
                                     entries_.begin() + static_cast<std::ptrdiff_t>(last), path,
                                     [this](const Entry& e, std::string_view p) { return path_of(e) < p; });
    return static_cast<std::size_t>(it - entries_.begin());
}

std::optional<std::size_t> Catalog::find(std::string_view archive, std::string_view path) const {
    const auto [first, last] = archive_range(archive);
    const std::size_t i = lower_bound(first, last, path);
    if (i < last && path_at(i) == path) return i;
    return std::nullopt;
}

std::size_t Catalog::memory_bytes() const {
    std::size_t n = text_.capacity() + entries_.capacity() * sizeof(Entry) + archive_starts_.capacity() * sizeof(std::size_t);
    for (const auto& a : archives_) n += a.capacity() + sizeof(std::string);
    return n;
}

bool operator==(const Catalog& a, const Catalog& b) {
    if (a.entries_.size() != b.entries_.size() || a.archives_ != b.archives_) return false;
    for (std::size_t i = 0; i < a.entries_.size(); ++i) {
        const auto& x = a.entries_[i];
        const auto& y = b.entries_[i];
        if (x.archive != y.archive || a.path_of(x) != b.path_of(y)) return false;
    }
    return true;
}

void Catalog::compact_text(std::size_t unused) {
    if (unused * 5 < text_.size()) {
        if (text_.capacity() > text_.size() + text_.size() / 8) text_.shrink_to_fit();
        return;
    }
    // A line's path starts at its own offset; an added ancestor shares the first bytes of the
    // line it was found under. So each offset in use needs as many bytes as its longest line.
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        if (entries_[a].offset != entries_[b].offset) return entries_[a].offset < entries_[b].offset;
        return entries_[a].length > entries_[b].length;
    });
    std::string packed;
    packed.reserve(text_.size() - unused);
    std::uint64_t old_offset = UINT64_MAX;
    std::uint64_t new_offset = 0;
    for (std::size_t i : order) {
        Entry& e = entries_[i];
        if (e.offset != old_offset) {
            old_offset = e.offset;
            new_offset = packed.size();
            packed.append(text_, e.offset, e.length);
        }
        e.offset = new_offset;
    }
    text_ = std::move(packed);
}

// ---- the cache ---------------------------------------------------------------------------------

namespace catalog_cache {
namespace {

struct Slot {
    SharedCatalog catalog;
    std::string group;
};

// The cache of the whole process, created empty on first use. The mutex is held only for short,
// non-blocking stretches (look up, store, clear), never while a catalog is fetched or compared.
struct Cache {
    std::mutex mu;
    std::map<std::string, Slot, std::less<>> entries;  // guarded by mu
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

SharedCatalog lookup(const std::string& key) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return nullptr;
    return it->second.catalog;
}

SharedCatalog store(const std::string& key, SharedCatalog catalog, const std::string& group) {
    Cache& c = cache();
    std::vector<SharedCatalog> candidates;
    if (!group.empty() && catalog) {
        std::lock_guard lock(c.mu);
        for (const auto& [k, slot] : c.entries) {
            if (k != key && slot.group == group && slot.catalog != catalog &&
                std::find(candidates.begin(), candidates.end(), slot.catalog) == candidates.end()) {
                candidates.push_back(slot.catalog);
            }
        }
    }
    for (const auto& other : candidates) {
        if (other->size() == catalog->size() && *other == *catalog) {
            catalog = other;
            break;
        }
    }
    SharedCatalog replaced;  // freed after the lock is released
    {
        std::lock_guard lock(c.mu);
        auto& slot = c.entries[key];
        replaced = std::move(slot.catalog);
        slot.catalog = catalog;
        slot.group = group;
    }
    return catalog;
}

std::size_t size() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    return c.entries.size();
}

std::size_t distinct_catalogs() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    std::vector<const Catalog*> seen;
    for (const auto& [k, slot] : c.entries) {
        if (std::find(seen.begin(), seen.end(), slot.catalog.get()) == seen.end()) seen.push_back(slot.catalog.get());
    }
    return seen.size();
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
    std::map<std::string, catalog_cache::Slot, std::less<>> old;
    {
        auto& c = catalog_cache::cache();
        std::lock_guard lock(c.mu);
        old.swap(c.entries);
    }
}

// ---- reading a dump ----------------------------------------------------------------------------

std::string combine_catalog_output(std::string_view stdout_text, std::string_view stderr_text) {
    std::string out;
    if (!text::trim_whitespace(stdout_text).empty()) {
        out.reserve(stdout_text.size() + stderr_text.size() + 1);
        out.append(stdout_text);
        if (!out.ends_with('\n')) out += '\n';
    }
    if (!text::trim_whitespace(stderr_text).empty()) out.append(stderr_text);
    return out;
}

namespace catalog {
namespace {

// h b c p s: the other entries the client lists (hard link, block and character device, FIFO,
// socket); like files they are not folders. The client always writes a blank after them, and only
// that form is read, so that a log line starting with such a letter is not taken for an entry.
bool is_other_entry_char(char c) { return c == 'h' || c == 'b' || c == 'c' || c == 'p' || c == 's'; }

// d D: folder. f F l L -: file, symbolic link. And the other entries above.
bool is_type_char(char c) {
    return c == 'd' || c == 'D' || c == 'f' || c == 'F' || c == 'l' || c == 'L' || c == '-' || is_other_entry_char(c);
}

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }


// Undoes the backslash escapes the client writes inside quoted paths: \\ \" \' \n \t \r \0,
// \u{...} for a code point and \xNN for an ASCII byte. Anything else stays as written.
void unescape(std::string_view quoted, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c != '\\' || i + 1 >= quoted.size()) {
            out += c;
            continue;
        }
        const char n = quoted[i + 1];
        switch (n) {
            case '\\': case '"': case '\'': out += n; ++i; continue;
            case 'n': out += '\n'; ++i; continue;
            case 't': out += '\t'; ++i; continue;
            case 'r': out += '\r'; ++i; continue;
            case '0': out += '\0'; ++i; continue;
            default: break;
        }
        if (n == 'x' && i + 3 < quoted.size() && text::hex_digit_value(quoted[i + 2]) >= 0 &&
            text::hex_digit_value(quoted[i + 3]) >= 0) {
            const int v = text::hex_digit_value(quoted[i + 2]) * 16 + text::hex_digit_value(quoted[i + 3]);
            if (v < 0x80) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        if (n == 'u' && i + 2 < quoted.size() && quoted[i + 2] == '{') {
            const std::size_t close = quoted.find('}', i + 3);
            if (close != std::string_view::npos && close > i + 3 && close - (i + 3) <= 6) {
                std::uint32_t cp = 0;
                bool ok = true;
                for (std::size_t k = i + 3; k < close; ++k) {
                    const int h = text::hex_digit_value(quoted[k]);
                    if (h < 0) ok = false;
                    cp = cp * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
                }
                if (ok && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                    text::append_utf8(out, cp);
                    i = close;
                    continue;
                }
            }
        }
        out += c;
    }
}

enum class LineOutcome { Blank, Rejected, Dropped, Entry };

// One line of a dump. On Entry, `archive` and `path` hold the entry (views into the line, the
// fallback name or `scratch`).
//
// The grammar: the line is trimmed; a leading "INFO:", "INFO ", "WARN:", "WARN ", "ERROR:" or
// "ERROR " is removed (each at most once, in that order). A line that does not already start with a
// type letter and a blank may carry other text first: it then starts at the first " d ", " f ",
// " l ", " h ", " b ", " c ", " p " or " s " (tried in that order) before any quote. The type letter
// is one of d D (folder) f F l L - h b c p s (not a folder; the last five only with a blank after
// them). The path follows: quoted with ' or " (escapes undone, it ends at the matching
// quote) or unquoted (up to the first blank, trimmed of quotes at both ends). A leading "./" goes.
// "ARCHIVE.didx/PATH" names the archive; other paths belong to the fallback archive.
LineOutcome parse_line(std::string_view line, std::string_view fallback, std::string& scratch, std::string_view& archive,
                       std::string_view& path, bool& is_dir) {
    line = text::trim_whitespace(line);
    if (line.empty()) return LineOutcome::Blank;
    for (std::string_view prefix : {"INFO:", "INFO ", "WARN:", "WARN ", "ERROR:", "ERROR "}) {
        if (line.starts_with(prefix)) line = text::trim_whitespace(line.substr(prefix.size()));
    }
    const bool starts_typed = line.size() >= 2 && is_type_char(line[0]) && is_blank_char(line[1]);
    if (!starts_typed) {
        const std::size_t quote = line.find_first_of("\"'");
        const std::string_view head = line.substr(0, quote);
        std::size_t marker = std::string_view::npos;
        for (std::string_view m : {" d ", " f ", " l ", " h ", " b ", " c ", " p ", " s "}) {
            marker = head.find(m);
            if (marker != std::string_view::npos) break;
        }
        if (marker != std::string_view::npos) line = line.substr(marker + 1);
    }
    if (line.empty() || !is_type_char(line[0]) || line.size() == 1) return LineOutcome::Rejected;
    if (is_other_entry_char(line[0]) && !is_blank_char(line[1])) return LineOutcome::Rejected;
    is_dir = line[0] == 'd' || line[0] == 'D';
    const std::string_view rest = text::trim_whitespace(line.substr(1));
    if (rest.empty()) return LineOutcome::Rejected;

    std::string_view raw;
    if (rest[0] == '"' || rest[0] == '\'') {
        const char q = rest[0];
        bool escaped = false;
        std::size_t end = std::string_view::npos;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                escaped = true;
                ++i;
            } else if (rest[i] == q) {
                end = i;
                break;
            }
        }
        if (end == std::string_view::npos || end == 1) return LineOutcome::Rejected;
        raw = rest.substr(1, end - 1);
        if (escaped) {
            unescape(raw, scratch);
            raw = scratch;
        }
        // A quoted path is exact: blanks and quotes at its ends belong to the name.
    } else {
        std::size_t end = 0;
        while (end < rest.size() && text::white_space_len(rest.substr(end)) == 0) ++end;
        raw = text::trim_whitespace(rest.substr(0, end));
        raw = text::strip_char(text::strip_char(raw, '"'), '\'');
    }
    if (raw.starts_with("./")) raw.remove_prefix(2);

    const std::size_t didx = raw.find(".didx/");
    if (didx != std::string_view::npos) {
        archive = text::strip_slashes(raw.substr(0, didx));
        path = text::strip_slashes(raw.substr(didx + 6));
        if (archive.empty() || path.empty()) return LineOutcome::Dropped;
    } else {
        path = text::strip_slashes(raw);
        if (path.empty()) return LineOutcome::Dropped;
        archive = fallback.empty() ? kDefaultArchive : fallback;
    }
    return LineOutcome::Entry;
}

}  // namespace

Catalog parse_catalog_dump_parts(const std::vector<std::string_view>& texts, std::string_view fallback_archive) {
    CatalogBuilder builder;
    std::size_t lines = 0;
    for (std::string_view t : texts) lines += static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) + 1;
    builder.reserve(lines);
    std::size_t unparsed = 0;
    std::string scratch;
    for (std::string_view t : texts) {
        text::for_each_line(t, [&](std::string_view line) {
            std::string_view archive;
            std::string_view path;
            bool is_dir = false;
            switch (parse_line(line, fallback_archive, scratch, archive, path, is_dir)) {
                case LineOutcome::Entry: builder.add(archive, path, is_dir); break;
                case LineOutcome::Rejected: ++unparsed; break;
                case LineOutcome::Blank:
                case LineOutcome::Dropped: break;
            }
        });
    }
    Catalog out = builder.finish(true);
    if (log::enabled(log::Level::Debug, kTarget)) {
        std::string names;
        for (const auto& a : out.archives()) {
            if (!names.empty()) names += ',';
            names += a;
        }
        log::debug(kTarget, "parsed catalog dump",
                   {{"fallback_archive", fallback_archive}, {"entries", out.size()}, {"unparsed_lines", unparsed},
                    {"archives", names}});
    }
    return out;
}

Catalog parse_catalog_dump(std::string_view text, std::string_view fallback_archive) {
    return parse_catalog_dump_parts({text}, fallback_archive);
}

std::vector<CatalogEntry> list_children(const Catalog& catalog, std::string_view parent_path, std::string_view archive_name) {
    std::vector<CatalogEntry> out;
    const std::string_view parent = text::strip_slashes(text::trim_whitespace(parent_path));
    // Below an index file's own entry nothing is shown.
    if (!parent.empty() && has_index_component(parent)) return out;
    const std::string prefix = parent.empty() ? std::string() : std::string(parent) + "/";
    const auto [archive_first, archive_last] = catalog.archive_range(archive_name);

    struct Child {
        std::string_view name;
        bool is_dir;
    };
    std::vector<Child> children;
    std::string probe;
    std::size_t i = catalog.lower_bound(archive_first, archive_last, prefix);
    // Lines under the prefix form one run in byte order. A child with lines below it forms a run
    // of its own ("name/..."), which is passed over with one search.
    while (i < archive_last) {
        const std::string_view path = catalog.path_at(i);
        if (!path.starts_with(prefix)) break;
        const std::string_view rest = path.substr(prefix.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            if (!rest.empty() && !ends_with_index_suffix(rest)) children.push_back({rest, catalog.is_dir_at(i)});
            ++i;
            continue;
        }
        const std::string_view name = rest.substr(0, slash);
        probe.assign(prefix).append(name).push_back('0');  // '0' follows '/' in byte order
        const std::size_t block_end = catalog.lower_bound(i, archive_last, probe);
        if (!name.empty() && !ends_with_index_suffix(name)) {
            // The child is a folder when some line below it is shown; lines below an index
            // file's entry are passed over as a whole.
            const std::size_t below = prefix.size() + slash + 1;
            std::size_t j = i;
            while (j < block_end) {
                const std::string_view p = catalog.path_at(j);
                const std::size_t bad = first_index_component_end(p, below);
                if (bad == std::string_view::npos) {
                    children.push_back({name, true});
                    break;
                }
                if (bad == p.size()) {
                    ++j;
                } else {
                    std::string skip(p.substr(0, bad));
                    skip.push_back('0');
                    j = catalog.lower_bound(j + 1, block_end, skip);
                }
            }
        }
        i = block_end;
    }

    // Children in byte order of their names, each name once (a folder when any of its lines is).
    auto by_name = [](const Child& a, const Child& b) { return a.name < b.name; };
    if (!std::is_sorted(children.begin(), children.end(), by_name)) std::sort(children.begin(), children.end(), by_name);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (kept > 0 && children[kept - 1].name == children[k].name) {
            children[kept - 1].is_dir = children[kept - 1].is_dir || children[k].is_dir;
        } else {
            children[kept++] = children[k];
        }
    }
    children.resize(kept);

    // Then folders first and case-folded names, stably. Names of plain ASCII are folded while
    // comparing; only the others get a folded copy.
    std::vector<std::string> folded_storage;
    std::vector<std::string_view> keys(children.size());
    std::size_t non_ascii = 0;
    for (const auto& c : children) {
        if (!is_ascii(c.name)) ++non_ascii;
    }
    folded_storage.reserve(non_ascii);
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (is_ascii(children[k].name)) {
            keys[k] = children[k].name;
        } else {
            folded_storage.push_back(text::to_lower_unicode(children[k].name));
            keys[k] = folded_storage.back();
        }
    }
    std::vector<std::uint32_t> order(children.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (children[a].is_dir != children[b].is_dir) return children[a].is_dir;
        return ascii_folded_less(keys[a], keys[b]);
    });

    out.reserve(order.size());
    const std::string archive(archive_name);
    for (std::uint32_t k : order) {
        CatalogEntry e;
        e.name = std::string(children[k].name);
        if (parent.empty()) {
            e.path = e.name;
        } else {
            e.path.reserve(parent.size() + 1 + e.name.size());
            e.path.append(parent).append("/").append(e.name);
        }
        e.is_dir = children[k].is_dir;
        e.archive = archive;
        out.push_back(std::move(e));
    }
    return out;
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

bool has_entries(const Catalog& catalog) {
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        if (!has_index_component(catalog.path_at(i))) return true;
    }
    return false;
}

}  // namespace catalog

// ---- loading -----------------------------------------------------------------------------------

Result<SharedCatalog> load_catalog_lines(std::optional<std::int64_t> key_id_override, const profile::BackupProfile& profile,
                                         std::string_view snapshot, std::string_view archive_name, bool force_refresh,
                                         std::chrono::milliseconds limit) {
    const std::string key = catalog_cache_key(profile.id, snapshot, archive_name, key_id_override);
    if (!force_refresh) {
        if (SharedCatalog hit = catalog_cache::lookup(key)) return hit;
    }
    CORVANTA_TRY_VOID(check_positional_argument(snapshot, "snapshot"));
    // The client prints the dump through its logger (on standard error), so its log must not be
    // silenced; both streams are read, and lines that are not catalog entries are left out.
    const PbsInvocation invocation{{"catalog", "dump", std::string(snapshot)}, {}, {}, {}};
    CORVANTA_TRY(auto output, run_pbs_command(profile, invocation, key_id_override, encryption::KeyMode::Read, limit));
    if (!output.success()) return fail(CoreError::pbs_command(pbs_stderr(output)));
    log::debug(kTarget, "catalog dump finished",
               {{"snapshot", snapshot}, {"archive", archive_name}, {"stdout_len", output.stdout_text.size()},
                {"stderr_len", output.stderr_text.size()}});

    std::vector<std::string_view> parts;
    if (!text::trim_whitespace(output.stdout_text).empty()) parts.push_back(output.stdout_text);
    if (!text::trim_whitespace(output.stderr_text).empty()) parts.push_back(output.stderr_text);
    if (parts.empty()) {
        return fail(CoreError::pbs_command("catalog dump returned no data (snapshot may have no file catalog)"));
    }
    // Lines without an archive of their own belong to the archive asked for, by the name it is
    // browsed by (trimmed), or a request with blanks around the name would find none of them.
    auto parsed = std::make_shared<const Catalog>(
        catalog::parse_catalog_dump_parts(parts, text::trim_whitespace(archive_name)));
    if (parsed->empty()) {
        // Only the start of the joined text is quoted; four bytes per character cover it.
        const std::size_t enough = kQuotedStartChars * 4;
        std::string head;
        const std::string& out_text = output.stdout_text;
        if (!text::trim_whitespace(out_text).empty()) {
            head.append(out_text, 0, enough);
            if (out_text.size() <= enough && !out_text.ends_with('\n')) head += '\n';
        }
        if (head.size() < enough && !text::trim_whitespace(output.stderr_text).empty()) {
            head.append(output.stderr_text, 0, enough);
        }
        std::size_t end = 0;
        for (std::size_t chars = 0; end < head.size() && chars < kQuotedStartChars; ++chars) {
            ++end;
            while (end < head.size() && (static_cast<unsigned char>(head[end]) & 0xC0) == 0x80) ++end;
        }
        return fail(CoreError::pbs_command(
            fmt::format("could not parse catalog dump (output starts with: {})", text::debug_quote(head.substr(0, end)))));
    }
    // Catalogs of one snapshot fetched for other archives or key overrides are often the same.
    const std::string group = fmt::format("{}:{}", profile.id, snapshot);
    return catalog_cache::store(key, std::move(parsed), group);
}

// ---- browsing ----------------------------------------------------------------------------------

Result<ListCatalogResponse> list_catalog(const profile::BackupProfile& profile, const ListCatalogRequest& request) {
    CORVANTA_TRY_VOID(check_positional_argument(request.snapshot, "snapshot"));
    CORVANTA_TRY_VOID(check_positional_argument(request.archive_name, "archive name"));
    const auto key_id = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    // Snapshot and archive name go to the client and into the cache key exactly as received.
    CORVANTA_TRY(auto catalog,
                 load_catalog_lines(key_id, profile, request.snapshot, request.archive_name, request.force_refresh));
    const std::string_view archive = text::trim_whitespace(request.archive_name);
    ListCatalogResponse response;
    response.parent_path = std::string(text::strip_slashes(text::trim_whitespace(request.parent_path)));
    response.archives = catalog::archives_in_lines(*catalog);
    if (response.archives.empty()) {
        // A catalog without archive names still belongs to a snapshot whose archives the server
        // can list; a failure to list them leaves the list empty.
        if (auto listed = list_snapshot_archives(profile, request.snapshot)) response.archives = std::move(*listed);
    }
    response.entries = catalog::list_children(*catalog, response.parent_path, archive);
    if (auto primary = catalog::primary_archive(*catalog)) {
        response.suggested_archive = std::move(*primary);
    } else if (!response.archives.empty()) {
        response.suggested_archive = response.archives.front();
    } else {
        response.suggested_archive = std::string(archive);
    }
    // The archives' own index entries are lines of the catalog too, but name nothing a person can
    // browse: a catalog of only those is as empty as one without lines.
    if (response.entries.empty() && response.parent_path.empty() && !catalog::has_entries(*catalog)) {
        return fail(CoreError::pbs_command(
            "backup catalog is empty or could not be read — try “Reload file list” or restore via CLI"));
    }
    return response;
}

}  // namespace corvanta::restore
