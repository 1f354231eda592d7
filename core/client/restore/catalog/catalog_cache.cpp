#include "core/client/restore/catalog/catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/client/restore/catalog/catalog_store.hpp"
#include "core/client/restore/command.hpp"

namespace corvanta::restore {

namespace {

// The parse-failure message quotes this many characters of the output.
constexpr std::size_t kQuotedStartChars = 240;

}  // namespace

// ---- the cache ---------------------------------------------------------------------------------

namespace catalog_cache {
namespace {

struct Slot {
    SharedCatalog catalog;
    std::string group;
    std::uint64_t last_used = 0;  // the cache's use counter when the key was last stored or found
};

using Slots = std::map<std::string, Slot, std::less<>>;

// The cache of the whole process, created empty on first use. The mutex is held only for short,
// non-blocking stretches (look up, store, evict, clear), never while a catalog is fetched, compared
// or freed.
struct Cache {
    std::mutex mu;
    Slots entries;                            // guarded by mu
    std::uint64_t uses = 0;                   // guarded by mu
    std::size_t budget = kDefaultLineBudget;  // guarded by mu
    std::size_t byte_budget = kDefaultByteBudget;  // guarded by mu
};

Cache& cache() {
    static Cache instance;
    return instance;
}

// The lines and memory of the distinct catalogs in `entries`; a catalog under several keys counts
// once.
struct Totals {
    std::size_t lines = 0;
    std::size_t bytes = 0;
};
Totals totals_of(const Slots& entries) {
    std::vector<const Catalog*> seen;
    Totals total;
    for (const auto& [k, slot] : entries) {
        if (!slot.catalog || std::find(seen.begin(), seen.end(), slot.catalog.get()) != seen.end()) continue;
        seen.push_back(slot.catalog.get());
        total.lines += slot.catalog->size();
        total.bytes += slot.catalog->memory_bytes();
    }
    return total;
}

bool over_budget(const Cache& c) {
    const Totals t = totals_of(c.entries);
    return t.lines > c.budget || t.bytes > c.byte_budget;
}

// Drops least recently used keys until the cache fits its budgets, keeping the most recently used
// one. The dropped catalogs are handed back so they are freed after the lock is released.
std::vector<SharedCatalog> evict_locked(Cache& c) {
    std::vector<SharedCatalog> dropped;
    while (c.entries.size() > 1 && over_budget(c)) {
        auto oldest = std::min_element(c.entries.begin(), c.entries.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        dropped.push_back(std::move(oldest->second.catalog));
        c.entries.erase(oldest);
    }
    return dropped;
}

}  // namespace

SharedCatalog lookup(const std::string& key) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return nullptr;
    it->second.last_used = ++c.uses;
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
    SharedCatalog replaced;              // freed after the lock is released
    std::vector<SharedCatalog> dropped;  // likewise
    {
        std::lock_guard lock(c.mu);
        auto& slot = c.entries[key];
        replaced = std::move(slot.catalog);
        slot.catalog = catalog;
        slot.group = group;
        slot.last_used = ++c.uses;
        dropped = evict_locked(c);
    }
    return catalog;
}

std::size_t total_lines() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    return totals_of(c.entries).lines;
}

std::size_t total_bytes() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    return totals_of(c.entries).bytes;
}

std::size_t byte_budget() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    return c.byte_budget;
}

void set_byte_budget(std::size_t bytes) {
    Cache& c = cache();
    std::vector<SharedCatalog> dropped;  // freed after the lock is released
    std::lock_guard lock(c.mu);
    c.byte_budget = bytes;
    dropped = evict_locked(c);
}

std::size_t line_budget() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    return c.budget;
}

