/*
 * Checks the encrypted secret store from its file names and byte layout up to its behaviour when
 * the key, an entry or the folder is wrong. Entries are written through the vault's own calls or
 * built by hand with libsodium, then changed on disk, and the following read, write or deletion
 * has to give the right value or the right error. The key file and the key check beside the
 * entries are the state these steps share: the first store or key load makes both, so a test that
 * swaps or damages the key stores its entries first. The later tests cover leftover temporaries,
 * several writers at once, and plaintext secrets moved into the vault.
 */
#include "core/secrets/vault.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;
using corvanta::testing::UmaskGuard;

// The own text of a client-command or vault failure; anything else shows in full.
template <class T>
std::string pbs_text(const Result<T>& r) {
    // The kinds `PbsCommand` and `Vault` put a prefix such as "vault error: " before their text
    // when displayed. Taking the bare text lets one expected string serve for both; where the kind
    // matters, a test checks it separately.
    if (r) return "<ok>";
    if (const auto* cmd = r.error().template get<CoreError::PbsCommand>()) return cmd->text;
    if (const auto* vault = r.error().template get<CoreError::Vault>()) return vault->text;
    return r.error().display();
}

// The names in `dir`, without the vault's key check, which every key made for an empty vault
// writes (TheKeyCheckIsWrittenOnlyUnderTheVaultsKeyAndNeverReplaced looks at it).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    // With an error code the iterator of a folder that cannot be opened is simply at its end, so a
    // missing folder gives an empty list and not an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename() != kKeyCheckFileName) out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, and the expected lists are written in sorted order, with
    // names starting with a dot first.
    std::sort(out.begin(), out.end());
    return out;
}

// Adds helpers that build entry bytes outside the code under test, with the sandbox vault's own
// key, so that the reader can be given headers and forms that `vault_store` would not write.
class VaultTest : public SandboxTest {
protected:
    fs::path config() const { return paths::config_dir(); }

    // Loading makes the key file in an empty vault, so a first call to `make_v2` or `make_v1` also
    // leaves a key and its check on disk. After a failure the test goes on with a default key.
    VaultKey key() {
        auto k = load_vault_key();
        EXPECT_TRUE(k.has_value());
        return k ? std::move(*k) : VaultKey{};
    }

    // A current-form entry built here, so its header can be chosen freely.
    std::string make_v2(SecretKind kind, std::int64_t id, const std::string& plain, unsigned char version = 2) {
        const VaultKey k = key();
        // Kind and id are authenticated but not stored in the entry, so bytes made for one id do
        // not open under another.
        const std::string aad = detail::associated_data(kind, id);
        // Layout: 4 bytes of magic, 1 version byte, 24 bytes of nonce, then the cipher text with
        // its 16-byte tag. That is 45 bytes plus the text, so 81 for the 36 characters of S.
        std::string blob = "CVX2";
        blob.push_back(static_cast<char>(version));
        std::string nonce(24, '\0');
        randombytes_buf(nonce.data(), nonce.size());
        blob += nonce;
        // Room for the text and the 16-byte Poly1305 tag that libsodium appends, so the buffer is
        // exactly full and `clen` needs no look afterwards.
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
        // This layout is 4 + 12 + text + 16, so 32 bytes is the shortest possible legacy entry.
        // Without associated data nothing in it says which kind or id it belongs to.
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
    // Ids are signed: in "encryption--3.enc" the first hyphen separates and the second is the
    // minus sign.
    EXPECT_EQ(entry_path(SecretKind::ProfileToken, 7), config() / "vault" / "profile-7.enc");
    EXPECT_EQ(entry_path(SecretKind::EncryptionPassword, -3), config() / "vault" / "encryption--3.enc");
    EXPECT_EQ(key_path(), config() / "vault.key");
    // These strings go into the authentication of every entry stored by kind and id. A change in
    // them would make existing entries fail to open, so they are pinned here letter by letter.
    EXPECT_EQ(detail::associated_data(SecretKind::ProfileToken, 7), "corvanta-vault:v2:profile:7");
    EXPECT_EQ(detail::associated_data(SecretKind::EncryptionPassword, -3), "corvanta-vault:v2:encryption:-3");
    EXPECT_EQ(kind_name(SecretKind::ProfileToken), "ProfileToken");
    EXPECT_EQ(kind_name(SecretKind::EncryptionPassword), "EncryptionPassword");
}

// The bytes left behind in a moved-from key must be zero, for the move constructor and for move
// assignment alike, or copies of the key would linger in memory. No sandbox is needed, as no file
// is touched.
TEST(VaultKeyTest, MovedFromKeyIsWiped) {
    VaultKey a;
    std::fill(a.data(), a.data() + a.size(), 0xAB);
    VaultKey b = std::move(a);
    EXPECT_TRUE(std::all_of(a.data(), a.data() + a.size(), [](unsigned char c) { return c == 0; }));  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [](unsigned char c) { return c == 0xAB; }));
    // Assignment is a separate code path from construction, hence the second round with the key
    // passed on from `b` to `c`.
    VaultKey c;
    c = std::move(b);
    EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [](unsigned char c2) { return c2 == 0; }));  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(c.same_as(b));
}

// ------------------------------------------------------------------------------------------------
// Storing and reading

TEST_F(VaultTest, ReadingAMissingEntryCreatesNoKey) {
    // A missing entry is a success that holds no value, not an error. Deleting one succeeds too,
    // and neither call makes a key.
    auto r = vault_load(SecretKind::ProfileToken, 1);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_TRUE(vault_delete(SecretKind::ProfileToken, 1).has_value());
}

