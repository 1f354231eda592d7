#include "core/secrets/vault.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::vault {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::SandboxTest;

// A made-up 36-character token secret in UUID notation.
const std::string S = "0f3b9c1e-5a7d-4c2b-9e8f-1a2b3c4d5e6f";

using corvanta::testing::mode_of;

using corvanta::testing::UmaskGuard;

// The text of a client-command failure; anything else shows in full.
template <class T>
std::string pbs_text(const Result<T>& r) {
    if (r) return "<ok>";
    const auto* cmd = r.error().template get<CoreError::PbsCommand>();
    return cmd != nullptr ? cmd->text : r.error().display();
}

std::string bytes_of(const fs::path& p) { return corvanta::testing::read_file(p); }

void write_bytes(const fs::path& p, const std::string& bytes) { corvanta::testing::Sandbox::write_file(p, bytes); }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class VaultTest : public SandboxTest {
protected:
    fs::path config() const { return paths::config_dir(); }

    VaultKey key() {
        auto k = load_vault_key();
        EXPECT_TRUE(k.has_value());
        return k ? std::move(*k) : VaultKey{};
    }

    // A current-form entry built here, so its header can be chosen freely.
    std::string make_v2(SecretKind kind, std::int64_t id, const std::string& plain, unsigned char version = 2) {
        const VaultKey k = key();
        const std::string aad = detail::associated_data(kind, id);
        std::string blob = "CVX2";
        blob.push_back(static_cast<char>(version));
        std::string nonce(24, '\0');
        randombytes_buf(nonce.data(), nonce.size());
        blob += nonce;
        std::string cipher(plain.size() + 16, '\0');
        unsigned long long clen = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            reinterpret_cast<unsigned char*>(cipher.data()), &clen, reinterpret_cast<const unsigned char*>(plain.data()),
            plain.size(), reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
            reinterpret_cast<const unsigned char*>(nonce.data()), k.data());
        return blob + cipher;
    }

    // A legacy entry: "CVV1", 12-byte nonce, ChaCha20-Poly1305 without associated data.
    std::string make_v1(const std::string& plain) {
        const VaultKey k = key();
        std::string nonce(12, '\0');
        randombytes_buf(nonce.data(), nonce.size());
        std::string cipher(plain.size() + 16, '\0');
        unsigned long long clen = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(
            reinterpret_cast<unsigned char*>(cipher.data()), &clen, reinterpret_cast<const unsigned char*>(plain.data()),
            plain.size(), nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), k.data());
        return "CVV1" + nonce + cipher;
    }
};

// ------------------------------------------------------------------------------------------------
// Names

TEST_F(VaultTest, EntryPathsAndAssociatedData) {
    EXPECT_EQ(entry_path(SecretKind::ProfileToken, 7), config() / "vault" / "profile-7.enc");
    EXPECT_EQ(entry_path(SecretKind::EncryptionPassword, -3), config() / "vault" / "encryption--3.enc");
    EXPECT_EQ(key_path(), config() / "vault.key");
    EXPECT_EQ(detail::associated_data(SecretKind::ProfileToken, 7), "corvanta-vault:v2:profile:7");
    EXPECT_EQ(detail::associated_data(SecretKind::EncryptionPassword, -3), "corvanta-vault:v2:encryption:-3");
    EXPECT_EQ(kind_name(SecretKind::ProfileToken), "ProfileToken");
    EXPECT_EQ(kind_name(SecretKind::EncryptionPassword), "EncryptionPassword");
}

TEST(VaultKeyTest, MovedFromKeyIsWiped) {
    VaultKey a;
    std::fill(a.data(), a.data() + a.size(), 0xAB);
    VaultKey b = std::move(a);
    EXPECT_TRUE(std::all_of(a.data(), a.data() + a.size(), [](unsigned char c) { return c == 0; }));  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [](unsigned char c) { return c == 0xAB; }));
    VaultKey c;
    c = std::move(b);
    EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [](unsigned char c2) { return c2 == 0; }));  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(c.same_as(b));
}

// ------------------------------------------------------------------------------------------------
// Storing and reading

TEST_F(VaultTest, ReadingAMissingEntryCreatesNoKey) {
    auto r = vault_load(SecretKind::ProfileToken, 1);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_TRUE(vault_delete(SecretKind::ProfileToken, 1).has_value());
}

