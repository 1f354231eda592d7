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

// The profile's token entry as the profile's reads take it. One that can never be read again
// (damaged while the vault key opens the other entries) is no secret: it is set aside, so that
// the profile reads as one without a secret, whose backups say to save it again, and a new secret
// takes its place. A key or file-system failure stays a failure.
Result<std::optional<std::string>> load_own_entry(std::int64_t profile_id) {
    auto entry = vault::vault_load(SecretKind::ProfileToken, profile_id);
    if (entry || !vault::is_damaged_entry(entry.error(), SecretKind::ProfileToken, profile_id)) return entry;
    log::warn(kTarget, "a profile's API token entry cannot be read; it is set aside and the profile has no secret",
              {{"profile_id", profile_id}, {"err", entry.error().display()}});
    if (auto aside = vault::set_aside_damaged(SecretKind::ProfileToken, profile_id); !aside) {
        log::warn(kTarget, "a damaged API token entry could not be set aside",
                  {{"profile_id", profile_id}, {"err", aside.error().display()}});
    } else if (!*aside) {
        // A write put a new entry in place meanwhile: that one is the profile's.
        return vault::vault_load(SecretKind::ProfileToken, profile_id);
    }
    return std::optional<std::string>();
}

}  // namespace

bool has_api_token(std::int64_t profile_id) {
    auto stored = vault::vault_load(SecretKind::ProfileToken, profile_id);
    if (!stored || !*stored) return false;
    const bool present = !text::trim_whitespace(**stored).empty();
    wipe(*stored);
    return present;
}

bool may_hold_api_token(std::int64_t profile_id) {
    const auto index = vault::EntryIndex::read();
    // A folder that cannot be listed, or an entry that cannot be deciphered now, may still hold
    // a secret that a later read gets.
    if (!index || index->stored(SecretKind::ProfileToken, profile_id)) return true;
    return has_api_token(profile_id);  // runs the move of older versions' plaintext files first
}

std::optional<std::string> load_stored_api_token(std::int64_t profile_id) {
    auto stored = vault::vault_load(SecretKind::ProfileToken, profile_id);
    if (!stored || !*stored) return std::nullopt;
    if (text::trim_whitespace(**stored).empty()) return std::nullopt;
    return std::move(*stored);
}

namespace {

// The token name and the text to store for parts that carry a secret, or the refusal.
struct StorageForm {
    std::string name;
    std::string text;
};

Result<StorageForm> storage_form(const pr::PbsRepositoryParts& parts) {
    pr::PbsRepositoryParts copy = parts;
    pr::repair_repository_parts(copy);
    std::string name = pr::token_id_for_storage(copy);
    if (name.empty()) {
        wipe(copy.token);
        return fail(CoreError::pbs_command("PBS API token name is required (e.g. 153-Test)"));
    }
    wipe(copy.token);
    copy.token = name;
    return StorageForm{std::move(name), pr::encode_repository(copy)};
}

// The pending entry: a line with kVersionMark and the token version the row is to hold, the
// repository text the row is to hold (compact JSON), a line break, the secret (none of them can
// hold a line break). Entries of an older release have no version line, and the oldest hold the
// token name in the text's place.
constexpr char kPendingSeparator = '\n';
constexpr char kVersionMark = '#';

}  // namespace

Result<std::string> persist_profile_credentials(std::int64_t profile_id, const pr::PbsRepositoryParts& parts) {
    std::string secret = parts.api_token_secret();
    if (secret.empty()) return fail(CoreError::pbs_command("API token secret is required"));
    auto stored = vault::vault_store(SecretKind::ProfileToken, profile_id, secret);
    wipe(secret);
    if (!stored) return fail(stored.error());
    CORVANTA_TRY(StorageForm form, storage_form(parts));
    return std::move(form.text);
}

Result<std::string> new_token_version() {
    if (sodium_init() < 0) return fail(CoreError::vault("vault cipher library could not be initialised"));
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return std::string(hex);
}

