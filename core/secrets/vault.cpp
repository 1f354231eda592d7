#include "core/secrets/vault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::vault {

namespace fs = std::filesystem;
using detail::ensure_private_dir;
using detail::entry_of_name;
using detail::kAsideSuffix;
using detail::lock_vault_folder;

namespace {

constexpr std::string_view kTarget = "corvanta::vault";

// The fixed start of every entry's associated data.
constexpr std::string_view kAadPrefix = "corvanta-vault";

constexpr std::string_view kMagicV2 = "CVX2";
constexpr std::string_view kMagicV1 = "CVV1";
constexpr unsigned char kVersion = 2;
constexpr std::size_t kMagicBytes = 4;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;    // 24
constexpr std::size_t kLegacyNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;          // 16
constexpr std::size_t kHeaderBytes = kMagicBytes + 1 + kNonceBytes;                    // 29
static_assert(kHeaderBytes + kTagBytes == kMinEntryBytes);
static_assert(kMagicBytes + kLegacyNonceBytes + crypto_aead_chacha20poly1305_ietf_ABYTES == kMinLegacyEntryBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyBytes);

// The fixed texts about the key's size and an entry's content travel as client-command failures,
// as they always have; a vault that cannot set itself up says so with a kind of its own.
CoreError message(std::string text) { return CoreError::pbs_command(std::move(text)); }

// Overwrites a buffer that held secret bytes before it is released.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        if (!s_.empty()) sodium_memzero(s_.data(), s_.size());
    }

private:
    std::string& s_;
};

Result<void> ensure_sodium() {
    if (sodium_init() < 0) return fail(CoreError::vault("vault cipher library could not be initialised"));
    return {};
}

// An entry or plaintext secret file larger than this is refused unread; real ones are tiny, and a
// device put in their place must not be read forever.
constexpr std::size_t kMaxSecretFileBytes = 1 << 20;

// Reads a whole secret file; files::read_capped() wipes every buffer that held its bytes. Not
// files::read_text(): the bytes need not be UTF-8.
Result<std::string> read_whole(const fs::path& path) {
    return files::read_regular_file(path, kMaxSecretFileBytes, files::FollowLinks::Yes);
}

Result<void> ensure_folders() {
    if (auto r = paths::ensure_data_dirs(); !r) return fail(r.error());
    return {};
}

