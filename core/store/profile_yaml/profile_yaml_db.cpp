#include "core/store/profile_yaml/profile_yaml_db.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/client/pbs_lifecycle.hpp"
#include "core/model/backup_hooks.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/profile_redact.hpp"
#include "core/secrets/secrets.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profile_yaml {

namespace {

bool carries_secret(const pbs_repository::PbsRepositoryParts& parts) {
    return !text::trim_whitespace(parts.api_token_secret()).empty();
}

bool is_datastore_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

// The datastore of a line written in the backup client's own form without an API token
// ("alice@pbs@backup-nas:8007:store1", "backup-nas:store1", "store1"); none for any other line.
std::optional<std::string> tokenless_client_datastore(std::string_view line) {
    const std::string_view t = text::trim_whitespace(line);
    if (t.empty() || t.front() == '{' || t.find('!') != std::string_view::npos) return std::nullopt;
    const auto colon = t.rfind(':');
    const std::string_view datastore = colon == std::string_view::npos ? t : t.substr(colon + 1);
    if (!is_datastore_name(datastore)) return std::nullopt;
    if (colon != std::string_view::npos) {
        // What comes before is "[user@realm@]host[:port]": a host must be there.
        const std::string_view head = t.substr(0, colon);
        const auto at = head.rfind('@');
        const std::string_view host = at == std::string_view::npos ? head : head.substr(at + 1);
        if (text::trim_whitespace(host).empty()) return std::nullopt;
    }
    return std::string(datastore);
}

// A repository line that cannot be read: the reader's sentence, or for the client's own form
// without a token, what is missing and where it goes.
CoreError unreadable_repository(std::string_view line, pbs_repository::RepositoryParseError error) {
    if (auto datastore = tokenless_client_datastore(line)) {
        return CoreError::pbs_command(i18n::tr_fmt(
            "repository names the datastore {datastore} but no API token: add the token and its secret, as in "
            "user@realm!token=SECRET@host:port:datastore",
            {{"datastore", *datastore}}));
    }
    return pbs_repository::to_core_error(error);
}

}  // namespace

Result<ProfileYaml> ProfileYaml::from_profile(db::Database& db, const profile::BackupProfile& stored) {
    const profile::BackupProfile copy = profile::redact_profile_for_client(stored);
    auto parts = pbs_repository::decode_repository(copy.repository);
    if (!parts) return fail(pbs_repository::to_core_error(parts.error()));
    // A token field that still carries a secret (a bare secret has no token id for the redaction to
    // keep) is reduced to its id like one whose secret is in the vault: the document never carries
    // a secret, even if that leaves the token part empty.
    std::string token = parts->token;
    if (carries_secret(*parts) || copy.api_token_configured) token = pbs_repository::token_id_for_storage(*parts);
    // The user with its realm ("alice" is "alice@pbs"): "alice@backup-nas!nightly@store1" would
    // read as the client's own form with its datastore left out, which an import refuses.
    const std::string user =
        text::contains(parts->user, '!') ? parts->user : pbs_repository::ensure_pbs_user(parts->user);
    std::string repository = repository_line(user, parts->host, token, parts->datastore);
    if (auto written = pbs_repository::decode_repository(repository); written && carries_secret(*written)) {
        // Whatever the token rules made of the id, nothing of it that reads as a secret is written.
        repository = repository_line(user, parts->host, "", parts->datastore);
    }

    ProfileYaml record;
    record.name = copy.name;
    record.enabled = copy.enabled;
    record.repository = std::move(repository);
    record.namespace_ = copy.namespace_;
    record.backup_id = copy.backup_id;
    record.paths = copy.paths;
    record.excludes = copy.excludes;
    record.schedule = copy.schedule;
    record.conditions = copy.conditions;
    record.health_check = copy.health_check;
    if (copy.encryption_key_id) {
        // A key that cannot be read is left out of the document; the export goes on.
        if (auto key = db.get_encryption_key(*copy.encryption_key_id)) record.encryption_key_name = key->name;
    }
    record.server_fingerprint = copy.server_fingerprint;
    record.pre_backup = copy.pre_backup;
    record.post_backup = copy.post_backup;
    record.retention = copy.retention;
    record.verification = copy.verification;
    return record;
}

Result<void> ProfileYaml::validate_for_create() const {
    if (text::trim_whitespace(name).empty()) return fail(CoreError::pbs_command("profile name is required"));
    if (paths.empty()) return fail(CoreError::pbs_command("at least one backup path is required"));
    auto parts = pbs_repository::decode_repository(repository);
    if (!parts) return fail(unreadable_repository(repository, parts.error()));
    if (!carries_secret(*parts)) {
        // What an export writes and the client's own form both name the token without its secret:
        // say what is missing and where it goes.
        return fail(CoreError::pbs_command(
            i18n::tr_fmt("repository lacks the API token's secret: add it after the token name, as in "
                         "user@realm!token=SECRET@host:port:datastore")));
    }
    if (auto ok = backup_hooks::validate_hook_steps(pre_backup.enabled, "pre-backup", pre_backup.steps); !ok) {
        return fail(CoreError::pbs_command(ok.error()));
    }
    if (auto ok = backup_hooks::validate_hook_steps(post_backup.enabled, "post-backup", post_backup.steps); !ok) {
        return fail(CoreError::pbs_command(ok.error()));
    }
    if (auto problem = pbs_lifecycle::validate_retention(retention)) return fail(CoreError::pbs_command(*problem));
    return {};
}

