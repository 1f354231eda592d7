// The restore job: the background work that `RestoreArchive` hands an accepted restore to. It runs
// the restore through the client layer (which re-checks for existing files, expands the selection
// and retries for file metadata), records the outcome as one "restore_finished" activity event and
// tells the user with a desktop notification.
//
// Nobody waits for a job and nothing registers it: no progress text, no place in the backup guards,
// no cancel. Each job runs on a detached thread of its own that owns its inputs and a copy of the
// service handle, so the shared state outlives it. When the process ends, a job in flight ends with
// it and leaves only its "restore_started" event.
#pragma once

#include <string>

#include "core/base/error.hpp"
#include "core/client/restore/restore.hpp"
#include "core/model/profile.hpp"
#include "daemon/service.hpp"

namespace corvanta::daemon::restore_job {

// The kind of the activity event a job writes at its end.
inline constexpr const char* kFinishedEvent = "restore_finished";

// How a restore ended, as the activity log and the notification tell it.
struct Outcome {
    profile::RunStatus status = profile::RunStatus::Failed;
    std::string text;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Success: "Files restored to {target_dir}". A result that is not ok: its message (for a refusal
// for existing files, the conflict text with the count and at most five paths), or "Restore failed"
// without one. An error: its display text.
[[nodiscard]] Outcome outcome_of(const Result<restore::RestoreArchiveResult>& result, const std::string& target_dir);

// Shows the end of a restore, when the settings (read afresh) have notifications and restore
// notifications on: "Restore completed: {name}" / "Files were restored to {target}.", or
// "Restore failed: {name}" with the failure text as the body. The sending is not looked at.
void notify_restore_finished(const std::string& profile_name, const std::string& target_dir, bool success,
                             const std::string& failure_text);

// The job itself, on the calling thread: restore, record, notify.
void run(DaemonService service, const profile::BackupProfile& profile, const restore::RestoreArchiveRequest& request,
         const std::string& profile_name, const std::string& target_dir);

// Starts the job on a detached thread of its own and returns at once. Fails (and runs nothing)
// only when no thread can be started.
[[nodiscard]] Result<void> start(DaemonService service, profile::BackupProfile profile,
                                 restore::RestoreArchiveRequest request, std::string profile_name,
                                 std::string target_dir);

}  // namespace corvanta::daemon::restore_job
