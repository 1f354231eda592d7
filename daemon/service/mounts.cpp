// Snapshot mounts: one archive of a snapshot served read-only through FUSE, its disconnection, and
// the list of live mounts. The mount manager does the mounting and keeps the sessions; these
// choose the key and leave one activity event per mount and unmount. Caller texts (snapshot,
// archive, mount id) reach folders and tools only through the manager, which confines them to
// this program's mount folders.
#include "daemon/service/service.hpp"

#include <fmt/format.h>

#include "i18n/i18n.hpp"

namespace corvanta::daemon {

namespace {

constexpr const char* kMountEvent = "snapshot_mount";
constexpr const char* kUnmountEvent = "snapshot_unmount";
// The display name of an unmount event when no live mount has the id.
constexpr const char* kUnknownMountName = "Snapshot mount";

profile::RunStatus status_of(bool ok) { return ok ? profile::RunStatus::Success : profile::RunStatus::Failed; }

}  // namespace

Result<pbs_mount::MountSnapshotResult> DaemonService::mount_snapshot(pbs_mount::MountSnapshotRequest request) {
    CORVANTA_TRY(auto profile, profile_with_credentials(request.profile_id));
    // The request's key, else the stored key of the snapshot's fingerprint, else the profile's own
    // (which may be none).
    CORVANTA_TRY(request.encryption_key_id,
                 snapshot_key_id(profile, request.encryption_key_id, request.snapshot_fingerprint));

    CORVANTA_TRY(auto result, shared_->mount_manager.mount(request, profile));
    std::optional<std::string> message = result.message;
    if (result.ok && result.mount) {
        const auto& m = *result.mount;
        message = fmt::format("Read-only mount at {} ({}, snapshot {})", m.mount_point, m.archive_name, m.snapshot);
    }
    record_system_event(kMountEvent, profile.name, status_of(result.ok), message);
    return result;
}

Result<pbs_mount::UnmountSnapshotResult> DaemonService::unmount_snapshot(const std::string& mount_id) {
    // Found before the unmount, which takes the session away. Listing also drops dead sessions.
    std::optional<pbs_mount::ActiveMount> live;
    for (auto& m : shared_->mount_manager.list_active()) {
        if (m.id == mount_id) {
            live = std::move(m);
            break;
        }
    }
    // An id that names nothing mounted is refused: answering "disconnected" for it would tell the
    // user, and the activity log, of a mount that was never there.
    if (!live && !shared_->mount_manager.knows(mount_id)) {
        return fail(CoreError::pbs_command(i18n::tr_fmt("mount not found: {id}", {{"id", mount_id}})));
    }

    auto result = shared_->mount_manager.unmount(mount_id);

    std::optional<std::string> message = result.message;
    if (result.ok) {
        message = live ? std::optional<std::string>(fmt::format("Disconnected mount at {}", live->mount_point))
                       : std::nullopt;
    }
    record_system_event(kUnmountEvent, live ? live->profile_name : std::string(kUnknownMountName), status_of(result.ok),
                        message);
    return result;
}

std::vector<pbs_mount::ActiveMount> DaemonService::list_active_mounts() { return shared_->mount_manager.list_active(); }

}  // namespace corvanta::daemon