TEST_F(VaultTest, StoredEntryHasTheFixedLayoutAndFreshNonces) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    const fs::path path = entry_path(SecretKind::ProfileToken, 1);
    const std::string first = read_file(path);
    // 81 is 4 + 1 + 24 + 36 + 16: magic, version, nonce, text, tag.
    ASSERT_EQ(first.size(), 81u);
    EXPECT_EQ(first.substr(0, 4), "CVX2");
    EXPECT_EQ(first[4], '\x02');
    EXPECT_EQ(first.find(S), std::string::npos);
    EXPECT_EQ(read_file(key_path()).size(), 32u);

    auto back = vault_load(SecretKind::ProfileToken, 1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, S);

    // The same secret again, so the bytes can differ only through the freshly drawn nonce. Reusing
    // a nonce under the same key would break the cipher's protection.
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    const std::string second = read_file(path);
    EXPECT_NE(first, second);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 1), S);
    // An earlier copy put back still opens: the nonce lies in the entry itself, and nothing else
    // records which write was the last.
    Sandbox::write_file(path, first);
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
    // Trimming depends on the kind: a token loses its outer whitespace, a key password keeps it,
    // and for both a text of whitespace alone reads as none. In the last row the literal is split
    // before the "e" because that letter is a hex digit and would otherwise be taken into the
    // escape before it.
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
        // The text is enciphered as given, untrimmed: 45 bytes plus its full length in bytes, and
        // so exactly 45 for the empty text. The trimming seen below therefore happens on reading.
        EXPECT_EQ(read_file(entry_path(c.kind, id)).size(), 45 + c.stored.size());
        auto r = vault_load(c.kind, id);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, c.read);
        ++id;
    }
}

TEST_F(VaultTest, AnEntryOnlyOpensUnderItsOwnKindAndId) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 2, "other-secret").has_value());
    const std::string one = read_file(entry_path(SecretKind::ProfileToken, 1));

    // Entry 1's bytes under the name of entry 2: the key is right, but the associated data now
    // says "profile:2" and not "profile:1", so the tag does not match.
    Sandbox::write_file(entry_path(SecretKind::ProfileToken, 2), one);
    EXPECT_EQ(pbs_text(vault_load(SecretKind::ProfileToken, 2)),
              "vault decrypt failed (wrong key, corrupt data, or tampered AAD)");
    // The same id under another kind has to fail as well; the kind is part of the associated data.
    Sandbox::write_file(entry_path(SecretKind::EncryptionPassword, 1), one);
    EXPECT_EQ(pbs_text(vault_load(SecretKind::EncryptionPassword, 1)),
              "vault decrypt failed (wrong key, corrupt data, or tampered AAD)");
    // The original still opens, and the failure text never carries the secret.
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 1), S);
}

// A profile's secret by reference: references are drawn fresh and never repeat; an entry opens
// only under its own reference (a file copied or renamed to another's does not), is counted by the
// index under its reference, and goes whole with its temporaries and set-aside bytes.
TEST_F(VaultTest, AReferenceEntryOpensOnlyUnderItsOwnReference) {
    // A set drops duplicates, so 1000 draws must leave 1000 members.
    std::set<std::string> drawn;
    for (int i = 0; i < 1000; ++i) {
        auto ref = new_secret_ref();
        ASSERT_TRUE(ref);
        EXPECT_TRUE(is_secret_ref(*ref)) << *ref;
        drawn.insert(*ref);
    }
    EXPECT_EQ(drawn.size(), 1000u);
    // Refused are the empty and the short text, 32 capital letters, 31 good letters followed by
    // "g", which is no hex digit, and a relative path. A reference becomes part of a file name, so
    // a text like the last must not pass.
    for (const std::string& bad :
         std::vector<std::string>{"", "abc", std::string(32, 'A'), std::string(31, 'a') + "g", "../x"}) {
        EXPECT_FALSE(is_secret_ref(bad)) << bad;
    }
    const std::string one = *new_secret_ref();
    const std::string two = *new_secret_ref();
    ASSERT_TRUE(store_secret(one, " " + S + " "));
    EXPECT_EQ(load_secret(one).value_or(std::nullopt), S);
    // The fallback is "?" and not none, so a failed read cannot pass for a missing entry.
    EXPECT_EQ(load_secret(two).value_or(std::string("?")), std::nullopt);
    fs::copy_file(secret_path(one), secret_path(two));
    EXPECT_EQ(pbs_text(load_secret(two)), "vault decrypt failed (wrong key, corrupt data, or tampered AAD)");
    const auto index = EntryIndex::read();
    ASSERT_TRUE(index);
    // The index goes by the files and does not open them: `two` counts as stored although its
    // copied bytes have just failed to decrypt.
    EXPECT_TRUE(index->stored_secret(one));
    EXPECT_TRUE(index->stored_secret(two));
    EXPECT_FALSE(index->stored_secret(*new_secret_ref()));
    // Damaged under the vault's key: set aside, and removed with the entry.
    EXPECT_EQ(set_aside_damaged_secret(two).value_or(false), true);
    // The bytes move to a name ending in ".damaged" beside the entry, and `remove_secret` has to
    // clear that name too, although the entry itself is already gone.
    EXPECT_TRUE(fs::exists(secret_path(two).string() + ".damaged"));
    ASSERT_TRUE(remove_secret(two));
    EXPECT_FALSE(fs::exists(secret_path(two).string() + ".damaged"));
    // Entry `one` is the only one left, and the key check is not counted.
    EXPECT_EQ(count_secret_entries(), 1u);
}

