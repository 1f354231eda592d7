// Client-side encryption keys: the key records and their JSON forms, where key files are kept in
// the folder "encryption-keys" of the data folder, a key's fingerprint in its normalised form, and
// the arguments and environment that hand a key to the other client commands. The key files
// themselves and the client's key commands are in encryption_keys.
//
// A key's password reaches the client only through PBS_ENCRYPTION_PASSWORD in the child's
// environment, never through an argument, a log event or an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/base/process.hpp"
#include "core/base/time.hpp"

namespace corvanta::encryption {

// Which key arguments a client command takes.
enum class KeyMode {
    Backup,  // "--keyfile=", "--crypt-mode=encrypt" and the password (the backup)
    Read,    // "--keyfile=" and the password (catalog dump, restore, mount)
    None,    // nothing (prune, snapshot listing)
};

// Key files live in this folder of the data folder.
inline constexpr std::string_view kKeyFolderName = "encryption-keys";

// "encryption-keys/{id}.json": the stored key-file text of every key made or imported here.
[[nodiscard]] std::string key_file_text(std::int64_t key_id);
// A stored key-file text as a path: an absolute path unchanged, anything else below the data folder.
[[nodiscard]] std::filesystem::path key_absolute_path(std::string_view stored);

// Adds the key arguments for a key file and its password in `mode`: "--keyfile={path}" and
// PBS_ENCRYPTION_PASSWORD, plus "--crypt-mode=encrypt" after it in backup mode; nothing in none mode.
void apply_key_arguments(process::Command& cmd, const std::filesystem::path& key_file, std::string_view password,
                         KeyMode mode);

// The key arguments of the key `key_id` in `mode`. Nothing happens without a key id or in none
// mode. Otherwise the key's password comes from the secret store (after moving older plaintext
// secrets into it) and the key file is "encryption-keys/{id}.json" below the data folder.
// Failures: the store's own error; "encryption password not stored for this key"; "encryption
// key file missing: {path}". Nothing is added to `cmd` on failure.
[[nodiscard]] Result<void> apply_encryption_to_command(process::Command& cmd, std::optional<std::int64_t> key_id,
                                                       KeyMode mode);

// The client's default key: "encryption-key.json" in the folder "proxmox-backup" of its
// configuration folders ($XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS). Given no key, the client's
// read commands take that key, ask for its password and fail without a terminal, so a profile
// without a key could not be browsed or mounted. "catalog dump" and "mount" have no option to
// say "no key"; they are run with both variables pointing at a folder of this program
// ("client-config" in the data folder, made private) that holds no key.
// The same folder is where the client looks for the servers whose self-signed certificate the
// user accepted ("proxmox-backup/fingerprints", read whenever no PBS_FINGERPRINT is given), so the
// user's file is copied in before each run (and a copy the user's file no longer backs is removed):
// a server accepted once at a terminal is browsed and mounted as it is backed up. Fails when the
// folder cannot be made or the copy cannot be written or removed.
[[nodiscard]] Result<void> hide_default_key(process::Command& cmd);

// ---- key records ----------------------------------------------------------------------------

// How one profile uses a key.
struct EncryptionKeyProfileUsage {
    std::string profile_name;
    bool assigned = false;                 // the profile's encryption_key_id is this key
    std::uint32_t encrypted_snapshots = 0;  // the profile's snapshots made with this key

    friend bool operator==(const EncryptionKeyProfileUsage&, const EncryptionKeyProfileUsage&) = default;
};

// One encryption key as the service hands it out.
struct EncryptionKey {
    std::int64_t id = 0;
    std::string name;
    // "encryption-keys/{id}.json" for keys made or imported here (relative to the data folder);
    // an absolute path is accepted too.
    std::string key_file;
    std::optional<std::string> password_hint;
    time::Timestamp created_at;
    std::optional<time::Timestamp> last_exported_at;
    std::optional<std::string> fingerprint;  // normalised: lower-case hexadecimal digits only
    std::vector<std::string> profiles_using;  // the names of profile_usage, in its order
    std::vector<EncryptionKeyProfileUsage> profile_usage;
    bool password_configured = false;  // a non-empty password is in the secret store
    // Assigned to some profile or used by some snapshot, or possibly so: true too while some
    // profile's snapshots were not counted (profiles_not_asked).
    bool in_use = false;
    // The profiles whose snapshots were not counted (their server did not answer, or was not
    // asked): the key may be used there, so it is never reported unused while any is named.
    std::vector<std::string> profiles_not_asked;

