/*
 * Checks how the text of a profile row and the secrets in the vault are joined and kept apart.
 * Secrets are put into the sandbox's vault first, then the function under test gets a row text
 * built by `json`, and the result is decoded again so that its parts can be compared. The vault
 * key is the state these steps share: `damage_key` spoils it on purpose, so it has to come after
 * the entries a test needs, and what runs after it shows whether a call depends on the key. The
 * later tests cover secrets filed under a profile id, with or without a pending change beside
 * them, and key passwords.
 */
#include "core/secrets/secrets.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/secrets/vault.hpp"
#include "tests/support/records.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::secrets {
namespace {

namespace fs = std::filesystem;
namespace pr = pbs_repository;
using corvanta::testing::parts;
using corvanta::testing::SandboxTest;
using vault::SecretKind;

// A made-up 36-character token secret in UUID notation.
const std::string S = "0f3b9c1e-5a7d-4c2b-9e8f-1a2b3c4d5e6f";

std::string json(const pr::PbsRepositoryParts& p) { return pr::encode_repository(p); }

// An ASSERT in a helper leaves only the helper, so after a failed store the calling test goes on
// and its later checks fail too.
void store_token(std::int64_t id, const std::string& text) {
    ASSERT_TRUE(vault::vault_store(SecretKind::ProfileToken, id, text).has_value());
}

// Makes every later vault access that needs the key fail.
void damage_key() { corvanta::testing::Sandbox::write_file(vault::key_path(), std::string(31, 'k')); }

// Gives a successful result the text "<ok>", so a call that should have failed shows up as a plain
// mismatch and `error()` is never asked of a result that holds a value.
template <class T>
std::string error_text(const Result<T>& r) {
    return r ? std::string("<ok>") : r.error().display();
}

class SecretsTest : public SandboxTest {};

// A reference entry holding `text`; its reference.
std::string store_ref(const std::string& text) {
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a string cannot do.
    auto ref = vault::new_secret_ref();
    EXPECT_TRUE(ref.has_value());
    EXPECT_TRUE(vault::store_secret(*ref, text).has_value());
    return *ref;
}

// ------------------------------------------------------------------------------------------------
// What is stored

TEST_F(SecretsTest, TheSecretToStoreIsTheTrimmedSecretOfTheParts) {
    struct Case {
        const char* what;
        pr::PbsRepositoryParts parts;
    };
    // Three places a token's name can stand: before "=" in the token field, after "!" in the user
    // field, or before "@pbs!" in the token field. Each row must give the bare 36 characters of S,
    // without the name and without the blanks around it in the second row.
    const std::vector<Case> cases = {
        {"name=secret", parts("alice@pbs!nightly", "backup-nas", "nightly=" + S, "store1")},
        {"the token id in the user field, the bare secret in the token field",
         parts("alice@pbs!nightly", "backup-nas", " " + S + " ", "store1")},
        {"the display form", parts("alice", "backup-nas", "nightly@pbs!" + S, "store1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto secret = secret_to_store(c.parts);
        ASSERT_TRUE(secret.has_value()) << secret.error().display();
        EXPECT_EQ(*secret, S);
    }
    // The token name in the user field does not make up for a blank token field: two blanks count
    // as no secret, and that is an error and not an empty value.
    EXPECT_EQ(error_text(secret_to_store(parts("alice@pbs!nightly", "backup-nas", "  ", "store1"))),
              "pbs command failed: API token secret is required");
}

// ------------------------------------------------------------------------------------------------
// Hydrating

TEST_F(SecretsTest, ARowsRepositoryIsJoinedToItsStoredSecret) {
    // `entry` is the text behind the row's reference, and none means that the row has no reference
    // at all. `want_token` is the token field expected after joining.
    struct Case {
        std::string name;
        std::string stored;
        std::optional<std::string> entry;
        std::string want_token;
        bool secret_read;
        bool entry_was_token_name = false;
    };
    // A name in the row and a secret in the entry join to "nightly=" + S; without a name the
    // secret stands alone. An entry that holds just "nightly" is taken for a name: beside a blank
    // field it fills the field, is flagged and does not count as a secret, while beside "daily"
    // the field stays as it is, without the flag. A blank entry counts as no secret.
    const std::vector<Case> cases = {
        {"name and entry", json(parts("alice@pbs", "h", "nightly", "d")), S, "nightly=" + S, true},
        {"blank field", json(parts("alice@pbs", "h", "", "d")), S, S, true},
        {"no entry", "alice@pbs@h!nightly@d", std::nullopt, "nightly", false},
        {"entry holds a name", json(parts("alice@pbs", "h", "", "d")), "nightly", "nightly", false, true},
        {"entry holds a name, field has one", json(parts("alice@pbs", "h", "daily", "d")), "nightly", "daily", true},
        {"name in the user field", json(parts("alice@pbs!nightly", "h", "", "d")), S, "nightly=" + S, true},
        {"a blank entry", json(parts("alice@pbs", "h", "nightly", "d")), "   ", "nightly", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> ref = c.entry ? std::optional(store_ref(*c.entry)) : std::nullopt;
        auto read = read_row_repository(ref, c.stored);
        ASSERT_TRUE(read.has_value()) << read.error().display();
        // Compared as decoded parts, because one of the rows is stored in the plain
        // "user@host!token@store" form and the others come from the encoder.
        auto back = pr::decode_repository(read->repository);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->token, c.want_token);
        // Holds for the row with "alice@pbs!nightly" too: its token name moves out of the user
        // field and into the token.
        EXPECT_EQ(back->user, "alice@pbs");
        EXPECT_EQ(read->secret_read, c.secret_read);
        EXPECT_EQ(read->entry_was_token_name, c.entry_was_token_name);
    }
    // A reference whose entry is gone is no secret.
    auto gone = read_row_repository(std::string(32, 'a'), json(parts("alice@pbs", "h", "nightly", "d")));
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(pr::decode_repository(gone->repository)->token, "nightly");
    EXPECT_FALSE(gone->secret_read);
}

TEST_F(SecretsTest, ARowWithASecretInItsTextDoesNotReadTheVault) {
    const std::string ref = store_ref(S);
    // Only after `store_ref`, which needs a working key to write the entry.
    damage_key();
    const std::string stored = json(parts("alice@pbs", "h", "nightly=other-secret-value-that-is-long-enough", "d"));
    auto read = read_row_repository(ref, stored);
    ASSERT_TRUE(read.has_value());
    // The text comes back unchanged although the reference leads to a different secret, S: what
    // the row itself carries wins.
    EXPECT_EQ(read->repository, stored);
    EXPECT_TRUE(read->secret_read);

    // The counterpart: the same reference beside a row with only a name does need the key and
    // fails. This proves that the key is really unusable, and so that the read above got by
    // without it.
    auto needs_vault = read_row_repository(ref, json(parts("alice@pbs", "h", "nightly", "d")));
    EXPECT_EQ(error_text(needs_vault), "pbs command failed: vault.key is invalid (expected 32 bytes)");
    // The row is judged before the vault is asked: with the key still damaged, the error is about
    // the repository text, whose user is a number and not a string.
    EXPECT_EQ(error_text(read_row_repository(ref, "{\"user\":1}")), "pbs command failed: repository string is empty");
}

// ------------------------------------------------------------------------------------------------
// A token name stored as the secret

TEST_F(SecretsTest, AMisstoredTokenNameIsToldOnlyBesideABlankField) {
    // Two blanks count as a blank field. S in the entry is a real secret and so no misstored name,
    // and a field that already says "daily" leaves nothing to tell.
    EXPECT_EQ(misstored_token_name(parts("alice@pbs", "h", "  ", "d"), "nightly"), "nightly");
    EXPECT_EQ(misstored_token_name(parts("alice@pbs", "h", "", "d"), S), std::nullopt);
    EXPECT_EQ(misstored_token_name(parts("alice@pbs", "h", "daily", "d"), "nightly"), std::nullopt);
}

// ------------------------------------------------------------------------------------------------
// What an earlier release left by profile id

// A token change of the previous release, cut short: its pending entry waits beside the old token,
// and goes with the row only when the row holds the text and the version it was written for. One
// that cannot be read gives the row no secret: the token entry may be its previous server's.
TEST_F(SecretsTest, AnEarlierReleasesPendingChangeGoesWithTheRowItWasWrittenFor) {
    // Differs from S, so the secret that comes back tells which of the two entries was used.
    const std::string newer = "5d6e7f80-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
    const std::string old_row = json(parts("alice@pbs", "h", "nightly", "d"));
    const std::string new_row = json(parts("alice@pbs", "h", "weekly", "d"));
    struct Case {
        const char* what;
        std::string row;
        std::optional<std::string> version;
        std::optional<std::string> pending;  // the pending entry's bytes; none: no entry
        std::optional<std::string> want;
    };
    // The pending form with a version: "#" and the version on the first line, then the row's text,
    // then the new secret.
    const std::string written = "#v2\n" + new_row + "\n" + newer;
    // With `written`, both the text and "v2" must match: the new row at "v1" or without a version
    // still gets S. Entries without the "#" line are matched by the row's text alone, or by the
    // token name alone, as "weekly" is for the new row. The blank entry gives no secret instead of
    // falling back to S.
    const std::vector<Case> cases = {
        {"nothing pending", old_row, "v1", std::nullopt, S},
        {"the row write never happened", old_row, "v1", written, S},
        {"the row holds the new text and version", new_row, "v2", written, newer},
        {"the same text from an earlier write", new_row, "v1", written, S},
        {"the same text and no version", new_row, std::nullopt, written, S},
        {"an older release's entry without a version", new_row, std::nullopt, new_row + "\n" + newer, newer},
        {"the oldest form: the token name", new_row, std::nullopt, "weekly\n" + newer, newer},
        {"a blank pending entry", new_row, "v2", "   ", std::nullopt},
    };
    // A fresh id for each case, so no case can see another's entries.
    std::int64_t id = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_token(id, S);
        if (c.pending) {
            ASSERT_TRUE(vault::vault_store(SecretKind::PendingProfileToken, id, *c.pending));
        }
        const LegacySecret legacy = legacy_secret_for_row(id, c.row, c.version);
        // Decided and found even where `want` is none: an entry that gives no usable secret is
        // still an entry, and only `secret` tells the difference.
        EXPECT_TRUE(legacy.decided);
        EXPECT_TRUE(legacy.found);
        EXPECT_EQ(legacy.secret, c.want);
        // Both entries must go, whichever of them supplied the secret.
        ASSERT_TRUE(remove_legacy_entries(id));
        EXPECT_FALSE(fs::exists(vault::entry_path(SecretKind::ProfileToken, id)));
        EXPECT_FALSE(fs::exists(vault::entry_path(SecretKind::PendingProfileToken, id)));
        ++id;
    }
    // A damaged pending entry (the key check proves the key): decided, no secret.
    store_token(id, S);
    // Stored properly first and then overwritten with 60 zero bytes, which are in neither entry
    // form.
    ASSERT_TRUE(vault::vault_store(SecretKind::PendingProfileToken, id, written));
    corvanta::testing::Sandbox::write_file(vault::entry_path(SecretKind::PendingProfileToken, id),
                                           std::string(60, '\0'));
    // The row and version are the ones the entry was written for, so an intact one would have
    // given `newer`. The older S must not be handed out in its place.
    const LegacySecret damaged = legacy_secret_for_row(id, new_row, "v2");
    EXPECT_TRUE(damaged.decided);
    EXPECT_EQ(damaged.secret, std::nullopt);
    // Nothing for the id: decided, nothing found.
    const LegacySecret none = legacy_secret_for_row(id + 1, new_row, "v2");
    // Found is what sets this apart from the damaged entry above: both are decided and neither has
    // a secret.
    EXPECT_TRUE(none.decided);
    EXPECT_FALSE(none.found);
    // Under a key that cannot be read nothing is decided.
    damage_key();
    // The token entry for this id is still there, but without a usable key the answer stays open
    // and must not be read as "no secret".
    EXPECT_FALSE(legacy_secret_for_row(id, new_row, "v2").decided);
}

TEST_F(SecretsTest, KeyPasswords) {
    // A query for an id without an entry simply says no.
    EXPECT_FALSE(has_encryption_key_password(1));
    ASSERT_TRUE(store_encryption_key_password(1, "  correct horse  ").has_value());
    EXPECT_TRUE(has_encryption_key_password(1));
    // The password is kept exactly: the key file was made with exactly these characters.
    auto stored = vault::vault_load(SecretKind::EncryptionPassword, 1);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, "  correct horse  ");

    // Storing a blank password succeeds, yet it does not count as one afterwards.
    ASSERT_TRUE(store_encryption_key_password(2, "   ").has_value());
    EXPECT_FALSE(has_encryption_key_password(2));

    damage_key();
    // The query has no way to report an error, so an entry that cannot be read looks like no
    // password, even for id 1 stored above. Storing does report the key failure.
    EXPECT_FALSE(has_encryption_key_password(1));
    EXPECT_EQ(error_text(store_encryption_key_password(3, "password")),
              "pbs command failed: vault.key is invalid (expected 32 bytes)");
}

}  // namespace
}  // namespace corvanta::secrets
