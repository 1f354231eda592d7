// Profile rows. The API-token secret of a profile never rests in the database: writing splits it
// off into the vault, reading puts it back into the repository text in memory.
#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/model/auth_id.hpp"
#include "core/secrets/profile_redact.hpp"
#include "core/secrets/secrets.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::db {

namespace {

constexpr std::string_view kTarget = "corvanta::db";

using profile::BackupConditions;
using profile::HealthCheck;

constexpr std::string_view kProfileColumns =
    "SELECT id, name, enabled, repository, namespace, backup_id, paths_json, excludes_json, schedule_json, "
    "conditions_json, health_json, encryption_key_id, server_fingerprint, pre_backup_json, post_backup_json, "
    "retention_json, verification_json, created_at, updated_at";

// The JSON columns of rows read together, decoded once per distinct text: most profiles share
// their conditions and health thresholds (the global defaults are copied into all of them), and
// many their schedule, hooks, retention and verification.
class ColumnMemo {
public:
    template <class T>
    T get(const std::optional<std::string>& text, T fallback) {
        if (!text) return fallback;
        auto& seen = std::get<std::map<std::string, T, std::less<>>>(seen_);
        auto it = seen.find(*text);
        if (it == seen.end()) it = seen.emplace(*text, json_column_or<T>(text, std::move(fallback))).first;
        return it->second;
    }

private:
    std::tuple<std::map<std::string, std::vector<std::string>, std::less<>>,
               std::map<std::string, profile::Schedule, std::less<>>,
               std::map<std::string, BackupConditions, std::less<>>, std::map<std::string, HealthCheck, std::less<>>,
               std::map<std::string, profile::PreBackupConfig, std::less<>>,
               std::map<std::string, profile::PostBackupConfig, std::less<>>,
               std::map<std::string, profile::RetentionPolicy, std::less<>>,
               std::map<std::string, profile::BackupVerification, std::less<>>>
        seen_;
};

// A JSON column with its fallback, through the memo when rows are read together.
template <class T>
T json_column(ColumnMemo* memo, const std::optional<std::string>& text, T fallback) {
    return memo != nullptr ? memo->get<T>(text, std::move(fallback)) : json_column_or<T>(text, std::move(fallback));
}

tl::expected<profile::BackupProfile, SqliteFailure> row_to_profile(const sqlite::Statement& s,
                                                                   ColumnMemo* memo = nullptr) {
    profile::BackupProfile p;
#define CORVANTA_ROW(target, expr)                           \
    do {                                                     \
        auto v = (expr);                                     \
        if (!v) return tl::unexpected(std::move(v.error())); \
        target = std::move(*v);                              \
    } while (false)
    CORVANTA_ROW(p.id, s.get_int64(0));
    CORVANTA_ROW(p.name, s.get_text(1));
    std::int64_t enabled = 0;
    CORVANTA_ROW(enabled, s.get_int64(2));
    p.enabled = static_cast<std::int32_t>(enabled) != 0;
    CORVANTA_ROW(p.repository, s.get_text(3));
    CORVANTA_ROW(p.namespace_, s.get_optional_text(4));
    CORVANTA_ROW(p.backup_id, s.get_text(5));
    std::optional<std::string> text;
    CORVANTA_ROW(text, s.get_optional_text(6));
    p.paths = json_column<std::vector<std::string>>(memo, text, {});
    CORVANTA_ROW(text, s.get_optional_text(7));
    p.excludes = json_column<std::vector<std::string>>(memo, text, {});
    CORVANTA_ROW(text, s.get_optional_text(8));
    p.schedule = json_column<profile::Schedule>(memo, text, profile::Schedule::fallback());
    CORVANTA_ROW(text, s.get_optional_text(9));
    p.conditions = json_column<BackupConditions>(memo, text, BackupConditions{});
    CORVANTA_ROW(text, s.get_optional_text(10));
    p.health_check = json_column<HealthCheck>(memo, text, HealthCheck{});
    CORVANTA_ROW(p.encryption_key_id, s.get_optional_int64(11));
    CORVANTA_ROW(p.server_fingerprint, s.get_optional_text(12));
    CORVANTA_ROW(text, s.get_optional_text(13));
    p.pre_backup = json_column<profile::PreBackupConfig>(memo, text, {});
    CORVANTA_ROW(text, s.get_optional_text(14));
    p.post_backup = json_column<profile::PostBackupConfig>(memo, text, {});
    CORVANTA_ROW(text, s.get_optional_text(15));
    p.retention = json_column<profile::RetentionPolicy>(memo, text, {});
    CORVANTA_ROW(text, s.get_optional_text(16));
    p.verification = json_column<profile::BackupVerification>(memo, text, {});
    std::string stamp;
    CORVANTA_ROW(stamp, s.get_text(17));
    CORVANTA_ROW(p.created_at, parse_dt(std::move(stamp)));
    CORVANTA_ROW(stamp, s.get_text(18));
    CORVANTA_ROW(p.updated_at, parse_dt(std::move(stamp)));
#undef CORVANTA_ROW
    return p;
}

// The nine JSON texts of a profile row, made before anything touches the database.
struct ProfileTexts {
    std::string schedule, conditions, health, paths, excludes, pre_backup, post_backup, retention, verification;
};

ProfileTexts profile_texts(const profile::NewProfile& n) {
    return ProfileTexts{json::to_json(n.schedule),    json::to_json(n.conditions), json::to_json(n.health_check),
                        json::to_json(n.paths),       json::to_json(n.excludes),   json::to_json(n.pre_backup),
                        json::to_json(n.post_backup), json::to_json(n.retention),  json::to_json(n.verification)};
}

// Binds parameters 1 to 16 (the data columns) of an insert or update.
Result<void> bind_profile_columns(sqlite::Statement& stmt, const profile::NewProfile& n, const std::string& repository,
                                  const ProfileTexts& t) {
    CORVANTA_TRY_VOID(stmt.bind(1, n.name));
    CORVANTA_TRY_VOID(stmt.bind(2, std::int64_t{n.enabled ? 1 : 0}));
    CORVANTA_TRY_VOID(stmt.bind(3, repository));
    CORVANTA_TRY_VOID(stmt.bind(4, n.namespace_));
    CORVANTA_TRY_VOID(stmt.bind(5, n.backup_id));
    CORVANTA_TRY_VOID(stmt.bind(6, t.paths));
    CORVANTA_TRY_VOID(stmt.bind(7, t.excludes));
    CORVANTA_TRY_VOID(stmt.bind(8, t.schedule));
    CORVANTA_TRY_VOID(stmt.bind(9, t.conditions));
    CORVANTA_TRY_VOID(stmt.bind(10, t.health));
    CORVANTA_TRY_VOID(stmt.bind(11, n.encryption_key_id));
    CORVANTA_TRY_VOID(stmt.bind(12, n.server_fingerprint));
    CORVANTA_TRY_VOID(stmt.bind(13, t.pre_backup));
    CORVANTA_TRY_VOID(stmt.bind(14, t.post_backup));
    CORVANTA_TRY_VOID(stmt.bind(15, t.retention));
    CORVANTA_TRY_VOID(stmt.bind(16, t.verification));
    return {};
}

// Overwrites every column of an existing profile row.
Result<void> write_profile_row(sqlite::Connection& conn, std::int64_t profile_id, const profile::NewProfile& input,
                               const std::string& repository, const ProfileTexts& texts, const std::string& now) {
    CORVANTA_TRY(
        auto stmt,
        conn.prepare("UPDATE profiles SET name = ?1, enabled = ?2, repository = ?3, namespace = ?4, backup_id = "
                     "?5, paths_json = ?6, excludes_json = ?7, schedule_json = ?8, conditions_json = ?9, "
                     "health_json = ?10, encryption_key_id = ?11, server_fingerprint = ?12, pre_backup_json = "
                     "?13, post_backup_json = ?14, retention_json = ?15, verification_json = ?16, updated_at = "
                     "?17 WHERE id = ?18"));
    CORVANTA_TRY_VOID(bind_profile_columns(stmt, input, repository, texts));
    CORVANTA_TRY_VOID(stmt.bind(17, now));
    CORVANTA_TRY_VOID(stmt.bind(18, profile_id));
    CORVANTA_TRY(std::int64_t changed, stmt.execute());
    if (changed == 0) return fail(CoreError::profile_not_found(profile_id));
    return {};
}

void warn_unreadable_repository(std::int64_t profile_id, pbs_repository::RepositoryParseError error) {
    // An old or hand-edited row. It is listed as stored, so that one such row cannot hide every
    // other profile; only what needs the client for it fails, with the decoder's text.
    log::warn(kTarget, "profile repository cannot be read; listed as stored",
              {{"profile_id", profile_id}, {"error", pbs_repository::display(error)}});
}

void warn_secret_without_name(std::int64_t profile_id) {
    // A secret without a token name cannot be stored under one: it stays in the row until the
    // profile is saved with the full token, and the backup says why it cannot log in.
    log::warn(kTarget, "profile repository holds an API token secret without a token name",
              {{"profile_id", profile_id}});
}

// A write that sends no secret keeps the stored one, which is the secret of the server, user and
// token the row names, and of the certificate pinned for that server. It may keep it only for
// those: a row that named another server, or pinned another certificate, would hand the secret to
// that server at the next backup, whoever wrote the row. Such a write must carry the secret for
// its own server and token.
Result<void> keeps_secret_with_its_target(bool holds_secret, std::string_view stored, std::string_view edited,
                                          const std::optional<std::string>& stored_pin,
                                          const std::optional<std::string>& edited_pin) {
    auto before = pbs_repository::decode_repository(stored);
    auto after = pbs_repository::decode_repository(edited);
    if (!before || !after) return {};  // both were read by the merge that made `edited`
    auto change = pbs_repository::credential_target_change(*before, *after);
    if (!change) change = pbs_repository::fingerprint_target_change(stored_pin, edited_pin);
    if (!change || !holds_secret) return {};
    return fail(CoreError::refused(fmt::format(
        "{} {}", pbs_repository::target_change_sentence(*change),
        i18n::tr_fmt("Send the API token's secret with the new repository: a stored secret is only ever sent to "
                     "the server, user and token it was saved for."))));
}

// Deletes securely while it lives: what a write frees in the file is overwritten with zeros.
// The setting it found is put back after.
class SecureDeleteScope {
public:
    explicit SecureDeleteScope(sqlite::Connection& conn) : conn_(conn) {
        if (auto stmt = conn_.prepare("PRAGMA secure_delete"); stmt) {
            if (auto row = stmt->step(); row && *row) {
                if (auto value = stmt->get_int64(0)) before_ = *value;
            }
        }
        (void)conn_.execute_batch("PRAGMA secure_delete = ON;");
    }
    ~SecureDeleteScope() { (void)conn_.execute_batch(fmt::format("PRAGMA secure_delete = {};", before_)); }
    SecureDeleteScope(const SecureDeleteScope&) = delete;
    SecureDeleteScope& operator=(const SecureDeleteScope&) = delete;

private:
    sqlite::Connection& conn_;
    std::int64_t before_ = 0;
};

std::atomic<TokenChangeHook> token_change_hook{nullptr};

void token_change_point(std::string_view point) {
    if (const TokenChangeHook hook = token_change_hook.load()) hook(point);
}

}  // namespace