TEST_F(VaultTest, DamagedAndForeignEntries) {
    const std::string good = make_v2(SecretKind::ProfileToken, 5, S);
    std::string tampered = good;
    // The header ends after byte 28, so byte 40 lies in the cipher text: magic, version and length
    // stay right and only the tag check can notice the flipped bit.
    tampered[40] = static_cast<char>(tampered[40] ^ 1);
    std::string bad_legacy = make_v1(S);
    // The last byte belongs to the tag, so here the cipher text is intact and the tag is wrong.
    bad_legacy.back() = static_cast<char>(bad_legacy.back() ^ 1);

    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;  // "<none>" for an empty read
    };
    // The sizes sit on the borders: 44 bytes is one less than the shortest current entry, 45 is
    // that entry with an empty text, which reads as none, and 31 is one less than the shortest
    // legacy entry. The entry with "ab\xff" decrypts properly and is refused only afterwards, for
    // its text.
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
        Sandbox::write_file(path, c.bytes);
        auto r = vault_load(SecretKind::ProfileToken, 5);
        if (c.expected == "<none>") {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_FALSE(r->has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            // The kind is checked here as well as the text, since the display carries the prefix
            // of that kind.
            ASSERT_TRUE(r.error().is<CoreError::PbsCommand>());
            EXPECT_EQ(r.error().display(), "pbs command failed: " + c.expected);
        }
        // A failed read leaves the file as it was.
        EXPECT_EQ(read_file(path), c.bytes);
    }
}

TEST_F(VaultTest, LegacyEntryIsReadAndRewrittenInTheCurrentForm) {
    const fs::path path = entry_path(SecretKind::ProfileToken, 5);
    // The helper makes the vault's key on the way, so the legacy entry is enciphered with the key
    // that later reads it.
    Sandbox::write_file(path, make_v1(" " + S + "\n"));

    // Has to be listening before the load, because the rewrite and its warning happen inside that
    // read.
    log::CaptureSink sink;
    auto r = vault_load(SecretKind::ProfileToken, 5);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, S);

    const std::string now = read_file(path);
    // 45 + 36, so the rewritten entry holds the trimmed secret and not the 38 characters with the
    // blank and the line break.
    EXPECT_EQ(now.size(), 45 + S.size());
    EXPECT_EQ(now.substr(0, 5), std::string("CVX2\x02"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 5), S);

    const auto lines = sink.lines();
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("migrating vault entry CVV1 -> CVX2") != std::string::npos;
    });
    // One warning after two loads: the second found the current form and had nothing to rewrite.
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(sink.contains("kind=ProfileToken id=5"));
    // The warning may name kind and id, but the secret must not reach the log.
    EXPECT_FALSE(sink.contains(S));

    // A blank legacy entry reads as none and stays in its legacy form.
    const std::string blank = make_v1("  ");
    Sandbox::write_file(path, blank);
    auto none = vault_load(SecretKind::ProfileToken, 5);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(read_file(path), blank);
}

TEST_F(VaultTest, KeyFileOfTheWrongSize) {
    // Gives the vault a real entry, so that the loads below need the key; a missing entry would be
    // answered without it.
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    // One byte short, one byte long, and empty. The empty file matters because it must not be
    // taken for a missing key, which would invite making a new one.
    for (std::size_t size : {31u, 33u, 0u}) {
        SCOPED_TRACE(size);
        Sandbox::write_file(key_path(), std::string(size, 'k'));
        EXPECT_EQ(pbs_text(vault_load(SecretKind::ProfileToken, 1)), "vault.key is invalid (expected 32 bytes)");
        EXPECT_EQ(pbs_text(vault_store(SecretKind::ProfileToken, 2, S)), "vault.key is invalid (expected 32 bytes)");
        // The key is never replaced, and a read of a missing entry does not need it.
        EXPECT_EQ(read_file(key_path()).size(), size);
        auto missing = vault_load(SecretKind::ProfileToken, 3);
        ASSERT_TRUE(missing.has_value());
        EXPECT_FALSE(missing->has_value());
    }
}

// Another key opens no entry and writes none: the reads and writes say that the key is not the one
// the secrets were stored with.
TEST_F(VaultTest, AnotherKeyCannotOpenTheEntries) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    // The right length this time, so the file passes the size check and only what the key opens
    // can show that it is another key.
    Sandbox::write_file(key_path(), std::string(32, 'k'));
    EXPECT_FALSE(key_is_the_vaults());
    for (const auto& error :
         {vault_load(SecretKind::ProfileToken, 1).error(), vault_store(SecretKind::ProfileToken, 2, S).error()}) {
        // A different kind of error from the decrypt failure of a damaged entry, so a caller can
        // tell a foreign key from damaged bytes.
        ASSERT_TRUE(error.is<CoreError::Refused>()) << error.display();
        EXPECT_EQ(error.display(), wrong_key_error().display());
    }
    EXPECT_FALSE(fs::exists(entry_path(SecretKind::ProfileToken, 2)));
}