TEST_F(VaultTest, StoredEntryHasTheFixedLayoutAndFreshNonces) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    const fs::path path = entry_path(SecretKind::ProfileToken, 1);
    const std::string first = bytes_of(path);
    ASSERT_EQ(first.size(), 81u);
    EXPECT_EQ(first.substr(0, 4), "CVX2");
    EXPECT_EQ(first[4], '\x02');
    EXPECT_EQ(first.find(S), std::string::npos);
    EXPECT_EQ(bytes_of(key_path()).size(), 32u);

    auto back = vault_load(SecretKind::ProfileToken, 1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, S);

    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    const std::string second = bytes_of(path);
    EXPECT_NE(first, second);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 1), S);
    write_bytes(path, first);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 1), S);

    // Only the entry itself is left in the folder: no temporary files.
    EXPECT_EQ(names_in(config() / "vault"), std::vector<std::string>{"profile-1.enc"});
}

TEST_F(VaultTest, ReadBackIsTrimmedAndBlankIsNone) {
    struct Case {
        SecretKind kind;
        std::string stored;
        std::optional<std::string> read;
    };
    const std::vector<Case> cases = {
        {SecretKind::ProfileToken, "  " + S + "\n", S},
        {SecretKind::ProfileToken, " \t\n", std::nullopt},
        {SecretKind::ProfileToken, "", std::nullopt},
        // A key password comes back exactly: the key was made with exactly that text.
        {SecretKind::EncryptionPassword, "  pass word \n", "  pass word \n"},
        {SecretKind::EncryptionPassword, "   ", std::nullopt},
        {SecretKind::EncryptionPassword, "gr\xc3\xbc\xc3\x9f" "e", "gr\xc3\xbc\xc3\x9f" "e"},
    };
    std::int64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(vault_store(c.kind, id, c.stored).has_value());
        EXPECT_EQ(bytes_of(entry_path(c.kind, id)).size(), 45 + c.stored.size());
        auto r = vault_load(c.kind, id);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, c.read);
        ++id;
    }
}

TEST_F(VaultTest, AnEntryOnlyOpensUnderItsOwnKindAndId) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 2, "other-secret").has_value());
    const std::string one = bytes_of(entry_path(SecretKind::ProfileToken, 1));

    write_bytes(entry_path(SecretKind::ProfileToken, 2), one);
    EXPECT_EQ(pbs_text(vault_load(SecretKind::ProfileToken, 2)),
              "vault decrypt failed (wrong key, corrupt data, or tampered AAD)");
    write_bytes(entry_path(SecretKind::EncryptionPassword, 1), one);
    EXPECT_EQ(pbs_text(vault_load(SecretKind::EncryptionPassword, 1)),
              "vault decrypt failed (wrong key, corrupt data, or tampered AAD)");
    // The original still opens, and the failure text never carries the secret.
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 1), S);
}

TEST_F(VaultTest, DamagedAndForeignEntries) {
    const std::string good = make_v2(SecretKind::ProfileToken, 5, S);
    std::string tampered = good;
    tampered[40] = static_cast<char>(tampered[40] ^ 1);
    std::string bad_legacy = make_v1(S);
    bad_legacy.back() = static_cast<char>(bad_legacy.back() ^ 1);

    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;  // "<none>" for an empty read
    };
    const std::vector<Case> cases = {
        {"empty file", "", "vault entry has unknown format (expected CVX2 or legacy CVV1)"},
        {"three bytes", "CVX", "vault entry has unknown format (expected CVX2 or legacy CVV1)"},
        {"other magic", "CVX3" + std::string(60, 'x'), "vault entry has unknown format (expected CVX2 or legacy CVV1)"},
        {"44 bytes", "CVX2" + std::string(40, '\x02'), "vault v2 blob is invalid or corrupt"},
        {"45 bytes, empty secret", make_v2(SecretKind::ProfileToken, 5, ""), "<none>"},
        {"version 3", make_v2(SecretKind::ProfileToken, 5, S, 3), "unsupported vault version: 3"},
        {"version 0", make_v2(SecretKind::ProfileToken, 5, S, 0), "unsupported vault version: 0"},
        {"tampered", tampered, "vault decrypt failed (wrong key, corrupt data, or tampered AAD)"},
        {"not UTF-8", make_v2(SecretKind::ProfileToken, 5, "ab\xff"), "vault entry is not valid UTF-8"},
        {"legacy 31 bytes", "CVV1" + std::string(27, 'x'), "vault v1 blob is invalid or corrupt"},
        {"legacy bad tag", bad_legacy, "vault v1 decrypt failed (wrong key or corrupt data)"},
    };
    const fs::path path = entry_path(SecretKind::ProfileToken, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path, c.bytes);
        auto r = vault_load(SecretKind::ProfileToken, 5);
        if (c.expected == "<none>") {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_FALSE(r->has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            ASSERT_TRUE(r.error().is<CoreError::PbsCommand>());
            EXPECT_EQ(r.error().display(), "pbs command failed: " + c.expected);
        }
        // A failed read leaves the file as it was.
        EXPECT_EQ(bytes_of(path), c.bytes);
    }
}

