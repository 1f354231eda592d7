// Where a restored archive entry belongs: the backup path an archive was made from, and the folder
// an entry must be restored into so that it lands where it was backed up from ("Restore to
// original location"). Pure functions of their arguments; the archive names follow the backup's
// own naming (pbs::backup_archive_name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::restore_paths {

// The backup path (trimmed) that `archive_name` was made from: the non-blank path that
// pbs::backup_archive_names() names so; else the first whose own name or colliding name (a
// snapshot made while the list was another) is the archive's; else the first whose final
// component equals the archive name without one trailing ".pxar". None without a match.
[[nodiscard]] std::optional<std::string> archive_source_root(const std::vector<std::string>& paths,
                                                             std::string_view archive_name);

// The folder to restore `entry_path` (a path inside the archive; empty for the whole archive) into
// so that it lands at its original place: the source root for the whole archive or a top-level
// entry, the root joined with the entry's parent folder otherwise, and with the whole entry path
// when it ends in "/" (a folder given as such) or in "..". None when the archive traces to no path.
[[nodiscard]] std::optional<std::string> original_restore_target_dir(const std::vector<std::string>& paths,
                                                                     std::string_view archive_name,
                                                                     std::string_view entry_path);

}  // namespace corvanta::restore_paths