// The key check: written with a new key for a vault without entries, and in a vault made before
// it by the first entry that opens; never with a key made where entries of another key lie, and
// never replaced. It is no entry: no listing counts it and no tidying removes it.
TEST_F(VaultTest, TheKeyCheckIsWrittenOnlyUnderTheVaultsKeyAndNeverReplaced) {
    // Follows one vault through its life in order: a new key, an older vault without the check, a
    // foreign key, a lost key and the key's return. Each stage builds on the files the one before
    // it left.
    const fs::path check = config() / "vault" / kKeyCheckFileName;
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    const std::string first = read_file(check);
    // The check has the header of a current entry, though under its own file name.
    EXPECT_EQ(first.substr(0, 5), std::string("CVX2\x02"));
    EXPECT_EQ(mode_of(check), 0600u);
    ASSERT_TRUE(vault_delete(SecretKind::ProfileToken, 1));
    // `names_in` leaves the check out, so the empty list means that no entry is left; the next
    // line shows that the check itself survived the last deletion byte for byte.
    EXPECT_EQ(names_in(config() / "vault"), std::vector<std::string>{});
    EXPECT_EQ(read_file(check), first);

    // A vault made before the check gets it when an entry first opens: a read, or a write, which
    // first makes sure that the key is the vault's.
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    fs::remove(check);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 1), S);
    EXPECT_TRUE(fs::exists(check));
    fs::remove(check);
    // The new entry has not been written yet, so it cannot vouch for the key: entry 1 has to open
    // first, and then the check is written.
    ASSERT_TRUE(vault_store(SecretKind::EncryptionPassword, 2, "password").has_value());
    EXPECT_TRUE(fs::exists(check));
    const std::string written = read_file(check);
    // Newly written with another nonce, so its bytes differ. From here on `written` is what must
    // stay unchanged.
    EXPECT_NE(written, first);

    // Under another key the check stays as it is, and no entry is written under that key.
    const std::string key = read_file(key_path());
    Sandbox::write_file(key_path(), std::string(32, 'k'));
    // The foreign key has the right size, and still the write is refused, because the key does not
    // open the check.
    EXPECT_FALSE(vault_store(SecretKind::ProfileToken, 3, S).has_value());
    EXPECT_EQ(read_file(check), written);

    // No key is made where entries or a check are left (the key file lost): it would never open
    // them, and its first write would make it look like the vault's.
    fs::remove(key_path());
    // First with both the check and an entry left, then with the entry alone: either one is enough
    // to forbid a new key.
    EXPECT_EQ(pbs_text(load_vault_key()), wrong_key_error().display());
    fs::remove(check);
    EXPECT_EQ(pbs_text(load_vault_key()), wrong_key_error().display());
    // The refused loads leave nothing behind, neither a new key nor a check made with one.
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_FALSE(fs::exists(check));
    // With the key back, its entries open and the check is written again.
    Sandbox::write_file(key_path(), key);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 1), S);
    EXPECT_TRUE(fs::exists(check));
}

// Damage counts only under the vault's key: one that opens the key check, or, in a vault made
// before the check, another entry (which then writes the check). Under any other key nothing
// counts, not even bytes in neither entry form, and nothing is set aside.
TEST_F(VaultTest, AnEntryIsDamagedUnderTheVaultsKeyOnly) {
    // `Check` and `AnotherEntry` have the right key and something that proves it. `Alone` has the
    // right key but neither a check nor a second entry, so nothing can vouch for it. The other
    // three have a foreign key of 32 bytes, beside a check or beside another entry, or one of 31
    // bytes.
    enum class Key { Check, AnotherEntry, Alone, WrongWithCheck, WrongWithAnother, WrongSize };
    struct Damage {
        const char* what;
        std::function<std::string(std::string)> apply;
        bool form;  // the bytes are in neither entry form
    };
    // Some kinds break the header or the length, others only the tag: cutting 5 of 81 bytes leaves
    // 76, still long enough to be tried, and byte 35 lies behind the 29-byte header. The last one
    // returns an empty string as a mark, because its bytes need the key of the current round and
    // are built in the loop.
    const std::vector<Damage> damages = {
        {"intact", [](std::string b) { return b; }, false},
        {"zeroed", [](std::string b) { return std::string(b.size(), '\0'); }, true},
        {"cut below the header and tag", [](std::string b) { return b.substr(0, 40); }, true},
        {"another start", [](std::string b) { return "CVX3" + b.substr(4); }, true},
        {"version 3", [](std::string b) { return b.replace(4, 1, "\x03"); }, true},
        {"cut within the text", [](std::string b) { return b.substr(0, b.size() - 5); }, false},
        {"a byte of the text flipped", [](std::string b) { return b.replace(35, 1, 1, static_cast<char>(b[35] ^ 1)); },
         false},
        {"legacy, cut", [](std::string) { return "CVV1" + std::string(27, 'x'); }, true},
        {"legacy, tag flipped", [](std::string) { return std::string(); }, false},
    };
    const fs::path path = entry_path(SecretKind::ProfileToken, 5);
    fs::path aside = path;
    aside += ".damaged";
    for (const Key how :
         {Key::Check, Key::AnotherEntry, Key::Alone, Key::WrongWithCheck, Key::WrongWithAnother, Key::WrongSize}) {
        for (const auto& damage : damages) {
            SCOPED_TRACE(::testing::Message() << "key case " << static_cast<int>(how) << ", " << damage.what);
            // Each combination starts with no key at all, so nothing set aside or swapped in an
            // earlier round can vouch for this one.
            fs::remove_all(config());
            ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 5, S).has_value());  // a new key, with its check
            if (how == Key::AnotherEntry || how == Key::WrongWithAnother) {
                ASSERT_TRUE(vault_store(SecretKind::EncryptionPassword, 9, "password").has_value());
            }
            std::string bytes = damage.apply(read_file(path));
            // Built before the key is swapped below: the entry must have been made with the
            // vault's own key, so that only its flipped tag is wrong.
            if (bytes.empty()) {
                bytes = make_v1(S);
                bytes.back() = static_cast<char>(bytes.back() ^ 1);
            }
            Sandbox::write_file(path, bytes);
            // Removing the check turns this into a vault made before it. It has to come after the
            // stores and `make_v1`, since those would write the check anew.
            if (how != Key::Check && how != Key::WrongWithCheck) fs::remove(config() / "vault" / kKeyCheckFileName);
            if (how == Key::WrongWithCheck || how == Key::WrongWithAnother) {
                Sandbox::write_file(key_path(), std::string(32, 'k'));
            }
            if (how == Key::WrongSize) Sandbox::write_file(key_path(), std::string(31, 'k'));

            const bool wrong = how == Key::WrongWithCheck || how == Key::WrongWithAnother || how == Key::WrongSize;
            auto read = vault_load(SecretKind::ProfileToken, 5);
            // Under the right key an intact entry opens even in the `Alone` case, as its own
            // success proves the key. Under a wrong key it goes on to the checks below, where it
            // must not be called damaged.
            if (std::string_view(damage.what) == "intact" && !wrong) {
                EXPECT_EQ(read.value_or(std::nullopt), std::optional<std::string>(S));
                continue;
            }
            ASSERT_FALSE(read.has_value());
            // Intact entries under these two keys have already left the loop, so what remains here
            // is really damaged.
            const bool expected = how == Key::Check || how == Key::AnotherEntry;
            EXPECT_EQ(is_damaged_entry(read.error(), SecretKind::ProfileToken, 5), expected);
            const auto set_aside = set_aside_damaged(SecretKind::ProfileToken, 5);
            // An error and a plain false both mean that nothing was set aside, so they are taken
            // together.
            EXPECT_EQ(set_aside.value_or(false), expected);
            EXPECT_EQ(fs::exists(path), !expected);
            // Wherever the bytes ended up, they are unchanged: setting aside is a move and not a
            // repair.
            EXPECT_EQ(read_file(expected ? aside : path), bytes);
        }
    }
}