void detail::set_token_change_hook(TokenChangeHook hook) { token_change_hook.store(hook); }

Result<StoredRepository> repository_for_storage(std::string_view repository) {
    auto parts = pbs_repository::decode_repository(repository);
    if (!parts) return fail(pbs_repository::to_core_error(parts.error()));
    // The user and token fields read once, as the server reads them: what it would refuse (a secret
    // of another shape, read back as a token name; a token name past 32 characters, read back as
    // the secret; two tokens named) is refused here, so the stored secret stays as it was. What is
    // stored is that reading: the user with its realm, the token name, the secret to the vault.
    auto login = auth_id::read_parts_login(*parts);
    if (!login) return fail(CoreError::refused(std::move(login.error())));
    auth_id::apply_login(*parts, *login);
    pbs_repository::repair_repository_parts(*parts);
    if (parts->api_token_secret().empty())
        return StoredRepository{pbs_repository::encode_repository(*parts), std::nullopt};
    const std::string token_id = pbs_repository::token_id_for_storage(*parts);
    if (token_id.empty()) {
        return fail(CoreError::refused(auth_id::token_name_required_sentence()));
    }
    pbs_repository::PbsRepositoryParts stored = *parts;
    stored.token = token_id;
    return StoredRepository{pbs_repository::encode_repository(stored), std::move(*parts)};
}

