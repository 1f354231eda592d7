// The mount registry: "<data>/mounts/registry.json", the file in which the service records the
// archives it has mounted. FUSE mounts outlive the service process; the file lets a restarted
// service list those mounts again and detach them. Besides the file, a listing finds mounts below
// the mounts folder that were never recorded, and drops every record that is no longer mounted.
//
// Nothing is kept in memory: each operation reads the whole file and every change (and every
// listing) replaces it whole, unless the new text is the one already stored. The file is replaced
// atomically (a reader sees the old or the new file, never a half-written one), and one
// process-wide lock keeps the read-change-write cycles of concurrent callers from losing each
// other's changes.
//
// Layout: the JSON writer's pretty form, two blanks per level, no line feed at the end:
//
//   {
//     "mounts": [
//       {
//         "id": "3|host/pc/2024-01-02T03:04:05Z|home.pxar",
//         ...
//         "started_at": "2024-01-02T03:04:05Z"
//       }
//     ]
//   }
//
// An empty list is written as "[]" on the key's line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/client/pbs_mount.hpp"

namespace corvanta::mount_registry {

// The file's content.
struct MountRegistryFile {
    std::vector<pbs_mount::ActiveMount> mounts;
};

// "<data>/mounts/registry.json"; nothing is created.
[[nodiscard]] std::filesystem::path mount_registry_path();

// The recorded mounts in file order. A missing or unreadable file is an empty registry; a file
// that cannot be parsed is one as well, after a warning event "could not parse mount registry".
[[nodiscard]] std::vector<pbs_mount::ActiveMount> load_mount_registry_raw();
// Replaces the file with `mounts` (creating the mounts folder as needed).
[[nodiscard]] Result<void> save_mount_registry_raw(const std::vector<pbs_mount::ActiveMount>& mounts);

// The operations below never report a failed write: the registry is bookkeeping, and the mounts
// themselves are what counts.

// Records `mount`, replacing any record with the same id or the same mount point; it stands last.
void register_mount(const pbs_mount::ActiveMount& mount);
// Drops the records with this id (a missing file is written also when none matched).
void unregister_mount(std::string_view id);
// Drops the records with this mount point text.
void unregister_mount_point(std::string_view mount_point);
// The mount point recorded for `id`; else, for an id "path:{rest}", the rest; else none.
[[nodiscard]] std::optional<std::filesystem::path> resolve_mount_path(std::string_view id);
// The mounts that are mounted now: recorded ones still mounted, plus mounted archive folders
// found three levels below the mounts folder (recorded from now on with a "path:" id), sorted by
// mount point. Records whose mount point is not one of this program's mount folders are dropped.
// Rewrites the file when its text changes (a missing file is written).
[[nodiscard]] std::vector<pbs_mount::ActiveMount> list_known_active_mounts();
// The listing, for what it saves; called when the mount manager starts.
void prune_mount_registry();

}  // namespace corvanta::mount_registry

namespace corvanta::json {

template <>
struct Record<mount_registry::MountRegistryFile> {
    using T = mount_registry::MountRegistryFile;
    static constexpr std::string_view name = "MountRegistryFile";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("mounts", &T::mounts, Write::Always, required));
        return t;
    }
};

}  // namespace corvanta::json