Result<profile::NewProfile> ProfileYaml::into_new_profile(db::Database& db) && {
    CORVANTA_TRY_VOID(validate_for_create());
    CORVANTA_TRY(const auto key_id, resolve_encryption_key_name(db, encryption_key_name));
    profile::NewProfile p;
    p.name = std::move(name);
    p.enabled = enabled;
    p.repository = std::move(repository);
    p.namespace_ = std::move(namespace_);
    p.backup_id = std::move(backup_id);
    p.paths = std::move(paths);
    p.excludes = std::move(excludes);
    p.schedule = std::move(schedule);
    p.conditions = std::move(conditions);
    p.health_check = health_check;
    p.encryption_key_id = key_id;
    p.server_fingerprint = std::move(server_fingerprint);
    p.pre_backup = std::move(pre_backup);
    p.post_backup = std::move(post_backup);
    p.retention = retention;
    p.verification = verification;
    if (text::trim_whitespace(p.backup_id).empty()) p.backup_id = profile::default_backup_id();
    // The service's own limits, checked before anything is sent: a file within them is one call of
    // bounded size, one past them is refused here with the service's sentence.
    if (auto too_big = profile::text_size_problem(p)) return fail(CoreError::pbs_command(std::move(*too_big)));
    return p;
}

Result<std::string> profile_to_yaml(db::Database& db, const profile::BackupProfile& stored) {
    CORVANTA_TRY(const auto record, ProfileYaml::from_profile(db, stored));
    return write_profile_yaml(record);
}

Result<std::optional<std::int64_t>> resolve_encryption_key_name(db::Database& db,
                                                                const std::optional<std::string>& name) {
    if (!name) return std::optional<std::int64_t>{};
    const std::string_view wanted = text::trim_whitespace(*name);
    if (wanted.empty()) return std::optional<std::int64_t>{};
    CORVANTA_TRY(const auto keys, db.list_encryption_keys());
    for (const auto& key : keys) {
        if (text::iequals_ascii(key.name, wanted)) return std::optional<std::int64_t>(key.id);
    }
    return fail(CoreError::pbs_command("encryption key not found: " + *name));
}

Result<std::string> merge_repository_for_update(std::int64_t profile_id, std::string_view stored,
                                                std::string_view repository,
                                                const std::optional<std::string>& stored_fingerprint,
                                                const std::optional<std::string>& fingerprint) {
    auto parts = pbs_repository::decode_repository(repository);
    if (!parts) return fail(unreadable_repository(repository, parts.error()));
    if (carries_secret(*parts)) return std::string(repository);
    // The stored secret belongs to the server, user and token the profile names now, and to the
    // certificate pinned for that server, and goes to no other: a file naming another one (handed
    // over by someone, or an export edited) must bring the secret for it. A line that names no
    // token takes the stored token's name, as the service does with an edit.
    auto effective = pbs_repository::merge_repository_credentials_on_update(stored, repository);
    if (!effective) return fail(pbs_repository::to_core_error(effective.error()));
    auto before = pbs_repository::decode_repository(stored);
    auto after = pbs_repository::decode_repository(*effective);
    if (!before || !after) return fail(pbs_repository::to_core_error(!before ? before.error() : after.error()));
    auto change = pbs_repository::credential_target_change(*before, *after);
    if (!change) change = pbs_repository::fingerprint_target_change(stored_fingerprint, fingerprint);
    std::optional<std::string> secret = db::load_stored_api_token(profile_id);
    if (change && secret) {
        secrets::wipe_text(*secret);
        return fail(CoreError::pbs_command(fmt::format(
            "{} {}", pbs_repository::target_change_sentence(*change),
            i18n::tr_fmt("Add the token's secret to the file's repository, as in "
                         "user@realm!token=SECRET@host:port:datastore: a stored secret is only ever sent to the "
                         "server, user and token it was saved for."))));
    }
    if (secret) {
        auto joined = secrets::join_secret(repository, *secret);
        if (!joined) joined = repository_line(parts->user, parts->host, *secret, parts->datastore);
        secrets::wipe_text(*secret);
        return joined;
    }
    return fail(CoreError::pbs_command(
        i18n::tr_fmt("repository lacks the API token's secret and none is stored for this profile: add it after "
                     "the token name, as in user@realm!token=SECRET@host:port:datastore")));
}

}  // namespace corvanta::profile_yaml
