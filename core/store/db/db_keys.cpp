// Encryption-key rows. A record is born as a placeholder (empty key_file) inside the transaction
// that makes or imports its key, and is committed only once the key file is in place.
#include <fmt/format.h>

#include "core/store/db/db.hpp"
#include "core/client/encryption_keys.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::db {

namespace {

using encryption::EncryptionKey;

// Callers append the FROM clause themselves. The column order is a contract with
// row_to_encryption_key, which reads by position: 0 is id, 2 is key_file, 6 is fingerprint. A
// column added in the middle shifts each index after it.
constexpr std::string_view kKeyColumns = "SELECT id, name, key_file, password_hint, created_at, last_exported_at, fingerprint";

CoreError key_not_found(std::int64_t key_id) {
    return CoreError::pbs_command(fmt::format("encryption key not found: {}", key_id));
}

// Removes the default key file of `key_id` when it is a regular file; a failure is dropped.
void remove_default_key_file(std::int64_t key_id) {
    // The path is worked out from the id alone, because the caller has no finished record to take
    // it from when making the key has failed.
    const auto key = encryption::key_absolute_path(encryption::key_file_text(key_id));
    if (!paths::is_file(key)) return;
    // Passing an error code selects the overload of remove that reports a filesystem error through
    // it instead of throwing.
    std::error_code ec;
    std::filesystem::remove(key, ec);
}

}  // namespace

// Decodes the row the statement currently stands on, so step() must have returned true first. The
// local macro returns from this function at the first column that cannot be read, and no
// half-filled key is handed out.
tl::expected<EncryptionKey, SqliteFailure> row_to_encryption_key(const sqlite::Statement& s) {
#define CORVANTA_ROW(target, expr)                          \
    do {                                                    \
        auto corvanta_row = (expr);                         \
        if (!corvanta_row) return tl::unexpected(corvanta_row.error()); \
        target = std::move(*corvanta_row);                  \
    } while (false)
    EncryptionKey k;
    CORVANTA_ROW(k.id, s.get_int64(0));
    CORVANTA_ROW(k.name, s.get_text(1));
    CORVANTA_ROW(k.key_file, s.get_text(2));
    CORVANTA_ROW(k.password_hint, s.get_optional_text(3));
    std::string created;
    CORVANTA_ROW(created, s.get_text(4));
    // Unlike the export time below, a creation time that does not parse fails the whole row.
    CORVANTA_ROW(k.created_at, parse_dt(std::move(created)));
    std::optional<std::string> exported;
    CORVANTA_ROW(exported, s.get_optional_text(5));
    if (exported) {
        // An export time that does not read is simply no export.
        if (auto t = parse_dt(std::move(*exported))) k.last_exported_at = *t;
    }
    CORVANTA_ROW(k.fingerprint, s.get_optional_text(6));
#undef CORVANTA_ROW
    return k;
}

// Fills in a fingerprint the record lacks and keeps row and record in step. When
// read_missing_fingerprint yields an empty optional there is nothing to store, and the call
// succeeds with the key unchanged.
Result<void> Database::ensure_encryption_key_fingerprint(EncryptionKey& key) {
    CORVANTA_TRY(auto fingerprint, encryption::read_missing_fingerprint(key));
    if (!fingerprint) return {};
    // The row is written first, so a failed update leaves the caller's record without a
    // fingerprint the database does not have.
    CORVANTA_TRY_VOID(set_encryption_key_fingerprint(key.id, *fingerprint));
    key.fingerprint = std::move(*fingerprint);
    return {};
}

// The number of changed rows is ignored, so an id without a row still counts as success here,
// unlike in mark_encryption_key_exported.
Result<void> Database::set_encryption_key_fingerprint(std::int64_t key_id, std::string_view fingerprint) {
    CORVANTA_TRY(auto stmt, conn_.prepare("UPDATE encryption_keys SET fingerprint = ?1 WHERE id = ?2"));
    CORVANTA_TRY_VOID(stmt.bind(1, fingerprint));
    CORVANTA_TRY_VOID(stmt.bind(2, key_id));
    CORVANTA_TRY(auto changed, stmt.execute());
    (void)changed;
    return {};
}

// Reads the row as stored, without trying to complete its fingerprint, and returns it redacted.
// Failures to bind, step or decode are all reported as "not found"; only a failed prepare keeps
// its own error.
Result<EncryptionKey> Database::encryption_key_record(std::int64_t key_id) {
    CORVANTA_TRY(auto stmt, conn_.prepare(fmt::format("{} FROM encryption_keys WHERE id = ?1", kKeyColumns)));
    if (!stmt.bind(1, key_id)) return fail(key_not_found(key_id));
    auto row = stmt.step();
    // The first test catches a failed step, the second a query that matched no row.
    if (!row || !*row) return fail(key_not_found(key_id));
    auto key = row_to_encryption_key(stmt);
    if (!key) return fail(key_not_found(key_id));
    return encryption::redact_encryption_key(std::move(*key));
}

