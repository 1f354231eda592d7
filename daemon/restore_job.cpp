#include "daemon/restore_job.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/jobs/notify.hpp"
#include "core/store/app_settings.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon::restore_job {

namespace {
constexpr const char* kTarget = "corvanta::daemon::service";
}

Outcome outcome_of(const Result<restore::RestoreArchiveResult>& result, const std::string& target_dir) {
    if (!result) return Outcome{profile::RunStatus::Failed, result.error().display()};
    // The stored texts stay English, like the client's own output they may carry.
    if (result->ok) return Outcome{profile::RunStatus::Success, fmt::format("Files restored to {}", target_dir)};
    return Outcome{profile::RunStatus::Failed, result->message.value_or("Restore failed")};
}

void notify_restore_finished(const std::string& profile_name, const std::string& target_dir, bool success,
                             const std::string& failure_text) {
    const auto settings = app_settings::load_app_settings_for_query();
    if (!settings.notifications.enabled || !settings.notifications.notify_on_restore) return;
    if (success) {
        notify::send_desktop_notification(i18n::tr_fmt("Restore completed: {name}", {{"name", profile_name}}),
                                          i18n::tr_fmt("Files were restored to {target}.", {{"target", target_dir}}));
    } else {
        notify::send_desktop_notification(i18n::tr_fmt("Restore failed: {name}", {{"name", profile_name}}),
                                          failure_text);
    }
}

void run(DaemonService service, const profile::BackupProfile& profile, const restore::RestoreArchiveRequest& request,
         const std::string& profile_name, const std::string& target_dir) {
    const Outcome outcome = outcome_of(restore::PbsRestore::restore_archive(profile, request), target_dir);
    const bool success = outcome.status == profile::RunStatus::Success;
    // The profile id only: the outcome may quote the client, and the profile carries its token.
    log::info(kTarget, "restore job finished", {{"profile_id", profile.id}, {"ok", success}});
    service.record_system_event(kFinishedEvent, profile_name, outcome.status, outcome.text);
    notify_restore_finished(profile_name, target_dir, success, success ? std::string() : outcome.text);
}

Result<void> start(DaemonService service, profile::BackupProfile profile, restore::RestoreArchiveRequest request,
                   std::string profile_name, std::string target_dir) {
    try {
        std::thread([service = std::move(service), profile = std::move(profile), request = std::move(request),
                     profile_name = std::move(profile_name), target_dir = std::move(target_dir)]() mutable noexcept {
            // Nothing thrown may leave the thread (it would end the process); the job then ends
            // without its event, as if the process had ended.
            try {
                run(std::move(service), profile, request, profile_name, target_dir);
            } catch (const std::exception& e) {
                log::error(kTarget, "restore job failed", {{"profile_id", profile.id}, {"err", e.what()}});
            }
        }).detach();
    } catch (const std::system_error& e) {
        return fail(CoreError::io_other(fmt::format("cannot start a thread for the restore: {}", e.what())));
    }
    return {};
}

}  // namespace corvanta::daemon::restore_job
