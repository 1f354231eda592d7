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

std::optional<std::string> stored_token(std::int64_t id) {
    auto r = vault::vault_load(SecretKind::ProfileToken, id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
}

void store_token(std::int64_t id, const std::string& text) {
    ASSERT_TRUE(vault::vault_store(SecretKind::ProfileToken, id, text).has_value());
}

// Makes every later vault access that needs the key fail.
void damage_key() { corvanta::testing::Sandbox::write_file(vault::key_path(), std::string(31, 'k')); }

template <class T>
std::string error_text(const Result<T>& r) {
    return r ? std::string("<ok>") : r.error().display();
}

class SecretsTest : public SandboxTest {};

// ------------------------------------------------------------------------------------------------
// Persisting

TEST_F(SecretsTest, PersistStoresTheSecretAndKeepsOnlyTheName) {
    auto text = persist_profile_credentials(1, parts("alice@pbs!nightly", "backup-nas", "nightly=" + S, "store1"));
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, json(parts("alice@pbs", "backup-nas", "nightly", "store1")));
    EXPECT_EQ(text->find(S), std::string::npos);
    EXPECT_EQ(stored_token(1), S);

    // The token id as the server shows it in the user field, the bare secret in the token field.
    auto split_fields = persist_profile_credentials(3, parts("alice@pbs!nightly", "backup-nas", S, "store1"));
    ASSERT_TRUE(split_fields.has_value()) << split_fields.error().display();
    EXPECT_EQ(*split_fields, json(parts("alice@pbs", "backup-nas", "nightly", "store1")));
    EXPECT_EQ(stored_token(3), S);

    // The display form of a token in the token field.
    auto display_form = persist_profile_credentials(2, parts("alice", "backup-nas", "nightly@pbs!" + S, "store1"));
    ASSERT_TRUE(display_form.has_value());
    EXPECT_EQ(*display_form, json(parts("alice", "backup-nas", "nightly", "store1")));
    EXPECT_EQ(stored_token(2), S);
}

TEST_F(SecretsTest, PersistFailures) {
    auto no_name = persist_profile_credentials(3, parts("alice@pbs", "backup-nas", S, "store1"));
    EXPECT_EQ(error_text(no_name), "pbs command failed: PBS API token name is required (e.g. 153-Test)");
    EXPECT_EQ(stored_token(3), S);  // stored before the name was found missing

    auto no_secret = persist_profile_credentials(4, parts("alice@pbs!nightly", "backup-nas", "  ", "store1"));
    EXPECT_EQ(error_text(no_secret), "pbs command failed: API token secret is required");
    EXPECT_FALSE(fs::exists(vault::entry_path(SecretKind::ProfileToken, 4)));

    damage_key();
    auto vault_broken = persist_profile_credentials(5, parts("alice@pbs", "h", "nightly=" + S, "d"));
    EXPECT_EQ(error_text(vault_broken), "pbs command failed: vault.key is invalid (expected 32 bytes)");
}

// ------------------------------------------------------------------------------------------------
// Migrating secrets out of stored repository texts

