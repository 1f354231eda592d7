#include "core/store/app_settings.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/store/db/db.hpp"
#include "core/base/files.hpp"
#include "core/base/paths.hpp"

namespace corvanta::app_settings {

namespace {

constexpr std::uint32_t kMinRetainDays = 7;
constexpr std::uint32_t kMaxRetainDays = 3650;

// Copies the conditions and health thresholds of the profile with the smallest id, if any. A
// database that cannot be opened or read only skips the copy.
void migrate_from_profiles(AppSettings& settings) {
    auto db = db::Database::open();
    if (db) {
        auto legacy = db->list_legacy_profile_settings();
        if (legacy && !legacy->empty()) {
            settings.conditions = legacy->front().first;
            settings.health_check = legacy->front().second;
        }
    }
    settings.migrated_from_profiles_v1 = true;
    (void)save_app_settings(settings);
}

}  // namespace

std::filesystem::path settings_path() { return paths::config_dir() / "app-settings.json"; }

AppSettings load_app_settings() {
    AppSettings settings;
    if (auto text = files::read_text(settings_path())) {
        if (auto parsed = json::from_json<AppSettings>(*text)) settings = std::move(*parsed);
    }
    if (!settings.migrated_from_profiles_v1) migrate_from_profiles(settings);
    return settings;
}

Result<void> save_app_settings(const AppSettings& settings) {
    CORVANTA_TRY_VOID(paths::ensure_data_dirs());
    return files::write_atomic(settings_path(), json::to_json_pretty(settings));
}

Result<AppSettings> update_app_settings(const std::function<void(AppSettings&)>& change) {
    static std::mutex write_lock;
    std::lock_guard guard(write_lock);
    AppSettings settings = load_app_settings();
    change(settings);
    CORVANTA_TRY_VOID(save_app_settings(settings));
    return settings;
}

tl::expected<void, std::string> validate_log_retention(const LogRetentionSettings& settings) {
    if (settings.retain_days == 0) return {};
    if (settings.retain_days < kMinRetainDays) {
        return tl::unexpected(fmt::format("Log retention must be at least {} days, or 0 to keep all entries.", kMinRetainDays));
    }
    if (settings.retain_days > kMaxRetainDays) {
        return tl::unexpected(fmt::format("Log retention cannot exceed {} days.", kMaxRetainDays));
    }
    return {};
}

std::optional<time::Timestamp> activity_log_cutoff(const LogRetentionSettings& settings) {
    if (settings.retain_days == 0) return std::nullopt;
    time::Timestamp t = time::now();
    t.seconds -= static_cast<std::int64_t>(settings.retain_days) * 86400;
    return t;
}

}  // namespace corvanta::app_settings
