#include "gui/profiles/editor_save_model.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/model/auth_id.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/post_backup.hpp"
#include "core/model/pre_backup.hpp"
#include "gui/profiles/editor_form_model.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::editor {

namespace {

using Failure = tl::unexpected<std::string>;

std::string trimmed(std::string_view s) { return std::string(text::trim_whitespace(s)); }

std::size_t utf8_chars(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// The user field as the login names it: the user with its realm, or the field as typed when it
// names no user.
std::string login_user(const auth_id::Login& login, std::string_view typed) {
    return login.user.empty() ? trimmed(typed) : login.userid();
}

std::vector<std::string> trimmed_commands(const std::vector<profile::HookStep>& steps) {
    std::vector<std::string> out;
    for (const auto& step : steps) {
        std::string command = trimmed(step.command);
        if (!command.empty()) out.push_back(std::move(command));
    }
    return out;
}

}  // namespace

std::optional<pbs_repository::TargetChange> stored_secret_change(const CredentialFields& fields,
                                                                 const StoredCredentials& stored) {
    if (!stored.repository || !stored.token_secret || stored.token_secret->empty()) return std::nullopt;
    // Fields that carry a secret of their own, or that Save refuses with a sentence of their own,
    // send no stored secret anywhere.
    auto login = auth_id::read_login(fields.username, fields.api_token);
    if (!login || !login->secret.empty()) return std::nullopt;
    auto before = pbs_repository::PbsRepositoryParts::parse(*stored.repository);
    if (!before) return std::nullopt;
    // The token the fields name, else the stored one, as Save joins them.
    const std::string token = login->token_name.empty() ? stored.token_id.value_or("") : login->token_name;
    const pbs_repository::PbsRepositoryParts after{login_user(*login, fields.username), trimmed(fields.host), token,
                                                   trimmed(fields.datastore)};
    if (auto change = pbs_repository::credential_target_change(*before, after)) return change;
    return pbs_repository::fingerprint_target_change(stored.fingerprint, non_empty(trimmed(fields.fingerprint)));
}

tl::expected<profile::CredentialVerifyInput, std::string> collect_credentials(const CredentialFields& fields,
                                                                              const StoredCredentials& stored) {
    const std::string host = trimmed(fields.host);
    if (host.empty()) return Failure(i18n::tr_fmt("PBS hostname is required."));
    // The user and token fields read once, as the service reads them: a pasted token becomes its
    // user, name and secret ("alice@pbs" and "nightly=SECRET"); what the server would refuse (two
    // tokens named, a user, realm or token name it does not take) is refused naming the field.
    auto login = auth_id::read_login(fields.username, fields.api_token);
    if (!login) return Failure(std::move(login.error()));
    const std::string user = login_user(*login, fields.username);
    if (user.empty()) return Failure(i18n::tr_fmt("PBS username is required."));
    const std::string datastore = trimmed(fields.datastore);
    if (datastore.empty()) return Failure(i18n::tr_fmt("Datastore is required."));
    if (utf8_chars(datastore) < 3) {
        return Failure(i18n::tr_fmt("Datastore name must be at least 3 characters (required by PBS)."));
    }
    if (auto change = stored_secret_change(fields, stored)) {
        // Neither a save nor a connection test hands the stored secret to another server or login.
        std::string message = fmt::format("{} {}", pbs_repository::target_change_sentence(*change),
                                          i18n::tr_fmt("Enter the API token's secret again: a stored secret is only "
                                                       "ever sent to the server, user and token it was saved for."));
        // A text typed as the secret that reads as a token name would otherwise leave the same
        // refusal standing without a word on why (a change of the token itself names the text).
        if (!trimmed(fields.api_token).empty() && change->part != pbs_repository::TargetPart::TokenId) {
            message += ' ';
            message += i18n::tr_fmt(
                "The API token field was read as a token name, not as a secret: enter the secret as name=SECRET, "
                "or put the token name into the user field (user@realm!name) and the secret alone here.");
        }
        return Failure(std::move(message));
    }
    // What the fields leave open comes from what is stored: the secret (where it was saved for, as
    // checked above) and the token name.
    // A stored secret is read as a stored token field: a text in its place that reads as a token
    // name is no secret.
    auth_id::Login joined = *login;
    if (joined.secret.empty() && stored.token_secret) {
        const pbs_repository::TokenSplit kept = pbs_repository::parse_token_storage(*stored.token_secret);
        joined.secret = kept.secret;
        if (joined.token_name.empty() && !kept.secret.empty()) joined.token_name = kept.name;
    }
    if (joined.token_name.empty() && stored.token_id) joined.token_name = trimmed(*stored.token_id);
    // A profile with a stored secret is never saved without one; a new one may name its token alone.
    const bool had_secret = stored.token_secret && !trimmed(*stored.token_secret).empty();
    if (joined.secret.empty() && (had_secret || joined.token_name.empty())) {
        return Failure(i18n::tr_fmt("API token is required."));
    }
    // A secret with no token name anywhere cannot log in: said before anything is sent.
    if (joined.token_name.empty()) return Failure(auth_id::token_name_required_sentence());
    pbs_repository::PbsRepositoryParts parts{user, host, joined.token_field(), datastore};
    profile::CredentialVerifyInput input;
    input.repository = parts.to_storage();
    input.namespace_ = non_empty(trimmed(fields.namespace_));
    input.server_fingerprint = non_empty(trimmed(fields.fingerprint));
    // The service reads Save's profile and the connection test's input with this same rule and
    // refuses with the same sentence; saying so here keeps the form open with what was typed, and
    // Save and Test… say the same.
    if (auto refused = profile::connection_problem(input.repository, input.namespace_, input.server_fingerprint)) {
        return Failure(std::move(*refused));
    }
    return input;
}

bool save_back_wanted(std::optional<std::int64_t> profile_id, const profile::CredentialVerifyInput& input) {
    if (!profile_id) return false;
    const auto parts = pbs_repository::PbsRepositoryParts::parse(input.repository);
    return parts && !parts->api_token_secret().empty();
}

profile::NewProfile save_back_profile(const profile::BackupProfile& stored,
                                      const profile::CredentialVerifyInput& tested) {
    profile::NewProfile out = stored.to_new_profile();
    std::string repository = tested.repository;
    auto tested_parts = pbs_repository::PbsRepositoryParts::parse(tested.repository);
    auto stored_parts = pbs_repository::PbsRepositoryParts::parse(stored.repository);
    if (tested_parts && stored_parts) {
        // A bare tested secret keeps the stored token's name.
        auto tested_login = auth_id::read_parts_login(*tested_parts);
        auto stored_login = auth_id::read_parts_login(*stored_parts);
        if (tested_login && stored_login && tested_login->token_name.empty() && !stored_login->token_name.empty()) {
            tested_login->token_name = stored_login->token_name;
            auth_id::apply_login(*tested_parts, *tested_login);
            repository = tested_parts->to_storage();
        }
    }
    out.repository = std::move(repository);
    out.namespace_ = tested.namespace_;
    out.server_fingerprint = tested.server_fingerprint;
    return profile::normalize_new_profile(std::move(out));
}

std::vector<profile::HookStep> steps_from_commands(const std::vector<std::string>& commands,
                                                   const std::vector<profile::HookStep>& stored) {
    std::vector<bool> used(stored.size(), false);
    std::vector<profile::HookStep> out;
    for (const auto& raw : commands) {
        std::string command = trimmed(raw);
        if (command.empty()) continue;
        profile::HookStep step;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (used[i] || trimmed(stored[i].command) != command) continue;
            used[i] = true;
            step.name = stored[i].name;
            step.working_dir = stored[i].working_dir;
            break;
        }
        step.command = std::move(command);
        out.push_back(std::move(step));
    }
    return out;
}