// A token change in three steps: the new pair waits beside the old token until the row holds the
// text and the version it was written for.
TEST_F(SecretsTest, AStagedTokenReplacesTheOldOneOnlyOnceTheRowNamesIt) {
    const std::string newer = "5d6e7f80-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
    const std::string old_row = json(parts("alice@pbs", "h", "nightly", "d"));
    const std::string new_row = json(parts("alice@pbs", "h", "weekly", "d"));
    const std::optional<std::string> written = "v2";
    struct Case {
        const char* what;
        std::string row;                     // what the row names when the profile is read
        std::optional<std::string> version;  // the row's token version then
        std::optional<std::string> token;    // the profile's token afterwards
        bool pending;                        // whether the pending entry is still there
    };
    const std::vector<Case> cases = {
        {"the row write never happened", old_row, "v1", S, true},
        {"the row holds the new name", new_row, written, newer, false},
        // An edit of anything but the token with a new secret leaves the text as it was: only the
        // version tells the committed write from one a crash cut short.
        {"the row holds the same text from an earlier write", new_row, "v1", S, true},
        {"the row holds the same text and no version", new_row, std::nullopt, S, true},
        // The secret was written for that server: the same token name on another is not its row.
        {"the row names the token on another server", json(parts("alice@pbs", "elsewhere", "weekly", "d")), written, S,
         true},
        {"unreadable row text", "not json", written, S, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_token(7, S);
        auto text = stage_profile_credentials(7, parts("alice@pbs", "h", "weekly=" + newer, "d"), *written);
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_EQ(*text, new_row);
        EXPECT_EQ(stored_token(7), S);  // staging leaves the token the row still names
        ASSERT_TRUE(settle_pending_token(7, c.row, c.version).has_value());
        EXPECT_EQ(stored_token(7), c.token);
        EXPECT_EQ(fs::exists(vault::entry_path(SecretKind::PendingProfileToken, 7)), c.pending);
        discard_pending_token(7);
        EXPECT_FALSE(fs::exists(vault::entry_path(SecretKind::PendingProfileToken, 7)));
    }
    // Nothing pending: nothing to do, and the refusals are persist's.
    EXPECT_TRUE(settle_pending_token(8, new_row, written).has_value());
    EXPECT_EQ(stored_token(8), std::nullopt);
    EXPECT_EQ(error_text(stage_profile_credentials(8, parts("alice@pbs", "h", S, "d"), *written)),
              "pbs command failed: PBS API token name is required (e.g. 153-Test)");
    EXPECT_EQ(error_text(stage_profile_credentials(8, parts("alice@pbs!nightly", "h", " ", "d"), *written)),
              "pbs command failed: API token secret is required");
    EXPECT_FALSE(fs::exists(vault::entry_path(SecretKind::PendingProfileToken, 8)));
}

TEST_F(SecretsTest, MigrateMovesASecretIntoTheVault) {
    log::CaptureSink sink;
    const std::string stored = json(parts("alice@pbs", "backup-nas", "nightly=" + S, "store1"));
    auto text = migrate_repository_tokens(6, stored);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, json(parts("alice@pbs", "backup-nas", "nightly", "store1")));
    EXPECT_EQ(stored_token(6), S);
    EXPECT_TRUE(sink.contains("migrating API token from database to encrypted vault profile_id=6"));
    EXPECT_FALSE(sink.contains(S));
}

TEST_F(SecretsTest, MigrateLeavesATextWithoutSecretAlone) {
    for (const std::string& stored : {std::string("alice@pbs@backup-nas:8007!nightly@store1"),
                                     std::string(" {\"user\":\"alice@pbs\", \"host\":\"h\",\"token\":\"nightly\",\"datastore\":\"d\"}")}) {
        SCOPED_TRACE(stored);
        auto text = migrate_repository_tokens(7, stored);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, stored);
    }
    EXPECT_FALSE(fs::exists(vault::key_path()));
    EXPECT_FALSE(fs::exists(vault::entry_path(SecretKind::ProfileToken, 7)));

    EXPECT_EQ(error_text(migrate_repository_tokens(7, "backup-nas")), "pbs command failed: missing datastore after '@'");
    EXPECT_EQ(error_text(migrate_repository_tokens(7, " ")), "pbs command failed: repository string is empty");
}

// ------------------------------------------------------------------------------------------------
// Hydrating

TEST_F(SecretsTest, HydratePutsTheStoredSecretBack) {
    struct Case {
        std::string name;
        std::string stored;
        std::optional<std::string> entry;
        std::string want_token;
    };
    const std::vector<Case> cases = {
        {"name and entry", json(parts("alice@pbs", "h", "nightly", "d")), S, "nightly=" + S},
        {"blank field", json(parts("alice@pbs", "h", "", "d")), S, S},
        {"no entry", "alice@pbs@h!nightly@d", std::nullopt, "nightly"},
        {"entry holds a name", json(parts("alice@pbs", "h", "", "d")), "nightly", "nightly"},
        {"entry holds a name, field has one", json(parts("alice@pbs", "h", "daily", "d")), "nightly", "daily"},
        {"name in the user field", json(parts("alice@pbs!nightly", "h", "", "d")), S, "nightly=" + S},
    };
    std::int64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.entry) store_token(id, *c.entry);
        auto text = hydrate_profile_repository(id, c.stored);
        ASSERT_TRUE(text.has_value()) << text.error().display();
        auto back = pr::decode_repository(*text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->token, c.want_token);
        EXPECT_EQ(back->user, "alice@pbs");
        ++id;
    }
}

