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

// The backup path (trimmed) that `archive_name` of a snapshot holding `snapshot_archives` (empty
// when they are not known) was certainly made from, or none:
// - a name by a place in the list ("path{position}.pxar", which earlier versions gave folders
//   without a plain name) belongs to none: it tells the place, not which folder had it;
// - a digest name (pbs::colliding_archive_name(), that name with a number "_{n}", or an earlier
//   version's "path{position}_{digest}.pxar") belongs to the non-blank path whose digest it
//   carries, whether it is the path's name now or was while another path had its plain name; to
//   none when two listed folders could own it (their stems and digests agree, or another one's
//   plain name is that name) or the snapshot holds another such name of the folder (two folders
//   wanted it then);
// - a plain name belongs to the first non-blank path that the backup names so (or, for a name the
//   backup does not make, whose last component is the name without ".pxar"), leaving out every
//   path whose digest name the snapshot also holds: then another folder had the plain name.
// A folder that is no longer listed may thus leave its plain-named archive without a place.
[[nodiscard]] std::optional<std::string> archive_source_root(const std::vector<std::string>& paths,
                                                             std::string_view archive_name,
                                                             const std::vector<std::string>& snapshot_archives);

// The folder to restore `entry_path` (a path inside the archive; empty for the whole archive) into
// so that it lands at its original place: the source root for the whole archive or a top-level
// entry, the root joined with the entry's parent folder otherwise, and with the whole entry path
// when it ends in "/" (a folder given as such) or in "..". None when the archive traces to no path
// with certainty (archive_source_root()).
[[nodiscard]] std::optional<std::string> original_restore_target_dir(const std::vector<std::string>& paths,
                                                                     std::string_view archive_name,
                                                                     const std::vector<std::string>& snapshot_archives,
                                                                     std::string_view entry_path);

}  // namespace corvanta::restore_paths
