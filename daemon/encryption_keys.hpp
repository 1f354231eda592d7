// The service's encryption-key operations: the key list with each key's use by profiles, and
// making, importing, unlocking and deleting keys.
//
// Locks: `db` is taken only for database reads and writes, one short hold at a time, and never
// while the backup client runs (making a key, checking a password, reading a fingerprint, listing
// a profile's snapshots), so a slow or stuck client never holds up status polls or backups.
// Key passwords pass through these operations into the secret store only: none is logged, none is
// part of an answer or an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/client/encryption.hpp"
#include "daemon/service.hpp"

namespace corvanta::daemon {

struct EncryptionKeyListing {
    // Every key, ordered by name without regard to ASCII case, with its usage filled in.
    std::vector<encryption::EncryptionKey> keys;
    // Profiles whose snapshots could not be checked (their listing failed, or the profile could
    // not be read for a reason other than being gone), in profile order, each once: a key that
    // looks unused may still be needed for their snapshots.
    std::vector<std::string> unchecked_profiles;
};

// Every key with its use by profiles: assignments, and snapshots on the servers encrypted with
// it (one snapshot listing per profile, one after another). Fails only when the key records or
// the profiles cannot be read, or when the secret store cannot be read to fill a fingerprint.
[[nodiscard]] Result<EncryptionKeyListing> list_encryption_keys(DaemonService& service);

// Makes a new key with the client (no lock held), then records it.
[[nodiscard]] Result<encryption::EncryptionKey> create_encryption_key(DaemonService& service,
                                                                      const encryption::CreateEncryptionKeyInput& input);
// Checks the password on the given key file (no lock held), then records the key.
[[nodiscard]] Result<encryption::EncryptionKey> import_encryption_key(DaemonService& service,
                                                                      const encryption::ImportEncryptionKeyInput& input);
// Checks `password` against the key's file and stores it; the key comes back with
// password_configured set (and its fingerprint, when it was missing and can now be read).
[[nodiscard]] Result<encryption::EncryptionKey> store_encryption_key_password(DaemonService& service,
                                                                              std::int64_t key_id,
                                                                              std::string_view password);
// Deletes a key that nothing uses. Refused while the listing finds it assigned or on snapshots,
// and while some profile's snapshots could not be checked (naming those profiles).
[[nodiscard]] Result<void> delete_encryption_key(DaemonService& service, std::int64_t key_id);

// The refusal of a delete while `profiles` could not be checked.
[[nodiscard]] CoreError unchecked_profiles_error(const std::vector<std::string>& profiles);

}  // namespace corvanta::daemon