Result<void> Database::set_repository_raw(std::int64_t profile_id, const std::string& repository) {
    CORVANTA_TRY(auto stmt, conn_.prepare("UPDATE profiles SET repository = ?1 WHERE id = ?2"));
    CORVANTA_TRY_VOID(stmt.bind(1, repository));
    CORVANTA_TRY_VOID(stmt.bind(2, profile_id));
    CORVANTA_TRY(std::int64_t changed, stmt.execute());
    if (changed == 0) return fail(CoreError::profile_not_found(profile_id));
    return {};
}

Result<profile::BackupProfile> Database::finalize_profile(profile::BackupProfile p) {
    // `api_token_configured` says whether a secret was read for the profile (a text that does not
    // decode reads none: whether its entry is there under the vault's key).
    p.api_token_configured = false;
    auto parts = pbs_repository::decode_repository(p.repository);
    if (!parts) {
        warn_unreadable_repository(p.id, parts.error());
        CORVANTA_TRY(const auto ref, secret_ref_of(p.id));
        p.api_token_configured = ref && paths::is_file(vault::secret_path(*ref)) && vault::key_is_the_vaults();
        return p;
    }
    if (pbs_repository::repair_repository_parts(*parts)) {
        std::string text = pbs_repository::encode_repository(*parts);
        CORVANTA_TRY_VOID(set_repository_raw(p.id, text));
        p.repository = std::move(text);
    }
    if (!parts->api_token_secret().empty()) {
        if (pbs_repository::token_id_for_storage(*parts).empty()) {
            warn_secret_without_name(p.id);
            return p;
        }
        // A secret left in the row by an older version (the start moves it; this is a row written
        // since by another program): it goes into the vault under a reference of the row's own, as
        // every new secret of a row does. Inside a caller's transaction it stays for the next read
        // or start.
        if (!conn_.in_transaction()) {
            CORVANTA_TRY(p.repository, store_row_secret(p.id, *parts));
            secrets::wipe_text(parts->token);
        }
    }
    CORVANTA_TRY(const auto ref, secret_ref_of(p.id));
    CORVANTA_TRY(auto read, secrets::read_row_repository(ref, p.repository));
    if (read.entry_was_token_name) {
        // An older release's mix-up: the name goes to the field, and the row has no secret.
        std::optional<std::string> retired;
        {
            CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
            CORVANTA_TRY_VOID(set_repository_raw(p.id, read.repository));
            CORVANTA_TRY(retired, retire_row_secret(p.id));
            CORVANTA_TRY_VOID(tx.commit());
        }
        if (retired) remove_secrets_now({*retired});
    }
    p.repository = std::move(read.repository);
    p.api_token_configured = read.secret_read;
    return p;
}

