// Profile rows.
#include "core/db.hpp"
#include "core/text.hpp"

namespace corvanta::db {

namespace {

using profile::BackupConditions;
using profile::HealthCheck;

// A JSON column read with its record's rules; a text that does not parse gives the fallback.
template <class T>
T json_column_or(const std::optional<std::string>& text, T fallback) {
    // A NULL column and a text that fails to parse end alike: the caller gets the fallback and no
    // error.
    if (!text) return fallback;
    auto parsed = json::from_json<T>(*text);
    return parsed ? std::move(*parsed) : std::move(fallback);
}

}  // namespace

Result<std::optional<std::int64_t>> Database::find_profile_id_by_name(std::string_view name) {
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT id FROM profiles WHERE name = ?1 COLLATE NOCASE LIMIT 1"));
    // Only the argument is trimmed; the stored name is compared as it is, with NOCASE folding
    // ASCII letters alone.
    CORVANTA_TRY_VOID(stmt.bind(1, text::trim_whitespace(name)));
    CORVANTA_TRY(bool row, stmt.step());
    // No match is a success holding an empty optional, which callers can tell apart from a failed
    // query.
    if (!row) return std::optional<std::int64_t>();
    CORVANTA_TRY(std::int64_t id, stmt.get_int64(0));
    return std::optional<std::int64_t>(id);
}

Result<std::uint32_t> Database::apply_global_conditions_to_profiles(const BackupConditions& conditions,
                                                                     const HealthCheck& health) {
    const std::string conditions_json = json::to_json(conditions);
    const std::string health_json = json::to_json(health);
    // Without a WHERE clause this overwrites the settings of every profile. Being one statement,
    // it changes all rows or, on failure, none.
    CORVANTA_TRY(auto stmt, conn_.prepare("UPDATE profiles SET conditions_json = ?1, health_json = ?2, updated_at = ?3"));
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
        // An error in any step returns at once and discards the pairs gathered so far.
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        CORVANTA_TRY(auto conditions, stmt.get_text(0));
        CORVANTA_TRY(auto health, stmt.get_text(1));
        // The two columns fall back separately: unreadable conditions become defaults while a
        // readable health check in the same row is kept. Each row therefore yields exactly one
        // pair, in id order.
        out.emplace_back(json_column_or<BackupConditions>(conditions, BackupConditions{}),
                         json_column_or<HealthCheck>(health, HealthCheck{}));
    }
    return out;
}

}  // namespace corvanta::db