TEST_F(VaultTest, LegacyEntryIsReadAndRewrittenInTheCurrentForm) {
    const fs::path path = entry_path(SecretKind::ProfileToken, 5);
    write_bytes(path, make_v1(" " + S + "\n"));

    log::CaptureSink sink;
    auto r = vault_load(SecretKind::ProfileToken, 5);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, S);

    const std::string now = bytes_of(path);
    EXPECT_EQ(now.size(), 45 + S.size());
    EXPECT_EQ(now.substr(0, 5), std::string("CVX2\x02"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 5), S);

    const auto lines = sink.lines();
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("migrating vault entry CVV1 -> CVX2") != std::string::npos;
    });
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(sink.contains("kind=ProfileToken id=5"));
    EXPECT_FALSE(sink.contains(S));

    // A blank legacy entry reads as none and stays in its legacy form.
    const std::string blank = make_v1("  ");
    write_bytes(path, blank);
    auto none = vault_load(SecretKind::ProfileToken, 5);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(bytes_of(path), blank);
}

TEST_F(VaultTest, KeyFileOfTheWrongSize) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    for (std::size_t size : {31u, 33u, 0u}) {
        SCOPED_TRACE(size);
        write_bytes(key_path(), std::string(size, 'k'));
        EXPECT_EQ(pbs_text(vault_load(SecretKind::ProfileToken, 1)), "vault.key is invalid (expected 32 bytes)");
        EXPECT_EQ(pbs_text(vault_store(SecretKind::ProfileToken, 2, S)), "vault.key is invalid (expected 32 bytes)");
        // The key is never replaced, and a read of a missing entry does not need it.
        EXPECT_EQ(bytes_of(key_path()).size(), size);
        auto missing = vault_load(SecretKind::ProfileToken, 3);
        ASSERT_TRUE(missing.has_value());
        EXPECT_FALSE(missing->has_value());
    }
}

TEST_F(VaultTest, AnotherKeyCannotOpenTheEntries) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    write_bytes(key_path(), std::string(32, 'k'));
    EXPECT_EQ(pbs_text(vault_load(SecretKind::ProfileToken, 1)),
              "vault decrypt failed (wrong key, corrupt data, or tampered AAD)");
}