Result<profile::BackupProfile> Database::get_profile(std::int64_t profile_id) {
    CORVANTA_TRY(auto stmt, conn_.prepare(fmt::format("{} FROM profiles WHERE id = ?1", kProfileColumns)));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return fail(CoreError::profile_not_found(profile_id));
    CORVANTA_TRY(auto p, row_to_profile(stmt));
    return finalize_profile(std::move(p));
}

Result<profile::BackupProfile> Database::get_profile_row(std::int64_t profile_id) {
    CORVANTA_TRY(auto stmt, conn_.prepare(fmt::format("{} FROM profiles WHERE id = ?1", kProfileColumns)));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return fail(CoreError::profile_not_found(profile_id));
    CORVANTA_TRY(auto p, row_to_profile(stmt));
    return p;
}

Result<std::vector<ProfileSchedule>> Database::list_profile_schedules() {
    std::vector<ProfileSchedule> out;
    // Most profiles share their conditions (the global defaults are applied to all of them) and
    // many their schedule: each distinct text is decoded once per call.
    std::map<std::string, profile::Schedule, std::less<>> schedules;
    std::map<std::string, profile::ExecutionContext, std::less<>> contexts;
    CORVANTA_TRY(auto stmt,
                 conn_.prepare("SELECT id, name, enabled, schedule_json, conditions_json FROM profiles ORDER BY name"));
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        ProfileSchedule p;
        CORVANTA_TRY(p.id, stmt.get_int64(0));
        CORVANTA_TRY(p.name, stmt.get_text(1));
        CORVANTA_TRY(std::int64_t enabled, stmt.get_int64(2));
        p.enabled = static_cast<std::int32_t>(enabled) != 0;
        // The same fallbacks as a whole profile's row.
        CORVANTA_TRY(auto schedule, stmt.get_optional_text(3));
        const std::string schedule_key = schedule.value_or(std::string());
        auto known = schedules.find(schedule_key);
        if (known == schedules.end()) {
            known =
                schedules
                    .emplace(schedule_key, json_column_or<profile::Schedule>(schedule, profile::Schedule::fallback()))
                    .first;
        }
        p.schedule = known->second;
        CORVANTA_TRY(auto conditions, stmt.get_optional_text(4));
        const std::string conditions_key = conditions.value_or(std::string());
        auto context = contexts.find(conditions_key);
        if (context == contexts.end()) {
            context = contexts
                          .emplace(conditions_key,
                                   json_column_or<BackupConditions>(conditions, BackupConditions{}).execution_context)
                          .first;
        }
        p.execution_context = context->second;
        out.push_back(std::move(p));
    }
    return out;
}

Result<std::vector<profile::BackupProfile>> Database::list_profiles() {
    std::vector<profile::BackupProfile> rows;
    {
        CORVANTA_TRY(auto stmt, conn_.prepare(fmt::format("{} FROM profiles ORDER BY name", kProfileColumns)));
        for (;;) {
            CORVANTA_TRY(bool row, stmt.step());
            if (!row) break;
            CORVANTA_TRY(auto p, row_to_profile(stmt));
            rows.push_back(std::move(p));
        }
    }
    std::vector<profile::BackupProfile> out;
    out.reserve(rows.size());
    for (auto& p : rows) {
        CORVANTA_TRY(auto done, finalize_profile(std::move(p)));
        out.push_back(std::move(done));
    }
    return out;
}

namespace {

// Whether a row read from the table can be answered to a client from the vault's index: settling
// it reads no secret, and its answer is the same whatever its stored secret holds. The rest are
// rows a crash or an older version left behind (a pending token change, a secret still in the row,
// a token name in the secret's place) and token fields only the secret's shape completes: they
// take the whole way once, which settles most of them for good.
bool answerable_from_index(const profile::BackupProfile& row, const std::optional<std::string>& ref,
                           const vault::EntryIndex& index) {
    auto parts = pbs_repository::decode_repository(row.repository);
    if (!parts) return true;
    pbs_repository::repair_repository_parts(*parts);
    const pbs_repository::TokenSplit split = pbs_repository::parse_token_storage(parts->token);
    if (!split.secret.empty()) return pbs_repository::token_id_for_storage(*parts).empty();  // else migrated
    if (!ref || !index.stored_secret(*ref)) return true;
    // With a secret joined in, the answer names the token as split.name; without, the field as it
    // stands. The two agree when the field is the name alone, as every write with a secret leaves
    // it (a blank field beside an entry may hold a token name in the secret's place).
    return !split.name.empty() && parts->token == split.name;
}

}  // namespace