std::uint32_t spin_to_u32(double value) {
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

// One step of assemble_profile(): fills its part of the profile, or says what is wrong.
using Checked = tl::expected<void, std::string>;

// The commands before and after the backup (each kept with its stored name and folder).
Checked set_hooks(profile::NewProfile& p, const SaveInput& in) {
    p.pre_backup.steps = steps_from_commands(in.pre_commands, in.stored_pre_steps);
    p.pre_backup.enabled = in.pre_enabled || !p.pre_backup.steps.empty();
    p.pre_backup.timeout_secs = spin_to_u32(in.pre_timeout);
    p.pre_backup.fail_on_error = in.pre_fail;
    p.pre_backup.include_staging_in_backup = in.pre_staging;
    if (auto ok = pre_backup::validate_pre_backup(p.pre_backup); !ok) return Failure(ok.error());

    p.post_backup.steps = steps_from_commands(in.post_commands, in.stored_post_steps);
    p.post_backup.enabled = in.post_enabled || !p.post_backup.steps.empty();
    p.post_backup.timeout_secs = spin_to_u32(in.post_timeout);
    p.post_backup.fail_on_error = in.post_fail;
    p.post_backup.when = post_when_at_index(in.post_when);
    if (auto ok = post_backup::validate_post_backup(p.post_backup); !ok) return Failure(ok.error());
    return {};
}

Checked set_schedule(profile::NewProfile& p, const SaveInput& in) {
    using profile::ScheduleType;
    p.schedule.type = schedule_at_index(in.schedule);
    if (p.schedule.type == ScheduleType::Daily || p.schedule.type == ScheduleType::Weekly) {
        std::string time = trimmed(in.time);
        p.schedule.time = time.empty() ? std::string("12:00") : time;
    }
    if (p.schedule.type == ScheduleType::Weekly) p.schedule.weekday = weekday_at_index(in.weekday);
    if (p.schedule.type == ScheduleType::Custom) {
        std::string cron = trimmed(in.cron);
        if (cron.empty()) return Failure(i18n::tr_fmt("Cron schedule is required for advanced mode."));
        p.schedule.cron_expr = std::move(cron);
    }
    return {};
}

Checked set_health_check(profile::NewProfile& p, const SaveInput& in) {
    p.health_check.warn_after_days = spin_to_u32(in.warn_days);
    p.health_check.critical_after_days = spin_to_u32(in.critical_days);
    if (p.health_check.critical_after_days < p.health_check.warn_after_days) {
        return Failure(i18n::tr_fmt("Critical threshold must be greater than or equal to the warning threshold."));
    }
    return {};
}

// When the backup may run, how fast it uploads, and where it runs.
void set_conditions(profile::NewProfile& p, const SaveInput& in) {
    p.conditions.bandwidth_limit_kib_s = bandwidth_at(in.bandwidth_limits, in.bandwidth);
    p.conditions.require_network = network_at_index(in.network_choices, in.network);
    const bool host_cli = in.host_cli_known ? (in.execution == 1 && in.host_cli_available) : in.stored_host_cli;
    p.conditions.execution_context = host_cli ? profile::ExecutionContext::HostCli : profile::ExecutionContext::Desktop;
    p.conditions.require_ac_power = in.ac_power;
    p.conditions.require_vpn = in.vpn;
    p.conditions.require_server_reachable = in.server_reachable;
}

Checked set_retention(profile::NewProfile& p, const SaveInput& in) {
    if (in.retention_enabled && in.prune_refused) {
        return Failure(i18n::tr_fmt(
            "Snapshot retention cannot be enabled: the PBS API user is not allowed to prune this datastore."));
    }
    if (!in.retention) return Failure(in.retention.error());
    p.retention = *in.retention;
    p.verification = in.verification;
    return {};
}

// The chosen key (the stored one while the key list has not arrived); a key needs its password.
Checked set_encryption_key(profile::NewProfile& p, const SaveInput& in) {
    if (!in.keys_loaded) {
        p.encryption_key_id = in.stored_key_id;
    } else if (in.key_position < in.key_ids.size() && in.key_ids[in.key_position]) {
        const bool has_password = in.key_position < in.key_has_password.size() && in.key_has_password[in.key_position];
        if (!has_password) {
            return Failure(
                i18n::tr_fmt("The selected encryption key has no stored password. Open Encryption in the "
                             "sidebar and tap Store password."));
        }
        p.encryption_key_id = in.key_ids[in.key_position];
    }
    return {};
}

}  // namespace

