// Client-side encryption keys: the key records and their JSON forms, the key files in the folder
// "encryption-keys" of the data folder, the client's key commands (making a key, checking a
// password, reading a fingerprint), and the arguments and environment that hand a key to the
// other client commands.
//
// A key's password reaches the client only through PBS_ENCRYPTION_PASSWORD in the child's
// environment or through the standard input of `script` (the commands that insist on a terminal),
// never through an argument, a log event or an error text. Under `script` the terminal echoes
// what it is fed, so the echo is removed from everything read back before it is used, and a text
// that still holds the password is never shown.
//
// Checking a password means running the client's "key change-passphrase", which rewrites the key
// file it is given; it only ever runs on a private copy in a private temporary folder, never on a
// stored key or on a file the user chose.
//
// Every key command is bounded by kKeyCommandLimit; at the limit the client is ended and reaped
// and the call fails. The commands block the calling thread meanwhile.
#pragma once

#include <chrono>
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
    bool in_use = false;               // assigned to some profile or used by some snapshot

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

// ---- key operations -------------------------------------------------------------------------

// Upper bound of one key command.
inline constexpr std::chrono::milliseconds kKeyCommandLimit = std::chrono::seconds(120);

// Makes the key file "encryption-keys/{key_id}.json" with the client, stores the password and
// returns the record (no fingerprint yet). Called inside the creation transaction of the key rows.
// Failures: "key name is required", "encryption password must be at least 8 characters",
// "encryption key file already exists", "could not create encryption key: {}", the client lookup,
// the secret store (the key file then stays; the caller removes it).
[[nodiscard]] Result<EncryptionKey> create_encryption_key_record(std::int64_t key_id,
                                                                 const CreateEncryptionKeyInput& input);
// Checks that the password opens the given key file (on a private copy), then installs that
// checked copy as "encryption-keys/{key_id}.json" and stores the password. Failures: "key name is
// required", "key file not found: {}", the password check, file and secret-store errors.
[[nodiscard]] Result<EncryptionKey> import_encryption_key_record(std::int64_t key_id,
                                                                 const ImportEncryptionKeyInput& input);
// Checks `password` against the record's key file and stores it as the key's password.
[[nodiscard]] Result<void> save_encryption_key_password(const EncryptionKey& record, std::string_view password);
// Whether `password` opens the key file: success, or "encryption password is incorrect", the
// client's own "Error:" text, or "could not verify encryption password". A key without a
// password ("kdf" absent or null) opens with anything and runs no client.
[[nodiscard]] Result<void> verify_key_unlocks(const std::filesystem::path& key_file, std::string_view password);
// The key's fingerprint from "key show", normalised.
[[nodiscard]] Result<std::string> read_key_fingerprint(const std::filesystem::path& key_file,
                                                       std::string_view password);
// The normalised fingerprint of a "Fingerprint: ..." line of "key show" text; none when no such
// line holds one (or each says "none").
[[nodiscard]] std::optional<std::string> parse_fingerprint_from_key_show_text(std::string_view text);
// Only the ASCII hexadecimal digits of `text`, lower-cased.
[[nodiscard]] std::string normalize_fingerprint(std::string_view text);
// False when `first` is empty; otherwise whether both are equal once normalised.
[[nodiscard]] bool fingerprints_match(std::string_view first, std::string_view second);
// The record with password_configured set from the secret store (any failure counts as no).
[[nodiscard]] EncryptionKey redact_encryption_key(EncryptionKey record);
// Removes the key's stored password (a failure is ignored) and its key file.
[[nodiscard]] Result<void> delete_encryption_key_files(const EncryptionKey& record);
// The client program, which must exist: "proxmox-backup-client not found — install the PBS client
// on this host or set CORVANTA_PBS_CLIENT to its path" otherwise.
[[nodiscard]] Result<std::filesystem::path> existing_pbs_client();

// Runs the client with `args` and the password in PBS_ENCRYPTION_PASSWORD; the exit status is
// not judged. Fails when it cannot be started ("failed to run {}: {}") or at the time limit.
[[nodiscard]] Result<process::Output> run_pbs_command(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::string_view password);
// Runs `command_line` under `script -qfc ... /dev/null` (with SHELL=/bin/sh), feeding `lines`,
// each followed by a line feed, to the terminal; the exit status is not judged. Fails when script
// cannot be started ("failed to run script for PBS key command: {}") or at the time limit.
[[nodiscard]] Result<process::Output> run_script_with_password_lines(const std::string& command_line,
                                                                     const std::vector<std::string>& lines);
// `text` between apostrophes for a POSIX shell, each apostrophe inside written as '\''.
[[nodiscard]] std::string shell_escape_single(std::string_view text);
// `text`, or `fallback` when it is empty.
[[nodiscard]] std::string if_empty_then(std::string_view text, std::string_view fallback);

namespace detail {
// `text` without the terminal's echo of `secret`: each occurrence directly followed by a line end
// is removed together with that line end. Nothing happens for an empty secret.
[[nodiscard]] std::string without_echo(std::string_view text, std::string_view secret);
// `text`, or the empty text when it contains `secret` (which is not empty).
[[nodiscard]] std::string withhold_secret(std::string_view text, std::string_view secret);
// The key command runners with their time limit given ("PBS key command timed out after {}
// seconds" when it passes; the program is ended and reaped first).
[[nodiscard]] Result<process::Output> run_pbs_command(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::string_view password, std::chrono::milliseconds limit);
[[nodiscard]] Result<process::Output> run_script_with_password_lines(const std::string& command_line,
                                                                     const std::vector<std::string>& lines,
                                                                     std::chrono::milliseconds limit);
}  // namespace detail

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
            field("id", &T::id, Write::Always, required),
            field("name", &T::name, Write::Always, required),
            field("key_file", &T::key_file, Write::Always, required),
            field("password_hint", &T::password_hint, Write::WhenSet, keep_default),
            field("created_at", &T::created_at, Write::Always, required),
            field("last_exported_at", &T::last_exported_at, Write::WhenSet, keep_default),
            field("fingerprint", &T::fingerprint, Write::WhenSet, keep_default),
            field("profiles_using", &T::profiles_using, Write::WhenNotEmpty, keep_default),
            field("profile_usage", &T::profile_usage, Write::WhenNotEmpty, keep_default),
            field("password_configured", &T::password_configured, Write::WhenTrue, keep_default),
            field("in_use", &T::in_use, Write::Always, required));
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