// This lookup can write: a fingerprint found for a record without one is saved to its row. An
// error while doing so fails the lookup, even though the row itself was read.
Result<EncryptionKey> Database::get_encryption_key(std::int64_t key_id) {
    CORVANTA_TRY(auto key, encryption_key_record(key_id));
    CORVANTA_TRY_VOID(ensure_encryption_key_fingerprint(key));
    return key;
}

// One row that cannot be decoded fails the whole list; no partial list is returned. Sorting
// ignores ASCII case, so "alpha" comes before "Beta".
Result<std::vector<EncryptionKey>> Database::list_encryption_key_records() {
    std::vector<EncryptionKey> keys;
    {
        CORVANTA_TRY(auto stmt,
                     conn_.prepare(fmt::format("{} FROM encryption_keys ORDER BY name COLLATE NOCASE", kKeyColumns)));
        for (;;) {
            CORVANTA_TRY(bool row, stmt.step());
            if (!row) break;
            CORVANTA_TRY(auto key, row_to_encryption_key(stmt));
            keys.push_back(std::move(key));
        }
    }
    for (auto& key : keys) key = encryption::redact_encryption_key(std::move(key));
    return keys;
}

Result<std::vector<EncryptionKey>> Database::list_encryption_keys() {
    CORVANTA_TRY(auto keys, list_encryption_key_records());
    // The updates run after the SELECT above has finished, not while it is being stepped. The
    // first error ends the loop, and fingerprints already stored for earlier keys are not undone
    // here.
    for (auto& key : keys) CORVANTA_TRY_VOID(ensure_encryption_key_fingerprint(key));
    return keys;
}

// Shared path for creating, importing and installing a key. The row is inserted first because its
// id is needed by make_record, which produces the files; read_fingerprint then gets the finished
// record and may return nothing. Row and files must appear together or not at all, so each failure
// after the insert removes the files and lets the transaction roll back.
template <class MakeRecord, class ReadFingerprint>
Result<EncryptionKey> Database::add_encryption_key(std::string_view raw_name, MakeRecord&& make_record,
                                                   ReadFingerprint&& read_fingerprint) {
    // This must run before the insert. Its cleanup deletes unassigned rows with an empty key_file,
    // and after the insert that would include this call's own placeholder.
    CORVANTA_TRY(const std::string name, ensure_encryption_key_name_free(raw_name));
    const time::Timestamp created_at = time::now();
    const std::string now = format_dt(created_at);

    // With a deferred begin, SQLite takes the write lock at the INSERT, not here. From then until
    // commit or rollback other connections cannot write, so slow work in make_record holds them
    // up.
    CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN DEFERRED"));
    {
        CORVANTA_TRY(auto insert, conn_.prepare("INSERT INTO encryption_keys (name, key_file, password_hint, created_at) "
                                                "VALUES (?1, '', NULL, ?2)"));
        CORVANTA_TRY_VOID(insert.bind(1, name));
        CORVANTA_TRY_VOID(insert.bind(2, now));
        CORVANTA_TRY(auto inserted, insert.execute());
        (void)inserted;
    }
    // Read before any other insert on this connection, since SQLite reports only the latest one.
    const std::int64_t id = conn_.last_insert_rowid();

    Result<EncryptionKey> made = make_record(id);
    if (!made) {
        // Dropping `tx` rolls the placeholder back.
        remove_default_key_file(id);
        return fail(made.error());
    }
    EncryptionKey record = std::move(*made);
    // The record handed out carries the creation time its row keeps.
    record.created_at = created_at;

    // Past this point the key file and password exist. The rolled-back id is handed out again by
    // the next creation, so they must not outlive a failure, or that creation would find the file
    // in its way.
    auto finish = [&]() -> Result<void> {
        // A missing fingerprint is no error: the second UPDATE leaves that column alone, and
        // get_encryption_key can try again later.
        std::optional<std::string> fingerprint = read_fingerprint(record);
        if (fingerprint) {
            // Setting key_file is what turns the placeholder into a real key;
            // cleanup_stale_encryption_keys no longer selects the row afterwards.
            CORVANTA_TRY(auto update, conn_.prepare("UPDATE encryption_keys SET key_file = ?1, password_hint = ?2, "
                                                    "fingerprint = ?3 WHERE id = ?4"));
            CORVANTA_TRY_VOID(update.bind(1, record.key_file));
            CORVANTA_TRY_VOID(update.bind(2, record.password_hint));
            CORVANTA_TRY_VOID(update.bind(3, *fingerprint));
            CORVANTA_TRY_VOID(update.bind(4, id));
            CORVANTA_TRY(auto changed, update.execute());
            (void)changed;
            record.fingerprint = std::move(*fingerprint);
        } else {
            CORVANTA_TRY(auto update,
                         conn_.prepare("UPDATE encryption_keys SET key_file = ?1, password_hint = ?2 WHERE id = ?3"));
            CORVANTA_TRY_VOID(update.bind(1, record.key_file));
            CORVANTA_TRY_VOID(update.bind(2, record.password_hint));
            CORVANTA_TRY_VOID(update.bind(3, id));
            CORVANTA_TRY(auto changed, update.execute());
            (void)changed;
        }
        if (auto committed = tx.commit(); !committed) {
            // A commit that failed can leave the transaction open; nothing of it may stay.
            (void)conn_.execute_batch("ROLLBACK");
            return fail(CoreError(committed.error()));
        }
        return {};
    };
    // CORVANTA_TRY inside the lambda returns only from the lambda, so all its failures meet here
    // and the files are deleted in one place. The result of that deletion is dropped so the caller
    // sees the original error.
    if (auto done = finish(); !done) {
        (void)encryption::delete_encryption_key_files(record);
        return fail(done.error());
    }
    // Redaction comes last because the steps above work on the full record.
    return encryption::redact_encryption_key(std::move(record));
}