// Reads the key file; anything but exactly 32 bytes in a regular file is refused. The name is not
// followed when it is a symbolic link: the key must be ours, not whatever the link points at.
Result<VaultKey> read_key_file(const fs::path& path) {
    auto fd = files::open_regular_file(path, files::FollowLinks::No);
    if (!fd) {
        if (files::is_not_regular_file(fd.error())) return fail(CoreError::vault("vault key is not a regular file"));
        return fail(fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 0777 & ~mode_t{0600}) != 0) {
        // Narrowed through the descriptor, so the file changed is the one read.
        const bool narrowed = ::fchmod(fd->get(), 0600) == 0;
        log::warn(kTarget, narrowed ? "vault key was readable by others; narrowed to 0600"
                                    : "vault key is readable by others and could not be narrowed",
                  {{"path", path}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
    }
    auto bytes = files::read_capped(fd->get(), kKeyBytes);
    if (!bytes) {
        const auto* io = bytes.error().get<CoreError::Io>();
        if (io != nullptr && io->failure.os_error == EFBIG) return fail(message("vault.key is invalid (expected 32 bytes)"));
        return fail(bytes.error());
    }
    WipeOnExit wipe(*bytes);
    if (bytes->size() != kKeyBytes) return fail(message("vault.key is invalid (expected 32 bytes)"));
    VaultKey key;
    std::memcpy(key.data(), bytes->data(), kKeyBytes);
    return key;
}

// What a read gives for a deciphered text: none for a blank text; a profile token trimmed, a key
// password unchanged.
std::optional<std::string> entry_value(SecretKind kind, const std::string& plain) {
    const std::string_view trimmed = text::trim_whitespace(plain);
    if (trimmed.empty()) return std::nullopt;
    if (kind == SecretKind::EncryptionPassword) return plain;
    return std::string(trimmed);
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------------

std::string_view entry_text(SecretKind kind) {
    switch (kind) {
        case SecretKind::ProfileToken: return "profile";
        case SecretKind::EncryptionPassword: return "encryption";
        case SecretKind::PendingProfileToken: return "profile-pending";
    }
    return "profile";
}

std::string_view kind_name(SecretKind kind) {
    switch (kind) {
        case SecretKind::ProfileToken: return "ProfileToken";
        case SecretKind::EncryptionPassword: return "EncryptionPassword";
        case SecretKind::PendingProfileToken: return "PendingProfileToken";
    }
    return "ProfileToken";
}

// Pending tokens came after the plaintext folders: they have none, and the migration never asks.
std::string_view legacy_folder_name(SecretKind kind) {
    return kind == SecretKind::EncryptionPassword ? "encryption-passwords" : "tokens";
}

namespace {

std::string entry_file_name(SecretKind kind, std::int64_t id) { return fmt::format("{}-{}.enc", entry_text(kind), id); }

}  // namespace

namespace detail {

std::optional<std::pair<SecretKind, std::int64_t>> entry_of_name(std::string_view name) {
    if (!name.ends_with(".enc")) return std::nullopt;
    // "profile-pending-" is tried before "profile-", which it begins with.
    for (const SecretKind kind :
         {SecretKind::PendingProfileToken, SecretKind::ProfileToken, SecretKind::EncryptionPassword}) {
        const std::string_view prefix = entry_text(kind);
        if (name.size() <= prefix.size() + 5 || !name.starts_with(prefix) || name[prefix.size()] != '-') continue;
        const auto id = text::parse_decimal_i64(name.substr(prefix.size() + 1, name.size() - prefix.size() - 5));
        if (!id || entry_file_name(kind, *id) != name) return std::nullopt;
        return std::pair{kind, *id};
    }
    return std::nullopt;
}

Result<void> ensure_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int err = errno;
    if (err == EEXIST && paths::is_dir(dir)) return {};
    if (err == EEXIST) return fail(CoreError::io_errno(ENOTDIR));
    if (err == ENOENT) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return fail(CoreError::io_errno(ec.value()));
        if (::mkdir(dir.c_str(), 0700) == 0 || paths::is_dir(dir)) return {};
    }
    return fail(CoreError::io_errno(err));
}

Result<files::UniqueFd> lock_vault_folder(const fs::path& folder) {
    files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(CoreError::io_errno(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(CoreError::io_errno(errno));
    }
    return fd;
}

bool list_vault_folder(const std::function<void(int dir_fd, const dirent& entry)>& each) {
    const fs::path folder = paths::config_dir() / kVaultFolderName;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return errno == ENOENT;
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            complete = errno == 0;
            break;
        }
        each(::dirfd(dir), *entry);
    }
    ::closedir(dir);
    return complete;
}

}  // namespace detail

fs::path entry_path(SecretKind kind, std::int64_t id) {
    return paths::config_dir() / kVaultFolderName / entry_file_name(kind, id);
}

fs::path key_path() { return paths::config_dir() / kKeyFileName; }

fs::path folder_path() { return paths::config_dir() / kVaultFolderName; }

