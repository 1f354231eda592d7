// Encryption-key rows: creation and import in one transaction with the fake client, name rules,
// fingerprints filled in later, deletion refused while assigned, and stale placeholders.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "tests/support/client_fixture.hpp"
#include "tests/support/db_count.hpp"

namespace corvanta::db {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::FakePbs;
using corvanta::testing::Sandbox;
using encryption::CreateEncryptionKeyInput;
using encryption::EncryptionKey;
using encryption::ImportEncryptionKeyInput;

// Each test gets a fresh database next to the fake client, so ids start at 1 and the tests can
// name key files and vault entries by number.
class KeyRowsTest : public testing::ClientTest {
protected:
    void SetUp() override {
        // The base set-up goes first, because the database has to be opened inside the environment
        // it prepares.
        ClientTest::SetUp();
        auto opened = Database::open();
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
    }
    void TearDown() override {
        // The database is closed before the base class takes its environment down. The reset is
        // harmless if opening failed and the optional is still empty.
        db_.reset();
        ClientTest::TearDown();
    }
    // Valid only between a successful SetUp and TearDown, as the optional is not checked.
    Database& db() { return *db_; }

    // A failed ASSERT returns from this helper only, so the test continues; the statement is added
    // to the message to show which one failed.
    void exec(const std::string& sql) {
        auto r = db().connection().execute_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().text() << ": " << sql;
    }
    std::int64_t count(const std::string& sql) { return testing::query_count(db(), sql); }
    // A profile row naming key `key_id`.
    void add_profile(const std::string& name, std::optional<std::int64_t> key_id) {
        // The name goes into the SQL unescaped and must not contain a single quote. Without a key
        // id the column is set to NULL.
        exec("INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at, "
             "encryption_key_id) VALUES ('" + name + "', '{}', 'pc', '{}', '2024-01-01T00:00:00+00:00', "
             "'2024-01-01T00:00:00+00:00', " + (key_id ? std::to_string(*key_id) : "NULL") + ")");
    }
    // Builds the absolute form of the key_file column, which is relative to the data directory: id
    // 7 gives encryption-keys/7.json.
    static fs::path key_path(std::int64_t id) { return paths::data_dir() / "encryption-keys" / (std::to_string(id) + ".json"); }
    // The outer result says whether the vault could be read and the inner one whether it has an
    // entry. A vault error therefore counts as no password.
    static bool has_password(std::int64_t id) {
        auto r = vault::vault_load(vault::SecretKind::EncryptionPassword, id);
        return r && r->has_value();
    }

    std::optional<Database> db_;
};

TEST_F(KeyRowsTest, CreateGetAndList) {
    auto beta = db().create_encryption_key(CreateEncryptionKeyInput{" Beta ", "password-1", std::string("hint")});
    ASSERT_TRUE(beta.has_value()) << beta.error().display();
    // Surrounding blanks are removed before the name is stored.
    EXPECT_EQ(beta->name, "Beta");
    // The file is named after the row id, so its final path is known only once the row has an id.
    EXPECT_EQ(beta->key_file, "encryption-keys/" + std::to_string(beta->id) + ".json");
    EXPECT_EQ(beta->password_hint, "hint");
    EXPECT_TRUE(beta->password_configured);
    ASSERT_TRUE(beta->fingerprint.has_value());
    EXPECT_EQ(beta->fingerprint->size(), 64u);
    // Looks at the row itself, since the returned object alone would not prove that the
    // fingerprint and the file name were saved.
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys WHERE fingerprint IS NOT NULL AND key_file <> ''"), 1);

    auto alpha = db().create_encryption_key(CreateEncryptionKeyInput{"alpha", "password-2", std::nullopt});
    ASSERT_TRUE(alpha.has_value()) << alpha.error().display();
    auto listed = db().list_encryption_keys();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    // The list is ordered by name without regard to case. Plain byte order would put Beta first,
    // because capitals sort before small letters, and so would insertion order.
    EXPECT_EQ((*listed)[0].name, "alpha");
    EXPECT_EQ((*listed)[1], *beta);
    auto got = db().get_encryption_key(beta->id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *beta);

    auto missing = db().get_encryption_key(99);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "pbs command failed: encryption key not found: 99");
}

