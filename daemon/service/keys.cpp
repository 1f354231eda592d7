// The encryption keys: the key list with each key's use by profiles, and making, importing,
// unlocking, exporting and deleting keys.
#include "daemon/service/service.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/base/text.hpp"
#include "core/client/encryption_keys.hpp"
#include "core/client/restore/key_usage.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {

namespace {

using encryption::EncryptionKey;

// The text of `error` that says why, without the category prefix the whole refusal carries anyway.
std::string reason_of(const CoreError& error) {
    if (const auto* command = error.get<CoreError::PbsCommand>())
        return std::string(text::trim_whitespace(command->text));
    return error.display();
}

bool has_stored_api_token(const profile::BackupProfile& p) {
    auto parts = pbs_repository::decode_repository(p.repository);
    // A repository that cannot be read says nothing about the token: the listing's own failure
    // is the reason then.
    return !parts || !parts->api_token_secret().empty();
}

// The refusal of a delete while `profiles` could not be checked, naming each and why.
CoreError unchecked_profiles_error(const std::vector<EncryptionKeyListing::Unchecked>& profiles) {
    std::string reasons;
    for (const auto& p : profiles) {
        if (!reasons.empty()) reasons += "; ";
        reasons += i18n::tr_fmt("the snapshots of «{name}» could not be checked: {reason}",
                                {{"name", p.name}, {"reason", p.reason}});
    }
    return CoreError::pbs_command(i18n::tr_fmt(
        "cannot tell whether the encryption key is still used: {reasons} — try again once these snapshots can be checked",
        {{"reasons", reasons}}));
}

}  // namespace

Result<void> DaemonService::fill_missing_fingerprints(std::vector<EncryptionKey>& keys) {
    for (auto& key : keys) {
        CORVANTA_TRY(auto fingerprint, encryption::read_missing_fingerprint(key));
        if (!fingerprint) continue;
        {
            auto db = lock_db();
            CORVANTA_TRY_VOID(db->set_encryption_key_fingerprint(key.id, *fingerprint));
        }
        key.fingerprint = std::move(*fingerprint);
    }
    return {};
}

Result<EncryptionKeyListing> DaemonService::list_encryption_keys() {
    EncryptionKeyListing listing;
    std::vector<std::pair<std::int64_t, std::string>> profile_ids;
    {
        auto db = lock_db();
        CORVANTA_TRY(listing.keys, db->list_encryption_key_records());
        CORVANTA_TRY(auto profiles, db->list_profiles());
        for (const auto& p : profiles) profile_ids.emplace_back(p.id, p.name);
    }
    CORVANTA_TRY_VOID(fill_missing_fingerprints(listing.keys));

    std::vector<profile::BackupProfile> loaded;
    std::map<std::int64_t, std::string> reasons;
    for (const auto& [id, name] : profile_ids) {
        auto p = profile_with_credentials(id);
        if (p) {
            loaded.push_back(std::move(*p));
        } else if (!p.error().is<CoreError::ProfileNotFound>()) {
            // It still exists, but nobody could look at its snapshots.
            reasons[id] = reason_of(p.error());
        }
    }
    restore::ListingFailures failures;
    (void)restore::enrich_encryption_keys_usage(listing.keys, loaded, failures);
    for (const auto& p : loaded) {
        const auto failed = failures.find(p.id);
        if (failed == failures.end()) continue;
        // Without a secret it says so as every command of it does; but one that never logged in
        // (never backed up) cannot have made a snapshot encrypted with any key.
        if (has_stored_api_token(p) || ever_backed_up(p.id)) reasons[p.id] = reason_of(failed->second);
    }
    for (const auto& [id, name] : profile_ids) {
        const auto reason = reasons.find(id);
        if (reason == reasons.end()) continue;
        const bool named = std::any_of(listing.unchecked_profiles.begin(), listing.unchecked_profiles.end(),
                                       [&](const auto& u) { return u.name == name; });
        if (!named) listing.unchecked_profiles.push_back({name, reason->second});
    }
    // A key found on no counted snapshot may still be on those not counted.
    std::vector<std::string> not_asked;
    for (const auto& u : listing.unchecked_profiles) not_asked.push_back(u.name);
    restore::note_profiles_not_asked(listing.keys, not_asked);
    return listing;
}

Result<std::vector<EncryptionKey>> DaemonService::list_encryption_key_records() {
    std::vector<EncryptionKey> keys;
    std::vector<profile::BackupProfile> profiles;
    {
        auto db = lock_db();
        CORVANTA_TRY(keys, db->list_encryption_key_records());
        CORVANTA_TRY(profiles, db->list_profiles());
    }
    // The fingerprints name a snapshot's key: read from the key files here, never from a server.
    CORVANTA_TRY_VOID(fill_missing_fingerprints(keys));
    restore::fill_usage_from_listings(keys, profiles, {});
    // No server was asked: every profile's snapshots may use any key.
    std::vector<std::string> names;
    for (const auto& p : profiles) {
        if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
    }
    restore::note_profiles_not_asked(keys, names);
    return keys;
}