namespace {

// The vault's index a listing takes its answer from. Secrets older versions kept in plain files are
// moved into the vault first, as any vault read does. None when that fails or the vault folder
// cannot be listed: then every row takes the whole way.
std::optional<vault::EntryIndex> current_entry_index() {
    if (!vault::migrate_legacy_secrets()) return std::nullopt;
    return vault::EntryIndex::read();
}

}  // namespace

Result<std::vector<profile::BackupProfile>> Database::list_profiles_for_client() {
    return list_profiles_for_client(current_entry_index());
}

Result<std::shared_ptr<const std::vector<profile::BackupProfile>>> Database::kept_profiles_for_client() {
    // Taken before the rows are read: a write landing in between only makes the next call read
    // again (so does a row this listing repairs). Inside an open transaction nothing is kept or
    // used, as what it wrote may yet be rolled back without changing either count.
    CORVANTA_TRY(const std::int64_t version, data_version());
    const std::int64_t own_changes = conn_.total_changes();
    // The vault folder is listed at every call and compared with what the kept list was worked out
    // from: its times cannot tell (a file system's clock may lag ours, and a link's target may go
    // without the folder changing at all), and the listing costs some microseconds.
    std::optional<vault::EntryIndex> index = current_entry_index();
    // A key replaced or put back changes no name in the folder, and decides what can be read.
    const bool key_right = vault::key_is_the_vaults();
    if (!conn_.in_transaction() && index && kept_client_profiles_ &&
        kept_client_profiles_->own_changes == own_changes && kept_client_profiles_->data_version == version &&
        kept_client_profiles_->index == *index && kept_client_profiles_->key_right == key_right) {
        return kept_client_profiles_->profiles;
    }
    kept_client_profiles_.reset();
    bool all_settled = true;
    CORVANTA_TRY(auto listed, list_profiles_for_client(index, &all_settled));
    auto profiles = std::make_shared<const std::vector<profile::BackupProfile>>(std::move(listed));
    // A listing without the index (the legacy secrets not moved, the vault folder not listed) read
    // entries instead, and one with a profile listed as its row stands is read again until it can
    // be settled: neither is kept.
    if (index && all_settled && !conn_.in_transaction()) {
        kept_client_profiles_ = KeptClientProfiles{own_changes, version, std::move(*index), key_right, profiles};
    }
    return profiles;
}

Result<std::vector<profile::BackupProfile>> Database::list_profiles_for_client(
    const std::optional<vault::EntryIndex>& index, bool* all_settled) {
    std::vector<profile::BackupProfile> rows;
    {
        if (!profile_rows_) {
            CORVANTA_TRY(auto prepared, conn_.prepare(fmt::format("{} FROM profiles ORDER BY name", kProfileColumns)));
            profile_rows_.emplace(std::move(prepared));
        }
        sqlite::Statement& stmt = *profile_rows_;
        const KeptStatementRewind rewind{stmt};
        ColumnMemo memo;
        for (;;) {
            CORVANTA_TRY(bool row, stmt.step());
            if (!row) break;
            CORVANTA_TRY(auto p, row_to_profile(stmt, &memo));
            rows.push_back(std::move(p));
        }
    }
    if (rows.empty()) return rows;
    std::map<std::int64_t, std::string> refs;
    {
        CORVANTA_TRY(auto stmt, conn_.prepare("SELECT id, secret_ref FROM profiles WHERE secret_ref IS NOT NULL"));
        for (;;) {
            CORVANTA_TRY(bool row, stmt.step());
            if (!row) break;
            CORVANTA_TRY(std::int64_t id, stmt.get_int64(0));
            CORVANTA_TRY(std::string ref, stmt.get_text(1));
            refs.emplace(id, std::move(ref));
        }
    }
    // No secret is claimed that cannot be read: under a key that is not the vault's, none can.
    const bool key_right = !refs.empty() && vault::key_is_the_vaults();
    std::vector<profile::BackupProfile> out;
    out.reserve(rows.size());
    for (auto& p : rows) {
        const auto found = refs.find(p.id);
        const std::optional<std::string> ref =
            found == refs.end() ? std::nullopt : std::optional<std::string>(found->second);
        if (!index || !answerable_from_index(p, ref, *index)) {
            auto done = finalize_profile(p);
            if (!done) {
                // One profile whose secret cannot be settled or read now never hides the others:
                // it is listed as its row stands.
                log::warn(kTarget, "profile listed as its row stands: its API token cannot be settled now",
                          {{"profile_id", p.id}, {"err", done.error().display()}});
                if (all_settled != nullptr) *all_settled = false;
                out.push_back(profile::redact_profile_for_client(std::move(p)));
                continue;
            }
            out.push_back(profile::redact_profile_for_client(std::move(*done)));
            continue;
        }
        // What settling and redacting do to such a row, from one reading of its repository text.
        p.api_token_configured = key_right && ref && index->stored_secret(*ref);
        auto parts = pbs_repository::decode_repository(p.repository);
        if (!parts) {
            warn_unreadable_repository(p.id, parts.error());
            out.push_back(std::move(p));
            continue;
        }
        const bool changed = pbs_repository::repair_repository_parts(*parts);
        if (changed) {
            CORVANTA_TRY_VOID(set_repository_raw(p.id, pbs_repository::encode_repository(*parts)));
        }
        if (!parts->api_token_secret().empty()) {
            // Without a token name (answerable_from_index() let no other through): it stays in the
            // row, and the answer says a token is configured but carries no part of it.
            warn_secret_without_name(p.id);
            p.api_token_configured = true;
            secrets::wipe_text(parts->token);
            parts->token.clear();
        } else if (std::string name = pbs_repository::parse_token_storage(parts->token).name; !name.empty()) {
            // The name alone, as the redaction answers it (profile::redact_profile_for_client).
            parts->token = std::move(name);
        }
        p.repository = pbs_repository::encode_repository(*parts);
        out.push_back(std::move(p));
    }
    return out;
}

