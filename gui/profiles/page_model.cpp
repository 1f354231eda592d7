/*
 * Turns a profile and its status into the text of a Profiles row. The page passes the result of
 * status_line() to summary_text(), which puts it below the profile's own facts; status_lookup()
 * lets the page find each profile's status by id.
 */
#include "gui/profiles/page_model.hpp"

#include "gui/state/activity_log_model.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles {

using i18n::tr_fmt;

std::string status_line(const std::optional<profile::ProfileStatus>& status,
                        const std::optional<std::string>& duration) {
    if (!status) return {};
    // Tested before the last run, so a running backup without one does not read as "No backup run
    // yet".
    if (status->backup_in_progress) return activity_log::in_progress_status_text(*status, duration);
    if (!status->last_run) return tr_fmt("No backup run yet");
    const profile::BackupRun& run = *status->last_run;
    const std::string label = activity_log::run_status_label(run.status);
    if (!run.error_message) return tr_fmt("Last run: {label}", {{"label", label}});
    // The message is filled in last, so nothing it holds is read as a placeholder.
    return tr_fmt("Last run: {label} — {msg}", {{"label", label}, {"msg", *run.error_message}});
}

std::string summary_text(const profile::BackupProfile& profile, std::string_view status_line) {
    constexpr std::string_view kSeparator = " \u00B7 ";
    std::string out = profile.enabled ? tr_fmt("Active") : tr_fmt("Paused");
    out += kSeparator;
    out += profile.encryption_key_id ? tr_fmt("Encrypted") : tr_fmt("Not encrypted");
    out += kSeparator;
    out += profile.backup_id;
    out += kSeparator;
    out += server_text(profile.repository);
    // Without this test a profile with no status would end in a stray line break.
    if (!status_line.empty()) {
        out += '\n';
        out += status_line;
    }
    return out;
}

std::unordered_map<std::int64_t, profile::ProfileStatus> status_lookup(
    const std::vector<profile::ProfileStatus>& statuses) {
    std::unordered_map<std::int64_t, profile::ProfileStatus> out;
    // Overwrites an earlier entry, where emplace would keep it: ids 3, 5, 3 leave two entries, and
    // 3 holds the last status.
    for (const auto& s : statuses) out.insert_or_assign(s.profile_id, s);
    return out;
}

std::string list_error_text(std::string_view error_display) {
    // The error is an argument, so the text to translate stays constant.
    return tr_fmt("Error: {err}", {{"err", std::string(error_display)}});
}

std::string history_error_text(std::string_view error_display) {
    return tr_fmt("Could not load backup history: {err}", {{"err", std::string(error_display)}});
}

}  // namespace corvanta::profiles