TEST_F(VaultTest, DeleteRemovesTheEntry) {
    ASSERT_TRUE(vault_store(SecretKind::EncryptionPassword, 4, "password").has_value());
    ASSERT_TRUE(vault_delete(SecretKind::EncryptionPassword, 4).has_value());
    EXPECT_FALSE(fs::exists(entry_path(SecretKind::EncryptionPassword, 4)));
    auto r = vault_load(SecretKind::EncryptionPassword, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(vault_delete(SecretKind::EncryptionPassword, 4).has_value());
}

TEST_F(VaultTest, FilesArePrivateAfterAFreshStart) {
    // Even with a umask that lets everything through, nothing is readable by others.
    UmaskGuard wide(0);
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    ASSERT_TRUE(vault_store(SecretKind::EncryptionPassword, 2, "password").has_value());
    EXPECT_EQ(mode_of(config()), 0700u);
    EXPECT_EQ(mode_of(config() / "vault"), 0700u);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_EQ(mode_of(entry_path(SecretKind::ProfileToken, 1)), 0600u);
    EXPECT_EQ(mode_of(entry_path(SecretKind::EncryptionPassword, 2)), 0600u);
    EXPECT_EQ(names_in(config()), (std::vector<std::string>{"vault", "vault.key"}));
}

TEST_F(VaultTest, FileSystemFailuresAreIoErrors) {
    ASSERT_TRUE(paths::ensure_data_dirs().has_value());
    write_bytes(config() / "vault", "not a folder");
    auto r = vault_store(SecretKind::ProfileToken, 1, S);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<CoreError::Io>()) << r.error().display();
    EXPECT_EQ(r.error().display().find(S), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// The key file

TEST_F(VaultTest, KeyIsCreatedOnceAndKept) {
    auto first = load_vault_key();
    ASSERT_TRUE(first.has_value());
    auto second = load_vault_key();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(first->same_as(*second));
    EXPECT_EQ(names_in(config()), std::vector<std::string>{"vault.key"});
}

TEST_F(VaultTest, CreatingTheKeyFileNeverReplacesAnExistingOne) {
    ASSERT_TRUE(paths::ensure_data_dirs().has_value());
    const std::string winner(32, 'w');
    write_bytes(key_path(), winner);

    VaultKey mine;
    std::fill(mine.data(), mine.data() + mine.size(), 'm');
    auto used = detail::create_key_file(key_path(), std::move(mine));
    ASSERT_TRUE(used.has_value()) << used.error().display();
    EXPECT_TRUE(std::all_of(used->data(), used->data() + used->size(), [](unsigned char c) { return c == 'w'; }));
    EXPECT_EQ(bytes_of(key_path()), winner);
    EXPECT_EQ(names_in(config()), std::vector<std::string>{"vault.key"});
}

TEST_F(VaultTest, TwoProcessesCreatingTheKeyAtOnceShareOneKey) {
    const std::string tool = (corvanta::testing::helpers_dir() / "vault_tool").string();
    auto read_line = [](int fd) {
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    };

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::error_code ec;
        fs::remove_all(config(), ec);

        std::vector<process::Child> children;
        for (const std::string id : {"1", "2"}) {
            process::Command cmd(tool, {"store-after-go", id, "secret-of-" + id});
            cmd.stdin_mode = process::Stdio::Pipe;
            auto child = process::Child::spawn(std::move(cmd));
            ASSERT_TRUE(child.has_value()) << child.error().display();
            children.push_back(std::move(*child));
        }
        // Both are started and waiting; release them together.
        for (auto& child : children) ASSERT_EQ(read_line(child.stdout_fd()), "ready");
        for (auto& child : children) ASSERT_EQ(::write(child.stdin_fd(), "g", 1), 1);
        for (auto& child : children) {
            auto out = child.wait();
            ASSERT_TRUE(out.has_value());
            EXPECT_TRUE(out->success()) << out->stderr_text;
            EXPECT_EQ(out->stdout_text, "stored\n");
        }

        EXPECT_EQ(bytes_of(key_path()).size(), 32u);
        EXPECT_EQ(names_in(config()), (std::vector<std::string>{"vault", "vault.key"}));
        // Each process reads the entry the other one wrote.
        for (const auto& [reader, other] : std::vector<std::pair<std::string, std::string>>{{"1", "2"}, {"2", "1"}}) {
            (void)reader;
            auto out = process::run(process::Command(tool, {"load", other}));
            ASSERT_TRUE(out.has_value());
            EXPECT_TRUE(out->success()) << out->stderr_text;
            EXPECT_EQ(out->stdout_text, "secret-of-" + other);
        }
        EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 1), "secret-of-1");
        EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 2), "secret-of-2");
    }
}

// ------------------------------------------------------------------------------------------------
// Plaintext secrets of older versions

