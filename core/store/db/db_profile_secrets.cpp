// The start's tidying of the profiles' vault entries. Profile ids are a database's own: an entry
// is taken for one of a profile that is gone only by the database that gave out its id, and only
// when that database is the one the vault's entries were last tidied with. And the start's move of
// the secrets that earlier versions kept in a row into the vault.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/model/auth_id.hpp"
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

// ---- secrets earlier versions kept in a row ----------------------------------------------------

namespace {

// Whether the row's login fields may hold a secret at all: a token field that is blank or a token
// name alone, beside a user field that names no token, holds none (the start of nearly every row).
bool may_hold_secret(const pbs_repository::PbsRepositoryParts& parts) {
    const std::string_view token = text::trim_whitespace(parts.token);
    return pbs_repository::names_token(parts.user) || !(token.empty() || pbs_repository::is_valid_token_id(token));
}

// Whether the row's token field holds a secret beside a token name as the stored field's own
// reading has it (pbs_repository::parse_token_storage), by which every read of the profile moves it
// into the vault.
bool stored_reading_moves(const pbs_repository::PbsRepositoryParts& parts) {
    pbs_repository::PbsRepositoryParts copy = parts;
    pbs_repository::repair_repository_parts(copy);
    std::string secret = copy.api_token_secret();
    const bool moves = !secret.empty() && !pbs_repository::token_id_for_storage(copy).empty();
    secrets::wipe_text(secret);
    secrets::wipe_text(copy.token);
    return moves;
}

// Folds the write-ahead log into the file and empties it; a fold that other connections hold back
// is logged, as the log may still hold what was moved.
Result<void> fold_and_truncate_log(sqlite::Connection& conn) {
    CORVANTA_TRY(auto stmt, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return {};
    CORVANTA_TRY(std::int64_t busy, stmt.get_int64(0));
    if (busy != 0) log::warn(kTidyLog, "the database's log could not be emptied: another program holds it");
    return {};
}

// Rewrites the database's files without the pages a secure rewrite freed: the log folded in and
// emptied, the file written anew by a vacuum, the vacuum's log emptied in turn.
Result<void> rewrite_without_freed_pages(sqlite::Connection& conn) {
    CORVANTA_TRY_VOID(fold_and_truncate_log(conn));
    CORVANTA_TRY_VOID(conn.execute_batch("VACUUM;"));
    return fold_and_truncate_log(conn);
}

}  // namespace

Result<std::size_t> Database::move_row_secrets_to_vault() {
    if (made_by_open_ || frozen_ || conn_.read_only()) return std::size_t{0};
    CORVANTA_TRY(const auto rows, read_profile_rows(conn_));
    std::size_t moved = 0;
    for (const auto& row : rows) {
        auto parts = pbs_repository::decode_repository(row.repository);
        if (!parts || !may_hold_secret(*parts)) continue;
        pbs_repository::PbsRepositoryParts credentials = *parts;
        if (auto login = auth_id::read_parts_login(*parts); login) {
            if (login->secret.empty()) continue;
            if (login->token_name.empty()) {
                log::warn(kTidyLog,
                          "a profile's API token secret names no token; kept as stored until it is saved again",
                          {{"profile_id", row.id}});
                secrets::wipe_text(login->secret);
                continue;
            }
            auth_id::apply_login(credentials, *login);
            secrets::wipe_text(login->secret);
        } else if (!stored_reading_moves(*parts)) {
            // Saved by an earlier version: kept, and read wherever it is used as it was before.
            log::warn(kTidyLog, "a profile's user and API token fields cannot be read as a login; kept as stored",
                      {{"profile_id", row.id}});
            continue;
        } else {
            // Saved by an earlier version, whose reading names a token and a secret (the one
            // every read of the row takes it by): moved as that reading has it, nothing refused.
            log::warn(kTidyLog,
                      "a profile's user and API token fields cannot be read as a login; its secret is "
                      "moved as stored",
                      {{"profile_id", row.id}});
        }
        auto stored = store_row_secret(row.id, row.repository, row.version, credentials);
        secrets::wipe_text(credentials.token);
        if (!stored) {
            log::warn(kTidyLog, "an API token secret kept in a profile's row could not be moved into the vault",
                      {{"profile_id", row.id}, {"err", stored.error().display()}});
            continue;
        }
        log::info(kTidyLog, "moved an API token secret from a profile's row into the vault", {{"profile_id", row.id}});
        ++moved;
    }
    if (moved > 0) {
        // The rows' earlier pages: in the log (emptied), and in pages the rewrite freed (a vacuum
        // writes the file anew, without them).
        if (auto cleaned = rewrite_without_freed_pages(conn_); !cleaned) {
            log::warn(kTidyLog, "the database's files could not be rewritten after moving secrets into the vault",
                      {{"err", cleaned.error().display()}});
        }
    }
    return moved;
}

}  // namespace corvanta::db
