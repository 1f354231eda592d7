// The secret vault: API-token secrets of profiles and passwords of encryption keys, each in a file
// of its own under the configuration folder, enciphered with XChaCha20-Poly1305 under one random
// per-user key kept beside them in "vault.key".
//
// Entry file (the only form written):
//
//   "CVX2" | version byte 2 | 24-byte nonce | ciphertext (as long as the text) | 16-byte tag
//
// The associated data binds an entry to its kind and id ("corvanta-vault:v2:profile:7"), so a file
// copied or renamed to another entry does not open. Older forms are brought forward on contact:
// entries in the legacy "CVV1" form (ChaCha20-Poly1305, 12-byte nonce, no associated data) are
// rewritten in the current form when read, and plaintext files in the folders "tokens" and
// "encryption-passwords" are moved into the vault and removed.
//
// Beside the entries the folder may hold an entry's bytes set aside as "{entry}.damaged" (one that
// will never open under the vault's key), "database-id", naming the database whose profile ids the
// profile entries carry (see profile_entries_owner()), and "key-check.enc", the key check: a text
// that is no secret, in the current entry form under the vault key with associated data of its own
// ("corvanta-vault:v2:key-check"). It is written when the key is made for a vault without entries,
// or, in a vault made before it, the first time an entry opens; it is never replaced, so a check
// that does not open says the key at hand is not the vault's. It is no entry: no listing counts it
// and no tidying removes it.
//
// A profile's API-token secret is addressed by a reference rather than by the profile's id: the
// database row names it, and it is drawn at random whenever the row takes a new secret (see
// new_secret_ref()), so no two rows, writes or databases ever share one. File "secret-{ref}.enc",
// associated data "corvanta-vault:v2:secret:{ref}". Entries of earlier versions named by profile id
// ("profile-{id}.enc", "profile-pending-{id}.enc") are still read, and taken on by the database
// that wrote them (core/store/db).
//
// The key at hand is the vault's when it opens the key check (key_is_the_vaults()). Under any other
// key nothing is written, replaced, set aside or counted as damaged, and no key is made over a vault
// that holds entries or a check: the reads and writes fail with wrong_key_error().
//
// The vault keeps no state in memory; both programs use it on the same files at the same time.
// Files are written to a temporary file in the same folder, flushed and renamed into place, so a
// reader sees either the old or the new entry and a crash never loses the only copy of a secret.
// Writes and deletions of entries hold an flock on the vault folder, and under it remove the
// temporaries interrupted writes of that entry left behind, since they hold older secrets.
// The key file is created exclusively: when two processes create it at once, one key wins and the
// other process uses it. Every file is mode 0600 from its creation and the folders are private.
//
// Failures that are not file-system errors carry a fixed text: a key of the wrong size and an
// entry that cannot be enciphered or read are CoreError::PbsCommand; a vault that cannot set
// itself up (no cipher library, a key that is not a regular file) is CoreError::Vault. None of
// them, nor any log event, ever carries a secret.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/files.hpp"

struct dirent;

namespace corvanta::vault {

// The two kinds of entry, addressed together with an id (profile id or encryption-key id).
enum class SecretKind : std::uint8_t {
    ProfileToken = 0,        // a profile's API-token secret; file "profile-{id}.enc"
    EncryptionPassword = 1,  // an encryption key's password; file "encryption-{id}.enc"
    // A profile's token name and secret ("name=secret") written before the profile's row takes
    // that name, and made the profile's token once the row holds it; file "profile-pending-{id}.enc".
    PendingProfileToken = 2,
};

// "profile" / "encryption" / "profile-pending": the entry's file name prefix and its part of the associated data.
[[nodiscard]] std::string_view entry_text(SecretKind kind);
// "ProfileToken" / "EncryptionPassword" / "PendingProfileToken", as log events show the kind.
[[nodiscard]] std::string_view kind_name(SecretKind kind);
// "tokens" / "encryption-passwords": where older versions kept the secrets in plain text.
[[nodiscard]] std::string_view legacy_folder_name(SecretKind kind);

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::string_view kKeyFileName = "vault.key";
inline constexpr std::string_view kVaultFolderName = "vault";
inline constexpr std::string_view kKeyCheckFileName = "key-check.enc";
// The smallest valid entry of each form (an empty secret).
inline constexpr std::size_t kMinEntryBytes = 45;
inline constexpr std::size_t kMinLegacyEntryBytes = 32;

// The vault key. Move-only; the bytes are overwritten with zeros when the key is released.
class VaultKey {
public:
    VaultKey() = default;
    VaultKey(const VaultKey&) = delete;
    VaultKey& operator=(const VaultKey&) = delete;
    VaultKey(VaultKey&& other) noexcept;
    VaultKey& operator=(VaultKey&& other) noexcept;
    ~VaultKey();

