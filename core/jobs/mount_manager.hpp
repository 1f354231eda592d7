// The service's bookkeeping of the archive mounts it started: mounting, listing and detaching,
// also of mounts left behind by an earlier run of the service (found through the registry and
// the mounts folder).
//
// Each mount is a backup-client process that serves the archive for as long as it runs. The
// session map (session id to client process and record) is guarded by one mutex, held only to
// look up, take out and insert sessions: no outside tool and no probe of a mount point runs under
// it, as a hanging mount can make either take very long. An unmount takes its session out of the
// map before detaching it; the clean-up of dead sessions probes a copy of the map's mount points
// and then removes only the sessions that are still the ones it probed. Mounts of one mount point
// are made one at a time: a call that finds one under way waits for it (on a condition of the same
// mutex, which is released meanwhile) rather than starting a second client on the same point.
//
// An unmount detaches first and only then ends the client: ending a FUSE client that still
// serves its mount leaves a dead mount behind. Ids that do not belong to a running session are
// resolved through the registry, the "path:" form or the session id's own parts, and acted on
// only when they name one of this program's mount folders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/client/pbs_mount.hpp"
#include "core/base/process.hpp"
#include "core/model/profile.hpp"

namespace corvanta::mount_manager {

// The result of an unmount from the outcome of the forced unmount: the error's own text (naming
// the mount point, and without the "pbs command failed: " of a D-Bus error: the text is the
// answer's message); or, when the path is still mounted, "The mount at {path} is still active
// (disconnect it by hand with `fusermount -uz {path}`)."; otherwise success, with an info event
// "snapshot mount disconnected". Texts translated.
[[nodiscard]] pbs_mount::UnmountSnapshotResult finish_unmount(std::string_view id,
                                                              const std::filesystem::path& mount_point,
                                                              const Result<void>& outcome);

class MountManager {
public:
    struct Options {
        // Probes of the readiness wait, 200 ms apart.
        std::uint32_t ready_attempts = pbs_mount::kMountReadyAttempts;
        // How long a client may take to end by itself once its mount is detached, before it is
        // ended (TERM, then KILL after a grace period).
        std::chrono::milliseconds client_exit_wait{1000};
    };

    // Prunes the registry, then starts with no sessions.
    MountManager();
    explicit MountManager(Options options);
    MountManager(const MountManager&) = delete;
    MountManager& operator=(const MountManager&) = delete;
    // Running clients are left running: their mounts stay usable and a later service finds them.
    ~MountManager();

    // Mounts one archive of a snapshot of `profile` (its repository text with the token secret).
    // A call for an archive that is mounted, or being mounted by another call, answers with that
    // mount (or that call's failure) and starts no second client.
    [[nodiscard]] Result<pbs_mount::MountSnapshotResult> mount(const pbs_mount::MountSnapshotRequest& request,
                                                               const profile::BackupProfile& profile);
    // The live mounts: running sessions, then registry records and mounts found on disk that no
    // session has. In no particular order; never fails.
    [[nodiscard]] std::vector<pbs_mount::ActiveMount> list_active();
    // Detaches one mount; every failure is reported inside the result.
    [[nodiscard]] pbs_mount::UnmountSnapshotResult unmount(const std::string& id);
    // Whether `id` names something to detach: a running session, or a mount point that its
    // registry record or the id itself gives, inside this program's mount folders, and that is
    // mounted now.
    [[nodiscard]] bool knows(const std::string& id);
    // Unmounts the running sessions of one profile; the results are not reported.
    void unmount_profile(std::int64_t profile_id);
    // Unmounts every live mount, then forgets all sessions. Fails with "Not all mounts could be
    // disconnected: {failures}" (translated) naming each mount that stayed.
    [[nodiscard]] Result<void> unmount_all();

    // The mount point encoded in a session id "{profile}|{snapshot}|{archive}" (the archive part
    // keeps any further "|"); none when the id has fewer parts or no numeric profile.
    [[nodiscard]] static std::optional<std::filesystem::path> guess_mount_point_from_id(std::string_view id);

private:
    struct Session {
        process::Child client;
        pbs_mount::ActiveMount mount;
        std::uint64_t serial = 0;  // tells a session from a later one under the same id
    };

    // A mount under way at one mount point.
    struct Mounting {
        std::string id;
        bool done = false;                                              // guarded by mu_
        std::optional<Result<pbs_mount::MountSnapshotResult>> outcome;  // set before `done`
    };

    // The mount itself, once this call is the only one mounting `mount_point`: probes, starts the
    // client, waits for the mount and records the session.
    [[nodiscard]] Result<pbs_mount::MountSnapshotResult> mount_at(const pbs_mount::MountSnapshotRequest& request,
                                                                  const profile::BackupProfile& profile,
                                                                  const std::string& id,
                                                                  const std::filesystem::path& mount_point);
    // Drops the sessions whose client has ended or whose mount point is no longer mounted.
    void sync_dead_sessions();
    // Detaches `mount_point`, then ends the client and waits for it.
    Result<void> detach_then_end(Session& session, const std::filesystem::path& mount_point);
    // How the wait for a new mount ended.
    enum class MountWait { Mounted, ClientEnded, TimedOut };
    // Probes the mount point until it is mounted, the client has ended or the attempts run out.
    [[nodiscard]] MountWait wait_until_mounted(process::Child& client, const std::filesystem::path& mount_point) const;

    Options options_;
    std::mutex mu_;
    std::map<std::string, Session> sessions_;  // guarded by mu_
    std::uint64_t next_serial_ = 0;            // guarded by mu_
    // Mounts under way, by mount point; mounting_done_ is signalled when one ends.
    std::map<std::string, std::shared_ptr<Mounting>> mounting_;  // guarded by mu_
    std::condition_variable mounting_done_;
};

}  // namespace corvanta::mount_manager