namespace {

// The fingerprint of a key file just made or imported with `password`; none when it cannot be read.
std::optional<std::string> fingerprint_of_new_key(const EncryptionKey& record, std::string_view password) {
    // A read error becomes an empty optional, so a key whose fingerprint cannot be read is still
    // kept instead of being rolled back.
    auto fingerprint = encryption::read_key_fingerprint(encryption::key_absolute_path(record.key_file), password);
    if (!fingerprint) return std::nullopt;
    return std::move(*fingerprint);
}

}  // namespace

// The lambdas hold `input` by reference, which is sound because add_encryption_key calls them
// before it returns.
Result<EncryptionKey> Database::create_encryption_key(const encryption::CreateEncryptionKeyInput& input) {
    return add_encryption_key(
        input.name, [&](std::int64_t id) { return encryption::create_encryption_key_record(id, input); },
        [&](const EncryptionKey& record) { return fingerprint_of_new_key(record, input.password); });
}

Result<EncryptionKey> Database::import_encryption_key(const encryption::ImportEncryptionKeyInput& input) {
    return add_encryption_key(
        input.name, [&](std::int64_t id) { return encryption::import_encryption_key_record(id, input); },
        [&](const EncryptionKey& record) { return fingerprint_of_new_key(record, input.password); });
}

// The fingerprint comes with the prepared key, so the installed file is not read again for it.
Result<EncryptionKey> Database::add_prepared_encryption_key(const encryption::PreparedEncryptionKey& prepared) {
    return add_encryption_key(
        prepared.name, [&](std::int64_t id) { return encryption::install_prepared_encryption_key(id, prepared); },
        [&](const EncryptionKey&) { return prepared.fingerprint; });
}

// Refuses while a profile still refers to the key, and checks this before touching any file. With
// two profiles assigned, the count is 2 and both files and row stay.
Result<void> Database::delete_encryption_key(std::int64_t key_id) {
    // The record as stored is enough: a key on its way out needs no fingerprint.
    CORVANTA_TRY(auto key, encryption_key_record(key_id));
    {
        CORVANTA_TRY(auto count, conn_.prepare("SELECT COUNT(*) FROM profiles WHERE encryption_key_id = ?1"));
        CORVANTA_TRY_VOID(count.bind(1, key_id));
        CORVANTA_TRY(bool row, count.step());
        std::int64_t assigned = 0;
        if (row) {
            CORVANTA_TRY(assigned, count.get_int64(0));
        }
        if (assigned > 0) return fail(CoreError::pbs_command("encryption key is still assigned to one or more profiles"));
    }
    // Files go before the row: if their removal fails, the row is still there and the deletion can
    // be tried again.
    CORVANTA_TRY_VOID(encryption::delete_encryption_key_files(key));
    CORVANTA_TRY(auto del, conn_.prepare("DELETE FROM encryption_keys WHERE id = ?1"));
    CORVANTA_TRY_VOID(del.bind(1, key_id));
    CORVANTA_TRY(auto deleted, del.execute());
    // The row was found above, so zero here means it disappeared in between.
    if (deleted == 0) return fail(key_not_found(key_id));
    return {};
}

