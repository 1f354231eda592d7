// The profile methods: create, edit, switch on or off, copy and delete backup profiles, copy the
// global conditions and health thresholds into every profile, and check a profile before a backup.
//
// Secrets travel only inwards, inside the repository text of a profile being saved: the database
// operations split the API-token secret off into the vault, and every profile that leaves here
// has passed through profile::redact_profile_for_client.
#include "daemon/service/service.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/client/pbs_lifecycle.hpp"
#include "core/jobs/host_scheduler.hpp"
#include "core/model/post_backup.hpp"
#include "core/model/pre_backup.hpp"
#include "core/secrets/profile_redact.hpp"
#include "core/secrets/secrets.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/write_refusal.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {

namespace {

constexpr const char* kProfilesLog = "corvanta::daemon::service";

// The backup client backs up folders only and refuses the whole backup for a path that is
// anything else ("got unexpected file type"). A path that does not exist yet (a drive not
// plugged in) passes; the preflight checks look again before every backup.
tl::expected<void, std::string> backup_paths_are_folders(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            return tl::unexpected(i18n::tr_fmt(
                "The backup path {path} is not a folder. Only folders can be backed up: add the folder that holds it.",
                {{"path", path}}));
        }
    }
    return {};
}

// The settings checks a profile passes before it is stored, in order: pre-backup hooks,
// post-backup hooks, retention, backup paths that are folders. The first failing check's sentence.
tl::expected<void, std::string> validate_settings(const profile::NewProfile& input) {
    if (auto pre = pre_backup::validate_pre_backup(input.pre_backup); !pre) return pre;
    if (auto post = post_backup::validate_post_backup(input.post_backup); !post) return post;
    if (auto broken = pbs_lifecycle::validate_retention(input.retention)) return tl::unexpected(std::move(*broken));
    return backup_paths_are_folders(input.paths);
}

// The sentence of a refusal before anything ran, without the client-failure prefix.
std::string refusal_sentence(const CoreError& error) {
    if (const auto* refused = error.get<CoreError::Refused>()) return refused->text;
    if (const auto* sentence = error.get<CoreError::PbsCommand>()) return sentence->text;
    return error.display();
}

// The repository a profile saved with `repository` is read back with from the database and the
// vault: the row's token name joined with the stored secret, or the row's text without a secret.
Result<std::string> repository_as_saved(std::string_view repository) {
    CORVANTA_TRY(auto stored, db::repository_for_storage(repository));
    if (!stored.credentials) return std::move(stored.text);
    pbs_repository::PbsRepositoryParts parts = std::move(*stored.credentials);
    std::string secret = parts.api_token_secret();
    parts.token = pbs_repository::merge_token_id_and_secret(pbs_repository::token_id_for_storage(parts), secret);
    secrets::wipe_text(secret);
    std::string text = parts.to_storage();
    secrets::wipe_text(parts.token);
    return text;
}

// Parsing, normalising and checking the profile of a create or an update. Nothing here touches
// the database, so invalid settings fail with their sentence even for an id that does not exist.
Result<profile::NewProfile> prepare_input(profile::NewProfile input) {
    input = profile::normalize_new_profile(std::move(input));
    if (auto too_big = profile::text_size_problem(input)) return fail(CoreError::pbs_command(std::move(*too_big)));
    // A refusal of the caller's texts stands alone: no client ran.
    if (auto bad = profile::names_problem(input)) return fail(CoreError::refused(std::move(*bad)));
    // What the client is handed, written as it reads it: the server a web address names, the
    // fingerprint a pasted line holds. The stored secret's target is compared in that form too.
    profile::canonicalize_server_texts(input);
    if (auto valid = validate_settings(input); !valid) return fail(CoreError::pbs_command(std::move(valid.error())));
    return input;
}

// A stored profile as it leaves the service; called with no lock held (it reads the vault). A
// write the disk refused has changed nothing, and is told so in the user's words.
Result<profile::BackupProfile> redacted(Result<profile::BackupProfile> stored) {
    if (!stored) return fail(write_refusal::nothing_changed(std::move(stored.error())));
    return profile::redact_profile_for_client(std::move(*stored));
}

}  // namespace

Result<profile::BackupProfile> DaemonService::create_profile(profile::NewProfile input) {
    CORVANTA_TRY(auto prepared, prepare_input(std::move(input)));
    Result<profile::BackupProfile> stored = [&] {
        auto db = lock_db();
        return db->insert_profile(prepared);
    }();
    if (!stored) return redacted(std::move(stored));
    log::info(kProfilesLog, "profile created", {{"profile_id", stored->id}});
    return redacted(std::move(stored));
}

Result<profile::BackupProfile> DaemonService::update_profile(std::int64_t profile_id, profile::NewProfile input) {
    CORVANTA_TRY(auto prepared, prepare_input(std::move(input)));
    Result<profile::BackupProfile> stored = [&] {
        auto db = lock_db();
        return db->update_profile(profile_id, prepared);
    }();
    return redacted(std::move(stored));
}

Result<profile::BackupProfile> DaemonService::set_profile_enabled(std::int64_t profile_id, bool enabled) {
    Result<profile::BackupProfile> stored = [&] {
        auto db = lock_db();
        return db->set_profile_enabled(profile_id, enabled);
    }();
    return redacted(std::move(stored));
}