std::optional<EntryIndex> EntryIndex::read() {
    EntryIndex index;
    const bool complete = detail::list_vault_folder([&](int dir_fd, const dirent& entry) {
        const auto named = entry_of_name(entry.d_name);
        auto ref = named ? std::nullopt : detail::secret_of_name(entry.d_name);
        if (!named && !ref) return;
        // As the entry reads take them: a regular file, or a link to one (a link whose target is
        // gone is no entry).
        bool regular = entry.d_type == DT_REG;
        if (entry.d_type == DT_LNK || entry.d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = ::fstatat(dir_fd, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) return;
        if (named) {
            index.ids_[static_cast<std::size_t>(named->first)].push_back(named->second);
        } else {
            index.refs_.push_back(std::move(*ref));
        }
    });
    if (!complete) return std::nullopt;
    for (auto& ids : index.ids_) std::sort(ids.begin(), ids.end());
    std::sort(index.refs_.begin(), index.refs_.end());
    return index;
}

bool EntryIndex::stored_secret(std::string_view ref) const {
    return std::binary_search(refs_.begin(), refs_.end(), ref, std::less<>());
}

bool EntryIndex::stored(SecretKind kind, std::int64_t id) const {
    const auto& ids = ids_[static_cast<std::size_t>(kind)];
    return std::binary_search(ids.begin(), ids.end(), id);
}

// ---- the key -------------------------------------------------------------------------------------

VaultKey::VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

VaultKey::~VaultKey() { wipe(); }

void VaultKey::wipe() noexcept { sodium_memzero(bytes_.data(), bytes_.size()); }

bool VaultKey::same_as(const VaultKey& other) const {
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

namespace detail {

std::string secret_associated_data(std::string_view ref) {
    return fmt::format("{}:v{}:secret:{}", kAadPrefix, static_cast<unsigned>(kVersion), ref);
}

std::string associated_data(SecretKind kind, std::int64_t id) {
    return fmt::format("{}:v{}:{}:{}", kAadPrefix, static_cast<unsigned>(kVersion), entry_text(kind), id);
}

Result<VaultKey> create_key_file(const fs::path& path, VaultKey key) {
    // The key goes into a private temporary file first and is then linked to its name. link()
    // never replaces an existing file, and the name only ever appears with all 32 bytes behind
    // it, so a process that loses the race reads a complete key, never a half-written one.
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    auto tmp = files::write_temp_beside(path, bytes, files::kPrivateFile);
    if (!tmp) return fail(tmp.error());
    if (::link(tmp->c_str(), path.c_str()) == 0) {
        ::unlink(tmp->c_str());
        files::sync_dir(path.parent_path());
        return key;
    }
    const int err = errno;
    if (err == EEXIST) {
        ::unlink(tmp->c_str());
        return read_key_file(path);
    }
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) {
        ::unlink(tmp->c_str());
        return fail(CoreError::io_errno(err));
    }
    // A file system without hard links: create the name exclusively and fill it.
    ::unlink(tmp->c_str());
    if (auto w = files::write_new_file(path, bytes, files::kPrivateFile); !w) {
        const auto* io = w.error().get<CoreError::Io>();
        if (io != nullptr && io->failure.os_error == EEXIST) return read_key_file(path);
        return fail(w.error());
    }
    files::sync_dir(path.parent_path());
    return key;
}

}  // namespace detail

namespace {
void write_key_check_for_new_key(const VaultKey& key);
bool vault_holds_entries();
bool key_check_present();
bool is_vaults_key(const VaultKey& key);
// The vault key when it is the vault's (a key that cannot be read fails with its own error).
Result<VaultKey> vaults_key() {
    CORVANTA_TRY(VaultKey key, load_vault_key());
    if (!is_vaults_key(key)) return fail(wrong_key_error());
    return key;
}
}  // namespace

Result<VaultKey> load_vault_key() {
    if (auto r = ensure_sodium(); !r) return fail(r.error());
    const fs::path path = key_path();
    // Status listings read a secret per profile every few seconds: an existing key is read without
    // touching the folders; they are made (and narrowed) only when the key must be created.
    if (paths::is_file(path)) return read_key_file(path);
    if (auto r = ensure_folders(); !r) return fail(r.error());
    if (paths::is_file(path)) return read_key_file(path);
    // The entries of a lost or replaced key stay theirs: a key made now would never open them, and
    // its first write would make it look like the vault's.
    if (vault_holds_entries() || key_check_present()) return fail(wrong_key_error());
    VaultKey fresh;
    randombytes_buf(fresh.data(), fresh.size());
    CORVANTA_TRY(VaultKey key, detail::create_key_file(path, std::move(fresh)));
    write_key_check_for_new_key(key);
    return key;
}

// ---- entries -------------------------------------------------------------------------------------

namespace {

// The entry file's bytes for `text`, enciphered under `key` with the associated data `aad`.
Result<std::string> seal(const VaultKey& key, const std::string& aad, std::string_view text) {
    if (text.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX ||
        text.size() > std::string().max_size() - kMinEntryBytes) {
        return fail(message("vault encrypt failed: secret is too long"));
    }
    std::string blob(kMinEntryBytes + text.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    std::memcpy(out, kMagicV2.data(), kMagicBytes);
    out[kMagicBytes] = kVersion;
    unsigned char* nonce = out + kMagicBytes + 1;
    randombytes_buf(nonce, kNonceBytes);
    unsigned char* cipher = out + kHeaderBytes;
    unsigned char* tag = cipher + text.size();
    unsigned long long tag_len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        cipher, tag, &tag_len, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
        reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce, key.data());
    if (rc != 0 || tag_len != kTagBytes) return fail(message("vault encrypt failed: the cipher refused the message"));
    return blob;
}

// The entry file's bytes for `text`, enciphered under the vault key for this kind and id.
Result<std::string> seal_entry(SecretKind kind, std::int64_t id, std::string_view text) {
    CORVANTA_TRY(const VaultKey key, load_vault_key());
    return seal(key, detail::associated_data(kind, id), text);
}

}  // namespace

Result<void> vault_store_inner(SecretKind kind, std::int64_t id, std::string_view text) {
    CORVANTA_TRY_VOID(vaults_key());
    const fs::path path = entry_path(kind, id);
    CORVANTA_TRY(const std::string blob, seal_entry(kind, id, text));
    if (auto r = ensure_private_dir(path.parent_path()); !r) return r;
    CORVANTA_TRY(const files::UniqueFd lock, lock_vault_folder(path.parent_path()));
    // Renamed over the name: a link found there is replaced, never written through.
    CORVANTA_TRY_VOID(files::write_atomic(path, blob, 0600));
    // Temporaries of earlier writes that were cut short still hold older secrets under this key.
    files::remove_temps_of(path);
    return {};
}

namespace {

// Whether `blob` has the layout of an entry: true for the legacy form, false for the current one.
// Bytes in neither form (another start, too short for the form's header and tag, a version this
// program never wrote) fail with the fixed text that says so; no key can make them an entry.
Result<bool> entry_form(const std::string& blob) {
    const std::size_t n = blob.size();
    const std::string_view magic = std::string_view(blob).substr(0, kMagicBytes);
    if (n >= kMagicBytes && magic == kMagicV2) {
        if (n < kMinEntryBytes) return fail(message("vault v2 blob is invalid or corrupt"));
        const auto version = static_cast<unsigned char>(blob[kMagicBytes]);
        if (version != kVersion) {
            return fail(message(fmt::format("unsupported vault version: {}", static_cast<unsigned>(version))));
        }
        return false;
    }
    if (n >= kMagicBytes && magic == kMagicV1) {
        if (n < kMinLegacyEntryBytes) return fail(message("vault v1 blob is invalid or corrupt"));
        return true;
    }
    return fail(message("vault entry has unknown format (expected CVX2 or legacy CVV1)"));
}

// Deciphers `blob` under `key` into `plain` (the caller wipes it); a current-form blob is checked
// against `aad`. True when it was in the legacy form.
Result<bool> open_blob(const std::string& blob, const VaultKey& key, const std::string& aad, std::string& plain) {
    CORVANTA_TRY(const bool legacy, entry_form(blob));
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    const std::size_t n = blob.size();
    if (!legacy) {
        const std::size_t clen = n - kMinEntryBytes;
        plain.assign(clen, '\0');
        const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            reinterpret_cast<unsigned char*>(plain.data()), nullptr, bytes + kHeaderBytes, clen, bytes + n - kTagBytes,
            reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), bytes + kMagicBytes + 1, key.data());
        if (rc != 0) return fail(message("vault decrypt failed (wrong key, corrupt data, or tampered AAD)"));
        return false;
    }
    const std::size_t clen = n - kMinLegacyEntryBytes;
    plain.assign(clen, '\0');
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
        reinterpret_cast<unsigned char*>(plain.data()), nullptr, bytes + kMagicBytes + kLegacyNonceBytes, clen,
        bytes + n - kTagBytes, nullptr, 0, bytes + kMagicBytes, key.data());
    if (rc != 0) return fail(message("vault v1 decrypt failed (wrong key or corrupt data)"));
    return true;
}