TEST_F(SecretsTest, HydrateWithASecretInTheTextDoesNotReadTheVault) {
    store_token(30, S);
    damage_key();
    const std::string stored = json(parts("alice@pbs", "h", "nightly=other-secret-value-that-is-long-enough", "d"));
    auto text = hydrate_profile_repository(30, stored);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, stored);

    auto needs_vault = hydrate_profile_repository(30, json(parts("alice@pbs", "h", "nightly", "d")));
    EXPECT_EQ(error_text(needs_vault), "pbs command failed: vault.key is invalid (expected 32 bytes)");
    EXPECT_EQ(error_text(hydrate_profile_repository(30, "{\"user\":1}")), "pbs command failed: repository string is empty");
}

// ------------------------------------------------------------------------------------------------
// Repairing a token name stored as the secret

TEST_F(SecretsTest, RepairMisstoredTokenName) {
    store_token(40, "nightly");
    auto p = parts("alice@pbs", "h", "  ", "d");
    auto repaired = repair_misstored_token_name(40, p);
    ASSERT_TRUE(repaired.has_value());
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(p.token, "nightly");
    EXPECT_FALSE(fs::exists(vault::entry_path(SecretKind::ProfileToken, 40)));

    // A real secret stays where it is.
    store_token(41, S);
    auto q = parts("alice@pbs", "h", "", "d");
    auto kept = repair_misstored_token_name(41, q);
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(*kept);
    EXPECT_EQ(q.token, "");
    EXPECT_EQ(stored_token(41), S);

    // No entry: nothing to repair.
    auto r = parts("alice@pbs", "h", "", "d");
    auto none = repair_misstored_token_name(42, r);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
}

TEST_F(SecretsTest, RepairWithAFilledTokenFieldDoesNotReadTheVault) {
    store_token(43, "nightly");
    damage_key();
    auto p = parts("alice@pbs", "h", "nightly", "d");
    auto r = repair_misstored_token_name(43, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);

    auto blank = parts("alice@pbs", "h", "", "d");
    EXPECT_EQ(error_text(repair_misstored_token_name(43, blank)),
              "pbs command failed: vault.key is invalid (expected 32 bytes)");
}

// ------------------------------------------------------------------------------------------------
// Presence checks and key passwords

TEST_F(SecretsTest, PresenceChecksCountFailuresAsNone) {
    EXPECT_FALSE(has_api_token(50));
    EXPECT_EQ(load_stored_api_token(50), std::nullopt);
    store_token(50, " " + S + " ");
    EXPECT_TRUE(has_api_token(50));
    EXPECT_EQ(load_stored_api_token(50), S);
    store_token(51, "   ");
    EXPECT_FALSE(has_api_token(51));
    EXPECT_EQ(load_stored_api_token(51), std::nullopt);

    damage_key();
    EXPECT_FALSE(has_api_token(50));
    EXPECT_EQ(load_stored_api_token(50), std::nullopt);
}

TEST_F(SecretsTest, KeyPasswords) {
    EXPECT_FALSE(has_encryption_key_password(1));
    ASSERT_TRUE(store_encryption_key_password(1, "  correct horse  ").has_value());
    EXPECT_TRUE(has_encryption_key_password(1));
    // The password is kept exactly: the key file was made with exactly these characters.
    auto stored = vault::vault_load(SecretKind::EncryptionPassword, 1);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, "  correct horse  ");

    ASSERT_TRUE(store_encryption_key_password(2, "   ").has_value());
    EXPECT_FALSE(has_encryption_key_password(2));

    damage_key();
    EXPECT_FALSE(has_encryption_key_password(1));
    EXPECT_EQ(error_text(store_encryption_key_password(3, "password")),
              "pbs command failed: vault.key is invalid (expected 32 bytes)");
}

TEST_F(SecretsTest, WorkedExampleOfAProfileLifetime) {
    // A new profile is created with its secret.
    auto stored = persist_profile_credentials(60, parts("alice@pbs", "backup-nas", "nightly=" + S, "store1"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(pr::decode_repository(*stored)->token, "nightly");
    EXPECT_TRUE(has_api_token(60));

    // Before a backup the secret is put back.
    auto hydrated = hydrate_profile_repository(60, *stored);
    ASSERT_TRUE(hydrated.has_value());
    EXPECT_EQ(pr::decode_repository(*hydrated)->token, "nightly=" + S);

    // An older version left the secret in the database.
    auto migrated = migrate_repository_tokens(61, json(parts("alice@pbs", "backup-nas", "nightly=" + S, "store1")));
    ASSERT_TRUE(migrated.has_value());
    EXPECT_EQ(pr::decode_repository(*migrated)->token, "nightly");
    EXPECT_EQ(load_stored_api_token(61), S);
}

}  // namespace
}  // namespace corvanta::secrets
