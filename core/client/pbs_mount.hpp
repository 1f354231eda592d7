// Browsing one archive of a snapshot without restoring it: the backup client's "mount" command
// serves the archive read-only through FUSE for as long as it runs. This module holds the records
// of such mounts, their session ids and mount points, the FUSE check, the mount-point probe, the
// wait for a mount to appear and the chain of outside tools that forces a mount point free.
//
// Mount points live three levels below "<data>/mounts": profile id, snapshot, archive. Every
// path this module is asked to unmount must be such a folder; anything else is refused before a
// tool runs, so neither a crafted session id nor a tampered registry can point the unmount chain
// (and its "fuser -km") at an ordinary folder.
//
// Outside programs are started directly (no shell) and looked up through PATH: "which",
// "mountpoint", "fusermount", "fusermount3", "umount", "fuser", "pgrep" and "kill". Each run is
// bounded by a generous time limit, so a hung tool cannot hold a caller for ever.
//
// Some failure texts are German; they are the system's own wording and are not translated.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/base/time.hpp"

namespace corvanta::pbs_mount {

// One mounted archive.
struct ActiveMount {
    std::string id;            // session id, or "path:" + mount point for mounts found on disk
    std::int64_t profile_id = 0;
    std::string profile_name;  // "Profil {id}" for mounts found on disk
    std::string snapshot;      // snapshot path on the server
    std::string archive_name;  // with its ".pxar" ending
    std::string source_label;  // what the archive holds, for display
    std::string mount_point;   // the folder, as UTF-8 (invalid sequences replaced)
    time::Timestamp started_at;

    friend bool operator==(const ActiveMount&, const ActiveMount&) = default;
};

// The request to mount one archive.
struct MountSnapshotRequest {
    std::int64_t profile_id = 0;
    std::string snapshot;
    std::string archive_name;
    std::string source_label;                      // empty when not given
    std::optional<std::int64_t> encryption_key_id;  // replaces the profile's own key
    // The key fingerprint the snapshot listing gave: without a key id the service uses the stored
    // key it matches, else the profile's own key.
    std::optional<std::string> snapshot_fingerprint = std::nullopt;

    friend bool operator==(const MountSnapshotRequest&, const MountSnapshotRequest&) = default;
};

// The outcome of a mount that did not fail with an error.
struct MountSnapshotResult {
    bool ok = false;
    std::optional<std::string> message;
    std::optional<ActiveMount> mount;

    friend bool operator==(const MountSnapshotResult&, const MountSnapshotResult&) = default;
};

// The outcome of an unmount.
struct UnmountSnapshotResult {
    bool ok = false;
    std::optional<std::string> message;

