#include "core/client/restore/restore_paths.hpp"

#include <algorithm>
#include <filesystem>

#include "core/base/text.hpp"
#include "core/client/pbs/backup.hpp"

namespace corvanta::restore_paths {

namespace fs = std::filesystem;

namespace {

// Whether `archive` is a digest name of `path`: its own digest name, that name with a number
// ("{digest name}_1.pxar", which it has while another path wants the same one), or a twin name an
// earlier version gave it while it stood at some place of the list ("path{position}_{digest}").
bool is_digest_name_of(std::string_view path, std::string_view archive) {
    const std::string own = pbs::colliding_archive_name(path);
    if (own == archive) return true;
    const std::string_view base = std::string_view(own).substr(0, own.size() - 5);
    if (archive.starts_with(base) && archive.substr(base.size()).starts_with('_') && archive.ends_with(".pxar")) {
        // "_{n}" with n from 1, written without leading zeros.
        const std::string_view number = archive.substr(base.size() + 1, archive.size() - base.size() - 6);
        if (!number.empty() && number.size() <= 9 && number.front() != '0' &&
            std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    // Appended in place: "_" joined to a temporary reads to GCC 12 at -O3 as a copy of any length.
    std::string tail("_");
    tail.append(pbs::archive_path_digest(path)).append(".pxar");
    if (!archive.ends_with(tail)) return false;
    const std::string_view stem = archive.substr(0, archive.size() - tail.size());
    return pbs::position_archive_index(std::string(stem) + ".pxar").has_value();
}

}  // namespace

std::optional<std::string> archive_source_root(const std::vector<std::string>& paths, std::string_view archive_name,
                                               const std::vector<std::string>& snapshot_archives) {
    const std::string_view archive = text::trim_whitespace(archive_name);
    if (archive.empty() || paths.empty()) return std::nullopt;
    // A name by a place in the list ("path2.pxar", of earlier versions) says which place a folder
    // had, never which folder stood there: the list may have changed since.
    if (pbs::position_archive_index(archive)) return std::nullopt;
    auto non_blank = [&](std::size_t i) { return !text::trim_whitespace(paths[i]).empty(); };
    auto held = [&](const std::string& name) {
        return std::find(snapshot_archives.begin(), snapshot_archives.end(), name) != snapshot_archives.end();
    };
    // A digest name is a folder's own: it belongs to the folder whose digest it carries, whether
    // the backup names the folder so now or named it so while another folder had its name. Unless
    // two listed folders could own it (their stems and digests agree, or one has it as its plain
    // name): which one had it when the snapshot was made, the list does not tell.
    std::optional<std::string_view> owner;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!non_blank(i)) continue;
        const std::string_view path = text::trim_whitespace(paths[i]);
        if (!is_digest_name_of(path, archive)) continue;
        if (owner && pbs::archive_path_key(*owner) != pbs::archive_path_key(path)) return std::nullopt;
        if (!owner) owner = path;
    }
    if (owner) {
        auto plain_of_another = [&](std::string_view name) {
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (non_blank(i) && pbs::has_plain_archive_name(paths[i]) &&
                    pbs::backup_archive_name(paths[i]) == name &&
                    pbs::archive_path_key(paths[i]) != pbs::archive_path_key(*owner)) {
                    return true;
                }
            }
            return false;
        };
        if (plain_of_another(archive)) return std::nullopt;
        // The snapshot holding another such name of the folder that no listed folder has as its
        // plain name shows that two folders wanted it then, one of them since removed.
        for (const auto& held_name : snapshot_archives) {
            if (held_name != archive && is_digest_name_of(*owner, held_name) && !plain_of_another(held_name)) {
                return std::nullopt;
            }
        }
        return std::string(*owner);
    }
    // A plain name says no more than the last name of the folder it came from: of two folders of
    // that name the first listed had it, and which one that was when the snapshot was made the
    // list no longer tells. It is a listed folder's only while the snapshot does not also hold
    // that folder's digest name, which shows that another folder had the plain name then.
    auto candidate = [&](std::size_t i) {
        return non_blank(i) && pbs::has_plain_archive_name(paths[i]) &&
               !held(pbs::colliding_archive_name(text::trim_whitespace(paths[i])));
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string_view path = text::trim_whitespace(paths[i]);
        if (candidate(i) && pbs::backup_archive_name(path) == archive) return std::string(path);
    }
    std::string_view stem = archive;
    if (stem.ends_with(".pxar")) stem.remove_suffix(5);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!non_blank(i) || held(pbs::colliding_archive_name(text::trim_whitespace(paths[i])))) continue;
        const std::string_view path = text::trim_whitespace(paths[i]);
        // A name the backup does not make itself: the folder's last name as it is. A final
        // component that is not UTF-8 never matches: archive names are UTF-8 text. Trailing slashes
        // do not count.
        std::string_view trimmed_slashes = path;
        while (trimmed_slashes.size() > 1 && trimmed_slashes.ends_with('/')) trimmed_slashes.remove_suffix(1);
        const std::string last = fs::path(std::string(trimmed_slashes)).filename().string();
        if (text::is_valid_utf8(last) && !last.empty() && last == stem) return std::string(path);
    }
    return std::nullopt;
}

std::optional<std::string> original_restore_target_dir(const std::vector<std::string>& paths,
                                                       std::string_view archive_name,
                                                       const std::vector<std::string>& snapshot_archives,
                                                       std::string_view entry_path) {
    auto root = archive_source_root(paths, archive_name, snapshot_archives);
    if (!root) return std::nullopt;
    // A catalog's name is exact: blanks at its ends belong to it.
    const std::string_view entry = entry_path;
    std::string_view relative = entry;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (relative.empty()) return root;
    const fs::path rel{std::string(relative)};
    const fs::path filename = rel.filename();
    const bool has_final_component = !filename.empty() && filename != "." && filename != "..";
    if (has_final_component && !entry.ends_with('/')) {
        const fs::path parent = rel.parent_path();
        if (parent.empty()) return root;
        return (fs::path(*root) / parent).string();
    }
    return (fs::path(*root) / rel).string();
}

}  // namespace corvanta::restore_paths
