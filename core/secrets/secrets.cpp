#include "core/secrets/secrets.hpp"

#include <sodium.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::secrets {

namespace pr = pbs_repository;
using vault::SecretKind;

void wipe_text(std::string& s) noexcept {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

namespace {

constexpr std::string_view kTarget = "corvanta::secrets";

void wipe(std::string& s) { wipe_text(s); }

void wipe(std::optional<std::string>& s) {
    if (s) wipe(*s);
}

Result<pr::PbsRepositoryParts> decode(std::string_view stored) {
    auto parts = pr::decode_repository(stored);
    if (!parts) return fail(pr::to_core_error(parts.error()));
    return std::move(*parts);
}

// A stored entry that reads as a token name rather than a secret.
bool looks_like_token_name(std::string_view s) {
    return pr::is_valid_token_id(s) && !pr::is_likely_api_token_secret(s);
}

// The pending entry of an earlier release: a line with kVersionMark and the token version the
// row was to hold, the repository text the row was to hold (compact JSON), a line break, the
// secret. Entries of an older release have no version line, and the oldest hold the token name in
// the text's place.
constexpr char kPendingSeparator = '\n';
constexpr char kVersionMark = '#';

// The pending entry's secret when the entry was written for the row `stored` is; none when the
// pending entry belongs to another row text or version (a write a crash cut short before its
// commit). `unusable` tells an entry that holds nothing or can never be read.
struct PendingMatch {
    std::optional<std::string> secret;
    bool unusable = false;
};

Result<PendingMatch> pending_for_row(std::int64_t profile_id, std::string_view stored,
                                     const std::optional<std::string>& row_version) {
    auto entry = vault::vault_load(SecretKind::PendingProfileToken, profile_id);
    if (!entry) {
        if (!vault::is_damaged_entry(entry.error(), SecretKind::PendingProfileToken, profile_id)) {
            return fail(entry.error());
        }
        log::warn(kTarget, "a pending API token entry of an earlier version cannot be read; it is not taken",
                  {{"profile_id", profile_id}, {"err", entry.error().display()}});
        return PendingMatch{std::nullopt, true};
    }
    if (!*entry) return PendingMatch{std::nullopt, true};
    auto parts = pr::decode_repository(stored);
    std::string row_name;
    if (parts) {
        pr::repair_repository_parts(*parts);
        row_name = pr::parse_token_storage(parts->token).name;
        wipe(parts->token);
    }
    std::string_view pending = **entry;
    std::optional<std::string_view> written_by;
    if (pending.substr(0, 1) == std::string_view(&kVersionMark, 1)) {
        const std::size_t line = pending.find(kPendingSeparator);
        written_by = pending.substr(1, line == std::string_view::npos ? std::string_view::npos : line - 1);
        pending = line == std::string_view::npos ? std::string_view() : pending.substr(line + 1);
    }
    const std::size_t cut = pending.find(kPendingSeparator);
    const std::string_view secret =
        cut == std::string_view::npos ? std::string_view() : text::trim_whitespace(pending.substr(cut + 1));
    const std::string_view written_for = pending.substr(0, cut);
    bool goes_with_row =
        !row_name.empty() && (written_for.substr(0, 1) == "{" ? written_for == stored : written_for == row_name);
    if (written_by) goes_with_row = goes_with_row && row_version && !written_by->empty() && *row_version == *written_by;
    PendingMatch match;
    if (secret.empty()) match.unusable = true;
    if (!secret.empty() && goes_with_row) match.secret = std::string(secret);
    wipe(*entry);
    return match;
}

}  // namespace

Result<std::optional<std::string>> load_profile_secret(std::string_view ref) {
    auto entry = vault::load_secret(ref);
    if (entry) return entry;
    // Judged under the vault's key only: a key that is not the vault's sets nothing aside.
    auto aside = vault::set_aside_damaged_secret(ref);
    if (!aside || !*aside) return entry;
    log::warn(kTarget, "a profile's API token entry cannot be read; it is set aside and the profile has no secret",
              {{"err", entry.error().display()}});
    return std::optional<std::string>();
}

Result<std::string> join_secret(std::string_view stored, std::string_view secret_text) {
    auto parts = decode(stored);
    if (!parts) return fail(parts.error());
    pr::repair_repository_parts(*parts);
    if (!parts->api_token_secret().empty()) return pr::encode_repository(*parts);
    const std::string_view secret = text::trim_whitespace(secret_text);
    const std::string name = pr::parse_token_storage(parts->token).name;
    if (!looks_like_token_name(secret)) {
        parts->token = pr::merge_token_id_and_secret(name, secret);
    } else if (name.empty()) {
        // The entry holds a token name, and the field names none: the entry is the name.
        parts->token = std::string(secret);
    }
    std::string out = pr::encode_repository(*parts);
    wipe(parts->token);
    return out;
}

Result<RowRepository> read_row_repository(const std::optional<std::string>& ref, std::string_view stored) {
    auto parts = decode(stored);
    if (!parts) return fail(parts.error());
    pr::repair_repository_parts(*parts);
    RowRepository out;
    if (!parts->api_token_secret().empty() || !ref) {
        out.repository = pr::encode_repository(*parts);
        out.secret_read = !parts->api_token_secret().empty();
        return out;
    }
    CORVANTA_TRY(auto entry, load_profile_secret(*ref));
    if (!entry) {
        out.repository = pr::encode_repository(*parts);
        return out;
    }
    out.entry_was_token_name = misstored_token_name(*parts, *entry).has_value();
    auto joined = join_secret(stored, *entry);
    wipe(*entry);
    CORVANTA_TRY(out.repository, std::move(joined));
    out.secret_read = !out.entry_was_token_name;
    return out;
}

Result<std::string> secret_to_store(const pr::PbsRepositoryParts& parts) {
    std::string secret = parts.api_token_secret();
    if (text::trim_whitespace(secret).empty()) {
        wipe(secret);
        return fail(CoreError::pbs_command("API token secret is required"));
    }
    std::string out(text::trim_whitespace(secret));
    wipe(secret);
    return out;
}

std::optional<std::string> misstored_token_name(const pr::PbsRepositoryParts& parts, std::string_view stored_secret) {
    const pr::TokenSplit split = pr::parse_token_storage(parts.token);
    if (!split.name.empty() || !split.secret.empty()) return std::nullopt;
    const std::string_view candidate = text::trim_whitespace(stored_secret);
    if (!looks_like_token_name(candidate)) return std::nullopt;
    return std::string(candidate);
}

LegacySecret legacy_secret_for_row(std::int64_t profile_id, std::string_view stored,
                                   const std::optional<std::string>& row_version) {
    LegacySecret out;
    // Older versions' plaintext files become entries named by id first.
    if (!vault::migrate_legacy_secrets()) return out;
    const bool pending = paths::is_file(vault::entry_path(SecretKind::PendingProfileToken, profile_id));
    if (pending) {
        auto match = pending_for_row(profile_id, stored, row_version);
        if (!match) return out;
        out.found = true;
        if (match->secret) {
            out.decided = true;
            out.secret = std::move(match->secret);
            return out;
        }
        if (match->unusable) {
            // Whether it was the row's change cannot be told: the token entry may be the secret of
            // the row's previous server and login, so the row takes none.
            out.decided = true;
            return out;
        }
    }
    auto entry = vault::vault_load(SecretKind::ProfileToken, profile_id);
    if (!entry) {
        if (!vault::is_damaged_entry(entry.error(), SecretKind::ProfileToken, profile_id)) return out;
        out.found = true;
        out.decided = true;
        return out;
    }
    out.decided = true;
    out.found =
        out.found || entry->has_value() || paths::is_file(vault::entry_path(SecretKind::ProfileToken, profile_id));
    out.secret = std::move(*entry);
    return out;
}

Result<void> remove_legacy_entries(std::int64_t profile_id) {
    CORVANTA_TRY_VOID(vault::vault_delete(SecretKind::ProfileToken, profile_id));
    return vault::vault_delete(SecretKind::PendingProfileToken, profile_id);
}

bool has_encryption_key_password(std::int64_t key_id) {
    auto stored = vault::vault_load(SecretKind::EncryptionPassword, key_id);
    if (!stored || !*stored) return false;
    const bool present = !(*stored)->empty();
    wipe(*stored);
    return present;
}

Result<void> store_encryption_key_password(std::int64_t key_id, std::string_view password) {
    return vault::vault_store(SecretKind::EncryptionPassword, key_id, password);
}

}  // namespace corvanta::secrets