Result<void> Database::mark_encryption_key_exported(std::int64_t key_id) {
    CORVANTA_TRY(auto stmt, conn_.prepare("UPDATE encryption_keys SET last_exported_at = ?1 WHERE id = ?2"));
    CORVANTA_TRY_VOID(stmt.bind(1, format_dt(time::now())));
    CORVANTA_TRY_VOID(stmt.bind(2, key_id));
    CORVANTA_TRY(auto changed, stmt.execute());
    // No lookup is made beforehand; an UPDATE that matched zero rows is how an unknown id is
    // noticed.
    if (changed == 0) return fail(key_not_found(key_id));
    return {};
}

Result<EncryptionKey> Database::store_encryption_key_password(std::int64_t key_id, std::string_view password) {
    CORVANTA_TRY(auto key, get_encryption_key(key_id));
    CORVANTA_TRY_VOID(encryption::save_encryption_key_password(key, password));
    // The lookup above already tried for a fingerprint, but reading one can depend on the
    // password, so it is tried again now that the password is saved. If this step fails, the saved
    // password stays.
    CORVANTA_TRY_VOID(ensure_encryption_key_fingerprint(key));
    return encryption::redact_encryption_key(std::move(key));
}

// Removes placeholders that never received a key file, along with any files left under their id.
// It must not run while a creation is open on this connection, whose uncommitted placeholder it
// would see.
Result<void> Database::cleanup_stale_encryption_keys() {
    std::vector<std::int64_t> ids;
    {
        CORVANTA_TRY(auto stmt, conn_.prepare("SELECT id, key_file FROM encryption_keys WHERE key_file = '' OR key_file IS NULL"));
        for (;;) {
            auto row = stmt.step();
            // A failed step ends the collection like the end of the rows does; the ids gathered so
            // far are still processed.
            if (!row || !*row) break;
            if (auto id = stmt.get_int64(0)) ids.push_back(*id);
        }
    }
    for (const std::int64_t id : ids) {
        {
            CORVANTA_TRY(auto count, conn_.prepare("SELECT COUNT(*) FROM profiles WHERE encryption_key_id = ?1"));
            CORVANTA_TRY_VOID(count.bind(1, id));
            CORVANTA_TRY(bool row, count.step());
            std::int64_t assigned = 0;
            if (row) {
                CORVANTA_TRY(assigned, count.get_int64(0));
            }
            // A placeholder that a profile refers to is kept, so its name stays taken.
            if (assigned > 0) continue;
        }
        EncryptionKey placeholder;
        placeholder.id = id;
        // The stored key_file is empty, so the path is rebuilt from the id to let the file
        // deletion find its target.
        placeholder.key_file = encryption::key_file_text(id);
        (void)encryption::delete_encryption_key_files(placeholder);
        CORVANTA_TRY(auto del, conn_.prepare("DELETE FROM encryption_keys WHERE id = ?1"));
        CORVANTA_TRY_VOID(del.bind(1, id));
        CORVANTA_TRY(auto deleted, del.execute());
        (void)deleted;
    }
    return {};
}

// An unknown key and an unused key both give an empty list, not an error.
Result<std::vector<std::string>> Database::profiles_using_encryption_key(std::int64_t key_id) {
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT name FROM profiles WHERE encryption_key_id = ?1 ORDER BY name"));
    CORVANTA_TRY_VOID(stmt.bind(1, key_id));
    std::vector<std::string> names;
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        CORVANTA_TRY(auto name, stmt.get_text(0));
        names.push_back(std::move(name));
    }
    return names;
}

// Returns the trimmed name, and callers must store that one, not the raw input: "  Office " is
// checked and returned as "Office", while a name of only whitespace is rejected.
Result<std::string> Database::ensure_encryption_key_name_free(std::string_view raw_name) {
    std::string name(text::trim_whitespace(raw_name));
    if (name.empty()) return fail(CoreError::pbs_command("key name is required"));
    // A placeholder left by an interrupted creation must not keep its name taken.
    CORVANTA_TRY_VOID(cleanup_stale_encryption_keys());
    CORVANTA_TRY(bool taken, encryption_key_name_exists(name));
    if (taken) {
        return fail(CoreError::pbs_command(fmt::format(
            "an encryption key named «{}» already exists — choose another name or delete the existing key", name)));
    }
    return name;
}

// NOCASE folds only ASCII letters: a stored "Office" makes "OFFICE" taken, but "Ä" and "ä" count
// as different names.
Result<bool> Database::encryption_key_name_exists(std::string_view name) {
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT COUNT(*) FROM encryption_keys WHERE name = ?1 COLLATE NOCASE"));
    CORVANTA_TRY_VOID(stmt.bind(1, name));
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return false;
    CORVANTA_TRY(auto count, stmt.get_int64(0));
    return count > 0;
}

}  // namespace corvanta::db
