// The restore method and the restore job it hands an accepted restore to. The job runs on a
// detached thread of its own that owns its inputs and a copy of the service handle, so the shared
// state outlives it.
#include "daemon/service/service.hpp"

#include <libintl.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/model/health.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kRestoreJobLog = "corvanta::daemon::service";
}

Result<profile::RestoreStartResult> DaemonService::restore_archive(restore::RestoreArchiveRequest request) {
    // The database the restore belongs to: the one its profile is read from. A data reset begun
    // after this keeps the restore's events out of the new log, as it does for backup runs.
    const std::uint64_t generation = current_db_generation();
    CORVANTA_TRY(auto profile, profile_with_credentials(request.profile_id));
    // The check, the conflict scan and the job all use the key chosen here.
    CORVANTA_TRY(request.encryption_key_id,
                 snapshot_key_id(profile, request.encryption_key_id, request.snapshot_fingerprint));
    // The texts that reach the client and the file system are checked before anything is recorded:
    // an overwrite skips the conflict check, which would otherwise be the first to look.
    CORVANTA_TRY_VOID(restore::check_restore_request(request));
    std::string name = profile.name;
    std::string target = request.target_dir;
    const std::size_t items = std::max<std::size_t>(request.patterns.size(), 1);

    if (request.overwrite) {
        // A selection the snapshot lacks would be "restored" without writing anything; the
        // conflict check refuses it otherwise.
        CORVANTA_TRY_VOID(restore::PbsRestore::check_selection(profile, request));
    } else {
        // The catalog comes from the cache when the caller browsed it; the client runs without
        // any lock held.
        CORVANTA_TRY(auto conflicts, restore::PbsRestore::find_restore_conflicts(profile, request));
        if (!conflicts.empty()) {
            return profile::RestoreStartResult{
                false, false, std::string(gettext("Restore blocked to avoid overwriting existing files.")),
                std::move(conflicts)};
        }
    }

    (void)record_system_event_in(generation, "restore_started", name, profile::RunStatus::Success,
                                 fmt::format("Restore to {} started ({} item(s), snapshot {}, archive {})", target,
                                             items, request.snapshot, request.archive_name));
    if (auto started = start_restore_job(std::move(profile), request, name, target, generation); !started) {
        // Every start that does not end in success ends with its one failed event.
        (void)record_system_event_in(generation, kRestoreFinishedEvent, name, profile::RunStatus::Failed,
                                     health::stored_error_reason(started.error()));
        return fail(started.error());
    }
    return profile::RestoreStartResult{true, true, std::string(gettext("Restore started in the background.")), {}};
}

RestoreOutcome DaemonService::restore_outcome(const Result<restore::RestoreArchiveResult>& result,
                                              const std::string& target_dir) {
    if (!result) return RestoreOutcome{profile::RunStatus::Failed, health::stored_error_reason(result.error())};
    // The stored texts stay English, like the client's own output they may carry.
    if (result->ok) return RestoreOutcome{profile::RunStatus::Success, fmt::format("Files restored to {}", target_dir)};
    return RestoreOutcome{profile::RunStatus::Failed, result->message.value_or("Restore failed")};
}

void DaemonService::run_restore_job(const profile::BackupProfile& profile,
                                    const restore::RestoreArchiveRequest& request, const std::string& profile_name,
                                    const std::string& target_dir, std::uint64_t db_generation) {
    const RestoreOutcome outcome = restore_outcome(restore::PbsRestore::restore_archive(profile, request), target_dir);
    const bool success = outcome.status == profile::RunStatus::Success;
    // The profile id only: the outcome may quote the client, and the profile carries its token.
    log::info(kRestoreJobLog, "restore job finished", {{"profile_id", profile.id}, {"ok", success}});
    if (!record_system_event_in(db_generation, kRestoreFinishedEvent, profile_name, outcome.status, outcome.text)) {
        log::warn(kRestoreJobLog, "restore outlived a data reset; its end is not recorded",
                  {{"profile_id", profile.id}});
    }
    notify_restore_finished(profile_name, target_dir, success, success ? std::string() : outcome.text);
}

Result<void> DaemonService::start_restore_job(profile::BackupProfile profile, restore::RestoreArchiveRequest request,
                                              std::string profile_name, std::string target_dir,
                                              std::uint64_t db_generation) {
    try {
        std::thread([service = *this, profile = std::move(profile), request = std::move(request),
                     profile_name = std::move(profile_name), target_dir = std::move(target_dir),
                     db_generation]() mutable noexcept {
            // Nothing thrown may leave the thread (it would end the process); the job then ends
            // without its event, as if the process had ended.
            try {
                service.run_restore_job(profile, request, profile_name, target_dir, db_generation);
            } catch (const std::exception& e) {
                log::error(kRestoreJobLog, "restore job failed", {{"profile_id", profile.id}, {"err", e.what()}});
            }
        }).detach();
    } catch (const std::system_error& e) {
        return fail(CoreError::io_other(fmt::format("cannot start a thread for the restore: {}", e.what())));
    }
    return {};
}

}  // namespace corvanta::daemon