TEST_F(KeyRowsTest, NamesAreTrimmedAndComparedWithoutCase) {
    ASSERT_TRUE(db().create_encryption_key(CreateEncryptionKeyInput{"laptop", "password-1", std::nullopt}));
    // Forgets the calls of the successful creation, so the later check for an empty list covers
    // just the refused attempts.
    fake().clear_calls();
    // The message quotes the trimmed name with the capitals the caller typed, not the stored
    // spelling.
    auto r = db().create_encryption_key(CreateEncryptionKeyInput{"  Laptop ", "password-2", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: an encryption key named «Laptop» already exists — choose "
                                   "another name or delete the existing key");
    // Import follows the same name rule and applies it before the client is run.
    auto imported = db().import_encryption_key(ImportEncryptionKeyInput{"LAPTOP", "/x.json", "p", std::nullopt});
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().display(), "pbs command failed: an encryption key named «LAPTOP» already exists — "
                                          "choose another name or delete the existing key");
    // Blanks and tabs alone are trimmed to nothing, which counts as a missing name.
    r = db().create_encryption_key(CreateEncryptionKeyInput{" \t", "password-2", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: key name is required");
    EXPECT_TRUE(fake().calls().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys"), 1);
    auto exists = db().encryption_key_name_exists("LAPTOP");
    ASSERT_TRUE(exists.has_value());
    EXPECT_TRUE(*exists);
}

TEST_F(KeyRowsTest, AFailedCreationLeavesNothing) {
    // Makes the client fail while creating the key; its stderr line must reach the caller inside
    // the error message.
    fake().add_rule(R"({"command":"key create","read_lines":2,"stderr":["Error: no space left"],"exit":255})");
    auto r = db().create_encryption_key(CreateEncryptionKeyInput{"k", "password-1", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: could not create encryption key: Error: no space left");
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys"), 0);
    // The first row of an empty table gets id 1, so a leftover file or password of this attempt
    // would be found under that number.
    EXPECT_FALSE(fs::exists(key_path(1)));
    EXPECT_FALSE(has_password(1));

    // A key that made it to a file goes with the row when its password cannot be stored (a
    // folder where the vault entry would go).
    fake().clear_rules();
    // Starts the count afresh, so the single call expected below belongs to the second attempt.
    fake().clear_calls();
    // This relies on the failed attempt having been rolled back: the next creation gets id 1 again
    // and runs into the folder placed here.
    const fs::path entry = vault::entry_path(vault::SecretKind::EncryptionPassword, 1);
    fs::create_directories(entry);
    r = db().create_encryption_key(CreateEncryptionKeyInput{"k", "password-1", std::nullopt});
    ASSERT_FALSE(r.has_value());
    // One client call shows that the failure came after the key was made, so the missing file
    // below was removed and not simply never written.
    EXPECT_EQ(fake().calls().size(), 1u) << "the key was made";
    EXPECT_FALSE(fs::exists(key_path(1)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys"), 0);
    fs::remove(entry);
    auto ok = db().create_encryption_key(CreateEncryptionKeyInput{"k", "password-1", std::nullopt});
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    // Because ids are reused, a file or password left by a failed attempt would end up belonging
    // to the next key. That is why the clean-up has to cover all three places.
    EXPECT_EQ(ok->id, 1) << "the id of the failed attempts is handed out again";
}

TEST_F(KeyRowsTest, AnUnreadableFingerprintIsFilledInLater) {
    // Only reading the fingerprint fails. The creation must still succeed, with the column left
    // NULL.
    fake().add_rule(R"({"command":"key show","exit":1})");
    auto r = db().create_encryption_key(CreateEncryptionKeyInput{"k", "password-1", std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->fingerprint.has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys WHERE fingerprint IS NULL"), 1);
    fake().clear_rules();
    // Reading the key is what triggers the second try. The count below checks that the result was
    // written to the row and not just returned.
    auto got = db().get_encryption_key(r->id);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->fingerprint.has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys WHERE fingerprint IS NULL"), 0);
}

TEST_F(KeyRowsTest, ImportWithAWrongPasswordLeavesNothing) {
    const fs::path source = sandbox().root() / "exported.json";
    // Makes a key file outside the data directory, protected by a known password, to act as the
    // import source.
    FakePbs::make_key(source, "the-password");

    auto r = db().import_encryption_key(ImportEncryptionKeyInput{"Imported", source.string(), "not-the-password", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption password is incorrect");
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys"), 0);
    // Neither the row nor a copy of the key file may remain after the password is rejected.
    EXPECT_FALSE(fs::exists(key_path(1)));

    // The same name is accepted now, which it would not be if the failed import had left its row
    // behind.
    r = db().import_encryption_key(ImportEncryptionKeyInput{"Imported", source.string(), "the-password", std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->password_configured);
    EXPECT_TRUE(r->fingerprint.has_value());
    EXPECT_TRUE(fs::exists(key_path(r->id)));
}

TEST_F(KeyRowsTest, DeletionIsRefusedWhileAssigned) {
    auto k = db().create_encryption_key(CreateEncryptionKeyInput{"k", "password-1", std::nullopt});
    ASSERT_TRUE(k.has_value()) << k.error().display();
    // The names are inserted out of order to show that the result is sorted, and the profile
    // without a key must not be listed.
    add_profile("beta", k->id);
    add_profile("Alpha", k->id);
    add_profile("alpha", k->id);
    add_profile("other", std::nullopt);
    auto names = db().profiles_using_encryption_key(k->id);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));

    // A refused deletion must change nothing, so the row, the file and the stored password are
    // each checked afterwards.
    auto r = db().delete_encryption_key(k->id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption key is still assigned to one or more profiles");
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys"), 1);
    EXPECT_TRUE(fs::exists(key_path(k->id)));
    EXPECT_TRUE(has_password(k->id));

    // Clearing the assignments is enough to allow the deletion; the profiles themselves stay.
    exec("UPDATE profiles SET encryption_key_id = NULL");
    ASSERT_TRUE(db().delete_encryption_key(k->id).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys"), 0);
    EXPECT_FALSE(fs::exists(key_path(k->id)));
    EXPECT_FALSE(has_password(k->id));
    // Deleting a key that is already gone is reported as an error, not treated as success.
    r = db().delete_encryption_key(k->id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption key not found: " + std::to_string(k->id));
}

TEST_F(KeyRowsTest, ExportMarksAndTimestamps) {
    // An UPDATE that matches no row succeeds in SQL, so the unknown id has to be detected and
    // reported separately.
    auto r = db().mark_encryption_key_exported(5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption key not found: 5");

    // The row is inserted directly because its export time is not a date. Such a value is read as
    // never exported and does not make the key unreadable.
    exec("INSERT INTO encryption_keys (id, name, key_file, created_at, last_exported_at) VALUES "
         "(5, 'a', 'encryption-keys/5.json', '2024-01-02T03:04:05+00:00', 'last tuesday')");
    auto got = db().get_encryption_key(5);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_FALSE(got->last_exported_at.has_value());
    EXPECT_FALSE(got->password_configured);
    // Marking replaces the unreadable text with a real time, which the next read returns.
    ASSERT_TRUE(db().mark_encryption_key_exported(5).has_value());
    got = db().get_encryption_key(5);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->last_exported_at.has_value());

    // The creation time is treated more strictly than the export time: one row with an unreadable
    // created_at makes the whole listing fail, although row 5 is still valid.
    exec("INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES (6, 'b', 'x', 'yesterday')");
    auto listed = db().list_encryption_keys();
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().is<CoreError::Database>());
}

TEST_F(KeyRowsTest, StalePlaceholdersAreCleanedUp) {
    // Occupies the name, so that the creation attempted further down is refused.
    ASSERT_TRUE(db().create_encryption_key(CreateEncryptionKeyInput{"taken", "password-1", std::nullopt}));
    // An empty key_file marks a row whose creation was not completed. Row 40 is used by no profile
    // and may be removed.
    exec("INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES (40, 'left over', '', "
         "'2024-01-02T03:04:05+00:00')");
    exec("INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES (41, 'still named', '', "
         "'2024-01-02T03:04:05+00:00')");
    // The profile refers to row 41, which must therefore survive although its key_file is empty as
    // well.
    add_profile("p", 41);
    // Gives the placeholder a key file and a password, since both have to disappear together with
    // the row.
    Sandbox::write_file(key_path(40), "{}");
    ASSERT_TRUE(vault::vault_store(vault::SecretKind::EncryptionPassword, 40, "pw").has_value());

    // Even a creation refused for its name clears them first.
    auto r = db().create_encryption_key(CreateEncryptionKeyInput{"TAKEN", "password-2", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys WHERE id = 40"), 0);
    // Removing this row would take away the key that the profile still names.
    EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys WHERE id = 41"), 1);
    EXPECT_FALSE(fs::exists(key_path(40)));
    EXPECT_FALSE(has_password(40));
}

TEST_F(KeyRowsTest, StoringAPasswordChecksItAndFillsTheFingerprint) {
    const fs::path source = sandbox().root() / "k.json";
    FakePbs::make_key(source, "the-password");
    // No key has been created through the database in this test, so the folder for the copy has to
    // be made by hand.
    fs::create_directories(key_path(7).parent_path());
    fs::copy_file(source, key_path(7));
    // Sets up a key whose file is in place but whose password the vault does not have.
    exec("INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES (7, 'k', 'encryption-keys/7.json', "
         "'2024-01-02T03:04:05+00:00')");
    auto got = db().get_encryption_key(7);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->fingerprint.has_value()) << "no password stored, no fingerprint read";
    EXPECT_FALSE(got->password_configured);

    // With the password available the fingerprint can be read, so one call returns the key with
    // both values filled in.
    auto r = db().store_encryption_key_password(7, "the-password");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->password_configured);
    EXPECT_TRUE(r->fingerprint.has_value());
    // There is no row 8, and a password for an unknown key is refused.
    EXPECT_FALSE(db().store_encryption_key_password(8, "x").has_value());
}

}  // namespace
}  // namespace corvanta::db
