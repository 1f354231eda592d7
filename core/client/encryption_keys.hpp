// The key files in the folder "encryption-keys" of the data folder and the client's key commands:
// making a key, importing one, checking a password, reading a fingerprint, removing a key's files.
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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/client/encryption.hpp"

namespace corvanta::encryption {

// Upper bound of one key command.
inline constexpr std::chrono::milliseconds kKeyCommandLimit = std::chrono::seconds(120);
// The longest key password taken, in bytes (the client reads it as one terminal line).
inline constexpr std::size_t kMaxKeyPasswordBytes = 1024;
// The longest password hint taken, in characters, as the client limits it.
inline constexpr std::size_t kMaxKeyHintCharacters = 64;
// The longest key name taken, in characters (as long as a profile name may be).
inline constexpr std::size_t kMaxKeyNameCharacters = 256;

// Refuses, with a translated sentence, a key password the client's terminal reader would not take
// as given: longer than kMaxKeyPasswordBytes, or holding a control character (tab, line break,
// Delete, Ctrl+C, Ctrl+D, ...). Checked before any key command runs.
[[nodiscard]] Result<void> check_key_password(std::string_view password);
// Refuses a key name (trimmed) that is empty ("key name is required") or longer than
// kMaxKeyNameCharacters (a translated sentence naming the limit).
[[nodiscard]] Result<void> check_key_name(std::string_view name);
// Refuses, with a translated sentence, a hint with a line break or another control character (a
// tab too, as the client does) or longer than
// kMaxKeyHintCharacters once trimmed. No hint passes.
[[nodiscard]] Result<void> check_key_hint(const std::optional<std::string>& hint);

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
// Makes a new key with the client in a private temporary folder and reads its fingerprint. The
// same checks and failure texts as create_encryption_key_record(), except that an existing key
// file for the id is only found when the key is installed.
[[nodiscard]] Result<PreparedEncryptionKey> prepare_new_encryption_key(const CreateEncryptionKeyInput& input);
// Reads the given key file once, checks the password on a private copy of those bytes and reads
// the fingerprint. The same checks and failure texts as import_encryption_key_record().
[[nodiscard]] Result<PreparedEncryptionKey> prepare_imported_encryption_key(const ImportEncryptionKeyInput& input);
// Writes the prepared key as "encryption-keys/{key_id}.json" and stores its password; runs no
// client. Fails with "encryption key file already exists" when that file is there, or with the
// file or secret-store error (a key file written by this call is then removed again).
[[nodiscard]] Result<EncryptionKey> install_prepared_encryption_key(std::int64_t key_id,
                                                                    const PreparedEncryptionKey& prepared);
// The fingerprint a record lacks, read from its key file with its stored password: none when the
// record has one already, no password is stored, the file is missing or the client cannot tell.
// Fails only when the secret store cannot be read.
[[nodiscard]] Result<std::optional<std::string>> read_missing_fingerprint(const EncryptionKey& record);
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