Result<profile::BackupProfile> Database::insert_profile(const profile::NewProfile& input) {
    const std::string now = format_dt(time::now());
    const ProfileTexts texts = profile_texts(input);
    CORVANTA_TRY(auto repo, repository_for_storage(input.repository));
    // The row and its secret are one change: the secret is written under a fresh reference before
    // the row is inserted, and the row takes it in the insert's transaction (see
    // give_row_new_secret()). Killed before the commit, the row is not there and the reference is
    // on this database's record of ones to remove; a call that answers an error leaves no profile
    // behind, so trying it again adds no second one. A create without a secret has no reference,
    // and so no secret, whatever the vault holds.
    std::optional<std::string> ref;
    // From before the reference's record to after the row took it (vault::hold_secret_writes).
    const files::UniqueFd hold = repo.credentials ? vault::hold_secret_writes(false) : files::UniqueFd();
    if (repo.credentials) {
        CORVANTA_TRY(std::string secret, secrets::secret_to_store(*repo.credentials));
        auto staged = stage_row_secret(secret);
        secrets::wipe_text(secret);
        CORVANTA_TRY(ref, std::move(staged));
    }
    auto inserted = [&]() -> Result<std::int64_t> {
        CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
        CORVANTA_TRY(
            auto stmt,
            conn_.prepare("INSERT INTO profiles ( name, enabled, repository, namespace, backup_id, paths_json, "
                          "excludes_json, schedule_json, conditions_json, health_json, encryption_key_id, "
                          "server_fingerprint, pre_backup_json, post_backup_json, retention_json, "
                          "verification_json, created_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                          "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)"));
        CORVANTA_TRY_VOID(bind_profile_columns(stmt, input, repo.text, texts));
        CORVANTA_TRY_VOID(stmt.bind(17, now));
        CORVANTA_TRY_VOID(stmt.bind(18, now));
        CORVANTA_TRY_VOID(stmt.execute());
        const std::int64_t id = conn_.last_insert_rowid();
        if (ref) {
            CORVANTA_TRY(const auto previous, take_staged_secret(id, *ref));
            (void)previous;  // a new row has none
        }
        CORVANTA_TRY_VOID(tx.commit());
        return id;
    }();
    if (!inserted) {
        if (ref) remove_secrets_now({*ref});
        return fail(inserted.error());
    }
    return get_profile(*inserted);
}

Result<std::string> Database::store_row_secret(std::int64_t profile_id,
                                               const pbs_repository::PbsRepositoryParts& credentials) {
    // The way every new secret of a row goes (give_row_new_secret()), with the row's text written
    // without it in the same transaction: the secret is written under a fresh reference before the
    // commit, the row takes the reference and the text with the token name alone, and the row's
    // previous entry goes after. A failure before the commit changes nothing.
    CORVANTA_TRY(std::string secret, secrets::secret_to_store(credentials));
    pbs_repository::PbsRepositoryParts kept = credentials;
    kept.token = pbs_repository::token_id_for_storage(credentials);
    std::string text = pbs_repository::encode_repository(kept);
    const files::UniqueFd hold = vault::hold_secret_writes(false);
    auto staged = stage_row_secret(secret);
    secrets::wipe_text(secret);
    CORVANTA_TRY(const std::string ref, std::move(staged));
    std::optional<std::string> previous;
    auto taken = [&]() -> Result<void> {
        // The row's text held the secret: what the rewrite frees is overwritten, not left in the
        // file's free space.
        const SecureDeleteScope secure{conn_};
        CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
        CORVANTA_TRY_VOID(set_repository_raw(profile_id, text));
        CORVANTA_TRY(previous, take_staged_secret(profile_id, ref));
        CORVANTA_TRY_VOID(tx.commit());
        return {};
    }();
    if (!taken) {
        remove_secrets_now({ref});
        return fail(taken.error());
    }
    if (previous) remove_secrets_now({*previous});
    return text;
}

Result<profile::BackupProfile> Database::update_profile(std::int64_t profile_id, const profile::NewProfile& input) {
    const std::string now = format_dt(time::now());
    const ProfileTexts texts = profile_texts(input);
    std::string stored;
    std::optional<std::string> stored_pin;
    std::optional<std::string> stored_ref;
    {
        auto read = conn_.prepare("SELECT repository, server_fingerprint, secret_ref FROM profiles WHERE id = ?1");
        if (!read || !read->bind(1, profile_id)) return fail(CoreError::profile_not_found(profile_id));
        auto row = read->step();
        if (!row || !*row) return fail(CoreError::profile_not_found(profile_id));
        auto text = read->get_text(0);
        if (!text) return fail(CoreError::profile_not_found(profile_id));
        stored = std::move(*text);
        auto pin = read->get_optional_text(1);
        if (!pin) return tl::unexpected(std::move(pin.error()));
        stored_pin = std::move(*pin);
        auto ref = read->get_optional_text(2);
        if (!ref) return tl::unexpected(std::move(ref.error()));
        stored_ref = std::move(*ref);
    }
    // The edit's user and token as their one reading names them, so that a pasted token keeps its
    // name and its secret through the merge (a text that reading refuses is refused below).
    auto merged =
        pbs_repository::merge_repository_credentials_on_update(stored, auth_id::with_read_login(input.repository));
    if (!merged) return fail(pbs_repository::to_core_error(merged.error()));
    CORVANTA_TRY(auto repo, repository_for_storage(*merged));
    if (!repo.credentials) {
        CORVANTA_TRY_VOID(keeps_secret_with_its_target(stored_ref.has_value(), stored, repo.text, stored_pin,
                                                       input.server_fingerprint));
    }
    // An update that answers an error has changed nothing: the row, its folders and the secret are
    // as they were. A new secret is written in full under a fresh reference before the row's
    // transaction, which gives the row that reference and retires the old one; the old entry goes
    // after the commit. A crash leaves the old row with its old secret or the new with its new. A
    // write without a secret keeps the stored one.
    std::optional<std::string> ref;
    // From before the reference's record to after the row took it (vault::hold_secret_writes).
    const files::UniqueFd hold = repo.credentials ? vault::hold_secret_writes(false) : files::UniqueFd();
    if (repo.credentials) {
        CORVANTA_TRY(std::string secret, secrets::secret_to_store(*repo.credentials));
        auto staged = stage_row_secret(secret);
        secrets::wipe_text(secret);
        CORVANTA_TRY(ref, std::move(staged));
    }
    std::optional<std::string> retired;
    auto written = [&]() -> Result<void> {
        CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
        CORVANTA_TRY_VOID(write_profile_row(conn_, profile_id, input, repo.text, texts, now));
        if (ref) {
            CORVANTA_TRY(retired, take_staged_secret(profile_id, *ref));
            token_change_point("staged");
        }
        CORVANTA_TRY_VOID(tx.commit());
        return {};
    }();
    if (!written) {
        if (ref) remove_secrets_now({*ref});
        return fail(written.error());
    }
    if (ref) token_change_point("committed");
    if (retired) remove_secrets_now({*retired});
    return get_profile(profile_id);
}

Result<void> Database::delete_profile(std::int64_t profile_id) {
    // The row's reference is recorded for removal in the delete's transaction, and its entry goes
    // after the commit (or, cut short, at the next start). Only this row's entry: no other
    // database's or row's secret is ever addressed by this row's id. A vault folder that would keep
    // it (read-only, failing) refuses the delete first, while nothing has changed.
    CORVANTA_TRY(const auto held, secret_ref_of(profile_id));
    if (held) CORVANTA_TRY_VOID(vault::check_removable(*held));
    // The row's reference is recorded for removal in the delete's transaction, and its entry goes
    // after the commit (or, cut short, at the next start). Only this row's entry: no other
    // database's or row's secret is ever addressed by this row's id.
    std::optional<std::string> retired;
    {
        CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
        CORVANTA_TRY(retired, retire_row_secret(profile_id));
        CORVANTA_TRY(auto stmt, conn_.prepare("DELETE FROM profiles WHERE id = ?1"));
        CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
        CORVANTA_TRY(std::int64_t changed, stmt.execute());
        if (changed == 0) return fail(CoreError::profile_not_found(profile_id));
        CORVANTA_TRY_VOID(tx.commit());
    }
    if (retired) remove_secrets_now({*retired});
    return {};
}

Result<profile::BackupProfile> Database::clone_profile(std::int64_t source_id, const std::optional<std::string>& name) {
    CORVANTA_TRY(auto source, get_profile(source_id));
    profile::NewProfile copy = source.to_new_profile();
    if (name) {
        const std::string trimmed(text::trim_whitespace(*name));
        if (trimmed.empty()) return fail(CoreError::pbs_command("Profile name cannot be empty"));
        CORVANTA_TRY(auto taken, find_profile_id_by_name(trimmed));
        if (taken) return fail(CoreError::pbs_command(fmt::format("A profile named \"{}\" already exists", trimmed)));
        copy.name = trimmed;
    } else {
        auto is_free = [this](const std::string& candidate) {
            auto taken = find_profile_id_by_name(candidate);
            return !taken || !*taken;  // a failed lookup counts as free
        };
        std::string chosen = fmt::format("{} (copy)", source.name);
        if (!is_free(chosen)) {
            chosen.clear();
            for (int n = 2; n <= 999 && chosen.empty(); ++n) {
                std::string candidate = fmt::format("{} (copy {})", source.name, n);
                if (is_free(candidate)) chosen = std::move(candidate);
            }
            if (chosen.empty()) chosen = fmt::format("{} (copy {})", source.name, time::now().seconds);
        }
        copy.name = std::move(chosen);
    }
    // The copy must carry the secret so that insert_profile stores it under the new id.
    if (auto parts = pbs_repository::decode_repository(copy.repository); parts && parts->api_token_secret().empty()) {
        auto stored_secret_of_source = stored_secret(source_id);
        if (stored_secret_of_source && *stored_secret_of_source) {
            auto& secret = *stored_secret_of_source;
            auto split = pbs_repository::parse_token_storage(parts->token);
            parts->token = pbs_repository::merge_token_id_and_secret(split.name, *secret);
            copy.repository = pbs_repository::encode_repository(*parts);
        }
    }
    return insert_profile(copy);
}

Result<profile::BackupProfile> Database::set_profile_enabled(std::int64_t profile_id, bool enabled) {
    CORVANTA_TRY(auto stmt, conn_.prepare("UPDATE profiles SET enabled = ?1, updated_at = ?2 WHERE id = ?3"));
    CORVANTA_TRY_VOID(stmt.bind(1, std::int64_t{enabled ? 1 : 0}));
    CORVANTA_TRY_VOID(stmt.bind(2, format_dt(time::now())));
    CORVANTA_TRY_VOID(stmt.bind(3, profile_id));
    CORVANTA_TRY(std::int64_t changed, stmt.execute());
    if (changed == 0) return fail(CoreError::profile_not_found(profile_id));
    return get_profile(profile_id);
}

Result<std::optional<std::int64_t>> Database::find_profile_id_by_name(std::string_view name) {
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT id FROM profiles WHERE name = ?1 COLLATE NOCASE LIMIT 1"));
    CORVANTA_TRY_VOID(stmt.bind(1, text::trim_whitespace(name)));
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return std::optional<std::int64_t>();
    CORVANTA_TRY(std::int64_t id, stmt.get_int64(0));
    return std::optional<std::int64_t>(id);
}

Result<std::vector<std::pair<std::int64_t, std::string>>> Database::list_profile_names_in_context(
    profile::ExecutionContext context) {
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT id, name, conditions_json FROM profiles ORDER BY id"));
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        CORVANTA_TRY(std::int64_t id, stmt.get_int64(0));
        CORVANTA_TRY(std::string name, stmt.get_text(1));
        CORVANTA_TRY(auto conditions, stmt.get_optional_text(2));
        // Read as get_profile() reads it, so both agree on a row's context.
        if (json_column_or<BackupConditions>(conditions, BackupConditions{}).execution_context == context) {
            out.emplace_back(id, std::move(name));
        }
    }
    return out;
}