TEST_F(VaultTest, DeleteRemovesTheEntry) {
    ASSERT_TRUE(vault_store(SecretKind::EncryptionPassword, 4, "password").has_value());
    // The first deletion removes a real file, the one at the end finds nothing and still succeeds,
    // so deleting can be repeated.
    ASSERT_TRUE(vault_delete(SecretKind::EncryptionPassword, 4).has_value());
    EXPECT_FALSE(fs::exists(entry_path(SecretKind::EncryptionPassword, 4)));
    auto r = vault_load(SecretKind::EncryptionPassword, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(vault_delete(SecretKind::EncryptionPassword, 4).has_value());
}

// A symbolic link in an entry's place is read through, for the reads and the index alike, so the
// profile list and the backup never disagree about it: a link to a good entry is that entry, one
// whose target is gone or is no regular file (a FIFO) is none. Storing the entry replaces the link
// without writing through it; deleting removes the link and leaves its target.
TEST_F(VaultTest, ALinkInAnEntrysPlaceCountsWhileItsTargetIsAnEntry) {
    const fs::path elsewhere = sandbox().root() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path fifo = elsewhere / "fifo";
    corvanta::testing::make_fifo(fifo);
    struct Case {
        const char* what;
        // Besides returning the target, each of these clears the entry's own name, since
        // `create_symlink` fails where a file already exists.
        std::function<fs::path(const fs::path& entry)> make;  // the link's target
        bool is_entry;
    };
    const std::vector<Case> cases = {
        {"a link to the entry itself, moved elsewhere",
         [&](const fs::path& entry) {
             const fs::path target = elsewhere / entry.filename();
             fs::rename(entry, target);
             return target;
         },
         true},
        {"a link whose target is gone",
         [&](const fs::path& entry) {
             const fs::path target = elsewhere / "gone.enc";
             fs::rename(entry, target);
             fs::remove(target);
             return target;
         },
         false},
        {"a link to a FIFO",
         [&](const fs::path& entry) {
             fs::remove(entry);
             return fifo;
         },
         false},
    };
    std::int64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        ASSERT_TRUE(vault_store(SecretKind::ProfileToken, id, S).has_value());
        const fs::path entry = entry_path(SecretKind::ProfileToken, id);
        const fs::path target = c.make(entry);
        fs::create_symlink(target, entry);
        // Noted before the vault touches the link, as the missing target must still be missing
        // afterwards and the other two still there. `exists` follows links, but for a FIFO it does
        // not open it.
        const bool target_was_there = fs::exists(target);

        auto read = vault_load(SecretKind::ProfileToken, id);
        ASSERT_TRUE(read.has_value()) << read.error().display();
        // A link that leads to no entry is a successful read without a value, just like a missing
        // file.
        EXPECT_EQ(*read, c.is_entry ? std::optional<std::string>(S) : std::nullopt);
        auto index = EntryIndex::read();
        ASSERT_TRUE(index.has_value());
        // The index must give the same answer as the read, or a profile would be listed with a
        // secret that cannot be loaded.
        EXPECT_EQ(index->stored(SecretKind::ProfileToken, id), c.is_entry);

        // Stored again: a regular file under the name, the link's target untouched.
        ASSERT_TRUE(vault_store(SecretKind::ProfileToken, id, "new-secret").has_value());
        // Writing through the link would have left the link in place and changed the file behind
        // it.
        EXPECT_FALSE(fs::is_symlink(entry));
        EXPECT_EQ(vault_load(SecretKind::ProfileToken, id).value_or(std::nullopt),
                  std::optional<std::string>("new-secret"));
        EXPECT_EQ(fs::exists(target), target_was_there);
        // Only the regular target is read back: opening a FIFO without a writer would block.
        if (c.is_entry) {
            EXPECT_EQ(read_file(target).empty(), false);
            // Deleted: the link goes, its target stays.
            fs::remove(entry);
            // The store above replaced the link with a regular file, so the link is made once more
            // for the deletion.
            fs::create_symlink(target, entry);
            ASSERT_TRUE(vault_delete(SecretKind::ProfileToken, id).has_value());
            EXPECT_FALSE(fs::is_symlink(entry));
            EXPECT_TRUE(fs::exists(target));
        }
    }
}

TEST_F(VaultTest, FilesArePrivateAfterAFreshStart) {
    // Even with a umask that lets everything through, nothing is readable by others.
    UmaskGuard wide(0);
    // With a umask of 0 the system takes no permission bits away, so the 0700 and 0600 below can
    // come only from the modes the code asks for or sets.
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    ASSERT_TRUE(vault_store(SecretKind::EncryptionPassword, 2, "password").has_value());
    EXPECT_EQ(mode_of(config()), 0700u);
    EXPECT_EQ(mode_of(config() / "vault"), 0700u);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_EQ(mode_of(entry_path(SecretKind::ProfileToken, 1)), 0600u);
    EXPECT_EQ(mode_of(entry_path(SecretKind::EncryptionPassword, 2)), 0600u);
    // The key lies beside the folder of entries and not in it, and no temporary is left next to
    // it.
    EXPECT_EQ(names_in(config()), (std::vector<std::string>{"vault", "vault.key"}));
}

