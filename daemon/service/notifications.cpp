// The desktop notifications the service sends, and their texts: a finished or refused backup, a
// health warning, the end of a restore and an available update.
#include "daemon/service/service.hpp"

#include <algorithm>

#include "core/jobs/notify.hpp"
#include "core/model/health.hpp"
#include "core/store/app_settings.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {

// ---- finished backups ---------------------------------------------------------------------------

std::optional<std::string> notification_error_detail(profile::RunStatus status,
                                                     const std::optional<std::string>& message,
                                                     const std::optional<std::string>& error_output) {
    // The two sources are tried in order for a failed run: first the text shown for the message,
    // then the raw error output, which is read only when the message gave no such text. A lock
    // error found there is reported as one fixed sentence instead of the client's own output.
    if (status == profile::RunStatus::Failed) {
        if (auto shown = health::display_backup_error_message(message)) return shown;
        if (error_output && health::is_pbs_backup_lock_error(*error_output)) {
            return i18n::tr_fmt("Another backup is already running for this backup target.");
        }
        // Falls through to the message itself, as any other status does.
    }
    // May be empty: a run without a message yields no detail, and the callers choose the fallback
    // words.
    return message;
}

// Builds title and body only. It neither reads settings nor sends, so the language must already
// have been chosen when it runs.
std::pair<std::string, std::string> backup_finished_notification_text(std::string_view profile_name,
                                                                      profile::RunStatus status,
                                                                      const std::optional<std::string>& detail) {
    using profile::RunStatus;
    const i18n::TrArg name{"name", profile_name};
    switch (status) {
        case RunStatus::Success:
            return {i18n::tr_fmt("Backup completed: {name}", {name}),
                    i18n::tr_fmt("The backup finished successfully.")};
        case RunStatus::Failed:
            // The detail goes through the display function here too, and "unknown error" stands in
            // when that returns nothing. A skipped run differs: its detail is shown unchanged.
            return {i18n::tr_fmt("Backup «{name}» failed", {name}),
                    health::display_backup_error_message(detail).value_or(i18n::tr_fmt("unknown error"))};
        case RunStatus::Skipped:
            return {i18n::tr_fmt("Backup skipped: {name}", {name}),
                    detail.value_or(i18n::tr_fmt("Skipped by preflight"))};
        case RunStatus::Cancelled:
            return {i18n::tr_fmt("Backup cancelled: {name}", {name}), i18n::tr_fmt("The backup was stopped.")};
        // Neither state is an end, so both leave the switch for the neutral title below, with the
        // detail or an empty body.
        case RunStatus::Pending:
        case RunStatus::Running: break;
    }
    return {i18n::tr_fmt("Backup «{name}»", {name}), detail.value_or("")};
}

void speak_settings_language(const app_settings::AppSettings& settings) {
    i18n::follow_language(settings.appearance.language);
}

namespace {

// Besides answering, this sets the language of the texts built afterwards. A cancelled run returns
// before the settings are loaded and leaves the language alone, which is harmless because no text
// follows.
bool finish_notification_wanted(profile::RunStatus status) {
    using profile::RunStatus;
    if (status == RunStatus::Cancelled) return false;
    const auto settings = app_settings::load_app_settings_for_query();
    speak_settings_language(settings);
    const auto& n = settings.notifications;
    if (!n.enabled) return false;
    // Each status needs its own switch on top of the general one. Pending and Running match none
    // of the three and give false.
    return (status == RunStatus::Success && n.notify_on_success) ||
           (status == RunStatus::Failed && n.notify_on_failure) ||
           (status == RunStatus::Skipped && n.notify_on_skipped);
}

}  // namespace

// Ends a run's notification in one of three ways: withdraw the live one, turn it into the final
// one, or send a new one when there is no live one.
void notify_backup_finished(std::string_view profile_name, profile::RunStatus status,
                            const std::optional<std::string>& detail,
                            std::optional<notify::BackupProgressNotifier> live) {
    // Must come before the texts are built, since this call also selects their language.
    if (!finish_notification_wanted(status)) {
        if (live) live->withdraw();
        return;
    }
    const auto [title, body] = backup_finished_notification_text(profile_name, status, detail);
    if (live) {
        live->finish(title, body);
    } else {
        notify::send_desktop_notification(title, body);
    }
}

// ---- health warnings ----------------------------------------------------------------------------

NotificationText health_notification_text(std::string_view profile_name, profile::HealthState health,
                                          std::int64_t days) {
    // A named string, so it lives as long as the argument list that both warning cases use.
    const std::string days_text = std::to_string(days);
    const std::initializer_list<i18n::TrArg> args{{"name", profile_name}, {"days", days_text}};
    switch (health) {
        case profile::HealthState::Warning:
            // The count selects singular or plural: in English 1 gives "day" and 3 gives "days".
            // It is raised to at least 0 before the cast, because -1 as an unsigned 64-bit value
            // would be 18446744073709551615.
            return {i18n::tr_fmt("Backup warning: {name}", args),
                    i18n::tr_n("No successful backup for {days} day.", "No successful backup for {days} days.",
                               static_cast<std::uint64_t>(std::max<std::int64_t>(days, 0)), args)};
        case profile::HealthState::Critical:
            return {i18n::tr_fmt("Backup overdue: {name}", args),
                    i18n::tr_n("No successful backup for {days} day (critical threshold reached).",
                               "No successful backup for {days} days (critical threshold reached).",
                               static_cast<std::uint64_t>(std::max<std::int64_t>(days, 0)), args)};
        case profile::HealthState::Ok:
        case profile::HealthState::Unknown: break;
    }
    // No warning text exists for these states, so the result is empty.
    return {};
}

// ---- restores and updates -----------------------------------------------------------------------

void notify_restore_finished(const std::string& profile_name, const std::string& target_dir, bool success,
                             const std::string& failure_text) {
    // Both the general switch and the restore switch must be on, for success and failure alike.
    const auto settings = app_settings::load_app_settings_for_query();
    if (!settings.notifications.enabled || !settings.notifications.notify_on_restore) return;
    speak_settings_language(settings);
    if (success) {
        notify::send_desktop_notification(i18n::tr_fmt("Restore completed: {name}", {{"name", profile_name}}),
                                          i18n::tr_fmt("Files were restored to {target}.", {{"target", target_dir}}));
    } else {
        // The failure text becomes the body exactly as the caller passed it.
        notify::send_desktop_notification(i18n::tr_fmt("Restore failed: {name}", {{"name", profile_name}}),
                                          failure_text);
    }
}

void notify_update_available(const std::string& version) {
    // The master switch covers every notification of the service.
    const auto settings = app_settings::load_app_settings_for_query();
    if (!settings.notifications.enabled) return;
    // Has to precede the two translations below, which use the language set here.
    speak_settings_language(settings);
    notify::send_desktop_notification(i18n::tr_fmt("Update available"),
                                      i18n::tr_fmt("Version {version} is available.", {{"version", version}}));
}

}  // namespace corvanta::daemon
