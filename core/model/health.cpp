#include "core/model/health.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/model/pbs_repository.hpp"

namespace corvanta::health {

namespace {

// The backup client's output while it connects and starts; a text holding one of these without
// an "Error:" line is progress, not a reason worth storing.
constexpr std::string_view kStartupLines[] = {"Starting backup:", "Starting backup protocol:", "Client name:"};
// Longer output with several lines is cut to its last line.
constexpr std::size_t kWholeTextMaxBytes = 200;
// The category word CoreError::display() puts before a client failure's text.
constexpr std::string_view kPbsCommandPrefix = "pbs command failed: ";

}  // namespace

std::int64_t days_between(time::Timestamp finished, time::Timestamp now) {
    // Whole seconds truncated toward zero, nanoseconds included: 1.5 s before the finish is -1 s.
    return time::whole_seconds_between(finished, now) / kSecondsPerDay;
}

profile::HealthState health_from_days(std::int64_t days, const profile::HealthCheck& thresholds) {
    if (days >= static_cast<std::int64_t>(thresholds.critical_after_days)) return profile::HealthState::Critical;
    if (days >= static_cast<std::int64_t>(thresholds.warn_after_days)) return profile::HealthState::Warning;
    return profile::HealthState::Ok;
}

profile::ProfileStatus build_profile_status(const profile::BackupProfile& profile,
                                            std::optional<profile::BackupRun> latest_run, bool in_progress,
                                            std::optional<time::Timestamp> last_success_finished, time::Timestamp now) {
    profile::ProfileStatus status;
    status.profile_id = profile.id;
    status.profile_name = profile.name;
    status.enabled = profile.enabled;
    status.last_run = std::move(latest_run);
    status.backup_in_progress = in_progress;
    if (last_success_finished) {
        const std::int64_t days = days_between(*last_success_finished, now);
        status.days_since_last_success = days;
        status.health = health_from_days(days, profile.health_check);
    } else {
        status.health = profile::HealthState::Unknown;
    }
    return status;
}

profile::ProfileStatus build_profile_status(const profile::BackupProfile& profile,
                                            std::optional<profile::BackupRun> latest_run, bool in_progress,
                                            std::optional<time::Timestamp> last_success_finished) {
    return build_profile_status(profile, std::move(latest_run), in_progress, last_success_finished, time::now());
}

std::string backup_group_key(const profile::BackupProfile& profile) {
    // Built from the parsed parts, never from the stored text: as loaded for a run that text holds
    // the API-token secret, and the key is kept in memory and written to the log.
    std::string repository = "?";
    if (auto parts = pbs_repository::decode_repository(profile.repository)) {
        const auto server = parts->server_and_port();
        repository = fmt::format("{}@{}:{}:{}", parts->pbs_auth_id().value_or(parts->pbs_user()),
                                 text::trim_whitespace(server.host), server.port,
                                 text::trim_whitespace(parts->datastore));
    }
    return fmt::format("{}|{}|{}", repository, text::trim_whitespace(profile.namespace_.value_or("")),
                       text::trim_whitespace(profile.backup_id));
}

bool is_backup_cancelled(std::string_view error_text, std::int32_t exit_code) {
    return error_text.find("cancelled by user") != std::string_view::npos || exit_code == 130 || exit_code == 143;
}

bool is_pbs_backup_lock_error(std::string_view text) {
    return text::contains(text::lower_ascii(text), "acquire backup group lock");
}

std::optional<std::string> extract_last_pbs_error_line(std::string_view text) {
    std::vector<std::string_view> lines;
    text::for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    constexpr std::string_view kPrefix = "Error:";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = text::trim_whitespace(*it);
        if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) continue;
        const std::string_view rest = text::trim_whitespace(line.substr(kPrefix.size()));
        if (!rest.empty()) return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> stored_backup_failure_message(std::string_view text) {
    const std::string_view trimmed = text::trim_whitespace(text);
    if (trimmed.empty() || is_pbs_backup_lock_error(trimmed)) return std::nullopt;
    if (auto line = extract_last_pbs_error_line(trimmed)) {
        if (is_pbs_backup_lock_error(*line)) return std::nullopt;
        return line;
    }
    for (std::string_view startup : kStartupLines) {
        if (text::contains(trimmed, startup)) return std::nullopt;
    }
    if (trimmed.size() <= kWholeTextMaxBytes || !text::contains(trimmed, '\n')) return std::string(trimmed);
    std::optional<std::string> last;
    text::for_each_line(trimmed, [&](std::string_view line) {
        const std::string_view t = text::trim_whitespace(line);
        if (!t.empty()) last = std::string(t);
    });
    return last;
}

std::optional<std::string> display_backup_error_message(const std::optional<std::string>& text) {
    if (!text || text::trim_whitespace(*text).empty()) return std::nullopt;
    return stored_backup_failure_message(*text);
}

std::string stored_error_reason(const CoreError& error) {
    if (const auto* command = error.get<CoreError::PbsCommand>()) return command->text;
    return error.display();
}

std::string without_pbs_command_prefix(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto at = text.find(kPbsCommandPrefix);
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + kPbsCommandPrefix.size());
    }
    return out;
}

bool should_show_backup_failure_detail(std::string_view error_text) {
    std::size_t code_points = 0;
    for (char c : error_text) {
        // Every byte that does not continue a sequence starts a code point.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
    }
    if (code_points > 160) return false;
    for (std::string_view startup : kStartupLines) {
        if (text::contains(error_text, startup)) return false;
    }
    return !is_pbs_backup_lock_error(error_text);
}

}  // namespace corvanta::health