TEST_F(VaultTest, FileSystemFailuresAreIoErrors) {
    ASSERT_TRUE(paths::ensure_data_dirs().has_value());
    // A regular file in the place of the entries' folder makes it impossible to create an entry
    // there. The config folder itself has to exist first.
    Sandbox::write_file(config() / "vault", "not a folder");
    auto r = vault_store(SecretKind::ProfileToken, 1, S);
    ASSERT_FALSE(r.has_value());
    // The failure keeps its kind `Io` and is not turned into a vault or command error, and its
    // text must not carry the secret that was being written.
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
    // The second load must give the bytes of the first; a key drawn anew would lock out whatever
    // was stored in between.
    EXPECT_TRUE(first->same_as(*second));
    EXPECT_EQ(names_in(config()), (std::vector<std::string>{"vault", "vault.key"}));
    // No entry has been stored yet: the check comes with the new key itself.
    EXPECT_TRUE(fs::exists(config() / "vault" / kKeyCheckFileName));
}

TEST_F(VaultTest, KeyThatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_TRUE(paths::ensure_data_dirs().has_value());
    // Holds 32 bytes, the right size for a key, so the refusal of the link to it rests on its
    // being a link and not on the content.
    const fs::path real_key = Sandbox::write_file(sandbox().tmp() / "elsewhere.key", std::string(32, 'k'));
    const fs::path fifo = sandbox().tmp() / "key.fifo";
    corvanta::testing::make_fifo(fifo);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"FIFO", [&] { testing::make_fifo(key_path()); }},
        {"link to a key", [&] { fs::create_symlink(real_key, key_path()); }},
        {"link to a FIFO", [&] { fs::create_symlink(fifo, key_path()); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        // Clears what the round before left at the key's path; in the first round there is
        // nothing, which `remove` accepts.
        fs::remove(key_path());
        make();
        // Filled inside the timed call and compared only after it is known to have finished.
        std::string load_text, store_text;
        // A FIFO without a writer blocks a plain open() for good.
        ASSERT_TRUE(testing::finishes_within(
            std::chrono::seconds(20),
            [&] {
                load_text = pbs_text(load_vault_key());
                store_text = pbs_text(vault_store(SecretKind::ProfileToken, 1, S));
            },
            fs::is_fifo(key_path()) ? key_path() : fifo));
        EXPECT_EQ(load_text, "vault key is not a regular file");
        EXPECT_EQ(store_text, "vault key is not a regular file");
        // Refused before anything is written: the store leaves no entry behind.
        EXPECT_FALSE(fs::exists(entry_path(SecretKind::ProfileToken, 1)));
    }
}

TEST_F(VaultTest, KeyThatIsNotARegularFileIsAVaultFailure) {
    ASSERT_TRUE(paths::ensure_data_dirs().has_value());
    const fs::path real_key = Sandbox::write_file(sandbox().tmp() / "elsewhere.key", std::string(32, 'k'));
    fs::create_symlink(real_key, key_path());
    auto r = load_vault_key();
    ASSERT_FALSE(r.has_value());
    // Pins the kind and the full display, which `pbs_text` hides in the test before this one.
    EXPECT_TRUE(r.error().is<CoreError::Vault>());
    EXPECT_EQ(r.error().display(), "vault error: vault key is not a regular file");
}

TEST_F(VaultTest, KeyReadableByOthersIsNarrowed) {
    const VaultKey first = key();
    // 0700 gives nothing to group or others and is narrowed all the same, with the same message:
    // what counts is that the mode is exactly 0600.
    for (mode_t wide : {0644, 0640, 0604, 0700}) {
        SCOPED_TRACE(wide);
        ASSERT_EQ(::chmod(key_path().c_str(), wide), 0);
        log::CaptureSink sink;
        auto again = load_vault_key();
        ASSERT_TRUE(again.has_value());
        // Only the mode is corrected; the key itself stays the same, so the entries still open.
        EXPECT_TRUE(again->same_as(first));
        EXPECT_EQ(mode_of(key_path()), 0600u);
        EXPECT_TRUE(sink.contains("vault key was readable by others; narrowed to 0600"));
    }
    // The loop left the file at 0600, so a further load has nothing to narrow and logs nothing.
    log::CaptureSink quiet;
    ASSERT_TRUE(load_vault_key().has_value());
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(VaultTest, TemporariesOfAnEntryGoWhenItIsWrittenOrDeleted) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    const fs::path vault = config() / "vault";
    // What interrupted writes leave: a whole enciphered entry under a temporary name.
    const std::string old_blob = read_file(entry_path(SecretKind::ProfileToken, 1));
    // The name is a dot, the entry's file name, ".tmp-" and 16 digits; the dot keeps it apart from
    // the entries.
    auto leave_temp = [&](const std::string& entry, const char* digits) {
        Sandbox::write_file(vault / ("." + entry + ".tmp-" + digits), old_blob);
    };
    leave_temp("profile-1.enc", "0000000000000001");
    leave_temp("profile-1.enc", "0000000000000002");
    leave_temp("profile-2.enc", "0000000000000003");
    leave_temp("encryption-1.enc", "0000000000000004");

    // Clears both leftovers of profile 1 but neither that of profile 2 nor that of the password
    // with the same id 1: the match is on the whole entry name.
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, "a newer secret").has_value());
    EXPECT_EQ(names_in(vault), (std::vector<std::string>{".encryption-1.enc.tmp-0000000000000004",
                                                         ".profile-2.enc.tmp-0000000000000003", "profile-1.enc"}));

    leave_temp("profile-1.enc", "0000000000000005");
    ASSERT_TRUE(vault_delete(SecretKind::ProfileToken, 1).has_value());
    ASSERT_TRUE(vault_delete(SecretKind::EncryptionPassword, 1).has_value());  // no entry, only a temporary
    EXPECT_EQ(names_in(vault), std::vector<std::string>{".profile-2.enc.tmp-0000000000000003"});
}