void set_line_budget(std::size_t lines) {
    Cache& c = cache();
    std::vector<SharedCatalog> dropped;  // freed after the lock is released
    std::lock_guard lock(c.mu);
    c.budget = lines;
    dropped = evict_locked(c);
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

// ---- loading through the cache -----------------------------------------------------------------

namespace {

// How much of each stream is kept as text beside the catalog read from it: enough to quote the
// start of an output that gives no catalog, and the whole failure text of a client that printed
// only that.
constexpr std::size_t kKeptStreamBytes = 64 * 1024;

// What a dump's streams showed besides their entries: whether a stream held more than blanks, and
// the last lines of standard error that named no entry (the failure text of a client that fails
// after printing much of a dump), at most kKeptStreamBytes of them.
struct DumpStreams {
    bool out_blank = true;
    bool err_blank = true;
    std::string err_other;

    void note_other_error_line(std::string_view line) {
        if (line.size() >= kKeptStreamBytes) line = line.substr(line.size() - kKeptStreamBytes);
        if (err_other.size() + line.size() + 1 > 2 * kKeptStreamBytes) {
            err_other.erase(0, err_other.size() - std::min(err_other.size(), kKeptStreamBytes));
        }
        err_other.append(line).push_back('\n');
    }
};

// The failure text of an unsuccessful dump. A standard error that was kept whole is the client's
// text as it is; a longer one held dump lines too, which are left out.
std::string dump_failure_text(const process::Output& output, const DumpStreams& streams) {
    if (output.stderr_bytes <= kKeptStreamBytes) return pbs_stderr(output);
    std::string_view other = text::trim_whitespace(streams.err_other);
    if (other.size() > kKeptStreamBytes) other = text::trim_whitespace(other.substr(other.size() - kKeptStreamBytes));
    if (!other.empty()) return std::string(other);
    process::Output without = output;
    without.stderr_text.clear();
    return pbs_stderr(without);
}

// "could not parse catalog dump (output starts with: ...)" with the start of the joined streams.
CoreError unparsable_dump_error(const process::Output& output, const DumpStreams& streams) {
    // Only the start of the joined text is quoted; four bytes per character cover it.
    const std::size_t enough = kQuotedStartChars * 4;
    std::string head;
    if (!streams.out_blank) {
        head.append(output.stdout_text, 0, enough);
        if (output.stdout_bytes <= enough && !output.stdout_text.ends_with('\n')) head += '\n';
    }
    if (head.size() < enough && !streams.err_blank) head.append(output.stderr_text, 0, enough);
    std::size_t end = 0;
    for (std::size_t chars = 0; end < head.size() && chars < kQuotedStartChars; ++chars) {
        ++end;
        while (end < head.size() && (static_cast<unsigned char>(head[end]) & 0xC0) == 0x80) ++end;
    }
    return CoreError::pbs_command(
        fmt::format("could not parse catalog dump (output starts with: {})", text::debug_quote(head.substr(0, end))));
}

}  // namespace

Result<SharedCatalog> load_catalog_lines(std::optional<std::int64_t> key_id_override,
                                         const profile::BackupProfile& profile, std::string_view snapshot,
                                         std::string_view archive_name, bool force_refresh,
                                         std::chrono::milliseconds limit) {
    const std::string key = catalog_cache_key(profile.id, snapshot, archive_name, key_id_override);
    if (!force_refresh) {
        if (SharedCatalog hit = catalog_cache::lookup(key)) return hit;
    }
    CORVANTA_TRY_VOID(check_positional_argument(snapshot, "snapshot"));
    // The client prints the dump through its logger (on standard error), so its log must not be
    // silenced; both streams are read, and lines that are not catalog entries are left out.
    const PbsInvocation invocation{{"catalog", "dump", std::string(snapshot)}, {}, {}, {}};
    CORVANTA_TRY(auto cmd, prepare_pbs_command(profile, invocation, key_id_override, encryption::KeyMode::Read));
    // The dump is read line by line as it arrives, into the catalog; the output itself is kept
    // only as far as an error message may quote it. Lines without an archive of their own belong
    // to the archive asked for, by the name it is browsed by (trimmed), or a request with blanks
    // around the name would find none of them.
    catalog::DumpReader reader(text::trim_whitespace(archive_name));
    DumpStreams streams;
    cmd.on_stdout_line = [&](std::string_view line) {
        if (streams.out_blank && !text::trim_whitespace(line).empty()) streams.out_blank = false;
        (void)reader.line(line);
    };
    cmd.on_stderr_line = [&](std::string_view line) {
        if (streams.err_blank && !text::trim_whitespace(line).empty()) streams.err_blank = false;
        if (!reader.line(line)) streams.note_other_error_line(line);
    };
    cmd.keep_limit = kKeptStreamBytes;
    CORVANTA_TRY(auto output, run_pbs_with_timeout(std::move(cmd), limit));
    if (!output.success()) return fail(CoreError::pbs_command(dump_failure_text(output, streams)));
    log::debug(kCatalogLogTarget, "catalog dump finished",
               {{"snapshot", snapshot},
                {"archive", archive_name},
                {"stdout_len", output.stdout_bytes},
                {"stderr_len", output.stderr_bytes}});
    if (streams.out_blank && streams.err_blank) {
        return fail(CoreError::pbs_command("catalog dump returned no data (snapshot may have no file catalog)"));
    }
    auto parsed = std::make_shared<const Catalog>(reader.finish());
    // A dump of archives without files names them and holds no line: read, not unreadable.
    if (parsed->empty() && parsed->archives().empty()) return fail(unparsable_dump_error(output, streams));
    // Catalogs of one snapshot fetched for other archives or key overrides are often the same.
    const std::string group = fmt::format("{}:{}", profile.id, snapshot);
    return catalog_cache::store(key, std::move(parsed), group);
}

}  // namespace corvanta::restore