tl::expected<profile::NewProfile, std::string> assemble_profile(const SaveInput& in) {
    profile::NewProfile p;
    p.name = trimmed(in.name);
    if (p.name.empty()) return Failure(i18n::tr_fmt("Profile name is required."));

    auto credentials = collect_credentials(in.credentials, in.stored);
    if (!credentials) return Failure(credentials.error());
    p.repository = std::move(credentials->repository);
    p.namespace_ = std::move(credentials->namespace_);
    p.server_fingerprint = std::move(credentials->server_fingerprint);

    p.backup_id = trimmed(in.backup_id);
    if (p.backup_id.empty()) p.backup_id = profile::default_backup_id();
    p.paths = in.paths;
    if (p.paths.empty()) return Failure(i18n::tr_fmt("At least one backup path is required."));
    p.excludes = in.excludes;

    // In this order: the first step that finds a fault names it.
    if (auto ok = set_hooks(p, in); !ok) return Failure(ok.error());
    if (auto ok = set_schedule(p, in); !ok) return Failure(ok.error());
    if (auto ok = set_health_check(p, in); !ok) return Failure(ok.error());
    set_conditions(p, in);
    if (auto ok = set_retention(p, in); !ok) return Failure(ok.error());
    if (auto ok = set_encryption_key(p, in); !ok) return Failure(ok.error());
    p.enabled = in.enabled;
    // The service refuses these texts too; saying so here shows its sentence alone, as every other
    // check does, rather than as a failed save.
    if (auto bad = profile::names_problem(p)) return Failure(std::move(*bad));
    return p;
}

