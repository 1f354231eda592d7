#include "core/client/restore/catalog/catalog_store.hpp"

#include <algorithm>

namespace corvanta::restore {

// ---- the path text ------------------------------------------------------------------------------

std::uint64_t PathText::append(std::string_view path) {
    const bool first_full = blocks_.size() == 1 && blocks_.back().size() + path.size() > kFirstBlockSize;
    if (blocks_.empty() || first_full || blocks_.back().size() + path.size() > kBlockSize) {
        // The first block grows as needed, up to kFirstBlockSize. Blocks after it are taken whole
        // at once: a catalog that needs a second block is a large one, and a block that never
        // moves is never copied (growing the first one to the full size would copy and touch
        // twice its bytes).
        std::string block;
        if (!blocks_.empty()) block.reserve(std::max<std::size_t>(path.size(), kBlockSize));
        blocks_.push_back(std::move(block));
    }
    std::string& block = blocks_.back();
    const std::uint64_t offset = ((blocks_.size() - 1) << kBlockBits) + block.size();
    block.append(path);
    return offset;
}

void PathText::shrink_to_fit() {
    for (auto& block : blocks_) {
        if (block.capacity() > block.size() + block.size() / 8) block.shrink_to_fit();
    }
    blocks_.shrink_to_fit();
}

std::size_t PathText::used_bytes() const {
    std::size_t n = 0;
    for (const auto& block : blocks_) n += block.size();
    return n;
}

std::size_t PathText::memory_bytes() const {
    std::size_t n = blocks_.capacity() * sizeof(std::string);
    for (const auto& block : blocks_) n += block.capacity();
    return n;
}

// ---- the builder -------------------------------------------------------------------------------

void CatalogBuilder::add(std::string_view archive, std::string_view path, bool is_dir) {
    Catalog::Entry e;
    e.length = static_cast<std::uint32_t>(path.size());
    e.archive = (archive_id(archive) << 1) | (is_dir ? 1U : 0U);
    e.offset = text_.append(path);
    entries_.push_back(e);
}

std::uint32_t CatalogBuilder::archive_id(std::string_view archive) {
    if (last_id_ != kNone && names_[last_id_] == archive) return last_id_;
    auto it = ids_.find(std::string(archive));
    if (it == ids_.end()) {
        it = ids_.emplace(std::string(archive), static_cast<std::uint32_t>(names_.size())).first;
        names_.emplace_back(archive);
    }
    last_id_ = it->second;
    return last_id_;
}

template <class Same>
std::size_t CatalogBuilder::merge_equal(std::vector<Catalog::Entry>& entries, Same same) {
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

void CatalogBuilder::group_by_archive(std::vector<Catalog::Entry>& entries, std::size_t archives) {
    const bool grouped = std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return (a.archive >> 1) < (b.archive >> 1);
    });
    if (grouped) return;
    std::vector<std::size_t> starts(archives + 1, 0);
    for (const auto& e : entries) ++starts[(e.archive >> 1) + 1];
    for (std::size_t a = 1; a <= archives; ++a) starts[a] += starts[a - 1];
    std::vector<Catalog::Entry> out(entries.size());
    for (const auto& e : entries) out[starts[e.archive >> 1]++] = e;
    entries.swap(out);
}

// The client lists each folder's entries in byte order of their names, every folder followed by
// what it holds. That is byte order of the whole paths, except that a name continuing with a byte
// below '/' ("a-b", "a.txt") comes after everything below the folder "a" instead of before it.
// So few lines are out of place: they are taken out, sorted on their own and merged back, at little more than the cost
// of one pass. A line that sorts before the last line kept so far is the one taken out, unless
// only a few of the last lines kept sort after it: then those are. A dump in another order
// leaves many lines out of place; past one in eight, all lines are sorted instead.
template <class Less>
void CatalogBuilder::sort_mostly_ordered(std::vector<Catalog::Entry>::iterator first,
                                         std::vector<Catalog::Entry>::iterator last, Less less) {
    constexpr std::size_t kFewKept = 16;
    const auto n = static_cast<std::size_t>(last - first);
    const std::size_t limit = n / 8;
    std::vector<Catalog::Entry> late;
    std::size_t kept = 0;  // lines [first, first + kept) are kept, in order
    for (std::size_t i = 0; i < n; ++i) {
        const Catalog::Entry e = first[static_cast<std::ptrdiff_t>(i)];
        if (kept == 0 || !less(e, first[static_cast<std::ptrdiff_t>(kept - 1)])) {
            first[static_cast<std::ptrdiff_t>(kept++)] = e;
            continue;
        }
        std::size_t p = kept - 1;  // the kept lines from p on sort after e
        const std::size_t stop = kept > kFewKept ? kept - kFewKept : 0;
        while (p > stop && less(e, first[static_cast<std::ptrdiff_t>(p - 1)])) --p;
        if (p == 0 || !less(e, first[static_cast<std::ptrdiff_t>(p - 1)])) {
            late.insert(late.end(), first + static_cast<std::ptrdiff_t>(p), first + static_cast<std::ptrdiff_t>(kept));
            first[static_cast<std::ptrdiff_t>(p)] = e;
            kept = p + 1;
        } else {
            late.push_back(e);
        }
        if (late.size() > limit) {
            // Too many: the lines taken out go back into the slots they left, and all are sorted.
            std::copy(late.begin(), late.end(), first + static_cast<std::ptrdiff_t>(kept));
            std::sort(first, last, less);
            return;
        }
    }
    // Merged from the back: each line taken out goes after the kept lines that do not sort after
    // it, found by a binary search, so that the lines in between are moved but not compared.
    std::sort(late.begin(), late.end(), less);
    auto end = last;
    auto kept_end = first + static_cast<std::ptrdiff_t>(kept);
    for (auto it = late.rbegin(); it != late.rend(); ++it) {
        const auto at = std::upper_bound(first, kept_end, *it, less);
        end = std::move_backward(at, kept_end, end);
        *--end = *it;
        kept_end = at;
    }
}