// A prepared entry changes nothing until it is put in place, and leaves no file behind when it is
// dropped instead; put in place, it is the entry.
TEST_F(VaultTest, ConcurrentWritesOfOneEntryNeverRemoveEachOthersTemporaries) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    // Atomic because six threads count into it; the result is looked at only after all of them
    // have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    // Six threads with 15 stores each, 90 writes to one entry. A store also clears the temporaries
    // of its entry, so without care one writer could remove the file another is still filling,
    // which would show up as a failed store.
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&failures, t] {
            for (int i = 0; i < 15; ++i) {
                if (!vault_store(SecretKind::ProfileToken, 1, S + std::to_string(t)).has_value()) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // However the writes interleave, one entry and no temporary must remain.
    EXPECT_EQ(names_in(config() / "vault"), std::vector<std::string>{"profile-1.enc"});
}

TEST_F(VaultTest, OldTemporariesAreSwept) {
    ASSERT_TRUE(vault_store(SecretKind::ProfileToken, 1, S).has_value());
    const fs::path vault = config() / "vault";
    // Five leftovers: one each for an entry, the key and the settings, which shows that the sweep
    // covers the config folder as well as the vault, one that stays young, and one ending in
    // "draft" instead of 16 hex digits.
    const fs::path old_entry = Sandbox::write_file(vault / ".profile-1.enc.tmp-00000000000000a1", "x");
    const fs::path old_key = Sandbox::write_file(config() / ".vault.key.tmp-00000000000000a2", "x");
    const fs::path old_settings = Sandbox::write_file(config() / ".app-settings.json.tmp-00000000000000a3", "x");
    const fs::path fresh = Sandbox::write_file(vault / ".profile-2.enc.tmp-00000000000000a4", "x");
    const fs::path foreign = Sandbox::write_file(vault / ".profile-3.enc.tmp-draft", "x");
    // All but `fresh` are made 61 seconds old, which is past the default age limit of the sweep.
    for (const fs::path& p : {old_entry, old_key, old_settings, foreign}) testing::age_file(p, std::chrono::seconds(61));
    // Three and not four: the old file ending in "draft" does not have the form of a temporary and
    // stays whatever its age.
    EXPECT_EQ(remove_stale_temporaries(), 3u);
    EXPECT_EQ(names_in(vault), (std::vector<std::string>{".profile-2.enc.tmp-00000000000000a4",
                                                         ".profile-3.enc.tmp-draft", "profile-1.enc"}));
    EXPECT_EQ(names_in(config()), (std::vector<std::string>{"vault", "vault.key"}));
    // With an age limit of zero the young one goes too, and "draft" still does not, hence 1.
    EXPECT_EQ(remove_stale_temporaries(std::chrono::seconds(0)), 1u);
}

TEST_F(VaultTest, CreatingTheKeyFileNeverReplacesAnExistingOne) {
    ASSERT_TRUE(paths::ensure_data_dirs().has_value());
    const std::string winner(32, 'w');
    // Stands for another process that made its key first, between this one's look for a key and
    // its attempt to create the file.
    Sandbox::write_file(key_path(), winner);

    VaultKey mine;
    std::fill(mine.data(), mine.data() + mine.size(), 'm');
    auto used = detail::create_key_file(key_path(), std::move(mine));
    ASSERT_TRUE(used.has_value()) << used.error().display();
    // The caller gets the key that lies in the file, the "w" bytes, and not the one it brought.
    // Going on with its own would write entries that no one could open later.
    EXPECT_TRUE(std::all_of(used->data(), used->data() + used->size(), [](unsigned char c) { return c == 'w'; }));
    EXPECT_EQ(read_file(key_path()), winner);
    // The attempt that lost leaves no temporary file behind.
    EXPECT_EQ(names_in(config()), std::vector<std::string>{"vault.key"});
}

TEST_F(VaultTest, TwoProcessesCreatingTheKeyAtOnceShareOneKey) {
    const std::string tool = (corvanta::testing::helpers_dir() / "vault_tool").string();

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Each round starts without a key, so both processes have to try to create it. Four rounds
        // give the race more than one chance to show.
        std::error_code ec;
        fs::remove_all(config(), ec);

        std::vector<process::Child> children;
        for (const std::string id : {"1", "2"}) {
            // The helper reports "ready" and then waits for a byte on its standard input, which is
            // why that has to be a pipe.
            process::Command cmd(tool, {"store-after-go", id, "secret-of-" + id});
            cmd.stdin_mode = process::Stdio::Pipe;
            auto child = process::Child::spawn(std::move(cmd));
            ASSERT_TRUE(child.has_value()) << child.error().display();
            children.push_back(std::move(*child));
        }
        // Both are started and waiting; release them together.
        for (auto& child : children) ASSERT_EQ(corvanta::testing::read_line(child.stdout_fd()), "ready");
        for (auto& child : children) ASSERT_EQ(::write(child.stdin_fd(), "g", 1), 1);
        for (auto& child : children) {
            auto out = child.wait();
            ASSERT_TRUE(out.has_value());
            EXPECT_TRUE(out->success()) << out->stderr_text;
            // "ready" was read from the pipe above, so only the helper's last line is left.
            EXPECT_EQ(out->stdout_text, "stored\n");
        }

        EXPECT_EQ(read_file(key_path()).size(), 32u);
        EXPECT_EQ(names_in(config()), (std::vector<std::string>{"vault", "vault.key"}));
        // Each process reads the entry the other one wrote.
        for (const auto& [reader, other] : std::vector<std::pair<std::string, std::string>>{{"1", "2"}, {"2", "1"}}) {
            (void)reader;
            // A new process, so the key comes from the file. Had each writer used its own key, one
            // of the two entries would not open here.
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
    // The name before ".secret" is the profile id, signed: "+8" is filed under 8 and "-3" under
    // -3.
    const fs::path tokens = config() / "tokens";
    const fs::path passwords = config() / "encryption-passwords";
    Sandbox::write_file(tokens / "7.secret", S + "\n");
    Sandbox::write_file(tokens / "+8.secret", "second-secret-value\n");
    Sandbox::write_file(tokens / "-3.secret", "negative-id-secret");
    Sandbox::write_file(tokens / "9.secret", "   \n");  // blank: removed, nothing stored
    Sandbox::write_file(passwords / "4.secret", "key password\n");

    // Set up before the first load, because that load is what starts the move.
    log::CaptureSink sink;
    // Asking for id 7 moves everything at once, the passwords too. The loads after it read entries
    // that are already in the vault.
    auto r = vault_load(SecretKind::ProfileToken, 7);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, S);
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 8), "second-secret-value");
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, -3), "negative-id-secret");
    EXPECT_FALSE(vault_load(SecretKind::ProfileToken, 9)->has_value());
    EXPECT_FALSE(fs::exists(entry_path(SecretKind::ProfileToken, 9)));
    // The line break of the file is gone: the move trims a key password as well, whereas one
    // stored directly comes back exactly as given.
    EXPECT_EQ(*vault_load(SecretKind::EncryptionPassword, 4), "key password");

    // Each folder goes once its last secret has been moved; the blank file counts as dealt with
    // and does not hold it back.
    EXPECT_FALSE(fs::exists(tokens));
    EXPECT_FALSE(fs::exists(passwords));
    EXPECT_TRUE(sink.contains("migrated legacy plaintext secret into encrypted vault kind=ProfileToken id=7"));
    EXPECT_TRUE(sink.contains("migrated legacy plaintext secret into encrypted vault kind=EncryptionPassword id=4"));
    // The messages name kind and id only, never the plaintext.
    EXPECT_FALSE(sink.contains(S));
    EXPECT_FALSE(sink.contains("key password"));
    EXPECT_EQ(mode_of(entry_path(SecretKind::ProfileToken, 7)), 0600u);
}

