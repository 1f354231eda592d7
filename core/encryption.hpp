// Client-side encryption keys as far as the client commands use them: where a key file lies and
// the arguments and environment that hand a key to the backup client.
//
// A key's password reaches the client only through PBS_ENCRYPTION_PASSWORD in the child's
// environment, never through an argument, a log event or an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/process.hpp"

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

// Only the ASCII hexadecimal digits of `text`, lower-cased.
[[nodiscard]] std::string normalize_fingerprint(std::string_view text);

}  // namespace corvanta::encryption
