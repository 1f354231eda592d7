// The start's tidying of the profiles' vault entries. Profile ids are a database's own: an entry
// is taken for one of a profile that is gone only by the database that gave out its id, and only
// when that database is the one the vault's entries were last tidied with.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/secrets/secrets.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"

namespace corvanta::db {

namespace {

constexpr std::string_view kTidyLog = "corvanta::db";

struct ProfileRow {
    std::int64_t id;
    std::string repository;
    std::optional<std::string> version;
};

Result<std::vector<ProfileRow>> read_profile_rows(sqlite::Connection& conn) {
    std::vector<ProfileRow> rows;
    CORVANTA_TRY(auto stmt, conn.prepare("SELECT id, repository, token_version FROM profiles ORDER BY id"));
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        ProfileRow r;
        CORVANTA_TRY(r.id, stmt.get_int64(0));
        CORVANTA_TRY(r.repository, stmt.get_text(1));
        CORVANTA_TRY(r.version, stmt.get_optional_text(2));
        rows.push_back(std::move(r));
    }
    return rows;
}

// The highest profile id the database ever gave out (AUTOINCREMENT keeps it, and a rolled-back
// insert takes its step back); 0 when it gave out none.
Result<std::int64_t> highest_profile_id(sqlite::Connection& conn) {
    CORVANTA_TRY(auto stmt, conn.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'profiles'"));
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return std::int64_t{0};
    CORVANTA_TRY(std::int64_t seq, stmt.get_int64(0));
    return seq;
}

// The database's random id, made at its first use (inside the caller's write transaction).
Result<std::string> database_id(sqlite::Connection& conn) {
    for (int pass = 0; pass < 2; ++pass) {
        CORVANTA_TRY(auto read, conn.prepare("SELECT id FROM database_identity LIMIT 1"));
        CORVANTA_TRY(bool row, read.step());
        if (row) {
            CORVANTA_TRY(std::string id, read.get_text(0));
            return id;
        }
        CORVANTA_TRY(std::string fresh, secrets::new_token_version());
        CORVANTA_TRY(auto write, conn.prepare("INSERT INTO database_identity (id) VALUES (?1)"));
        CORVANTA_TRY_VOID(write.bind(1, fresh));
        CORVANTA_TRY_VOID(write.execute());
    }
    return fail(CoreError::io_other("the database's id could not be made"));
}

bool has_row(const std::vector<ProfileRow>& rows, std::int64_t id) {
    const auto at = std::lower_bound(rows.begin(), rows.end(), id,
                                     [](const ProfileRow& row, std::int64_t wanted) { return row.id < wanted; });
    return at != rows.end() && at->id == id;
}

// Whether the vault's profile entries are this database's. The first tidy (no owner named yet)
// makes them so. Another database's they stay as long as one of them could go or a pending entry
// could be left aside: only when every entry is of a row here, with nothing pending, is there
// nothing to lose by taking them on.
bool entries_are_ours(const std::string& id, const std::vector<ProfileRow>& rows,
                      const std::vector<vault::ProfileEntryIds>& entries) {
    const auto owner = vault::profile_entries_owner();
    if (owner && *owner == id) return true;
    const bool nothing_to_lose =
        std::all_of(entries.begin(), entries.end(), [&](const auto& e) { return !e.pending && has_row(rows, e.id); });
    if (owner && !nothing_to_lose) {
        log::warn(kTidyLog,
                  "the vault's profile entries are of another database; none is removed, and changes a stop cut "
                  "short are left as they are",
                  {{"entries", entries.size()}});
        return false;
    }
    if (auto set = vault::set_profile_entries_owner(id); !set) {
        log::warn(kTidyLog, "the vault could not be told which database its profile entries are of",
                  {{"err", set.error().display()}});
        return false;
    }
    return true;
}

// Finishes, or leaves aside, the token change a crash cut short for each row with a pending entry.
void settle_pending_entries(const std::vector<ProfileRow>& rows, const std::vector<vault::ProfileEntryIds>& entries,
                            bool ours) {
    auto entry = entries.begin();
    for (const auto& row : rows) {
        while (entry != entries.end() && entry->id < row.id) ++entry;
        if (entry == entries.end() || entry->id != row.id || !entry->pending) continue;
        if (auto settled = secrets::settle_pending_token(row.id, row.repository, row.version); !settled) {
            // Kept: it may be the secret that goes with the row, taken once the vault takes it (or
            // once the right key is back).
            log::warn(kTidyLog, "a pending API token could not be settled at start",
                      {{"profile_id", row.id}, {"err", settled.error().display()}});
            continue;
        }
        // Still there, it goes with no write the row holds, and with the lock held no write that
        // could still commit staged it: one cut short before its commit, when the entries are ours.
        if (ours && paths::is_file(vault::entry_path(vault::SecretKind::PendingProfileToken, row.id))) {
            secrets::discard_pending_token(row.id);
            log::info(kTidyLog, "removed a pending API token of a change that never reached the profile",
                      {{"profile_id", row.id}});
        }
    }
}

}  // namespace

Result<std::size_t> Database::tidy_profile_secrets() {
    if (made_by_open_) {
        // No database was there: the profiles are elsewhere (a moved data folder, another
        // XDG_DATA_HOME), and their secrets stay for the start that finds them.
        log::info(kTidyLog, "a new database holds no profile yet: the vault's profile entries are left as they are");
        return std::size_t{0};
    }
    // Under the write lock: a create or update of another connection stages its secret after it
    // took the lock and puts it in place after its commit, so an entry whose id has no row now
    // belongs to no write that can still commit.
    CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
    CORVANTA_TRY(const auto rows, read_profile_rows(conn_));
    CORVANTA_TRY(const std::int64_t highest, highest_profile_id(conn_));
    CORVANTA_TRY(const std::string id, database_id(conn_));
    // Older versions' plaintext secrets are moved in first, so that theirs are looked at too.
    CORVANTA_TRY_VOID(vault::migrate_legacy_secrets());
    const auto entries = vault::list_profile_entries();
    if (!entries) {
        CORVANTA_TRY_VOID(tx.commit());
        return fail(CoreError::io_other("the vault folder could not be listed"));
    }
    const bool ours = entries_are_ours(id, rows, *entries);
    settle_pending_entries(rows, *entries, ours);
    std::vector<std::int64_t> all_of;
    std::vector<std::int64_t> pending_of;
    if (ours) {
        for (const auto& e : *entries) {
            if (has_row(rows, e.id)) continue;
            // An id this database gave out and no row has: its profile is gone. The next id: only
            // a create cut short before its commit staged under it, and only its pending entry.
            if (e.id <= highest) all_of.push_back(e.id);
            if (e.id == highest + 1 && e.pending) pending_of.push_back(e.id);
        }
    }
    const std::vector<std::int64_t> removed = vault::remove_profile_entries(all_of, pending_of);
    for (const std::int64_t gone : removed) {
        log::info(kTidyLog, "removed the vault entries of a profile that is gone", {{"profile_id", gone}});
    }
    CORVANTA_TRY_VOID(tx.commit());
    return removed.size();
}

}  // namespace corvanta::db