Result<std::string> stage_profile_credentials(std::int64_t profile_id, const pr::PbsRepositoryParts& parts,
                                              std::string_view token_version) {
    std::string secret = parts.api_token_secret();
    if (secret.empty()) return fail(CoreError::pbs_command("API token secret is required"));
    auto form = storage_form(parts);
    if (!form) {
        wipe(secret);
        return fail(form.error());
    }
    // The write of the row it is for, and the whole text that row is to hold: the secret goes with
    // that write, and with that server, user and token only.
    std::string entry = std::string(1, kVersionMark) + std::string(token_version) + kPendingSeparator + form->text +
                        kPendingSeparator + secret;
    wipe(secret);
    auto stored = vault::vault_store(SecretKind::PendingProfileToken, profile_id, entry);
    wipe(entry);
    if (!stored) return fail(stored.error());
    return std::move(form->text);
}

namespace {

// The pending entry's secret when the entry was written for the row `stored` is; none when
// nothing is pending, or the pending entry belongs to another row text (a write that has not
// reached the row, or never will). `unusable` tells an entry that holds nothing, which is dropped.
struct PendingMatch {
    std::optional<std::string> secret;
    bool unusable = false;
};

Result<PendingMatch> pending_for_row(std::int64_t profile_id, std::string_view stored,
                                     const std::optional<std::string>& row_version) {
    if (!paths::is_file(vault::entry_path(SecretKind::PendingProfileToken, profile_id))) return PendingMatch{};
    auto parts = pr::decode_repository(stored);
    if (!parts) return PendingMatch{};
    pr::repair_repository_parts(*parts);
    const std::string row_name = pr::parse_token_storage(parts->token).name;
    wipe(parts->token);
    if (row_name.empty()) return PendingMatch{};

    auto entry = vault::vault_load(SecretKind::PendingProfileToken, profile_id);
    if (!entry) {
        // A pending entry that cannot be deciphered under a good key (cut short, zeroed, a byte
        // changed) names no write and no secret: it is never taken, and it must not hold up the
        // profile, which goes on with its stored secret.
        if (!vault::is_damaged_entry(entry.error(), SecretKind::PendingProfileToken, profile_id)) {
            return fail(entry.error());
        }
        log::warn(kTarget, "a pending API token entry that cannot be read is not taken",
                  {{"profile_id", profile_id}, {"err", entry.error().display()}});
        return PendingMatch{std::nullopt, true};
    }
    if (!*entry) return PendingMatch{std::nullopt, true};
    std::string_view pending = **entry;
    // The write the entry was made for. The same text in the row says nothing by itself: an edit
    // of the name or the paths with a new secret for the same token leaves the text as it was.
    std::optional<std::string_view> written_by;
    if (pending.substr(0, 1) == std::string_view(&kVersionMark, 1)) {
        const std::size_t line = pending.find(kPendingSeparator);
        written_by = pending.substr(1, line == std::string_view::npos ? std::string_view::npos : line - 1);
        pending = line == std::string_view::npos ? std::string_view() : pending.substr(line + 1);
    }
    const std::size_t cut = pending.find(kPendingSeparator);
    const std::string_view secret =
        cut == std::string_view::npos ? std::string_view() : text::trim_whitespace(pending.substr(cut + 1));
    // A text names the whole target the secret was written for; a bare token name (an older
    // release's entry) only the token.
    const std::string_view written_for = pending.substr(0, cut);
    bool goes_with_row = written_for.substr(0, 1) == "{" ? written_for == stored : written_for == row_name;
    if (written_by) goes_with_row = goes_with_row && row_version && !written_by->empty() && *row_version == *written_by;
    PendingMatch match;
    if (!secret.empty() && goes_with_row) match.secret = std::string(secret);
    wipe(*entry);
    return match;
}

}  // namespace

Result<void> settle_pending_token(std::int64_t profile_id, std::string_view stored,
                                  const std::optional<std::string>& row_version) {
    CORVANTA_TRY(PendingMatch match, pending_for_row(profile_id, stored, row_version));
    if (match.unusable) return vault::vault_delete(SecretKind::PendingProfileToken, profile_id);
    // A write of another token that has not reached the row (or never will): not this row's.
    if (!match.secret) return {};
    auto promoted = vault::vault_store(SecretKind::ProfileToken, profile_id, *match.secret);
    wipe(match.secret);
    if (!promoted) return fail(promoted.error());
    return vault::vault_delete(SecretKind::PendingProfileToken, profile_id);
}