// Deciphers the bytes of the entry of this kind and id into `plain` (the caller wipes it); true
// when they were in the legacy form.
Result<bool> open_entry(SecretKind kind, std::int64_t id, const std::string& blob, const VaultKey& key,
                        std::string& plain) {
    return open_blob(blob, key, detail::associated_data(kind, id), plain);
}

// ---- the key check -------------------------------------------------------------------------------

// What the key check holds: no secret, only bytes that open under the vault's key.
constexpr std::string_view kKeyCheckText = "corvanta vault key check";

fs::path key_check_path() { return paths::config_dir() / kVaultFolderName / kKeyCheckFileName; }

// Its own associated data, which no entry's can equal: no entry opens as the check, nor the check
// as an entry.
std::string key_check_aad() { return fmt::format("{}:v{}:key-check", kAadPrefix, static_cast<unsigned>(kVersion)); }

// Whether something is at the check's name (anything that cannot be looked at counts as there).
bool key_check_present() {
    struct stat st {};
    return ::lstat(key_check_path().c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Writes the key check under `key` unless one is there: an existing check is never replaced, as
// one that does not open says that `key` is not the key the vault was made with. Under the
// vault's write lock, so of two programs writing it at once one check wins. A failure leaves the
// vault without a check, which only makes fewer entries count as damaged.
void write_key_check(const VaultKey& key) {
    const fs::path path = key_check_path();
    auto written = [&]() -> Result<void> {
        CORVANTA_TRY(const std::string blob, seal(key, key_check_aad(), kKeyCheckText));
        CORVANTA_TRY_VOID(ensure_private_dir(path.parent_path()));
        CORVANTA_TRY(const files::UniqueFd lock, lock_vault_folder(path.parent_path()));
        if (key_check_present()) return {};
        CORVANTA_TRY_VOID(files::write_atomic(path, blob, 0600));
        files::remove_temps_of(path);
        return {};
    }();
    // Debug only: a vault folder that refuses writes would repeat it at every read of an entry.
    if (!written) {
        log::debug(kTarget, "the vault's key check could not be written", {{"err", written.error().display()}});
    }
}

// Whether the vault folder holds an entry, or the bytes of one set aside.
bool vault_holds_entries() {
    const fs::path folder = paths::config_dir() / kVaultFolderName;
    DIR* dir = ::opendir(folder.c_str());
    // No folder holds no entry; one that cannot be listed may hold some.
    if (dir == nullptr) return errno != ENOENT && errno != ENOTDIR;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.ends_with(kAsideSuffix)) name.remove_suffix(kAsideSuffix.size());
        if (entry_of_name(name) || detail::secret_of_name(name)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// A key this program just made is the vault's only when no entry was written before it (a key
// file lost or removed leaves the entries of the old key behind): only then is its check written.
void write_key_check_for_new_key(const VaultKey& key) {
    if (!vault_holds_entries()) write_key_check(key);
}

// Whether the key check is there in the current form and opens under `key`.
bool key_check_opens(const VaultKey& key) {
    auto blob = files::read_regular_file(key_check_path(), kMaxSecretFileBytes, files::FollowLinks::No);
    if (!blob) return false;
    std::string plain;
    WipeOnExit wipe_plain(plain);
    const auto opened = open_blob(*blob, key, key_check_aad(), plain);
    return opened && !*opened;
}

}  // namespace

Result<std::optional<std::string>> vault_load_inner(SecretKind kind, std::int64_t id) {
    const fs::path path = entry_path(kind, id);
    if (!paths::is_file(path)) return std::optional<std::string>{};

    auto key = load_vault_key();
    if (!key) return fail(key.error());
    auto blob = read_whole(path);
    if (!blob) return fail(blob.error());
    std::string plain;
    WipeOnExit wipe_plain(plain);
    auto opened = open_entry(kind, id, *blob, *key, plain);
    if (!opened) return fail(key_is_the_vaults() ? opened.error() : wrong_key_error());
    const bool legacy = *opened;
    // An entry opened: the key is the one it was written with. A vault made before the key check
    // gets its check here, the first time one of its entries opens.
    if (!key_check_present()) write_key_check(*key);

    if (!text::is_valid_utf8(plain)) return fail(message("vault entry is not valid UTF-8"));
    std::optional<std::string> value = entry_value(kind, plain);
    if (!value) return value;  // a blank legacy entry stays as it is

    if (legacy) {
        log::warn(kTarget, "migrating vault entry CVV1 -> CVX2", {{"kind", kind_name(kind)}, {"id", id}});
        if (auto r = vault_store_inner(kind, id, *value); !r) {
            sodium_memzero(value->data(), value->size());
            return fail(r.error());
        }
    }
    return value;
}

namespace {

Result<void> delete_vault_entry(SecretKind kind, std::int64_t id) {
    const fs::path path = entry_path(kind, id);
    auto lock = lock_vault_folder(path.parent_path());
    if (!lock) return files::is_missing_file(lock.error()) ? Result<void>{} : fail(lock.error());
    // Temporaries of interrupted writes would keep the deleted secret decipherable.
    files::remove_temps_of(path);
    fs::path aside = path;
    aside += kAsideSuffix;
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
    if (!paths::is_file(path)) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
    return {};
}

}  // namespace

Result<void> vault_delete(SecretKind kind, std::int64_t id) {
    auto removed = delete_vault_entry(kind, id);
    if (!removed) return fail(detail::at_vault_folder(std::move(removed.error())));
    return removed;
}

namespace {

// Whether `key` opens one of the vault's entries (of either address); the first that opens ends
// the search.
bool key_opens_an_entry(const VaultKey& key) {
    const fs::path folder = paths::config_dir() / kVaultFolderName;
    std::vector<std::pair<std::string, std::string>> named;  // file name, associated data
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (const auto by_id = entry_of_name(entry->d_name)) {
                named.emplace_back(entry->d_name, detail::associated_data(by_id->first, by_id->second));
            } else if (const auto ref = detail::secret_of_name(entry->d_name)) {
                named.emplace_back(entry->d_name, detail::secret_associated_data(*ref));
            }
        }
        ::closedir(dir);
    }
    return std::any_of(named.begin(), named.end(), [&](const auto& one) {
        auto blob = read_whole(folder / one.first);
        if (!blob) return false;
        std::string plain;
        WipeOnExit wipe_plain(plain);
        return open_blob(*blob, key, one.second, plain).has_value();
    });
}

// Whether `key` is the vault's (see key_is_the_vaults()).
bool is_vaults_key(const VaultKey& key) {
    if (key_check_present()) return key_check_opens(key);
    if (vault_holds_entries() && !key_opens_an_entry(key)) return false;
    write_key_check(key);
    return true;
}

// Whether the file at `path`, an entry with the associated data `aad`, will never open under `key`.
// Only a key that is the vault's can tell: a wrong key fails every entry alike, and the entry would
// open again once the right key is back. Under it, bytes in neither entry form and bytes that do
// not decipher are damaged. An entry that cannot be read at all is not judged.
bool damaged_at(const fs::path& path, const std::string& aad, const VaultKey& key) {
    if (!is_vaults_key(key)) return false;
    auto blob = read_whole(path);
    if (!blob) return false;
    if (!entry_form(*blob)) return true;
    std::string plain;
    WipeOnExit wipe_plain(plain);
    return !open_blob(*blob, key, aad, plain);
}

}  // namespace

