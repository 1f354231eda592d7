// The secrets of profiles and encryption keys as the rest of the system sees them.
//
// A profile's API-token secret never rests in the database: when a profile is written the secret
// goes into the vault and the stored repository text keeps only the token name; before the backup
// client runs, the secret is put back into the repository text in memory. Key passwords live in
// the vault as well.
//
// Everything here is synchronous file work through the vault on the caller's thread. The presence
// checks count every vault failure as "no secret"; all other operations pass vault failures on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::secrets {

// Overwrites a text that held a secret (a key password, a request carrying a token secret) so the
// freed buffer keeps nothing of it. Call it just before the text is released.
void wipe_text(std::string& s) noexcept;

// A profile's secret is the vault entry of the reference its database row holds (core/store/db
// gives the row its reference); these read it.
//
// The secret stored under `ref`; none when there is none. An entry that can never be read again
// under the vault's key (damaged) is no secret: it is set aside, so the profile reads as one
// without a secret, whose backups say to save it again. A key that is not the vault's, or a
// file-system failure, stays a failure, and nothing is set aside.
[[nodiscard]] Result<std::optional<std::string>> load_profile_secret(std::string_view ref);
// What a row's stored repository text and its vault reference give the backup client.
struct RowRepository {
    // The text with the stored secret joined to the token name ("name=secret"): built in memory
    // only, it must never be stored or shown. The stored text when there is no secret to join.
    std::string repository;
    bool secret_read = false;  // the text carries a secret, or the row's entry held one
    // An older release's mix-up: the entry held a token name where the field names none.
    // `repository` names that token and holds no secret; the row is to be rewritten so, and its
    // entry retired.
    bool entry_was_token_name = false;
};
// Reads the row's repository for the client. A secret still in the text (one without a token name
// stays there) needs no vault, and neither does a row without a reference.
[[nodiscard]] Result<RowRepository> read_row_repository(const std::optional<std::string>& ref, std::string_view stored);
// The repository text with `secret` joined to its token name, as read_row_repository() joins a
// stored one (an entry that holds a token name where the field names none gives the name).
[[nodiscard]] Result<std::string> join_secret(std::string_view stored, std::string_view secret);
// The secret to store for parts that carry one, trimmed; refused with "API token secret is
// required" when they carry none.
[[nodiscard]] Result<std::string> secret_to_store(const pbs_repository::PbsRepositoryParts& parts);
// When the token field names no token and `stored_secret` reads as a token name rather than a
// secret (an older release's mix-up): that name.
[[nodiscard]] std::optional<std::string> misstored_token_name(const pbs_repository::PbsRepositoryParts& parts,
                                                              std::string_view stored_secret);

// What an earlier release left in the vault for a profile id: its token entry, a pending change
// (settled as that release would: taken only when it was written for the row's repository text and
// token version), an older version's plaintext file. `decided` is false while that cannot be told
// (a key that is not the vault's, a file that cannot be read): then nothing may be taken or
// removed. A pending change whose entry can never be read gives no secret at all, never the token
// entry, which may be the secret of the row's previous server and login.
struct LegacySecret {
    bool decided = false;
    bool found = false;  // the vault held something for the id
    std::optional<std::string> secret;
};
[[nodiscard]] LegacySecret legacy_secret_for_row(std::int64_t profile_id, std::string_view stored,
                                                 const std::optional<std::string>& row_version);
// Removes every entry an earlier release named by the profile id (token and pending entries, what
// was set aside, their temporaries).
[[nodiscard]] Result<void> remove_legacy_entries(std::int64_t profile_id);

// Whether a non-empty password is stored for the encryption key. Vault failures count as no.
[[nodiscard]] bool has_encryption_key_password(std::int64_t key_id);
// Stores the key's password exactly as given.
[[nodiscard]] Result<void> store_encryption_key_password(std::int64_t key_id, std::string_view password);

}  // namespace corvanta::secrets
