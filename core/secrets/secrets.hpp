// The secrets of profiles and encryption keys as the rest of the system sees them.
//
// A profile's API-token secret never rests in the database: when a profile is written the secret
// goes into the vault and the stored repository text keeps only the token name; before the backup
// client runs, the secret is put back into the repository text in memory. Secrets that older
// versions left in the database are moved into the vault when such a profile is read, and a known
// mix-up (a token name stored in the secret's place) is undone. Key passwords live in the vault as
// well.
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

// Whether a non-blank API-token secret is stored for the profile. Vault failures count as no.
[[nodiscard]] bool has_api_token(std::int64_t profile_id);
// Whether the profile may have a stored API-token secret: an entry exists (readable or not), the
// vault folder cannot be listed, or an older version's plaintext file is moved in. Reads no entry
// that the vault's index shows.
[[nodiscard]] bool may_hold_api_token(std::int64_t profile_id);
// The profile's stored API-token secret; none when there is none or it cannot be read.
[[nodiscard]] std::optional<std::string> load_stored_api_token(std::int64_t profile_id);

// Stores the secret of `parts` as the profile's token entry and returns the repository text to
// keep in the database: the repaired parts' JSON form with the token name only. Fails with
// "API token secret is required" when the parts carry no secret, and with "PBS API token name is
// required (e.g. 153-Test)" when no token name is left (the secret is then already stored).
[[nodiscard]] Result<std::string> persist_profile_credentials(std::int64_t profile_id,
                                                              const pbs_repository::PbsRepositoryParts& parts);

// A profile's token is changed in three steps, so that a crash at any point leaves a row and a
// secret that belong together: stage_profile_credentials() writes the row's new repository text,
// a token version new for this write, and the secret as the profile's pending entry; the caller
// then writes the row with the returned text and that version in one transaction; and
// settle_pending_token() makes the pending secret the profile's token once the row holds exactly
// that text and version. The version tells the committed write from one a crash cut short, also
// when both leave the same text (a new secret for the same server, user and token). Until then the
// profile keeps its old token entry. Every read of a profile settles first, so a pair a crash
// left pending is settled, or left aside for good, by the next start. (An older release's entry,
// without a version, goes by the text alone, or by the token name.)
//
// A new random token version for a row write.
[[nodiscard]] Result<std::string> new_token_version();
// Writes the pending entry and returns the repository text to keep in the database, with the
// checks and texts of persist_profile_credentials().
[[nodiscard]] Result<std::string> stage_profile_credentials(std::int64_t profile_id,
                                                            const pbs_repository::PbsRepositoryParts& parts,
                                                            std::string_view token_version);
// For a repository text and token version read from the database (none when the row has none):
// when a pending entry was written for that text and version, its secret replaces the profile's
// token entry and the pending entry is removed. A pending entry written for another text or
// version is left alone: its row write may still be coming (another connection's transaction),
// and a later write of the profile replaces or removes it. Nothing pending: nothing happens.
[[nodiscard]] Result<void> settle_pending_token(std::int64_t profile_id, std::string_view stored,
                                                const std::optional<std::string>& row_version);
// Removes the profile's pending entry (a row write that failed, a write without a new secret, a
// deleted profile); failures are ignored.
void discard_pending_token(std::int64_t profile_id);
// For a repository text read from the database whose pending entry could not be settled (a full
// configuration folder): the text with the pending secret joined to the token name when the
// pending entry was written for that text, which is then the secret that goes with the row;
// none otherwise. Built in memory only, like hydrate_profile_repository().
[[nodiscard]] Result<std::optional<std::string>> hydrate_with_pending_token(
    std::int64_t profile_id, std::string_view stored, const std::optional<std::string>& row_version);

// A change of a profile's token that happens whole or not at all, with the caller's row write in
// a transaction between its steps. stage_token_change() writes the pending entry (as
// stage_profile_credentials() does) and the new token entry beside its place, so that everything
// that needs room on the disk is done before the row commits; the caller then writes the row with
// `repository` and commits. Until the commit the profile's token is as it was: when the row write
// or the commit fails, discard_pending_token() and dropping the StagedToken leave nothing behind.
// After the commit, finish_token_change() puts the new entry in place (a rename) and removes the
// pending entry; should that fail, or the process end first, the pending entry names the row's
// text and version and the next read settles it. The caller writes `version` as the row's token
// version in the same transaction as `repository`.
struct StagedToken {
    std::string repository;
    std::string version;
    vault::PreparedEntry token;
};
[[nodiscard]] Result<StagedToken> stage_token_change(std::int64_t profile_id,
                                                     const pbs_repository::PbsRepositoryParts& parts);
[[nodiscard]] Result<void> finish_token_change(std::int64_t profile_id, StagedToken staged);
// For a repository text read from the database: when it still carries a secret, moves the secret
// into the vault and returns the text without it; otherwise returns the text unchanged.
[[nodiscard]] Result<std::string> migrate_repository_tokens(std::int64_t profile_id, std::string_view stored);
// The repository text with the stored secret joined to the token name ("name=secret"), for the
// backup client. Built in memory only; it must never be stored or shown.
[[nodiscard]] Result<std::string> hydrate_profile_repository(std::int64_t profile_id, std::string_view stored);
// When the token field is blank and the profile's token entry holds a token name rather than a
// secret: moves the name into `parts.token`, deletes the entry and returns true. The caller stores
// the changed parts.
[[nodiscard]] Result<bool> repair_misstored_token_name(std::int64_t profile_id,
                                                       pbs_repository::PbsRepositoryParts& parts);

// Whether a non-empty password is stored for the encryption key. Vault failures count as no.
[[nodiscard]] bool has_encryption_key_password(std::int64_t key_id);
// Stores the key's password exactly as given.
[[nodiscard]] Result<void> store_encryption_key_password(std::int64_t key_id, std::string_view password);

}  // namespace corvanta::secrets
