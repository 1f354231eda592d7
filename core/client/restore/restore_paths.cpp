#include "core/client/restore/restore_paths.hpp"

#include <filesystem>

#include "core/base/text.hpp"
#include "core/client/pbs/backup.hpp"

namespace corvanta::restore_paths {

namespace fs = std::filesystem;

std::optional<std::string> archive_source_root(const std::vector<std::string>& paths, std::string_view archive_name) {
    const std::string_view archive = text::trim_whitespace(archive_name);
    if (archive.empty() || paths.empty()) return std::nullopt;
    auto non_blank = [&](std::size_t i) { return !text::trim_whitespace(paths[i]).empty(); };
    auto found = [&](std::size_t i) { return std::string(text::trim_whitespace(paths[i])); };
    // The names the backup gives these paths now.
    const auto names = pbs::backup_archive_names(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (non_blank(i) && names[i] == archive) return found(i);
    }
    // A snapshot made while the list was another: a path's own name (before a path of the same
    // name was added) or its colliding name (while such a path was there).
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!non_blank(i)) continue;
        const std::string_view path = text::trim_whitespace(paths[i]);
        if (pbs::backup_archive_name(path, i) == archive || pbs::colliding_archive_name(path, i) == archive) {
            return found(i);
        }
    }
    std::string_view stem = archive;
    if (stem.ends_with(".pxar")) stem.remove_suffix(5);
    for (std::size_t position = 0; position < paths.size(); ++position) {
        if (!non_blank(position)) continue;
        const std::string_view path = text::trim_whitespace(paths[position]);
        // A final component that is not UTF-8 never matches: archive names are UTF-8 text.
        // The final component as the file system sees it: trailing slashes do not count.
        std::string_view trimmed_slashes = path;
        while (trimmed_slashes.size() > 1 && trimmed_slashes.ends_with('/')) trimmed_slashes.remove_suffix(1);
        const std::string last = fs::path(std::string(trimmed_slashes)).filename().string();
        if (text::is_valid_utf8(last) && !last.empty() && last == stem) return std::string(path);
    }
    return std::nullopt;
}

std::optional<std::string> original_restore_target_dir(const std::vector<std::string>& paths,
                                                       std::string_view archive_name, std::string_view entry_path) {
    auto root = archive_source_root(paths, archive_name);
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
