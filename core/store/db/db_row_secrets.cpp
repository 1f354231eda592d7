// The profiles' secrets as the rows name them: each row holds the vault reference of its secret,
// drawn anew for every new secret, and this database keeps its own record of the references it
// no longer needs (`secret_removals`). Nothing here ever infers that an entry is unneeded from
// what the database lacks: the vault is shared by every database the user's data folder held.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/secrets/secrets.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"

namespace corvanta::db {

namespace {

constexpr std::string_view kRowSecretsLog = "corvanta::db";

// A legacy entry taken on is recorded for removal by its profile id in this form.
constexpr std::string_view kLegacyMark = "id:";

std::string legacy_record(std::int64_t profile_id) { return std::string(kLegacyMark) + std::to_string(profile_id); }

Result<void> record_removal(sqlite::Connection& conn, std::string_view ref) {
    CORVANTA_TRY(auto stmt, conn.prepare("INSERT OR IGNORE INTO secret_removals (ref) VALUES (?1)"));
    CORVANTA_TRY_VOID(stmt.bind(1, ref));
    CORVANTA_TRY_VOID(stmt.execute());
    return {};
}

// Takes the reference off the record; false when it was not there.
Result<bool> take_record(sqlite::Connection& conn, std::string_view ref) {
    CORVANTA_TRY(auto stmt, conn.prepare("DELETE FROM secret_removals WHERE ref = ?1"));
    CORVANTA_TRY_VOID(stmt.bind(1, ref));
    CORVANTA_TRY(std::int64_t changed, stmt.execute());
    return changed == 1;
}

Result<std::optional<std::string>> row_ref(sqlite::Connection& conn, std::int64_t profile_id) {
    CORVANTA_TRY(auto stmt, conn.prepare("SELECT secret_ref FROM profiles WHERE id = ?1"));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return fail(CoreError::profile_not_found(profile_id));
    CORVANTA_TRY(auto ref, stmt.get_optional_text(0));
    return ref;
}

Result<void> set_row_ref(sqlite::Connection& conn, std::int64_t profile_id, const std::optional<std::string>& ref) {
    CORVANTA_TRY(auto stmt, conn.prepare("UPDATE profiles SET secret_ref = ?1 WHERE id = ?2"));
    CORVANTA_TRY_VOID(stmt.bind(1, ref));
    CORVANTA_TRY_VOID(stmt.bind(2, profile_id));
    CORVANTA_TRY(std::int64_t changed, stmt.execute());
    if (changed == 0) return fail(CoreError::profile_not_found(profile_id));
    return {};
}

// Removes the vault files a record names: a reference's entry, or what an earlier version named
// by the profile id.
Result<void> remove_recorded(std::string_view ref) {
    if (ref.starts_with(kLegacyMark)) {
        const auto id = text::parse_decimal_i64(ref.substr(kLegacyMark.size()));
        if (!id) return {};
        return secrets::remove_legacy_entries(*id);
    }
    return vault::remove_secret(ref);
}

// The database's random id; none when it has none yet.
Result<std::optional<std::string>> identity(sqlite::Connection& conn) {
    CORVANTA_TRY(auto read, conn.prepare("SELECT id FROM database_identity LIMIT 1"));
    CORVANTA_TRY(bool row, read.step());
    if (!row) return std::optional<std::string>();
    CORVANTA_TRY(std::string id, read.get_text(0));
    return std::optional<std::string>(std::move(id));
}

// Whether anything (an emptied file included) stands at the vault's note of ownership.
bool owner_note_present() {
    struct stat st {};
    return ::lstat((paths::config_dir() / vault::kVaultFolderName / vault::kOwnerFileName).c_str(), &st) == 0 ||
           errno != ENOENT;
}

}  // namespace

Result<std::string> Database::stage_row_secret(std::string_view secret) {
    if (conn_.in_transaction()) return fail(CoreError::io_other("a row's new secret is staged outside a transaction"));
    CORVANTA_TRY(std::string ref, vault::new_secret_ref());
    // On the record before the entry exists: a write cut short from here on is tidied.
    CORVANTA_TRY_VOID(record_removal(conn_, ref));
    if (auto stored = vault::store_secret(ref, secret); !stored) {
        remove_secrets_now({ref});
        return fail(stored.error());
    }
    return ref;
}

Result<std::optional<std::string>> Database::take_staged_secret(std::int64_t profile_id, const std::string& ref) {
    CORVANTA_TRY(const bool recorded, take_record(conn_, ref));
    // The start's tidy took it (another program's start while this write was on its way): its
    // entry may be gone, and the row must not name it.
    if (!recorded) return fail(CoreError::io_other("the new secret was tidied away before it was saved"));
    CORVANTA_TRY(auto previous, row_ref(conn_, profile_id));
    CORVANTA_TRY_VOID(set_row_ref(conn_, profile_id, ref));
    if (previous) CORVANTA_TRY_VOID(record_removal(conn_, *previous));
    return previous;
}

Result<std::optional<std::string>> Database::retire_row_secret(std::int64_t profile_id) {
    CORVANTA_TRY(auto previous, row_ref(conn_, profile_id));
    if (!previous) return previous;
    CORVANTA_TRY_VOID(set_row_ref(conn_, profile_id, std::nullopt));
    CORVANTA_TRY_VOID(record_removal(conn_, *previous));
    return previous;
}

void Database::remove_secrets_now(const std::vector<std::string>& refs) {
    for (const auto& ref : refs) {
        auto removed = remove_recorded(ref);
        if (removed) {
            // Off the record; should that fail, the next start's tidy finds nothing left to remove.
            (void)take_record(conn_, ref);
            continue;
        }
        // On the record still: the next start's tidy removes it.
        log::warn(kRowSecretsLog, "a vault entry no longer needed is left for the next start",
                  {{"err", removed.error().display()}});
    }
}

Result<void> Database::give_row_new_secret(std::int64_t profile_id, std::string_view secret) {
    const files::UniqueFd hold = vault::hold_secret_writes(false);
    CORVANTA_TRY(const std::string ref, stage_row_secret(secret));
    std::optional<std::string> previous;
    auto taken = [&]() -> Result<void> {
        CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
        CORVANTA_TRY(previous, take_staged_secret(profile_id, ref));
        CORVANTA_TRY_VOID(tx.commit());
        return {};
    }();
    if (!taken) {
        remove_secrets_now({ref});
        return taken;
    }
    if (previous) remove_secrets_now({*previous});
    return {};
}

Result<std::optional<std::string>> Database::secret_ref_of(std::int64_t profile_id) {
    return row_ref(conn_, profile_id);
}

Result<std::optional<std::string>> Database::stored_secret(std::int64_t profile_id) {
    CORVANTA_TRY(auto ref, row_ref(conn_, profile_id));
    if (!ref) return std::optional<std::string>();
    return secrets::load_profile_secret(*ref);
}

std::optional<std::string> load_stored_api_token(std::int64_t profile_id) {
    // The database is only read here, never made: without one there is no stored secret.
    if (!paths::is_file(paths::data_dir() / "corvanta.db")) return std::nullopt;
    auto db = Database::open();
    if (!db) return std::nullopt;
    auto secret = db->stored_secret(profile_id);
    if (!secret || !*secret) return std::nullopt;
    return std::move(*secret);
}

void Database::claim_legacy_secrets() {
    // The vault names an owner, or its note was emptied: an emptied note is no ownership, and the
    // entries stay as they are.
    if (owner_note_present()) return;
    auto claimed = [&]() -> Result<void> {
        CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
        CORVANTA_TRY(auto id, identity(conn_));
        if (!id) {
            CORVANTA_TRY(std::string fresh, vault::new_secret_ref());
            CORVANTA_TRY(auto write, conn_.prepare("INSERT INTO database_identity (id) VALUES (?1)"));
            CORVANTA_TRY_VOID(write.bind(1, fresh));
            CORVANTA_TRY_VOID(write.execute());
            id = std::move(fresh);
        }
        CORVANTA_TRY_VOID(tx.commit());
        return vault::set_profile_entries_owner(*id);
    }();
    if (!claimed) {
        log::warn(kRowSecretsLog, "the vault's entries of an earlier version could not be claimed",
                  {{"err", claimed.error().display()}});
    }
}

Result<std::size_t> Database::take_on_legacy_secrets() {
    if (made_by_open_) return std::size_t{0};
    CORVANTA_TRY(const auto id, identity(conn_));
    const auto owner = vault::profile_entries_owner();
    if (!id || !owner || *owner != *id) return std::size_t{0};
    struct Row {
        std::int64_t id;
        std::string repository;
        std::optional<std::string> version;
    };
    std::vector<Row> rows;
    {
        CORVANTA_TRY(auto stmt,
                     conn_.prepare("SELECT id, repository, token_version FROM profiles WHERE secret_ref IS NULL "
                                   "ORDER BY id"));
        for (;;) {
            CORVANTA_TRY(bool row, stmt.step());
            if (!row) break;
            Row r;
            CORVANTA_TRY(r.id, stmt.get_int64(0));
            CORVANTA_TRY(r.repository, stmt.get_text(1));
            CORVANTA_TRY(r.version, stmt.get_optional_text(2));
            rows.push_back(std::move(r));
        }
    }
    std::size_t taken = 0;
    const files::UniqueFd hold = vault::hold_secret_writes(false);
    for (const auto& row : rows) {
        secrets::LegacySecret legacy = secrets::legacy_secret_for_row(row.id, row.repository, row.version);
        if (!legacy.decided || !legacy.found) continue;  // left for a start that can tell
        std::optional<std::string> ref;
        if (legacy.secret) {
            auto staged = stage_row_secret(*legacy.secret);
            secrets::wipe_text(*legacy.secret);
            if (!staged) {
                log::warn(kRowSecretsLog, "a profile's secret of an earlier version could not be taken on",
                          {{"profile_id", row.id}, {"err", staged.error().display()}});
                continue;
            }
            ref = std::move(*staged);
        }
        auto done = [&]() -> Result<void> {
            CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
            if (ref) {
                CORVANTA_TRY(const auto previous, take_staged_secret(row.id, *ref));
                (void)previous;  // none: the row had no reference
            }
            // The entries named by id go after the commit, by the record, as a retired reference does.
            CORVANTA_TRY_VOID(record_removal(conn_, legacy_record(row.id)));
            CORVANTA_TRY_VOID(tx.commit());
            return {};
        }();
        if (!done) {
            if (ref) remove_secrets_now({*ref});
            log::warn(kRowSecretsLog, "a profile's secret of an earlier version could not be taken on",
                      {{"profile_id", row.id}, {"err", done.error().display()}});
            continue;
        }
        if (ref) ++taken;
        log::info(kRowSecretsLog,
                  ref ? "a profile's secret of an earlier version was taken on"
                      : "a profile's change of an earlier version cannot be read; the profile has no secret",
                  {{"profile_id", row.id}});
    }
    return taken;
}

Result<std::size_t> Database::remove_retired_secrets(std::size_t batch) {
    // Under a key that is not the vault's nothing is removed: the tidy waits for the right key.
    if (!vault::key_is_the_vaults()) return std::size_t{0};
    // Taken before the database's write lock, as every write takes it before its record.
    const files::UniqueFd hold = vault::hold_secret_writes(true);
    // Under the write lock: a write of another connection that recorded its reference before its
    // entry takes it off the record in its own transaction, and is refused once it is gone here.
    CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
    std::vector<std::string> refs;
    {
        CORVANTA_TRY(auto stmt, conn_.prepare("SELECT ref FROM secret_removals LIMIT ?1"));
        CORVANTA_TRY_VOID(stmt.bind(1, static_cast<std::int64_t>(batch)));
        for (;;) {
            CORVANTA_TRY(bool row, stmt.step());
            if (!row) break;
            CORVANTA_TRY(std::string ref, stmt.get_text(0));
            refs.push_back(std::move(ref));
        }
    }
    // The references' files in one listing of the vault folder; entries named by id one by one.
    std::vector<std::string> refs_only;
    std::vector<std::string> failed;
    for (const auto& ref : refs) {
        if (!ref.starts_with(kLegacyMark)) {
            refs_only.push_back(ref);
        } else if (auto removed = remove_recorded(ref); !removed) {
            failed.push_back(ref);
        }
    }
    for (auto& ref : vault::remove_secrets(refs_only)) failed.push_back(std::move(ref));
    if (!failed.empty()) {
        log::warn(kRowSecretsLog, "vault entries no longer needed could not be removed", {{"count", failed.size()}});
    }
    std::size_t done = 0;
    CORVANTA_TRY(auto forget, conn_.prepare("DELETE FROM secret_removals WHERE ref = ?1"));
    for (const auto& ref : refs) {
        if (std::find(failed.begin(), failed.end(), ref) != failed.end()) continue;
        forget.reset();
        CORVANTA_TRY_VOID(forget.bind(1, ref));
        CORVANTA_TRY_VOID(forget.execute());
        ++done;
    }
    CORVANTA_TRY_VOID(tx.commit());
    // A record that could not be removed stays for the next start and ends this one's rounds.
    return done;
}

}  // namespace corvanta::db
