#include "daemon/methods/mounts.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/client/pbs_mount.hpp"

namespace corvanta::daemon::methods {

namespace {

constexpr const char* kMountEvent = "snapshot_mount";
constexpr const char* kUnmountEvent = "snapshot_unmount";
// The display name of an unmount event when no live mount has the id.
constexpr const char* kUnknownMountName = "Snapshot mount";

profile::RunStatus status_of(bool ok) { return ok ? profile::RunStatus::Success : profile::RunStatus::Failed; }

}  // namespace

CallResult mount_snapshot(DaemonService& service, const CallArgs& args) {
    auto request = json_argument<pbs_mount::MountSnapshotRequest>(args, 0);
    if (!request) return request.error();
    auto profile = service.profile_with_credentials(request->profile_id);
    if (!profile) return from_core_error(profile.error());
    // The request's key, else the profile's own (which may be none).
    if (!request->encryption_key_id) request->encryption_key_id = profile->encryption_key_id;

    auto result = service.mount_manager().mount(*request, *profile);
    if (!result) return from_core_error(result.error());

    std::optional<std::string> message = result->message;
    if (result->ok && result->mount) {
        const auto& m = *result->mount;
        message = fmt::format("Read-only mount at {} ({}, snapshot {})", m.mount_point, m.archive_name, m.snapshot);
    }
    service.record_system_event(kMountEvent, profile->name, status_of(result->ok), message);
    return CallValue(json::to_json(*result));
}

CallResult unmount_snapshot(DaemonService& service, const CallArgs& args) {
    const std::string id = args.string(0);
    // Found before the unmount, which takes the session away. Listing also drops dead sessions.
    std::optional<pbs_mount::ActiveMount> live;
    for (auto& m : service.mount_manager().list_active()) {
        if (m.id == id) {
            live = std::move(m);
            break;
        }
    }

    const auto result = service.mount_manager().unmount(id);

    std::optional<std::string> message = result.message;
    if (result.ok) {
        message = live ? std::optional<std::string>(fmt::format("Disconnected mount at {}", live->mount_point))
                       : std::nullopt;
    }
    service.record_system_event(kUnmountEvent, live ? live->profile_name : std::string(kUnknownMountName),
                                status_of(result.ok), message);
    return CallValue(json::to_json(result));
}

CallResult list_active_mounts(DaemonService& service, const CallArgs&) {
    return CallValue(json::to_json(service.mount_manager().list_active()));
}

}  // namespace corvanta::daemon::methods
