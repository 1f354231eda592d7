#include "core/client/encryption.hpp"

#include <cstddef>
#include <system_error>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::encryption {

namespace fs = std::filesystem;

std::string key_file_text(std::int64_t key_id) { return fmt::format("{}/{}.json", kKeyFolderName, key_id); }

fs::path key_absolute_path(std::string_view stored) {
    fs::path p{std::string(stored)};
    if (p.is_absolute()) return p;
    return paths::data_dir() / p;
}

void apply_key_arguments(process::Command& cmd, const fs::path& key_file, std::string_view password, KeyMode mode) {
    if (mode == KeyMode::None) return;
    cmd.arg("--keyfile=" + key_file.string());
    cmd.set_env("PBS_ENCRYPTION_PASSWORD", std::string(password));
    if (mode == KeyMode::Backup) cmd.arg("--crypt-mode=encrypt");
}

Result<void> apply_encryption_to_command(process::Command& cmd, std::optional<std::int64_t> key_id, KeyMode mode) {
    if (!key_id || mode == KeyMode::None) return {};
    CORVANTA_TRY_VOID(vault::migrate_legacy_secrets());
    CORVANTA_TRY(auto password, vault::vault_load_inner(vault::SecretKind::EncryptionPassword, *key_id));
    if (!password) return fail(CoreError::pbs_command("encryption password not stored for this key"));
    const fs::path key_file = key_absolute_path(key_file_text(*key_id));
    if (!paths::is_file(key_file)) {
        return fail(CoreError::pbs_command(fmt::format("encryption key file missing: {}", key_file.string())));
    }
    apply_key_arguments(cmd, key_file, *password, mode);
    return {};
}

namespace {

// The client's folder in a configuration home, and in it the servers whose self-signed
// certificate the user accepted at a terminal, one line "HOST FINGERPRINT" each.
constexpr std::string_view kClientConfigFolder = "proxmox-backup";
constexpr std::string_view kAcceptedFingerprintsFile = "fingerprints";
// Far beyond any list of servers; a larger file is not carried over.
constexpr std::size_t kMaxAcceptedFingerprintsBytes = std::size_t{4} << 20;

// Gives the private configuration home `home` the user's list of accepted server certificates as it
// is now, or takes away the copy when the user has none (or none the client could read). The copy
// is replaced whole, so a client started meanwhile reads the old list or the new one.
Result<void> refresh_accepted_fingerprints(const fs::path& home) {
    const fs::path copy = home / kClientConfigFolder / kAcceptedFingerprintsFile;
    auto text = files::read_regular_file(paths::config_home() / kClientConfigFolder / kAcceptedFingerprintsFile,
                                         kMaxAcceptedFingerprintsBytes, files::FollowLinks::Yes);
    if (!text) {
        // A server the user no longer accepts must not stay accepted through an old copy.
        std::error_code ec;
        fs::remove(copy, ec);
        if (ec) return fail(IoFailure::from_errno(ec.value()));
        return {};
    }
    CORVANTA_TRY_VOID(paths::ensure_private_dir(copy.parent_path()));
    return files::write_atomic(copy, *text, 0600);
}

}  // namespace

Result<void> hide_default_key(process::Command& cmd) {
    const fs::path home = paths::data_dir() / "client-config";
    CORVANTA_TRY_VOID(paths::ensure_private_dir(home));
    CORVANTA_TRY_VOID(refresh_accepted_fingerprints(home));
    cmd.set_env("XDG_CONFIG_HOME", home.string());
    cmd.set_env("XDG_CONFIG_DIRS", home.string());
    return {};
}

std::string normalize_fingerprint(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (text::hex_digit_value(c) >= 0) out += text::lower_ascii(c);
    }
    return out;
}

bool fingerprints_match(std::string_view first, std::string_view second) {
    if (first.empty()) return false;
    return normalize_fingerprint(first) == normalize_fingerprint(second);
}

bool is_fingerprint_text(std::string_view text) {
    if (text.size() > kMaxFingerprintText) return false;
    bool digit = false;
    for (char c : text) {
        if (text::hex_digit_value(c) >= 0) {
            digit = true;
        } else if (c != ':') {
            return false;
        }
    }
    return digit;
}

std::optional<std::int64_t> key_id_for_fingerprint(const std::vector<EncryptionKey>& keys,
                                                   std::string_view fingerprint) {
    for (const auto& key : keys) {
        if (key.fingerprint && fingerprints_match(*key.fingerprint, fingerprint)) return key.id;
    }
    return std::nullopt;
}

}  // namespace corvanta::encryption