Result<profile::BackupProfile> DaemonService::clone_profile(std::int64_t profile_id, std::string_view name) {
    const std::string_view trimmed = text::trim_whitespace(name);
    const std::optional<std::string> wanted =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
    if (auto too_big = profile::name_size_problem(trimmed)) return fail(CoreError::pbs_command(std::move(*too_big)));
    // The name search and the insert share one hold of the lock, so two calls never pick the same
    // copy name.
    Result<profile::BackupProfile> copy = [&] {
        auto db = lock_db();
        return db->clone_profile(profile_id, wanted);
    }();
    if (!copy) return redacted(std::move(copy));
    log::info(kProfilesLog, "profile cloned", {{"profile_id", profile_id}, {"copy_id", copy->id}});
    return redacted(std::move(copy));
}

Result<bool> DaemonService::host_units_shared(std::int64_t profile_id, const std::string& name) {
    std::vector<std::string> others;
    {
        auto db = lock_db();
        CORVANTA_TRY(auto host_run, db->list_profile_names_in_context(profile::ExecutionContext::HostCli));
        for (auto& [id, other] : host_run) {
            if (id != profile_id) others.push_back(std::move(other));
        }
    }
    return host_scheduler::stem_shared_with(name, others);
}

Result<void> DaemonService::delete_profile(std::int64_t profile_id) {
    shared_->mount_manager.unmount_profile(profile_id);

    // Its name and context only: a profile whose secret cannot be read is deleted all the same.
    Result<profile::BackupProfile> found = [&] {
        auto db = lock_db();
        return db->get_profile_row(profile_id);
    }();
    if (!found) return fail(std::move(found.error()));

    Result<void> deleted = [&] {
        auto db = lock_db();
        return db->delete_profile(profile_id);
    }();
    if (!deleted) return fail(write_refusal::nothing_changed(std::move(deleted.error())));
    log::info(kProfilesLog, "profile deleted", {{"profile_id", profile_id}});

    // Once the row is gone: a delete the disk refused leaves the profile as it was, units too.
    if (found->conditions.execution_context == profile::ExecutionContext::HostCli) {
        auto shared = host_units_shared(profile_id, found->name);
        if (!shared) {
            // Without knowing who else uses the units, keeping them is the harmless choice.
            log::warn(kProfilesLog, "host schedule units kept: the other profiles could not be read",
                      {{"profile_id", profile_id}, {"err", shared.error().display()}});
        } else if (*shared) {
            log::info(kProfilesLog, "host schedule units kept: another host-run profile uses the same units",
                      {{"profile_id", profile_id}});
        } else {
            // Blocking systemctl runs; no lock is held across them.
            host_scheduler::remove_host_schedule_best_effort(found->name, shared_->host_schedule);
        }
    }
    return {};
}

void DaemonService::take_on_legacy_secrets() {
    auto db = lock_db();
    auto taken = db->take_on_legacy_secrets();
    if (!taken) {
        log::warn(kProfilesLog, "the vault's entries of an earlier version could not be taken on at start",
                  {{"err", taken.error().display()}});
    } else if (*taken > 0) {
        log::info(kProfilesLog, "took on the vault entries of an earlier version", {{"count", *taken}});
    }
}

void DaemonService::move_row_secrets_to_vault() {
    auto db = lock_db();
    auto moved = db->move_row_secrets_to_vault();
    if (!moved) {
        log::warn(kProfilesLog, "the API token secrets kept in profile rows could not be moved at start",
                  {{"err", moved.error().display()}});
    } else if (*moved > 0) {
        log::info(kProfilesLog, "moved API token secrets from profile rows into the vault", {{"count", *moved}});
    }
}

std::size_t DaemonService::remove_retired_secrets() {
    // A batch holds the database's lock for a few milliseconds of removals.
    constexpr std::size_t kBatch = 256;
    std::size_t removed = 0;
    for (;;) {
        auto done = lock_db()->remove_retired_secrets(kBatch);
        if (!done) {
            log::warn(kProfilesLog, "the vault entries no longer needed could not be removed",
                      {{"err", done.error().display()}});
            break;
        }
        removed += *done;
        if (*done < kBatch) break;
    }
    if (removed > 0) log::info(kProfilesLog, "removed vault entries no longer needed", {{"count", removed}});
    return removed;
}

Result<std::uint32_t> DaemonService::apply_global_defaults_to_profiles() {
    const app_settings::AppSettings settings = app_settings::load_app_settings();
    auto db = lock_db();
    return db->apply_global_conditions_to_profiles(settings.conditions, settings.health_check);
}

// ---- checks before a backup ---------------------------------------------------------------------

Result<preflight::PreflightReport> DaemonService::run_preflight(std::int64_t profile_id) {
    // The database lock is released before the checks start: they may take minutes.
    CORVANTA_TRY(auto profile, profile_with_credentials(profile_id));
    return preflight::run_preflight(profile, false);
}

profile::CredentialVerifyResult DaemonService::verify_profile_credentials(const profile::CredentialVerifyInput& input) {
    // Read as a save reads it, with the save's sentences: the client is handed only what a backup
    // of the saved profile would hand it, and never a server the text does not name as one.
    if (auto problem = profile::connection_problem(input.repository, input.namespace_, input.server_fingerprint)) {
        return profile::CredentialVerifyResult{false, std::move(problem)};
    }
    profile::CredentialVerifyInput as_saved = input;
    profile::canonicalize_server_texts(as_saved);
    auto repository = repository_as_saved(as_saved.repository);
    secrets::wipe_text(as_saved.repository);
    if (!repository) return profile::CredentialVerifyResult{false, refusal_sentence(repository.error())};
    auto result = pbs::PbsClient::verify_credentials(*repository, as_saved.namespace_, as_saved.server_fingerprint);
    secrets::wipe_text(*repository);
    return result;
}

}  // namespace corvanta::daemon
