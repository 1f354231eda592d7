// The start's move of the API-token secrets that earlier versions kept in a row's token field into
// the vault, and the rewrite of the database's files that leaves none of their bytes behind.
#include <optional>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/model/auth_id.hpp"
#include "core/secrets/secrets.hpp"
#include "core/store/db/db.hpp"

namespace corvanta::db {

namespace {

constexpr std::string_view kMovedSecretsLog = "corvanta::db";

struct StoredRow {
    std::int64_t id;
    std::string repository;
};

Result<std::vector<StoredRow>> read_stored_rows(sqlite::Connection& conn) {
    std::vector<StoredRow> rows;
    CORVANTA_TRY(auto stmt, conn.prepare("SELECT id, repository FROM profiles ORDER BY id"));
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        StoredRow r;
        CORVANTA_TRY(r.id, stmt.get_int64(0));
        CORVANTA_TRY(r.repository, stmt.get_text(1));
        rows.push_back(std::move(r));
    }
    return rows;
}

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
    if (busy != 0) log::warn(kMovedSecretsLog, "the database's log could not be emptied: another program holds it");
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
    CORVANTA_TRY(const auto rows, read_stored_rows(conn_));
    std::size_t moved = 0;
    for (const auto& row : rows) {
        auto parts = pbs_repository::decode_repository(row.repository);
        if (!parts || !may_hold_secret(*parts)) continue;
        pbs_repository::PbsRepositoryParts credentials = *parts;
        if (auto login = auth_id::read_parts_login(*parts); login) {
            if (login->secret.empty()) continue;
            if (login->token_name.empty()) {
                log::warn(kMovedSecretsLog,
                          "a profile's API token secret names no token; kept as stored until it is saved again",
                          {{"profile_id", row.id}});
                secrets::wipe_text(login->secret);
                continue;
            }
            auth_id::apply_login(credentials, *login);
            secrets::wipe_text(login->secret);
        } else if (!stored_reading_moves(*parts)) {
            // Saved by an earlier version: kept, and read wherever it is used as it was before.
            log::warn(kMovedSecretsLog,
                      "a profile's user and API token fields cannot be read as a login; kept as stored",
                      {{"profile_id", row.id}});
            continue;
        } else {
            // Saved by an earlier version, whose reading names a token and a secret (the one
            // every read of the row takes it by): moved as that reading has it, nothing refused.
            log::warn(kMovedSecretsLog,
                      "a profile's user and API token fields cannot be read as a login; its secret is "
                      "moved as stored",
                      {{"profile_id", row.id}});
        }
        auto stored = store_row_secret(row.id, credentials);
        secrets::wipe_text(credentials.token);
        if (!stored) {
            log::warn(kMovedSecretsLog, "an API token secret kept in a profile's row could not be moved into the vault",
                      {{"profile_id", row.id}, {"err", stored.error().display()}});
            continue;
        }
        log::info(kMovedSecretsLog, "moved an API token secret from a profile's row into the vault",
                  {{"profile_id", row.id}});
        ++moved;
    }
    if (moved > 0) {
        // The rows' earlier pages: in the log (emptied), and in pages the rewrite freed (a vacuum
        // writes the file anew, without them).
        if (auto cleaned = rewrite_without_freed_pages(conn_); !cleaned) {
            log::warn(kMovedSecretsLog,
                      "the database's files could not be rewritten after moving secrets into the vault",
                      {{"err", cleaned.error().display()}});
        }
    }
    return moved;
}

}  // namespace corvanta::db