Result<std::optional<std::int64_t>> DaemonService::snapshot_key_id(const profile::BackupProfile& profile,
                                                                   std::optional<std::int64_t> key_id,
                                                                   const std::optional<std::string>& fingerprint) {
    // The caller's text is only ever compared, but a text of another form is no fingerprint the
    // listing gave: it is refused rather than quietly matching nothing.
    if (fingerprint && !encryption::is_fingerprint_text(*fingerprint)) {
        return fail(CoreError::refused(i18n::tr_fmt(
            "The snapshot's key fingerprint is not valid: it may hold only hexadecimal digits and colons, at most "
            "{max} characters.",
            {{"max", std::to_string(encryption::kMaxFingerprintText)}})));
    }
    if (key_id) return key_id;
    if (!fingerprint) return profile.encryption_key_id;
    std::vector<EncryptionKey> keys;
    {
        auto db = lock_db();
        CORVANTA_TRY(keys, db->list_encryption_key_records());
    }
    auto found = encryption::key_id_for_fingerprint(keys, *fingerprint);
    if (!found && std::any_of(keys.begin(), keys.end(), [](const EncryptionKey& k) { return !k.fingerprint; })) {
        // A key whose fingerprint was not read yet may be the one. One that cannot be read now
        // (no password stored, a secret store that fails) simply matches nothing.
        (void)fill_missing_fingerprints(keys);
        found = encryption::key_id_for_fingerprint(keys, *fingerprint);
    }
    return found ? found : profile.encryption_key_id;
}

bool DaemonService::ever_backed_up(std::int64_t profile_id) {
    auto db = lock_db();
    auto run = db->latest_successful_run(profile_id);
    // When the history cannot be read, it may have.
    return !run || run->has_value();
}

Result<EncryptionKey> DaemonService::add_encryption_key(
    const std::string& name, const std::function<Result<encryption::PreparedEncryptionKey>()>& prepare) {
    // A name that is taken is refused before the key is made, not after.
    {
        auto db = lock_db();
        CORVANTA_TRY_VOID(db->ensure_encryption_key_name_free(name));
    }
    CORVANTA_TRY(auto prepared, prepare());
    auto db = lock_db();
    return db->add_prepared_encryption_key(prepared);
}

Result<EncryptionKey> DaemonService::create_encryption_key(const encryption::CreateEncryptionKeyInput& input) {
    return add_encryption_key(input.name, [&] { return encryption::prepare_new_encryption_key(input); });
}

Result<EncryptionKey> DaemonService::import_encryption_key(const encryption::ImportEncryptionKeyInput& input) {
    return add_encryption_key(input.name, [&]() -> Result<encryption::PreparedEncryptionKey> {
        CORVANTA_TRY(auto prepared, encryption::prepare_imported_encryption_key(input));
        if (!prepared.fingerprint) return prepared;
        // A second copy of a stored key would only be a second name for it.
        auto db = lock_db();
        CORVANTA_TRY(const auto keys, db->list_encryption_keys());
        for (const auto& key : keys) {
            if (key.fingerprint && encryption::normalize_fingerprint(*key.fingerprint) == *prepared.fingerprint) {
                return fail(CoreError::pbs_command(
                    i18n::tr_fmt("This key is already stored as «{name}».", {{"name", key.name}})));
            }
        }
        return prepared;
    });
}

Result<EncryptionKey> DaemonService::store_encryption_key_password(std::int64_t key_id, std::string_view password) {
    EncryptionKey key;
    {
        auto db = lock_db();
        CORVANTA_TRY(key, db->encryption_key_record(key_id));
    }
    CORVANTA_TRY_VOID(encryption::save_encryption_key_password(key, password));
    std::optional<std::string> fingerprint;
    if (!key.fingerprint) {
        if (auto read = encryption::read_key_fingerprint(encryption::key_absolute_path(key.key_file), password)) {
            fingerprint = std::move(*read);
        }
    }

    auto db = lock_db();
    auto current = db->encryption_key_record(key_id);
    if (!current) {
        // The key was deleted meanwhile: the password just stored must not outlive it.
        (void)vault::vault_delete(vault::SecretKind::EncryptionPassword, key_id);
        return current;
    }
    if (fingerprint && !current->fingerprint) {
        CORVANTA_TRY_VOID(db->set_encryption_key_fingerprint(key_id, *fingerprint));
        current->fingerprint = std::move(fingerprint);
    }
    return current;
}

Result<void> DaemonService::delete_encryption_key(std::int64_t key_id) {
    CORVANTA_TRY(auto listing, list_encryption_keys());
    const auto it = std::find_if(listing.keys.begin(), listing.keys.end(),
                                 [&](const EncryptionKey& k) { return k.id == key_id; });
    if (it != listing.keys.end()) {
        // What the listing found, apart from the profiles it could not ask (in_use counts those).
        const bool used = std::any_of(it->profile_usage.begin(), it->profile_usage.end(),
                                      [](const auto& u) { return u.assigned || u.encrypted_snapshots > 0; });
        if (used) {
            return fail(CoreError::pbs_command("encryption key is still used by encrypted backups or assigned to a profile"));
        }
        // Snapshots that could not be looked at may need this key: deleting it could make them
        // unreadable for good.
        if (!listing.unchecked_profiles.empty()) return fail(unchecked_profiles_error(listing.unchecked_profiles));
    }
    auto db = lock_db();
    return db->delete_encryption_key(key_id);
}

Result<void> DaemonService::mark_encryption_key_exported(std::int64_t key_id) {
    auto db = lock_db();
    return db->mark_encryption_key_exported(key_id);
}

Result<std::vector<std::string>> DaemonService::profiles_using_encryption_key(std::int64_t key_id) {
    auto db = lock_db();
    return db->profiles_using_encryption_key(key_id);
}

}  // namespace corvanta::daemon