bool key_is_the_vaults() {
    auto key = load_vault_key();
    return key && is_vaults_key(*key);
}

CoreError wrong_key_error() {
    return CoreError::refused(i18n::tr_fmt(
        "The vault key {key} is not the key the stored secrets were saved with. Put the original key file back, "
        "or start over by removing it and the folder {vault}, which gives up every stored secret.",
        {{"key", key_path().string()}, {"vault", (paths::config_dir() / kVaultFolderName).string()}}));
}

bool is_damaged_entry(const CoreError& error, SecretKind kind, std::int64_t id) {
    // The entry's own texts are client-command failures; so is a key of the wrong size, which
    // the key's own read tells apart.
    if (!error.is<CoreError::PbsCommand>()) return false;
    auto key = load_vault_key();
    return key && damaged_at(entry_path(kind, id), detail::associated_data(kind, id), *key);
}

Result<bool> set_aside_damaged(SecretKind kind, std::int64_t id) {
    const fs::path path = entry_path(kind, id);
    CORVANTA_TRY(const VaultKey key, load_vault_key());
    auto lock = lock_vault_folder(path.parent_path());
    if (!lock) return files::is_missing_file(lock.error()) ? Result<bool>(false) : fail(lock.error());
    // Under the lock no write replaces the entry: it is judged once more, and a new entry a
    // write put there since the failed read stays where it is.
    if (!paths::is_file(path) || !damaged_at(path, detail::associated_data(kind, id), key)) return false;
    fs::path aside = path;
    aside += kAsideSuffix;
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return fail(CoreError::io_errno(errno));
    }
    files::sync_dir(path.parent_path());
    return true;
}

