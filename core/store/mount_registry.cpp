#include "core/store/mount_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace corvanta::mount_registry {

namespace fs = std::filesystem;
using pbs_mount::ActiveMount;

namespace {

constexpr std::string_view kTarget = "corvanta::mount_registry";

// Guards every read-change-write cycle of the file within this process.
std::mutex& registry_mutex() {
    static std::mutex mu;
    return mu;
}

// Writes the file only when its text would change: the service lists (and so saves) the mounts at
// every start, and a rewrite of an unchanged file costs a synced write each time.
void save_quietly(const std::vector<ActiveMount>& mounts) {
    const fs::path path = mount_registry_path();
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        auto text = files::read_text(path);
        if (text && *text == json::to_json_pretty(MountRegistryFile{mounts})) return;
    }
    (void)save_mount_registry_raw(mounts);
}

// The entries of `dir` that are folders (links followed), in the order they are read. A folder
// that cannot be opened gives nothing; entries that cannot be examined are passed over, except
// that at the archive level a FUSE mount whose client is gone cannot be examined either and is
// kept so that it can be listed and cleared.
std::vector<fs::path> sub_folders(const fs::path& dir, bool keep_unreachable) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        std::error_code sec;
        const bool is_dir = fs::is_directory(p, sec);
        if (is_dir || (keep_unreachable && sec.value() == ENOTCONN)) out.push_back(p);
    }
    return out;
}

// Mounted archive folders three levels below the mounts folder.
std::vector<fs::path> mounted_archive_folders() {
    std::vector<fs::path> found;
    const fs::path root = pbs_mount::mounts_dir();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return found;
    for (const auto& profile : sub_folders(root, false)) {
        for (const auto& snapshot : sub_folders(profile, false)) {
            for (const auto& archive : sub_folders(snapshot, true)) {
                if (pbs_mount::is_mountpoint_active(archive)) found.push_back(archive);
            }
        }
    }
    return found;
}

std::string replace_underscores(std::string text) {
    std::replace(text.begin(), text.end(), '_', '/');
    return text;
}

// The record of a mount found on disk, or none when its folder names do not read as this
// program's layout.
std::optional<ActiveMount> record_for_found(const fs::path& mount_point) {
    const std::string archive = mount_point.filename().native();
    const std::string snapshot = mount_point.parent_path().filename().native();
    const std::string profile = mount_point.parent_path().parent_path().filename().native();
    if (!text::is_valid_utf8(archive) || !text::is_valid_utf8(snapshot) || !text::is_valid_utf8(profile)) {
        return std::nullopt;
    }
    const auto profile_id = text::parse_decimal_i64(profile);
    if (!profile_id) return std::nullopt;
    ActiveMount m;
    m.id = "path:" + pbs_mount::path_text(mount_point);
    m.profile_id = *profile_id;
    m.profile_name = fmt::format("Profil {}", *profile_id);
    m.snapshot = replace_underscores(snapshot);
    const bool has_ending = archive.size() >= 5 && archive.compare(archive.size() - 5, 5, ".pxar") == 0;
    m.archive_name = has_ending ? archive : archive + ".pxar";
    m.source_label = "/" + archive;
    m.mount_point = pbs_mount::path_text(mount_point);
    m.started_at = time::now();
    return m;
}

std::vector<ActiveMount> list_unlocked() {
    std::map<std::string, ActiveMount> by_point;
    for (auto& m : load_mount_registry_raw()) {
        const fs::path point(m.mount_point);
        if (!pbs_mount::is_confined_mount_point(point)) {
            log::warn(kTarget, "dropping mount record outside the mounts folder",
                      {{"mount_id", m.id}, {"mount_point", m.mount_point}});
            continue;
        }
        if (!pbs_mount::is_mountpoint_active(point)) continue;
        const std::string key = m.mount_point;
        by_point.insert_or_assign(key, std::move(m));
    }
    for (const auto& point : mounted_archive_folders()) {
        if (by_point.count(pbs_mount::path_text(point)) != 0) continue;
        if (!pbs_mount::is_confined_mount_point(point)) continue;
        auto record = record_for_found(point);
        if (!record) continue;
        const std::string key = record->mount_point;
        by_point.emplace(key, std::move(*record));
    }
    std::vector<ActiveMount> out;
    out.reserve(by_point.size());
    // The map is ordered by the mount point's bytes already.
    for (auto& [point, m] : by_point) out.push_back(std::move(m));
    save_quietly(out);
    return out;
}

}  // namespace

fs::path mount_registry_path() { return pbs_mount::mounts_dir() / "registry.json"; }

std::vector<ActiveMount> load_mount_registry_raw() {
    const fs::path path = mount_registry_path();
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return {};
    auto text = files::read_text(path);
    if (!text) return {};
    auto parsed = json::from_json<MountRegistryFile>(*text);
    if (!parsed) {
        log::warn(kTarget, "could not parse mount registry", {{"err", parsed.error().text()}});
        return {};
    }
    return std::move(parsed->mounts);
}

Result<void> save_mount_registry_raw(const std::vector<ActiveMount>& mounts) {
    const fs::path path = mount_registry_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(CoreError::io_errno(ec.value()));
    const std::string content = json::to_json_pretty(MountRegistryFile{mounts});
    CORVANTA_TRY_VOID(files::write_atomic(path, content));
    return {};
}

void register_mount(const ActiveMount& mount) {
    std::lock_guard lock(registry_mutex());
    auto mounts = load_mount_registry_raw();
    std::erase_if(mounts, [&](const ActiveMount& m) { return m.id == mount.id || m.mount_point == mount.mount_point; });
    mounts.push_back(mount);
    save_quietly(mounts);
}

void unregister_mount(std::string_view id) {
    std::lock_guard lock(registry_mutex());
    auto mounts = load_mount_registry_raw();
    std::erase_if(mounts, [&](const ActiveMount& m) { return m.id == id; });
    save_quietly(mounts);
}

void unregister_mount_point(std::string_view mount_point) {
    std::lock_guard lock(registry_mutex());
    auto mounts = load_mount_registry_raw();
    std::erase_if(mounts, [&](const ActiveMount& m) { return m.mount_point == mount_point; });
    save_quietly(mounts);
}

std::optional<fs::path> resolve_mount_path(std::string_view id) {
    std::vector<ActiveMount> mounts;
    {
        std::lock_guard lock(registry_mutex());
        mounts = load_mount_registry_raw();
    }
    for (const auto& m : mounts) {
        if (m.id == id) return fs::path(m.mount_point);
    }
    constexpr std::string_view kPathPrefix = "path:";
    if (id.size() >= kPathPrefix.size() && id.substr(0, kPathPrefix.size()) == kPathPrefix) {
        return fs::path(std::string(id.substr(kPathPrefix.size())));
    }
    return std::nullopt;
}

std::vector<ActiveMount> list_known_active_mounts() {
    std::lock_guard lock(registry_mutex());
    return list_unlocked();
}

void prune_mount_registry() {
    std::lock_guard lock(registry_mutex());
    (void)list_unlocked();
}

}  // namespace corvanta::mount_registry