// Folders for every ancestor of a line that the catalog does not hold. Lines come sorted, so
// the ancestors a line shares with the line before it were looked at already; only the others
// are searched for.
template <class View, class Less>
std::vector<Catalog::Entry> CatalogBuilder::missing_ancestors(View view, Less less) const {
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
            const bool shared =
                slash < previous.size() && previous[slash] == '/' && previous.compare(0, slash, ancestor) == 0;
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

Catalog CatalogBuilder::finish(bool add_ancestors) {
    Catalog out;
    // Archive names in ascending order; the lines are renumbered to match.
    std::vector<std::uint32_t> order(names_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
    std::vector<std::uint32_t> rank(names_.size());
    for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    for (auto& e : entries_) e.archive = (rank[e.archive >> 1] << 1) | (e.archive & 1U);

    out.text_ = std::move(text_);
    const PathText& text = out.text_;
    auto view = [&text](const Catalog::Entry& e) { return text.view(e.offset, e.length); };
    auto less = [&view](const Catalog::Entry& a, const Catalog::Entry& b) {
        if ((a.archive >> 1) != (b.archive >> 1)) return (a.archive >> 1) < (b.archive >> 1);
        return view(a) < view(b);
    };
    auto same = [&view](const Catalog::Entry& a, const Catalog::Entry& b) {
        return (a.archive >> 1) == (b.archive >> 1) && view(a) == view(b);
    };
    // Dumps come in order, or nearly; sorting them takes little more than checking them.
    group_by_archive(entries_, order.size());
    for (auto first = entries_.begin(); first != entries_.end();) {
        const std::uint32_t archive = first->archive >> 1;
        const auto last = std::find_if(first, entries_.end(),
                                       [archive](const Catalog::Entry& e) { return (e.archive >> 1) != archive; });
        sort_mostly_ordered(first, last, less);
        first = last;
    }
    const std::size_t unused = merge_equal(entries_, same);

    if (add_ancestors) {
        std::vector<Catalog::Entry> missing = missing_ancestors(view, less);
        if (!missing.empty()) {
            std::sort(missing.begin(), missing.end(), less);
            (void)merge_equal(missing, same);  // ancestors own no bytes of their own
            const std::size_t middle = entries_.size();
            entries_.insert(entries_.end(), missing.begin(), missing.end());
            std::inplace_merge(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(middle), entries_.end(),
                               less);
        }
    }

    out.archives_.reserve(order.size());
    for (std::uint32_t id : order) out.archives_.push_back(names_[id]);
    out.archive_starts_.assign(out.archives_.size() + 1, entries_.size());
    for (std::size_t i = entries_.size(); i-- > 0;) out.archive_starts_[entries_[i].archive >> 1] = i;
    for (std::size_t a = out.archives_.size(); a-- > 0;) {
        out.archive_starts_[a] = std::min(out.archive_starts_[a], out.archive_starts_[a + 1]);
    }
    // Growing by doubling leaves at most as much spare room as the lines take; a copy to drop it
    // costs as much again for a moment, so only much spare room is given back.
    if (entries_.capacity() > entries_.size() + entries_.size() / 8) entries_.shrink_to_fit();
    out.entries_ = std::move(entries_);
    out.compact_text(unused);
    return out;
}

// ---- the compact catalog -----------------------------------------------------------------------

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
    std::size_t n =
        text_.memory_bytes() + entries_.capacity() * sizeof(Entry) + archive_starts_.capacity() * sizeof(std::size_t);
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
    if (unused * 5 < text_.used_bytes()) {
        text_.shrink_to_fit();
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
    PathText packed;
    std::uint64_t old_offset = UINT64_MAX;
    std::uint64_t new_offset = 0;
    for (std::size_t i : order) {
        Entry& e = entries_[i];
        if (e.offset != old_offset) {
            old_offset = e.offset;
            new_offset = packed.append(text_.view(e.offset, e.length));
        }
        e.offset = new_offset;
    }
    packed.shrink_to_fit();
    text_ = std::move(packed);
}

}  // namespace corvanta::restore