    friend bool operator==(const EncryptionKey&, const EncryptionKey&) = default;
};

// The request to make a new key.
struct CreateEncryptionKeyInput {
    std::string name;
    std::string password;
    std::optional<std::string> password_hint;
};

// The request to import a key file.
struct ImportEncryptionKeyInput {
    std::string name;
    std::string source_path;
    std::string password;
    std::optional<std::string> password_hint;
};

// A key made or checked before its record exists, so that the client runs while no database lock
// is held: the key file's bytes, its fingerprint when it could be read, and what the record needs.
// It carries the password: it is never logged, written out or handed to a client of the service.
struct PreparedEncryptionKey {
    std::string name;  // trimmed
    std::optional<std::string> password_hint;
    std::string password;
    std::string key_text;
    std::optional<std::string> fingerprint;  // normalised; none when "key show" could not tell it
};

// ---- fingerprints ---------------------------------------------------------------------------

// Only the ASCII hexadecimal digits of `text`, lower-cased.
[[nodiscard]] std::string normalize_fingerprint(std::string_view text);
// False when `first` is empty; otherwise whether both are equal once normalised.
[[nodiscard]] bool fingerprints_match(std::string_view first, std::string_view second);
// The longest key fingerprint text a caller may name: 32 digit pairs joined by colons take 95.
inline constexpr std::size_t kMaxFingerprintText = 128;
// Whether a caller's text has a key fingerprint's form: at most kMaxFingerprintText characters,
// only hexadecimal digits (either case) and colons, at least one digit.
[[nodiscard]] bool is_fingerprint_text(std::string_view text);
// The id of the first key in `keys` whose fingerprint matches `fingerprint`; none when no key does.
[[nodiscard]] std::optional<std::int64_t> key_id_for_fingerprint(const std::vector<EncryptionKey>& keys,
                                                                 std::string_view fingerprint);

}  // namespace corvanta::encryption

namespace corvanta::json {

template <>
struct Record<encryption::EncryptionKeyProfileUsage> {
    using T = encryption::EncryptionKeyProfileUsage;
    static constexpr std::string_view name = "EncryptionKeyProfileUsage";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(field("profile_name", &T::profile_name, Write::Always, required),
                            field("assigned", &T::assigned, Write::Always, required),
                            field("encrypted_snapshots", &T::encrypted_snapshots, Write::Always, required));
        return t;
    }
};

template <>
struct Record<encryption::EncryptionKey> {
    using T = encryption::EncryptionKey;
    static constexpr std::string_view name = "EncryptionKey";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("id", &T::id, Write::Always, required), field("name", &T::name, Write::Always, required),
            field("key_file", &T::key_file, Write::Always, required),
            field("password_hint", &T::password_hint, Write::WhenSet, keep_default),
            field("created_at", &T::created_at, Write::Always, required),
            field("last_exported_at", &T::last_exported_at, Write::WhenSet, keep_default),
            field("fingerprint", &T::fingerprint, Write::WhenSet, keep_default),
            field("profiles_using", &T::profiles_using, Write::WhenNotEmpty, keep_default),
            field("profile_usage", &T::profile_usage, Write::WhenNotEmpty, keep_default),
            field("password_configured", &T::password_configured, Write::WhenTrue, keep_default),
            field("in_use", &T::in_use, Write::Always, required),
            field("profiles_not_asked", &T::profiles_not_asked, Write::WhenNotEmpty, keep_default));
        return t;
    }
};

template <>
struct Record<encryption::CreateEncryptionKeyInput> {
    using T = encryption::CreateEncryptionKeyInput;
    static constexpr std::string_view name = "CreateEncryptionKeyInput";
    static constexpr bool accepts_sequence = true;
    static const auto& fields() {
        static const auto t = std::make_tuple(field("name", &T::name, Write::Always, required),
                                              field("password", &T::password, Write::Always, required),
                                              field("password_hint", &T::password_hint, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<encryption::ImportEncryptionKeyInput> {
    using T = encryption::ImportEncryptionKeyInput;
    static constexpr std::string_view name = "ImportEncryptionKeyInput";
    static constexpr bool accepts_sequence = true;
    static const auto& fields() {
        static const auto t = std::make_tuple(field("name", &T::name, Write::Always, required),
                                              field("source_path", &T::source_path, Write::Always, required),
                                              field("password", &T::password, Write::Always, required),
                                              field("password_hint", &T::password_hint, Write::WhenSet, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
