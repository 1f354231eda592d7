/*
 * Turns profile settings into the values and choice lists the editor's rows start with, and turns
 * combo positions back into settings, with no widget code involved. form_values() first fills a
 * record from the global settings, returns it at once for a new profile, and otherwise overwrites
 * it from the stored one. Around it stand pairs of functions, one giving the position for a value
 * and the other the value for a position; both sides of a pair must agree on the order, or a row
 * would show one choice and hand back another. The bandwidth and network lists depend on the
 * stored value, so they are built per profile and their positions mean something only against the
 * list built with them. Nothing here keeps state between calls apart from the constant schedule
 * order.
 */
#include "gui/profiles/editor_form_model.hpp"

#include <algorithm>

#include "core/model/pbs_repository.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::editor {

namespace {

using profile::PostBackupWhen;
using profile::ScheduleType;

// Changes only A to Z, so bytes of multi-byte UTF-8 characters pass through untouched and the
// result does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(const std::string& s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Keeps only each step's command, in step order; a step's other fields have to be held elsewhere
// by whoever needs to write the steps back.
std::vector<std::string> commands_of(const std::vector<profile::HookStep>& steps) {
    std::vector<std::string> out;
    out.reserve(steps.size());
    for (const auto& step : steps) out.push_back(step.command);
    return out;
}

std::uint32_t clamped(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return std::clamp(value, low, high);
}

}  // namespace

// The switch has no default, so a value outside the enumerators falls through to an empty label.
std::string schedule_type_label(ScheduleType type) {
    switch (type) {
        case ScheduleType::Daily: return i18n::tr_fmt("Every day");
        case ScheduleType::Hourly: return i18n::tr_fmt("Every hour");
        case ScheduleType::Weekly: return i18n::tr_fmt("Once a week");
        case ScheduleType::Custom: return i18n::tr_fmt("Advanced");
        case ScheduleType::OnLogin: return i18n::tr_fmt("When you sign in");
    }
    return {};
}

// The one table both schedule_index() and schedule_at_index() read, so reordering it moves both
// directions together. Labels shown in the combo must follow the same order.
const std::vector<ScheduleType>& schedule_combo_order() {
    static const std::vector<ScheduleType> order{ScheduleType::Daily, ScheduleType::Hourly, ScheduleType::Weekly,
                                                 ScheduleType::OnLogin, ScheduleType::Custom};
    return order;
}

std::uint32_t schedule_index(ScheduleType type) {
    const auto& order = schedule_combo_order();
    const auto it = std::find(order.begin(), order.end(), type);
    return it == order.end() ? 0 : static_cast<std::uint32_t>(it - order.begin());
}

ScheduleType schedule_at_index(std::uint32_t index) {
    const auto& order = schedule_combo_order();
    return index < order.size() ? order[index] : ScheduleType::Daily;
}

std::vector<std::string> weekday_labels() {
    return {i18n::tr_fmt("Monday"), i18n::tr_fmt("Tuesday"),  i18n::tr_fmt("Wednesday"), i18n::tr_fmt("Thursday"),
            i18n::tr_fmt("Friday"), i18n::tr_fmt("Saturday"), i18n::tr_fmt("Sunday")};
}

std::uint32_t weekday_index(std::optional<std::uint8_t> weekday) {
    if (!weekday) return 0;
    // Raising 0 to 1 comes before the subtraction, because the arithmetic is unsigned: 0 - 1 would
    // wrap to a huge number and the cap would then turn it into 6, Sunday. As written, 0 and 1
    // give 0, 7 gives 6, and 9 also gives 6.
    const std::uint32_t day = std::max<std::uint32_t>(*weekday, 1);
    return std::min<std::uint32_t>(day - 1, 6);
}

std::uint8_t weekday_at_index(std::uint32_t index) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(index + 1, 7));
}

std::vector<std::string> post_when_labels() {
    return {i18n::tr_fmt("After successful backup"), i18n::tr_fmt("After failed backup"),
            i18n::tr_fmt("After every backup")};
}

// Must stay in step with the order of post_when_labels() and with the cases of
// post_when_at_index().
std::uint32_t post_when_index(PostBackupWhen when) {
    switch (when) {
        case PostBackupWhen::Success: return 0;
        case PostBackupWhen::Failure: return 1;
        case PostBackupWhen::Always: return 2;
    }
    return 0;
}

PostBackupWhen post_when_at_index(std::uint32_t index) {
    switch (index) {
        case 1: return PostBackupWhen::Failure;
        case 2: return PostBackupWhen::Always;
        default: return PostBackupWhen::Success;
    }
}

