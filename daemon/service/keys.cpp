// The encryption keys: the key list with each key's use by profiles, and making, importing,
// unlocking, exporting and deleting keys.
#include "daemon/service/service.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/client/encryption_keys.hpp"
#include "core/client/restore/key_usage.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::daemon {

namespace {

using encryption::EncryptionKey;

void add_once(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The refusal of a delete while `profiles` could not be checked.
CoreError unchecked_profiles_error(const std::vector<std::string>& profiles) {
    std::string names;
    for (const auto& name : profiles) {
        if (!names.empty()) names += ", ";
        names += fmt::format("«{}»", name);
    }
    return CoreError::pbs_command(fmt::format(
        "cannot tell whether the encryption key is still used: the snapshots of these profiles could not be "
        "checked: {} — try again when their servers can be reached",
        names));
}

}  // namespace

Result<void> DaemonService::fill_missing_fingerprints(std::vector<EncryptionKey>& keys) {
    for (auto& key : keys) {
        CORVANTA_TRY(auto fingerprint, encryption::read_missing_fingerprint(key));
        if (!fingerprint) continue;
        {
            auto db = shared_->db.lock();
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
        auto db = shared_->db.lock();
        CORVANTA_TRY(listing.keys, db->list_encryption_key_records());
        CORVANTA_TRY(auto profiles, db->list_profiles());
        for (const auto& p : profiles) profile_ids.emplace_back(p.id, p.name);
    }
    CORVANTA_TRY_VOID(fill_missing_fingerprints(listing.keys));

    std::vector<profile::BackupProfile> loaded;
    for (const auto& [id, name] : profile_ids) {
        auto p = profile_with_credentials(id);
        if (p) {
            loaded.push_back(std::move(*p));
        } else if (!p.error().is<CoreError::ProfileNotFound>()) {
            // It still exists, but nobody could look at its snapshots.
            add_once(listing.unchecked_profiles, name);
        }
    }
    for (const auto& name : restore::enrich_encryption_keys_usage(listing.keys, loaded)) {
        add_once(listing.unchecked_profiles, name);
    }
    return listing;
}

Result<EncryptionKey> DaemonService::add_encryption_key(
    const std::string& name, const std::function<Result<encryption::PreparedEncryptionKey>()>& prepare) {
    // A name that is taken is refused before the key is made, not after.
    {
        auto db = shared_->db.lock();
        CORVANTA_TRY_VOID(db->ensure_encryption_key_name_free(name));
    }
    CORVANTA_TRY(auto prepared, prepare());
    auto db = shared_->db.lock();
    return db->add_prepared_encryption_key(prepared);
}

Result<EncryptionKey> DaemonService::create_encryption_key(const encryption::CreateEncryptionKeyInput& input) {
    return add_encryption_key(input.name, [&] { return encryption::prepare_new_encryption_key(input); });
}

Result<EncryptionKey> DaemonService::import_encryption_key(const encryption::ImportEncryptionKeyInput& input) {
    return add_encryption_key(input.name, [&] { return encryption::prepare_imported_encryption_key(input); });
}

Result<EncryptionKey> DaemonService::store_encryption_key_password(std::int64_t key_id, std::string_view password) {
    EncryptionKey key;
    {
        auto db = shared_->db.lock();
        CORVANTA_TRY(key, db->encryption_key_record(key_id));
    }
    CORVANTA_TRY_VOID(encryption::save_encryption_key_password(key, password));
    std::optional<std::string> fingerprint;
    if (!key.fingerprint) {
        if (auto read = encryption::read_key_fingerprint(encryption::key_absolute_path(key.key_file), password)) {
            fingerprint = std::move(*read);
        }
    }

    auto db = shared_->db.lock();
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
        if (it->in_use) {
            return fail(CoreError::pbs_command("encryption key is still used by encrypted backups or assigned to a profile"));
        }
        // Snapshots that could not be looked at may need this key: deleting it could make them
        // unreadable for good.
        if (!listing.unchecked_profiles.empty()) return fail(unchecked_profiles_error(listing.unchecked_profiles));
    }
    auto db = shared_->db.lock();
    return db->delete_encryption_key(key_id);
}

Result<void> DaemonService::mark_encryption_key_exported(std::int64_t key_id) {
    auto db = shared_->db.lock();
    return db->mark_encryption_key_exported(key_id);
}

Result<std::vector<std::string>> DaemonService::profiles_using_encryption_key(std::int64_t key_id) {
    auto db = shared_->db.lock();
    return db->profiles_using_encryption_key(key_id);
}

}  // namespace corvanta::daemon