Result<std::uint32_t> Database::apply_global_conditions_to_profiles(const BackupConditions& conditions,
                                                                    const HealthCheck& health) {
    const std::string conditions_json = json::to_json(conditions);
    const std::string health_json = json::to_json(health);
    CORVANTA_TRY(auto stmt,
                 conn_.prepare("UPDATE profiles SET conditions_json = ?1, health_json = ?2, updated_at = ?3"));
    CORVANTA_TRY_VOID(stmt.bind(1, conditions_json));
    CORVANTA_TRY_VOID(stmt.bind(2, health_json));
    CORVANTA_TRY_VOID(stmt.bind(3, format_dt(time::now())));
    CORVANTA_TRY(std::int64_t changed, stmt.execute());
    return static_cast<std::uint32_t>(changed);
}

Result<std::vector<std::pair<BackupConditions, HealthCheck>>> Database::list_legacy_profile_settings() {
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT conditions_json, health_json FROM profiles ORDER BY id"));
    std::vector<std::pair<BackupConditions, HealthCheck>> out;
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        CORVANTA_TRY(auto conditions, stmt.get_text(0));
        CORVANTA_TRY(auto health, stmt.get_text(1));
        out.emplace_back(json_column_or<BackupConditions>(conditions, BackupConditions{}),
                         json_column_or<HealthCheck>(health, HealthCheck{}));
    }
    return out;
}

}  // namespace corvanta::db