std::vector<std::pair<std::optional<std::uint32_t>, std::string>> bandwidth_presets() {
    return {{std::nullopt, i18n::tr_fmt("No limit")},
            {512u, i18n::tr_fmt("Very slow (512 KiB/s)")},
            {1024u, i18n::tr_fmt("Slow (1 MiB/s)")},
            {5120u, i18n::tr_fmt("Medium (5 MiB/s)")},
            {10240u, i18n::tr_fmt("Fast cap (10 MiB/s)")}};
}

// Labels and limits are parallel lists, so every insertion has to happen in both at the same
// position. With 2048 stored, the search passes 512 and 1024 and stops at 5120, so "2048 KiB/s"
// goes in at position 3 and is selected.
BandwidthChoices bandwidth_choices(std::optional<std::uint32_t> stored) {
    BandwidthChoices out;
    for (auto& [limit, label] : bandwidth_presets()) {
        out.limits.push_back(limit);
        out.labels.push_back(std::move(label));
    }
    if (!stored) return out;
    if (*stored == 0) {
        // Only the value behind "No limit" changes from none to 0; the label and the selected
        // position 0 stay, so reading position 0 returns the 0 that was stored.
        out.limits[0] = 0u;
        return out;
    }
    const auto equal = std::find(out.limits.begin(), out.limits.end(), stored);
    if (equal != out.limits.end()) {
        out.selected = static_cast<std::uint32_t>(equal - out.limits.begin());
        return out;
    }
    // Starts after "No limit", whose empty limit must not be dereferenced below. The presets after
    // it ascend, which the search relies on.
    auto at = out.limits.begin() + 1;
    while (at != out.limits.end() && **at < *stored) ++at;
    // Taken before the insertion, which may invalidate the iterator.
    const auto position = at - out.limits.begin();
    out.limits.insert(at, stored);
    out.labels.insert(out.labels.begin() + position,
                      i18n::tr_fmt("{limit} KiB/s", {{"limit", std::to_string(*stored)}}));
    out.selected = static_cast<std::uint32_t>(position);
    return out;
}

std::optional<std::uint32_t> bandwidth_at(const std::vector<std::optional<std::uint32_t>>& limits,
                                          std::uint32_t index) {
    return index < limits.size() ? limits[index] : std::nullopt;
}

NetworkChoices network_choices(std::vector<std::string> saved, const std::vector<std::string>& required) {
    // The insertion search below needs this order and the same comparison. Being stable, the sort
    // leaves names that differ only in case in the order they came.
    std::stable_sort(saved.begin(), saved.end(),
                     [](const std::string& a, const std::string& b) { return ascii_lowered(a) < ascii_lowered(b); });
    NetworkChoices out;
    const bool one = required.size() == 1 && !required.front().empty();
    if (one) {
        const std::string& wanted = required.front();
        const auto matches = [&](const std::string& name) { return equal_ignoring_ascii_case(name, wanted); };
        auto it = std::find_if(saved.begin(), saved.end(), matches);
        if (it != saved.end()) {
            *it = wanted;
        } else {
            // Finds the place that keeps the list sorted. With "alpha" and "Zeta" saved and "home"
            // required, it goes in at index 1 and the selected position becomes 2.
            it = std::upper_bound(saved.begin(), saved.end(), wanted, [](const std::string& a, const std::string& b) {
                return ascii_lowered(a) < ascii_lowered(b);
            });
            it = saved.insert(it, wanted);
        }
        // The extra 1 accounts for "Any network", which has a label but no entry in the choices.
        out.selected = static_cast<std::uint32_t>(it - saved.begin()) + 1;
    } else if (required.size() > 1) {
        out.choices.push_back(required);
        out.selected = 1;
    }
    for (auto& name : saved) out.choices.push_back({std::move(name)});
    return out;
}

std::vector<std::string> network_labels(const NetworkChoices& choices) {
    std::vector<std::string> labels{i18n::tr_fmt("Any network")};
    for (const auto& networks : choices.choices) {
        std::string label;
        for (const auto& name : networks) label += (label.empty() ? "" : ", ") + name;
        labels.push_back(std::move(label));
    }
    return labels;
}

// Undoes the shift by one: position 1 reads choices[0], and position 0 has no entry to read.
std::vector<std::string> network_at_index(const std::vector<std::vector<std::string>>& choices, std::uint32_t index) {
    if (index == 0 || index > choices.size()) return {};
    return choices[index - 1];
}