bool hook_check_due(const profile::NewProfile& sent) {
    return !trimmed_commands(sent.pre_backup.steps).empty() || !trimmed_commands(sent.post_backup.steps).empty();
}

std::optional<std::string> hooks_not_persisted(const profile::NewProfile& sent, const profile::BackupProfile& fetched) {
    const auto sent_pre = trimmed_commands(sent.pre_backup.steps);
    if (!sent_pre.empty() && sent_pre != trimmed_commands(fetched.pre_backup.steps)) {
        return i18n::tr_fmt(
            "Pre-backup commands were not saved. The background service may be outdated — restart "
            "corvanta-daemon and try again.");
    }
    const auto sent_post = trimmed_commands(sent.post_backup.steps);
    if (!sent_post.empty() && sent_post != trimmed_commands(fetched.post_backup.steps)) {
        return i18n::tr_fmt(
            "Post-backup commands were not saved. The background service may be outdated — restart "
            "corvanta-daemon and try again.");
    }
    return std::nullopt;
}

KeyChoices key_choices(const std::vector<encryption::EncryptionKey>& keys, std::optional<std::int64_t> current) {
    KeyChoices out;
    out.labels.push_back(i18n::tr_fmt("(No encryption)"));
    out.ids.emplace_back(std::nullopt);
    out.has_password.push_back(true);
    for (const auto& key : keys) {
        out.labels.push_back(key.password_configured ? key.name
                                                     : i18n::tr_fmt("{name} (password missing)", {{"name", key.name}}));
        out.ids.emplace_back(key.id);
        out.has_password.push_back(key.password_configured);
    }
    if (current) {
        const auto it = std::find(out.ids.begin(), out.ids.end(), std::optional<std::int64_t>(*current));
        if (it != out.ids.end()) out.selected = static_cast<std::uint32_t>(it - out.ids.begin());
    }
    return out;
}

std::optional<std::int64_t> newest_key_id(const std::vector<encryption::EncryptionKey>& keys) {
    const auto newest = std::max_element(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return std::pair(a.created_at, a.id) < std::pair(b.created_at, b.id);
    });
    if (newest == keys.end()) return std::nullopt;
    return newest->id;
}

KeyCallouts key_callouts(std::uint32_t position, const std::vector<std::optional<std::int64_t>>& ids,
                         const std::vector<bool>& has_password) {
    KeyCallouts out;
    out.restore = position < ids.size() && ids[position].has_value();
    out.password = out.restore && position < has_password.size() && !has_password[position];
    return out;
}

}  // namespace corvanta::profiles::editor
