// The snapshot listing: the snapshots of a profile's backup group and the archives of one
// snapshot, as the client reports them and as the rest of the system sees them.
//
// Every operation that runs the client blocks the calling thread until its process has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json_value.hpp"
#include "core/client/restore/snapshot_json.hpp"
#include "core/model/profile.hpp"

namespace corvanta::restore {

// Time limits of the client's snapshot commands.
inline constexpr std::chrono::milliseconds kSnapshotListLimit = std::chrono::seconds(300);
inline constexpr std::chrono::milliseconds kSnapshotFilesLimit = std::chrono::seconds(300);

// "host/{backup id}", the backup id unchanged.
[[nodiscard]] std::string snapshot_group(const profile::BackupProfile& profile);

// The archive names worth checking or browsing for a snapshot, sorted and each once: the archives of
// the profile's non-blank backup paths, the snapshot's ".pxar" archives and, when the profile backs
// up a staging folder, its archive.
[[nodiscard]] std::vector<std::string> resolve_snapshot_archives(const profile::BackupProfile& profile,
                                                                 const PbsSnapshotInfo& snapshot);

// The archive names to check for one snapshot path: the snapshot's ".pxar" archives as the listing
// names them (of those worth checking, see resolve_snapshot_archives), else as "snapshot files"
// names them, else none. Names the server does not list for the snapshot (such as archives of the
// profile's backup paths that this snapshot lacks) are never offered.
[[nodiscard]] Result<std::vector<std::string>> list_archives_for_snapshot(const profile::BackupProfile& profile,
                                                                          std::string_view snapshot_path);

// "snapshot list {group} --repository=... --output-format=json [--ns=...]", no key arguments.
[[nodiscard]] Result<std::vector<PbsSnapshotInfo>> list_snapshots(const profile::BackupProfile& profile,
                                                                  std::chrono::milliseconds limit = kSnapshotListLimit);
// "snapshot files {snapshot} --repository=... --output-format=json [--ns=...]": the snapshot's
// ".pxar" archive names, sorted, each once.
[[nodiscard]] Result<std::vector<std::string>> list_snapshot_archives(
    const profile::BackupProfile& profile, std::string_view snapshot,
    std::chrono::milliseconds limit = kSnapshotFilesLimit);

}  // namespace corvanta::restore