TEST_F(VaultTest, LegacyPlaintextSecretsMoveIntoTheVault) {
    const fs::path tokens = config() / "tokens";
    const fs::path passwords = config() / "encryption-passwords";
    write_bytes(tokens / "7.secret", S + "\n");
    write_bytes(tokens / "+8.secret", "second-secret-value\n");
    write_bytes(tokens / "-3.secret", "negative-id-secret");
    write_bytes(tokens / "9.secret", "   \n");  // blank: removed, nothing stored
    write_bytes(passwords / "4.secret", "key password\n");

    log::CaptureSink sink;
    auto r = vault_load(SecretKind::ProfileToken, 7);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, S);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 8), "second-secret-value");
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, -3), "negative-id-secret");
    EXPECT_FALSE(vault_load(SecretKind::ProfileToken, 9)->has_value());
    EXPECT_FALSE(fs::exists(entry_path(SecretKind::ProfileToken, 9)));
    EXPECT_EQ(*vault_load(SecretKind::EncryptionPassword, 4), "key password");

    EXPECT_FALSE(fs::exists(tokens));
    EXPECT_FALSE(fs::exists(passwords));
    EXPECT_TRUE(sink.contains("migrated legacy plaintext secret into encrypted vault kind=ProfileToken id=7"));
    EXPECT_TRUE(sink.contains("migrated legacy plaintext secret into encrypted vault kind=EncryptionPassword id=4"));
    EXPECT_FALSE(sink.contains(S));
    EXPECT_FALSE(sink.contains("key password"));
    EXPECT_EQ(mode_of(entry_path(SecretKind::ProfileToken, 7)), 0600u);
}

TEST_F(VaultTest, LegacyFilesThatAreNotSecretsStay) {
    const fs::path tokens = config() / "tokens";
    write_bytes(tokens / "7.secret", S);
    write_bytes(tokens / "notes.txt", "keep me");
    write_bytes(tokens / "abc.secret", "keep me too");
    write_bytes(tokens / ".secret", "and me");
    write_bytes(tokens / "5.secret.bak", "and me");
    write_bytes(tokens / "6.secret", "bad \xff bytes");  // unreadable as text: left for later

    ASSERT_TRUE(migrate_legacy_secrets().has_value());
    EXPECT_EQ(names_in(tokens), (std::vector<std::string>{".secret", "5.secret.bak", "6.secret", "abc.secret", "notes.txt"}));
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 7), S);
    EXPECT_FALSE(vault_load(SecretKind::ProfileToken, 6)->has_value());
}

TEST_F(VaultTest, TheVaultWinsOverALegacyFile) {
    ASSERT_TRUE(vault_store_inner(SecretKind::ProfileToken, 9, "vault-value").has_value());
    const std::string before = bytes_of(entry_path(SecretKind::ProfileToken, 9));
    write_bytes(config() / "tokens" / "9.secret", "plaintext-value");

    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 9), "vault-value");
    EXPECT_EQ(bytes_of(entry_path(SecretKind::ProfileToken, 9)), before);
    EXPECT_FALSE(fs::exists(config() / "tokens"));
}

TEST_F(VaultTest, MigratingOneFile) {
    const fs::path file = sandbox().write_file(sandbox().tmp() / "12.secret", "  value  ");
    ASSERT_TRUE(migrate_legacy_file(SecretKind::EncryptionPassword, 12, file).has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(*vault_load_inner(SecretKind::EncryptionPassword, 12), "value");

    auto missing = migrate_legacy_file(SecretKind::ProfileToken, 13, sandbox().tmp() / "13.secret");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<CoreError::Io>());

    // A damaged vault entry is reported and the plaintext stays, so nothing is lost.
    write_bytes(entry_path(SecretKind::ProfileToken, 14), "CVX2" + std::string(60, 'x'));
    const fs::path kept = sandbox().write_file(sandbox().tmp() / "14.secret", "value");
    EXPECT_EQ(pbs_text(migrate_legacy_file(SecretKind::ProfileToken, 14, kept)), "unsupported vault version: 120");
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(VaultTest, RemoveDirIfEmpty) {
    const fs::path empty = sandbox().tmp() / "empty";
    fs::create_directories(empty);
    remove_dir_if_empty(empty);
    EXPECT_FALSE(fs::exists(empty));

    const fs::path full = sandbox().tmp() / "full";
    sandbox().write_file(full / "x", "x");
    remove_dir_if_empty(full);
    EXPECT_TRUE(fs::exists(full / "x"));

    remove_dir_if_empty(sandbox().tmp() / "missing");
}

}  // namespace
}  // namespace corvanta::vault