TEST_F(VaultTest, LegacyFilesThatAreNotSecretsStay) {
    const fs::path tokens = config() / "tokens";
    Sandbox::write_file(tokens / "7.secret", S);
    Sandbox::write_file(tokens / "notes.txt", "keep me");
    Sandbox::write_file(tokens / "abc.secret", "keep me too");
    Sandbox::write_file(tokens / ".secret", "and me");
    Sandbox::write_file(tokens / "5.secret.bak", "and me");
    Sandbox::write_file(tokens / "6.secret", "bad \xff bytes");  // unreadable as text: left for later

    // A file that cannot be moved does not make the whole run fail: it reports success and the
    // other secrets are moved.
    ASSERT_TRUE(migrate_legacy_secrets().has_value());
    // Only "7.secret" has gone. "abc" and the empty name are no ids, the ".bak" file has the wrong
    // ending, and "6.secret" has the right name but is not valid UTF-8. As files are left, the
    // folder stays.
    EXPECT_EQ(names_in(tokens), (std::vector<std::string>{".secret", "5.secret.bak", "6.secret", "abc.secret", "notes.txt"}));
    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 7), S);
    EXPECT_FALSE(vault_load(SecretKind::ProfileToken, 6)->has_value());
}

TEST_F(VaultTest, TheVaultWinsOverALegacyFile) {
    ASSERT_TRUE(vault_store_inner(SecretKind::ProfileToken, 9, "vault-value").has_value());
    // Kept for a comparison of bytes: storing even the same text again would draw a new nonce and
    // show up as a change.
    const std::string before = read_file(entry_path(SecretKind::ProfileToken, 9));
    Sandbox::write_file(config() / "tokens" / "9.secret", "plaintext-value");

    EXPECT_EQ(*vault_load(SecretKind::ProfileToken, 9), "vault-value");
    EXPECT_EQ(read_file(entry_path(SecretKind::ProfileToken, 9)), before);
    // The plaintext is removed although its value was not used; otherwise a readable secret would
    // stay on disk beside the enciphered one.
    EXPECT_FALSE(fs::exists(config() / "tokens"));
}

TEST_F(VaultTest, MigratingOneFile) {
    const fs::path file = sandbox().write_file(sandbox().tmp() / "12.secret", "  value  ");
    // Kind and id come from the arguments, so the file may lie outside the usual folders. Its text
    // is trimmed to "value" on the way.
    ASSERT_TRUE(migrate_legacy_file(SecretKind::EncryptionPassword, 12, file).has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(*vault_load_inner(SecretKind::EncryptionPassword, 12), "value");

    auto missing = migrate_legacy_file(SecretKind::ProfileToken, 13, sandbox().tmp() / "13.secret");
    ASSERT_FALSE(missing.has_value());
    // Here a missing source is an error, unlike a missing entry, which reads as none.
    EXPECT_TRUE(missing.error().is<CoreError::Io>());

    // A damaged vault entry is reported and the plaintext stays, so nothing is lost.
    Sandbox::write_file(entry_path(SecretKind::ProfileToken, 14), "CVX2" + std::string(60, 'x'));
    const fs::path kept = sandbox().write_file(sandbox().tmp() / "14.secret", "value");
    // The version byte is the first "x", whose code is 120. The existing entry is read before
    // anything is replaced, so its error stops the move.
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
    // A folder that holds anything is left alone with its content, so a caller may try this
    // without looking first.
    EXPECT_TRUE(fs::exists(full / "x"));

    // Has no check of its own: the call only must not throw for a folder that does not exist.
    remove_dir_if_empty(sandbox().tmp() / "missing");
}

}  // namespace
}  // namespace corvanta::vault