Result<std::optional<std::string>> hydrate_with_pending_token(std::int64_t profile_id, std::string_view stored,
                                                              const std::optional<std::string>& row_version) {
    CORVANTA_TRY(PendingMatch match, pending_for_row(profile_id, stored, row_version));
    if (!match.secret) return std::optional<std::string>();
    auto parts = decode(stored);
    if (!parts) {
        wipe(match.secret);
        return fail(parts.error());
    }
    pr::repair_repository_parts(*parts);
    parts->token = pr::merge_token_id_and_secret(pr::parse_token_storage(parts->token).name, *match.secret);
    wipe(match.secret);
    std::string out = pr::encode_repository(*parts);
    wipe(parts->token);
    return std::optional<std::string>(std::move(out));
}

Result<StagedToken> stage_token_change(std::int64_t profile_id, const pr::PbsRepositoryParts& parts) {
    CORVANTA_TRY(std::string version, new_token_version());
    CORVANTA_TRY(std::string text, stage_profile_credentials(profile_id, parts, version));
    std::string secret = parts.api_token_secret();
    auto prepared = vault::prepare_entry(SecretKind::ProfileToken, profile_id, text::trim_whitespace(secret));
    wipe(secret);
    if (!prepared) {
        discard_pending_token(profile_id);
        return fail(prepared.error());
    }
    return StagedToken{std::move(text), std::move(version), std::move(*prepared)};
}

Result<void> finish_token_change(std::int64_t profile_id, StagedToken staged) {
    CORVANTA_TRY_VOID(staged.token.put_in_place());
    return vault::vault_delete(SecretKind::PendingProfileToken, profile_id);
}

void discard_pending_token(std::int64_t profile_id) {
    (void)vault::vault_delete(SecretKind::PendingProfileToken, profile_id);
}

Result<std::string> migrate_repository_tokens(std::int64_t profile_id, std::string_view stored) {
    auto parts = decode(stored);
    if (!parts) return fail(parts.error());
    if (parts->api_token_secret().empty()) return std::string(stored);
    log::warn(kTarget, "migrating API token from database to encrypted vault", {{"profile_id", profile_id}});
    auto result = persist_profile_credentials(profile_id, *parts);
    wipe(parts->token);
    return result;
}

Result<std::string> hydrate_profile_repository(std::int64_t profile_id, std::string_view stored) {
    auto parts = decode(stored);
    if (!parts) return fail(parts.error());
    pr::repair_repository_parts(*parts);
    if (!parts->api_token_secret().empty()) return pr::encode_repository(*parts);

    auto entry = load_own_entry(profile_id);
    if (!entry) return fail(entry.error());
    if (!*entry) return pr::encode_repository(*parts);

    const std::string_view secret = text::trim_whitespace(**entry);
    const std::string name = pr::parse_token_storage(parts->token).name;
    if (!pr::is_valid_token_id(secret) || pr::is_likely_api_token_secret(secret)) {
        parts->token = pr::merge_token_id_and_secret(name, secret);
    } else if (name.empty()) {
        // The entry holds a token name, and the field names none: the entry is the name.
        parts->token = std::string(secret);
    }
    wipe(*entry);
    std::string out = pr::encode_repository(*parts);
    wipe(parts->token);
    return out;
}

Result<bool> repair_misstored_token_name(std::int64_t profile_id, pr::PbsRepositoryParts& parts) {
    const pr::TokenSplit split = pr::parse_token_storage(parts.token);
    if (!split.name.empty() || !split.secret.empty()) return false;

    auto entry = load_own_entry(profile_id);
    if (!entry) return fail(entry.error());
    if (!*entry) return false;
    const std::string_view candidate = text::trim_whitespace(**entry);
    if (!looks_like_token_name(candidate)) {
        wipe(*entry);
        return false;
    }

    parts.token = std::string(candidate);
    if (auto r = vault::vault_delete(SecretKind::ProfileToken, profile_id); !r) return fail(r.error());
    return true;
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