    friend bool operator==(const UnmountSnapshotResult&, const UnmountSnapshotResult&) = default;
};

// The readiness wait of a mount: attempts, each a probe followed by this pause when it failed.
inline constexpr std::uint32_t kMountReadyAttempts = 50;
inline constexpr std::chrono::milliseconds kMountReadyInterval{200};
// Upper bound of one outside tool's run.
inline constexpr std::chrono::milliseconds kToolLimit = std::chrono::seconds(30);

// Whether "which NAME" exits with status 0; false when "which" cannot be started.
[[nodiscard]] bool which_exists(std::string_view program);
// FUSE can be used: "/dev/fuse" exists and "fusermount3" is on PATH (FUSE 2's "fusermount" does not
// serve the client, which mounts through libfuse3).
[[nodiscard]] bool fuse_available();
// Why FUSE cannot be used, as a sentence saying what to do (`without_device` when the device is
// missing); none when it can.
[[nodiscard]] std::optional<std::string> fuse_problem(std::string_view without_device);

// "<data>/mounts".
[[nodiscard]] std::filesystem::path mounts_dir();
// "<data>/mounts/{profile id}/{snapshot, "/" as "_"}/{archive without ".pxar", "/" as "_"}".
// The path as built, whatever the names; see checked_mount_point_for().
[[nodiscard]] std::filesystem::path mount_point_for(std::int64_t profile_id, std::string_view snapshot,
                                                    std::string_view archive_name);
// mount_point_for(), or none when the names would not give a folder of its own three levels
// below the mounts folder (an empty, "." or ".." component) or could be read as an option by the
// client (a leading "-").
[[nodiscard]] std::optional<std::filesystem::path> checked_mount_point_for(std::int64_t profile_id,
                                                                           std::string_view snapshot,
                                                                           std::string_view archive_name);
// "{profile id}|{snapshot}|{archive name}".
[[nodiscard]] std::string mount_session_id(std::int64_t profile_id, std::string_view snapshot,
                                           std::string_view archive_name);
// Whether `path` names a folder exactly three levels below the mounts folder (each level a real
// name, not empty, "." or ".."), reached without symbolic links on the way and not itself a
// symbolic link. Only such paths are ever unmounted.
[[nodiscard]] bool is_confined_mount_point(const std::filesystem::path& path);

// The text of a path as shown to people and stored in records: UTF-8, invalid sequences replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// What the probe finds at a mount point.
enum class MountState {
    NotMounted,  // no mount, or the path cannot be examined
    Mounted,     // a working mount
    Stale,       // a FUSE mount whose client is gone ("transport endpoint is not connected")
};
[[nodiscard]] MountState mount_state(const std::filesystem::path& path);
// Mounted or stale. A stale mount counts as mounted so that the unmount chain clears it.
[[nodiscard]] bool is_mountpoint_active(const std::filesystem::path& path);
// Probes up to `attempts` times, 200 ms apart, until the path is a working mount.
[[nodiscard]] bool wait_mount_ready(const std::filesystem::path& path, std::uint32_t attempts);

// Detaches the mount at `path`, trying ever harder: fusermount -uz, -u, fusermount3 -uz, -u,
// ending the processes that hold it, umount -l, umount. Succeeds at once when nothing is mounted
// there. Fails for a path outside the mounts folder (nothing is run), when "umount" cannot be
// started, or with "Mount {} konnte nicht getrennt werden (Prozess noch aktiv?). {}".
[[nodiscard]] Result<void> force_unmount(const std::filesystem::path& path);
// Ends the processes that keep `path` mounted: "fuser -km" (only while `path` is the root of a
// mount of its own), then every backup-client mount process whose arguments name `path` exactly.
void kill_mount_holder_processes(const std::filesystem::path& path);

namespace detail {
// Whether `needle` occurs in `line` bounded by white space or the ends of the line.
[[nodiscard]] bool contains_whole_word(std::string_view line, std::string_view needle);
// The pids that "pgrep -af" output names as backup-client mount processes for `mount_point`: the
// line holds " mount " and the mount point as a whole word, and the first word is a pid other
// than this process's own and init's.
[[nodiscard]] std::vector<int> holder_candidates(std::string_view pgrep_output, std::string_view mount_point);
// Whether the process's arguments hold "mount" and the mount point exactly (read from /proc).
[[nodiscard]] bool process_is_mount_client_for(int pid, const std::filesystem::path& mount_point);

// Test hooks: the device file looked for by fuse_available() (none: "/dev/fuse"), and a stand-in
// for stat() used by the mount probes (none: the real one). The hook returns 0 or an errno value.
using StatFunction = std::function<int(const std::filesystem::path&, struct stat&)>;
void set_fuse_device_for_tests(std::optional<std::filesystem::path> device);
void set_stat_for_tests(StatFunction stat_function);
}  // namespace detail

}  // namespace corvanta::pbs_mount

namespace corvanta::json {

template <>
struct Record<pbs_mount::ActiveMount> {
    using T = pbs_mount::ActiveMount;
    static constexpr std::string_view name = "ActiveMount";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("id", &T::id, Write::Always, required),
                                              field("profile_id", &T::profile_id, Write::Always, required),
                                              field("profile_name", &T::profile_name, Write::Always, required),
                                              field("snapshot", &T::snapshot, Write::Always, required),
                                              field("archive_name", &T::archive_name, Write::Always, required),
                                              field("source_label", &T::source_label, Write::Always, required),
                                              field("mount_point", &T::mount_point, Write::Always, required),
                                              field("started_at", &T::started_at, Write::Always, required));
        return t;
    }
};

template <>
struct Record<pbs_mount::MountSnapshotRequest> {
    using T = pbs_mount::MountSnapshotRequest;
    static constexpr std::string_view name = "MountSnapshotRequest";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(field("profile_id", &T::profile_id, Write::Always, required),
                            field("snapshot", &T::snapshot, Write::Always, required),
                            field("archive_name", &T::archive_name, Write::Always, required),
                            field("source_label", &T::source_label, Write::Always, keep_default),
                            field("encryption_key_id", &T::encryption_key_id, Write::Always, keep_default),
                            field("snapshot_fingerprint", &T::snapshot_fingerprint, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<pbs_mount::MountSnapshotResult> {
    using T = pbs_mount::MountSnapshotResult;
    static constexpr std::string_view name = "MountSnapshotResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ok", &T::ok, Write::Always, required),
                                              field("message", &T::message, Write::WhenSet, keep_default),
                                              field("mount", &T::mount, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<pbs_mount::UnmountSnapshotResult> {
    using T = pbs_mount::UnmountSnapshotResult;
    static constexpr std::string_view name = "UnmountSnapshotResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ok", &T::ok, Write::Always, required),
                                              field("message", &T::message, Write::WhenSet, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
