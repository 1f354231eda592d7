#include "core/store/app_settings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/store/db/db.hpp"
#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace corvanta::app_settings {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvanta::app_settings";
constexpr std::uint32_t kMinRetainDays = 7;
constexpr std::uint32_t kMaxRetainDays = 3650;

// What the settings file holds: nothing, something that cannot be read as settings, or settings;
// or the system could not say just now (out of descriptors or memory), which changes nothing.
enum class FileState { Missing, Broken, Unavailable, Read };

bool is_passing_shortage(const CoreError& error) {
    const auto* io = error.get<CoreError::Io>();
    if (io == nullptr || !io->failure.os_error) return false;
    const int err = *io->failure.os_error;
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN;
}

struct Stored {
    FileState state = FileState::Missing;
    AppSettings settings;  // the defaults unless state is Read
    std::string problem;   // why a broken file could not be read
};

// Reads the settings file. A symbolic link at its name is followed, as people keep dotfiles in a
// managed folder and link them in; it must still end at a regular file, and keeping a broken file
// aside moves the link, never what it points at.
Stored read_stored() {
    Stored out;
    auto text = files::read_regular_file(settings_path(), kMaxSettingsFileBytes, files::FollowLinks::Yes);
    if (!text) {
        if (files::is_missing_file(text.error())) return out;
        out.state = is_passing_shortage(text.error()) ? FileState::Unavailable : FileState::Broken;
        out.problem = text.error().display();
        return out;
    }
    if (!text::is_valid_utf8(*text)) {
        out.state = FileState::Broken;
        out.problem = "not valid UTF-8";
        return out;
    }
    auto parsed = json::from_json<AppSettings>(*text);
    if (!parsed) {
        out.state = FileState::Broken;
        out.problem = parsed.error().text();
        return out;
    }
    out.state = FileState::Read;
    out.settings = std::move(*parsed);
    return out;
}

// "app-settings.json.broken-" and what follows it in the names of kept broken files.
std::string broken_prefix() { return settings_path().filename().string() + std::string(kBrokenSuffixInfix); }

// Removes the oldest kept broken files beyond kBrokenFilesKept. Their names sort by time.
void prune_broken_files(const fs::path& folder) {
    const std::string prefix = broken_prefix();
    std::vector<std::string> kept;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name).starts_with(prefix)) kept.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    if (kept.size() <= kBrokenFilesKept) return;
    std::sort(kept.begin(), kept.end());
    for (std::size_t i = 0; i + kBrokenFilesKept < kept.size(); ++i) (void)::unlink((folder / kept[i]).c_str());
}

// Renames `from` to `to` unless `to` exists.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: the check and the rename are two steps there.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves a settings file that cannot be read out of the way, bytes and mode unchanged, so that the
// defaults saved in its place do not destroy what the user had (a newer version's value, a slip
// in a hand edit). A file that is gone meanwhile needs nothing.
Result<void> keep_broken_aside(const std::string& problem) {
    const fs::path path = settings_path();
    const time::CivilDateTime t = time::civil_from_timestamp(time::now());
    const std::string stamp = fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}Z", broken_prefix(), t.year, t.month, t.day,
                                          t.hour, t.minute, t.second);
    // Within one second a counter keeps the names apart and in order.
    for (int n = 0; n < 10; ++n) {
        const fs::path aside = path.parent_path() / (n == 0 ? stamp : fmt::format("{}-{}", stamp, n));
        const int err = rename_no_replace(path, aside);
        if (err == EEXIST) continue;
        if (err == ENOENT) return {};
        if (err != 0) {
            log::warn(kTarget, "settings file cannot be read and could not be kept aside; it is left as it is",
                      {{"path", path}, {"problem", problem}, {"error", os_error_text(err)}});
            return fail(IoFailure::from_errno(err));
        }
        files::sync_dir(path.parent_path());
        log::warn(kTarget, "settings file cannot be read; kept it aside and starting from the defaults",
                  {{"path", path}, {"kept_as", aside}, {"problem", problem}});
        prune_broken_files(path.parent_path());
        return {};
    }
    return fail(IoFailure::from_errno(EEXIST));
}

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
    Stored stored = read_stored();
    // A missing or broken file, or one from before the migration, is migrated and saved; the save
    // keeps a broken file aside first.
    if (stored.state != FileState::Unavailable && !stored.settings.migrated_from_profiles_v1) {
        migrate_from_profiles(stored.settings);
    }
    return stored.settings;
}

AppSettings load_app_settings_for_query() { return read_stored().settings; }

Result<void> save_app_settings(const AppSettings& settings) {
    CORVANTA_TRY_VOID(paths::ensure_data_dirs());
    Stored old = read_stored();
    if (old.state == FileState::Unavailable) return fail(IoFailure::other("settings file could not be checked: " + old.problem));
    if (old.state == FileState::Broken) CORVANTA_TRY_VOID(keep_broken_aside(old.problem));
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

tl::expected<void, std::string> validate_health_check(const profile::HealthCheck& check) {
    if (check.critical_after_days >= check.warn_after_days) return {};
    return tl::unexpected(std::string("Critical threshold must be greater than or equal to the warning threshold."));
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
    return time::plus(time::now(), -std::chrono::days(settings.retain_days));
}

}  // namespace corvanta::app_settings
