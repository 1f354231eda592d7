// Key arguments of client commands and the location of key files.
#include "core/client/encryption.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/secrets/vault.hpp"
#include "tests/support/records.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::encryption {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::Sandbox;
using corvanta::testing::env_of;
using corvanta::testing::SandboxTest;

// Adds nothing to SandboxTest; it gives these tests their own suite name and access to sandbox().
class KeyArgumentsTest : public SandboxTest {};

TEST_F(KeyArgumentsTest, KeyPaths) {
    EXPECT_EQ(key_file_text(12), "encryption-keys/12.json");
    // A relative key path resolves under the corvanta folder of the data home, while an absolute
    // one, such as a key on removable media, comes back unchanged.
    EXPECT_EQ(key_absolute_path("encryption-keys/12.json"), sandbox().data_home() / "corvanta" / "encryption-keys" / "12.json");
    EXPECT_EQ(key_absolute_path("/media/usb/key.json"), fs::path("/media/usb/key.json"));
}

TEST_F(KeyArgumentsTest, ModesAddTheirArguments) {
    struct Case {
        KeyMode mode;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // Only Backup adds --crypt-mode, and None adds nothing even though a key path and password are
    // passed in. The space in "p w" checks that the password stays whole in one environment entry.
    const std::vector<Case> cases = {
        {KeyMode::Backup, {"--keyfile=/k.json", "--crypt-mode=encrypt"}, {"PBS_ENCRYPTION_PASSWORD=p w"}},
        {KeyMode::Read, {"--keyfile=/k.json"}, {"PBS_ENCRYPTION_PASSWORD=p w"}},
        {KeyMode::None, {}, {}},
    };
    for (const auto& c : cases) {
        // A new command for each case keeps the previous mode's arguments out of the exact
        // comparisons.
        process::Command cmd("client");
        apply_key_arguments(cmd, "/k.json", "p w", c.mode);
        EXPECT_EQ(cmd.args, c.args);
        EXPECT_EQ(env_of(cmd), c.env);
    }
}

TEST_F(KeyArgumentsTest, KeysComeFromTheStoreAndTheKeyFolder) {
    const fs::path key = paths::data_dir() / "encryption-keys" / "3.json";
    // One command goes through every call below, so anything a failed call left behind would show
    // up in the later checks.
    process::Command cmd("client");
    // No key, or none mode: nothing, whatever is stored.
    ASSERT_TRUE(apply_encryption_to_command(cmd, std::nullopt, KeyMode::Backup).has_value());
    // Key 3 has neither a password nor a file yet, so success here means None needs neither of
    // them.
    ASSERT_TRUE(apply_encryption_to_command(cmd, 3, KeyMode::None).has_value());
    EXPECT_TRUE(cmd.args.empty());
    EXPECT_TRUE(cmd.env.empty());

    // The password is looked for first, even when the file is missing too.
    auto r = apply_encryption_to_command(cmd, 3, KeyMode::Read);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption password not stored for this key");

    // With the password stored, the next failure comes from the key file. The outer spaces matter:
    // the last check expects them back untrimmed.
    ASSERT_TRUE(vault::vault_store(vault::SecretKind::EncryptionPassword, 3, " secret ").has_value());
    r = apply_encryption_to_command(cmd, 3, KeyMode::Read);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption key file missing: " + key.string());
    fs::create_directories(key);  // a folder is not a key file
    r = apply_encryption_to_command(cmd, 3, KeyMode::Read);
    ASSERT_FALSE(r.has_value());
    // The empty folder has to go before a regular file can be written at the same path.
    fs::remove(key);
    EXPECT_TRUE(cmd.args.empty());

    Sandbox::write_file(key, "{}");
    ASSERT_TRUE(apply_encryption_to_command(cmd, 3, KeyMode::Backup).has_value());
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"--keyfile=" + key.string(), "--crypt-mode=encrypt"}));
    EXPECT_EQ(env_of(cmd), std::vector<std::string>{"PBS_ENCRYPTION_PASSWORD= secret "});
}

TEST_F(KeyArgumentsTest, OlderPlaintextPasswordsAreMovedFirst) {
    // The file ends in a newline, but the password expected in the environment does not.
    Sandbox::write_file(paths::config_dir() / "encryption-passwords" / "8.secret", "legacy-pw\n");
    // Without this key file the call would fail even with a password found.
    Sandbox::write_file(paths::data_dir() / "encryption-keys" / "8.json", "{}");
    process::Command cmd("client");
    ASSERT_TRUE(apply_encryption_to_command(cmd, 8, KeyMode::Read).has_value());
    EXPECT_EQ(env_of(cmd), std::vector<std::string>{"PBS_ENCRYPTION_PASSWORD=legacy-pw"});
    // Moving means the plaintext file is gone once the call succeeds.
    EXPECT_FALSE(fs::exists(paths::config_dir() / "encryption-passwords" / "8.secret"));
}

TEST(Fingerprints, Normalized) {
    // Letters are lowercased and anything that is not a hex digit is dropped: the colon, space,
    // hyphen and both Zs go, leaving "abcd12".
    EXPECT_EQ(normalize_fingerprint("AB:cd 12-Zz"), "abcd12");
    EXPECT_EQ(normalize_fingerprint(""), "");
}

}  // namespace
}  // namespace corvanta::encryption
