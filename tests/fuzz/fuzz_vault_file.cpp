// Fuzzes the reading of a vault entry file in a throw-away configuration folder. The first byte
// picks the entry's kind and what the rest is: the file's bytes as they are, or a text enciphered
// with the vault's key in the current or the legacy form (so the checks after deciphering are
// reached too). A file never crashes the reader; a text enciphered with the right key reads back
// as the text (a token trimmed, a password exactly, a blank one as none, one that is not UTF-8 as
// a failure), and a legacy entry reads the same again once it has been rewritten.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.hpp"
#include "core/secrets/vault.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace corvanta;

constexpr std::int64_t kId = 7;
std::vector<unsigned char> KEY;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

std::string seal_current(vault::SecretKind kind, std::string_view plain) {
    const std::string aad = vault::detail::associated_data(kind, kId);
    std::string out = "CVX2";
    out.push_back(2);
    out.append(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, '\x11');
    std::string cipher(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(cipher.data()), &n,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
                                               reinterpret_cast<const unsigned char*>(out.data() + 5), KEY.data());
    return out + cipher.substr(0, n);
}

std::string seal_legacy(std::string_view plain) {
    std::string out = "CVV1";
    out.append(crypto_aead_chacha20poly1305_ietf_NPUBBYTES, '\x22');
    std::string cipher(plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(cipher.data()), &n, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(out.data() + 4), KEY.data());
    return out + cipher.substr(0, n);
}

// What a read of an entry holding `plain` must give: none for a blank text, a token trimmed.
std::optional<std::string> expected_value(vault::SecretKind kind, std::string_view plain) {
    const std::string_view trimmed = text::trim_whitespace(plain);
    if (trimmed.empty()) return std::nullopt;
    return std::string(kind == vault::SecretKind::EncryptionPassword ? plain : trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/corvanta-fuzz-vault-XXXXXX";
    FUZZ_CHECK(::mkdtemp(folder) != nullptr);
    ::setenv("HOME", folder, 1);
    ::setenv("XDG_CONFIG_HOME", folder, 1);
    FUZZ_CHECK(vault::load_vault_key().has_value());
    std::FILE* f = std::fopen(vault::key_path().c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    KEY.resize(vault::kKeyBytes);
    FUZZ_CHECK(std::fread(KEY.data(), 1, KEY.size(), f) == KEY.size());
    std::fclose(f);
    std::filesystem::create_directories(vault::entry_path(vault::SecretKind::ProfileToken, kId).parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto kind = static_cast<vault::SecretKind>(data[0] % 3);
    const unsigned form = (data[0] / 3) % 3;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto path = vault::entry_path(kind, kId);
    write_file(path, form == 0 ? std::string(rest) : form == 1 ? seal_current(kind, rest) : seal_legacy(rest));
    auto read = vault::vault_load_inner(kind, kId);
    if (form != 0) {
        if (!text::is_valid_utf8(rest)) {
            FUZZ_CHECK(!read);
        } else {
            FUZZ_CHECK(read && *read == expected_value(kind, rest));
            if (form == 2 && *read) {
                auto again = vault::vault_load_inner(kind, kId);
                FUZZ_CHECK(again && *again == *read);
            }
        }
    }
    std::filesystem::remove(path);
    return 0;
}