// Without the tool the selection stays 0 even if host_cli_selected is true, so the position alone
// cannot tell that the host tool was chosen; a caller has to remember that separately.
ExecutionChoices execution_choices(bool host_cli_available, bool host_cli_selected) {
    ExecutionChoices out;
    out.labels.push_back(i18n::tr_fmt("Desktop (background service)"));
    if (host_cli_available) {
        out.labels.push_back(i18n::tr_fmt("Host CLI (corvanta-cli)"));
        out.selected = host_cli_selected ? 1 : 0;
        out.subtitle = i18n::tr_fmt("Use Host CLI for paths outside your user account or systemd/cron schedules.");
    } else {
        out.subtitle = i18n::tr_fmt("Install corvanta-cli on the host to enable privileged or unattended backups.");
    }
    return out;
}

// For the 60 to 86400 range, a value of 30 gives 30 to 86400, and a value inside the range leaves
// it as offered.
SpinRange spin_range(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return {std::min(value, low), std::max(value, high)};
}

FormValues form_values(const std::optional<profile::BackupProfile>& stored, const app_settings::AppSettings& settings,
                       const std::string& default_backup_id) {
    FormValues v;
    v.backup_id = default_backup_id;
    v.ac_power = settings.conditions.require_ac_power;
    v.server_reachable = settings.conditions.require_server_reachable;
    v.require_network = settings.conditions.require_network;
    v.vpn = settings.conditions.require_vpn;
    v.bandwidth_limit = settings.conditions.bandwidth_limit_kib_s;
    v.host_cli_selected = settings.conditions.execution_context == profile::ExecutionContext::HostCli;
    // Applies to the global defaults only, so a setting of 0 starts a new profile at 1 and 400
    // starts it at 365.
    v.warn_days = clamped(settings.health_check.warn_after_days, kDaysMin, kDaysMax);
    v.critical_days = clamped(settings.health_check.critical_after_days, kDaysMin, kDaysMax);
    if (!stored) return v;

    const profile::NewProfile p = stored->to_new_profile();
    v.profile_id = stored->id;
    v.name = p.name;
    v.enabled = p.enabled;
    // If the repository text does not parse, host, username and datastore stay empty and no token
    // id is recorded.
    if (auto parts = pbs_repository::PbsRepositoryParts::parse(p.repository)) {
        // Changes the parts in place, so it has to run before the token id, host and username are
        // taken from them.
        pbs_repository::repair_repository_parts(*parts);
        if (!parts->token.empty()) {
            std::string token_id = pbs_repository::token_id_for_storage(*parts);
            if (!token_id.empty()) v.stored_token_id = std::move(token_id);
        }
        v.host = parts->host;
        v.username = pbs_repository::display_pbs_username(*parts);
        v.datastore = parts->datastore;
    }
    v.namespace_ = p.namespace_.value_or("");
    v.fingerprint = p.server_fingerprint.value_or("");
    if (!p.backup_id.empty()) v.backup_id = p.backup_id;
    v.paths = p.paths;
    v.excludes = p.excludes;

    v.pre_enabled = p.pre_backup.enabled || !p.pre_backup.steps.empty();
    v.pre_fail = p.pre_backup.fail_on_error;
    v.pre_staging = p.pre_backup.include_staging_in_backup;
    v.pre_timeout = p.pre_backup.timeout_secs;
    v.pre_commands = commands_of(p.pre_backup.steps);
    v.post_enabled = p.post_backup.enabled || !p.post_backup.steps.empty();
    v.post_when = post_when_index(p.post_backup.when);
    v.post_fail = p.post_backup.fail_on_error;
    v.post_timeout = p.post_backup.timeout_secs;
    v.post_commands = commands_of(p.post_backup.steps);

    v.schedule = schedule_index(p.schedule.type);
    // A schedule without a time or cron expression keeps the record's initial "12:00" or "0 12 * *
    // *", so those rows have a starting value if the user switches to them.
    if (p.schedule.time) v.time = *p.schedule.time;
    v.weekday = weekday_index(p.schedule.weekday);
    if (p.schedule.cron_expr) v.cron = *p.schedule.cron_expr;

    // Replaces every condition taken from the global settings, absent values included: a profile
    // with no bandwidth limit gets none here, even when the global default sets one.
    v.ac_power = p.conditions.require_ac_power;
    v.server_reachable = p.conditions.require_server_reachable;
    v.require_network = p.conditions.require_network;
    v.vpn = p.conditions.require_vpn;
    v.bandwidth_limit = p.conditions.bandwidth_limit_kib_s;
    v.host_cli_selected = p.conditions.execution_context == profile::ExecutionContext::HostCli;
    // Not clamped, unlike the defaults above: a stored 500 stays 500, and spin_range() can widen
    // the row to 1 to 500 to show it.
    v.warn_days = p.health_check.warn_after_days;
    v.critical_days = p.health_check.critical_after_days;

    v.encryption_key_id = p.encryption_key_id;
    v.key_restore_callout = p.encryption_key_id.has_value();
    return v;
}

}  // namespace corvanta::profiles::editor