    [[nodiscard]] const unsigned char* data() const { return bytes_.data(); }
    [[nodiscard]] unsigned char* data() { return bytes_.data(); }
    [[nodiscard]] static constexpr std::size_t size() { return kKeyBytes; }
    // Compares in constant time.
    [[nodiscard]] bool same_as(const VaultKey& other) const;

private:
    void wipe() noexcept;
    std::array<unsigned char, kKeyBytes> bytes_{};
};

// Whether the vault key at hand is the key the vault's entries were written with: it opens the key
// check. A vault without a check (made before it) gets one under the key when it holds no entry, or
// when one of its entries opens under the key. False when the key cannot be read.
[[nodiscard]] bool key_is_the_vaults();
// The refusal for a key that is not the vault's (a replaced or lost "vault.key"): one translated
// sentence saying what to do.
[[nodiscard]] CoreError wrong_key_error();

// ---- profile secrets by reference -----------------------------------------------------------------
// 32 lowercase hexadecimal digits.
[[nodiscard]] bool is_secret_ref(std::string_view ref);
// A fresh random reference; never the same twice.
[[nodiscard]] Result<std::string> new_secret_ref();
// config_dir()/vault/secret-{ref}.enc; nothing is created.
[[nodiscard]] std::filesystem::path secret_path(std::string_view ref);
// The secret stored under the reference (trimmed); none when there is no entry or it is blank. Under
// a key that is not the vault's an entry that does not open fails with wrong_key_error().
[[nodiscard]] Result<std::optional<std::string>> load_secret(std::string_view ref);
// Writes the entry (to a temporary file, renamed into place); refused with wrong_key_error() under a
// key that is not the vault's, as such an entry would not open under the right one.
[[nodiscard]] Result<void> store_secret(std::string_view ref, std::string_view text);
// Removes the entry, its set-aside bytes and the temporaries of its writes; none there is fine.
[[nodiscard]] Result<void> remove_secret(std::string_view ref);
// Removes the entries of all these references, with their set-aside bytes and the temporaries of
// their writes of any age, under one hold of the vault's write lock and one listing of the folder
// (a tidy of thousands stays linear). Returns the references whose files could not all be removed.
[[nodiscard]] std::vector<std::string> remove_secrets(const std::vector<std::string>& refs);
// Whether the entry will never open under the vault's key (only ever true under that key), and
// moving it aside as "{name}.damaged" when it is; true when it was moved.
[[nodiscard]] Result<bool> set_aside_damaged_secret(std::string_view ref);
// Holds the vault's secret writes: a write that stages an entry under a fresh reference and then
// gives it to a database row holds it shared from before its record to after its commit, and the
// tidy that removes recorded references holds it exclusive, so it never takes the record of a write
// still on its way (in this program or the other). An flock on "vault/.secret-writes.lock", released
// when the descriptor closes; an invalid descriptor when it cannot be taken (the rows' record
// still refuses a write whose reference the tidy took).
[[nodiscard]] files::UniqueFd hold_secret_writes(bool exclusive);
// How many reference entries the vault folder holds (a listing; for tests and benchmarks).
[[nodiscard]] std::size_t count_secret_entries();

// Reads an entry: none when it does not exist or holds only white space (a symbolic link to an
// entry is read through; one whose target is gone is no entry). A profile token is
// returned trimmed; a key password is returned exactly as stored, because the key was made with
// exactly that text. An entry that opens writes the key check when there is none yet. Runs
// migrate_legacy_secrets() first.
[[nodiscard]] Result<std::optional<std::string>> vault_load(SecretKind kind, std::int64_t id);
// Stores `text` exactly as given, replacing any earlier entry. Runs migrate_legacy_secrets() first.
[[nodiscard]] Result<void> vault_store(SecretKind kind, std::int64_t id, std::string_view text);
// Removes the entry when it exists; no migration.
[[nodiscard]] Result<void> vault_delete(SecretKind kind, std::int64_t id);
// Whether `error`, a failed read of the entry of this kind and id, comes from the entry itself,
// which will then never read again, whereas a key or file-system failure may pass. The vault key
// must load (32 bytes) and open the vault's key check: under another key nothing counts as damaged.
// Then bytes in neither entry form (another start, zeroed, cut shorter than the form's header and
// tag, an unknown version) and bytes that do not decipher (a byte changed, cut within the text) are.
// Only under the vault's key (key_is_the_vaults()).
[[nodiscard]] bool is_damaged_entry(const CoreError& error, SecretKind kind, std::int64_t id);
// Moves an entry that is_damaged_entry() finds damaged out of the way, keeping its bytes beside
// it ("{name}.damaged", replacing an earlier one): reads and the index then find no entry, and the
// next write stores a fresh one. Judged again under the vault's write lock, so an entry a write
// put in place meanwhile stays. True when it was moved. Deleting the entry removes it too.
[[nodiscard]] Result<bool> set_aside_damaged(SecretKind kind, std::int64_t id);

// Removes the temporary files that interrupted writes left in the configuration and vault folders
// (they may hold secrets that were since replaced or deleted), when they are at least `min_age`
// old: a younger one may belong to a write still running in the other program. Storing or deleting
// an entry removes that entry's temporaries at once. Returns how many were removed; never fails.
std::size_t remove_stale_temporaries(std::chrono::seconds min_age = std::chrono::seconds(60));

// Which database the entries earlier versions named by profile id are of: only that database
// takes them on (core/store/db). The file holds that database's random id (its
// `database_identity` row); none when there is no such file or it holds only blanks.
inline constexpr std::string_view kOwnerFileName = "database-id";
[[nodiscard]] std::optional<std::string> profile_entries_owner();
[[nodiscard]] Result<void> set_profile_entries_owner(std::string_view database_id);

// Moves the plaintext files of older versions into the vault. Files whose names are not
// "{decimal id}.secret" are left alone; a failure with one file only skips that file. An emptied
// folder is removed.
[[nodiscard]] Result<void> migrate_legacy_secrets();

// The vault's index: which entries exist, told by the names in the vault folder, read once and
// without opening any entry. Answers that only need to know whether a secret is stored (the
// profile list, asked at every page visit) take it from here and bring no secret into memory.
// It cannot tell what an entry holds: one that no longer deciphers, or holds only blanks, counts
// as stored (the program never writes a blank one). It is a picture of one moment: whoever keeps
// an answer worked out from it lists the folder again and compares (a listing costs some
// microseconds; the folder's times are no guide, as a file system may stamp them from a clock
// behind ours, in whole seconds, or not at all when a link's target changes).
class EntryIndex {
public:
    // Lists the vault folder; a folder that does not exist holds no entries. None when the folder
    // exists but cannot be listed: only reading the entries one by one can tell then.
    [[nodiscard]] static std::optional<EntryIndex> read();
    // Whether the entry is a regular file (a link to one counts, as a read follows it).
    [[nodiscard]] bool stored(SecretKind kind, std::int64_t id) const;
    // Whether the entry of this reference is a regular file.
    [[nodiscard]] bool stored_secret(std::string_view ref) const;
    bool operator==(const EntryIndex&) const = default;

private:
    EntryIndex() = default;
    std::vector<std::int64_t> ids_[3];  // by kind, sorted
    std::vector<std::string> refs_;     // sorted
};

// config_dir()/vault/{entry_text}-{id}.enc; nothing is created.
[[nodiscard]] std::filesystem::path entry_path(SecretKind kind, std::int64_t id);
// config_dir()/vault.key.
[[nodiscard]] std::filesystem::path key_path();
// config_dir()/vault, where the entries are; nothing is created.
[[nodiscard]] std::filesystem::path folder_path();

// Whether the entry of the reference, when there is one, can be removed now: a file is made and removed beside it
// (neither takes room on the disk), as its removal will be. A delete that must remove it after
// its row's commit asks first, so that a folder that refuses (read-only, failing) refuses the
// delete before anything changed, rather than leave the secret behind a profile that is gone.
[[nodiscard]] Result<void> check_removable(std::string_view ref);

// The vault key: read from "vault.key", or drawn from the system's secure random source and
// created with the key check when the file does not exist and the vault holds neither an entry nor a
// key check (a key made over them would lose them for good): then wrong_key_error(). An existing key
// is never replaced.
[[nodiscard]] Result<VaultKey> load_vault_key();

// vault_load() and vault_store() without the legacy migration.
[[nodiscard]] Result<std::optional<std::string>> vault_load_inner(SecretKind kind, std::int64_t id);
[[nodiscard]] Result<void> vault_store_inner(SecretKind kind, std::int64_t id, std::string_view text);

// Moves one plaintext file into the vault. A blank file is removed; when the vault already holds
// an entry for the id, that entry wins and the file is removed. Otherwise the trimmed text is
// stored and then the file is removed (a failure to remove it is reported; the entry stays).
[[nodiscard]] Result<void> migrate_legacy_file(SecretKind kind, std::int64_t id, const std::filesystem::path& file);

// Removes `folder` when it is empty (or cannot be listed); never fails.
void remove_dir_if_empty(const std::filesystem::path& folder) noexcept;

namespace detail {
// An entry that can no longer be read under the vault's key keeps its bytes under its name with
// this added, out of the way of the reads, the index and the next write of the entry.
inline constexpr std::string_view kAsideSuffix = ".damaged";
// The kind and id of an entry's file name ("profile-7.enc"); none for any other name ("+7" or "07"
// is no entry's id, "key-check.enc" is no entry).
[[nodiscard]] std::optional<std::pair<SecretKind, std::int64_t>> entry_of_name(std::string_view name);
// Creates `dir` (its parent exists) as a private folder; an existing folder is fine.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& dir);
// Takes the vault's write lock: an flock on the vault folder itself, which both programs and every
// thread share. Writing an entry and removing its temporaries under it can never remove a
// temporary another writer is about to rename into place. Released when the descriptor closes;
// a second take in the same process waits for the first, so nothing under it takes it again.
[[nodiscard]] Result<files::UniqueFd> lock_vault_folder(const std::filesystem::path& folder);
// Calls `each` with the vault folder's descriptor and each name in it; false when the folder
// exists but cannot be listed whole. A folder that does not exist holds no names.
[[nodiscard]] bool list_vault_folder(const std::function<void(int dir_fd, const dirent& entry)>& each);
// The reference of a reference entry's file name ("secret-{ref}.enc"); none for any other name.
[[nodiscard]] std::optional<std::string> secret_of_name(std::string_view name);
// The associated data of a reference entry.
[[nodiscard]] std::string secret_associated_data(std::string_view ref);
// The pieces of the entries by reference (vault_secrets.cpp) that the vault's own reads hold: the
// entry bytes for `text` under `key`; an entry file read and deciphered (the key check written
// when an entry opens and none is there; wrong_key_error() when it does not open under a key that
// is not the vault's); whether `key` is the vault's; whether the file will never open under it.
[[nodiscard]] Result<std::string> seal_under(const VaultKey& key, const std::string& aad, std::string_view text);
[[nodiscard]] Result<std::optional<std::string>> open_file_under(const std::filesystem::path& path, const VaultKey& key,
                                                                 const std::string& aad);
[[nodiscard]] bool key_is_the_vaults(const VaultKey& key);
[[nodiscard]] bool damaged_under(const std::filesystem::path& path, const std::string& aad, const VaultKey& key);
[[nodiscard]] Result<void> ensure_sodium_ready();
// The associated data of a current-form entry.
[[nodiscard]] std::string associated_data(SecretKind kind, std::int64_t id);
// Makes `key` the content of `path` unless that file already exists; returns the key the file
// holds afterwards (ours, or the one another process put there first).
[[nodiscard]] Result<VaultKey> create_key_file(const std::filesystem::path& path, VaultKey key);
// `error` as an entry's write or removal reports it: a file-system failure names the vault folder
// (IoFailure::path), so a refusal can say what could not be written. Others come back unchanged.
[[nodiscard]] CoreError at_vault_folder(CoreError error);
}  // namespace detail

}  // namespace corvanta::vault