Result<std::optional<std::string>> vault_load(SecretKind kind, std::int64_t id) {
    if (auto r = migrate_legacy_secrets(); !r) return fail(r.error());
    return vault_load_inner(kind, id);
}

Result<void> vault_store(SecretKind kind, std::int64_t id, std::string_view text) {
    auto stored = migrate_legacy_secrets();
    if (stored) stored = vault_store_inner(kind, id, text);
    if (!stored) return fail(detail::at_vault_folder(std::move(stored.error())));
    return stored;
}

// ---- what the entries by reference share with the rest (vault_secrets.cpp) ----------------------

namespace detail {

Result<std::string> seal_under(const VaultKey& key, const std::string& aad, std::string_view text) {
    return seal(key, aad, text);
}

Result<std::optional<std::string>> open_file_under(const fs::path& path, const VaultKey& key, const std::string& aad) {
    CORVANTA_TRY(std::string blob, read_whole(path));
    WipeOnExit wipe_blob(blob);
    std::string plain;
    WipeOnExit wipe_plain(plain);
    auto opened = open_blob(blob, key, aad, plain);
    if (!opened) return fail(is_vaults_key(key) ? opened.error() : wrong_key_error());
    // Only the current form is ever written under a reference.
    if (*opened) return fail(message("vault entry has unknown format (expected CVX2 or legacy CVV1)"));
    // An entry opened: the key is the one it was written with.
    if (!key_check_present()) write_key_check(key);
    if (!text::is_valid_utf8(plain)) return fail(message("vault entry is not valid UTF-8"));
    return entry_value(SecretKind::ProfileToken, plain);
}

bool key_is_the_vaults(const VaultKey& key) { return is_vaults_key(key); }

bool damaged_under(const fs::path& path, const std::string& aad, const VaultKey& key) {
    return damaged_at(path, aad, key);
}

Result<void> ensure_sodium_ready() { return ensure_sodium(); }

}  // namespace detail

std::size_t remove_stale_temporaries(std::chrono::seconds min_age) {
    const fs::path config = paths::config_dir();
    const std::size_t removed =
        files::remove_stale_temps(config, min_age) + files::remove_stale_temps(config / kVaultFolderName, min_age);
    if (removed > 0) log::info(kTarget, "removed temporary files of interrupted writes", {{"count", removed}});
    return removed;
}

}  // namespace corvanta::vault
