// A profile's secret by reference: the entries "secret-{ref}.enc" that database rows name (see
// vault.hpp), in the current entry form with the reference bound into the associated data, and
// the lock that keeps the start's tidy away from a write on its way.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::vault {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kSecretPrefix = "secret-";
constexpr std::size_t kSecretRefChars = 32;
}  // namespace

namespace detail {

std::optional<std::string> secret_of_name(std::string_view name) {
    if (!name.starts_with(kSecretPrefix) || !name.ends_with(".enc")) return std::nullopt;
    const std::string_view ref = name.substr(kSecretPrefix.size(), name.size() - kSecretPrefix.size() - 4);
    if (!is_secret_ref(ref)) return std::nullopt;
    return std::string(ref);
}

}  // namespace detail

bool is_secret_ref(std::string_view ref) {
    return ref.size() == kSecretRefChars &&
           std::all_of(ref.begin(), ref.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> new_secret_ref() {
    CORVANTA_TRY_VOID(detail::ensure_sodium_ready());
    unsigned char bytes[kSecretRefChars / 2];
    randombytes_buf(bytes, sizeof bytes);
    char hex[kSecretRefChars + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return std::string(hex);
}

fs::path secret_path(std::string_view ref) {
    return paths::config_dir() / kVaultFolderName / fmt::format("{}{}.enc", kSecretPrefix, ref);
}

Result<std::optional<std::string>> load_secret(std::string_view ref) {
    if (!is_secret_ref(ref)) return std::optional<std::string>{};
    const fs::path path = secret_path(ref);
    if (!paths::is_file(path)) return std::optional<std::string>{};
    CORVANTA_TRY(const VaultKey key, load_vault_key());
    return detail::open_file_under(path, key, detail::secret_associated_data(ref));
}

namespace {

Result<void> write_secret_entry(std::string_view ref, std::string_view text) {
    if (!is_secret_ref(ref)) return fail(CoreError::pbs_command("vault entry reference is invalid"));
    CORVANTA_TRY(const VaultKey key, load_vault_key());
    if (!detail::key_is_the_vaults(key)) return fail(wrong_key_error());
    const fs::path path = secret_path(ref);
    CORVANTA_TRY(const std::string blob, detail::seal_under(key, detail::secret_associated_data(ref), text));
    CORVANTA_TRY_VOID(detail::ensure_private_dir(path.parent_path()));
    CORVANTA_TRY(const files::UniqueFd lock, detail::lock_vault_folder(path.parent_path()));
    CORVANTA_TRY_VOID(files::write_atomic(path, blob, 0600));
    files::remove_temps_of(path);
    return {};
}

Result<void> remove_secret_files(std::string_view ref) {
    if (!is_secret_ref(ref)) return {};
    const fs::path path = secret_path(ref);
    auto lock = detail::lock_vault_folder(path.parent_path());
    if (!lock) return files::is_missing_file(lock.error()) ? Result<void>{} : fail(lock.error());
    files::remove_temps_of(path);
    fs::path aside = path;
    aside += detail::kAsideSuffix;
    for (const fs::path& file : {aside, path}) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
    }
    return {};
}

}  // namespace

// A file-system failure of either names the vault folder, so a refusal can say what could not be
// written.
Result<void> store_secret(std::string_view ref, std::string_view text) {
    auto stored = write_secret_entry(ref, text);
    if (!stored) return fail(detail::at_vault_folder(std::move(stored.error())));
    return stored;
}

Result<void> remove_secret(std::string_view ref) {
    auto removed = remove_secret_files(ref);
    if (!removed) return fail(detail::at_vault_folder(std::move(removed.error())));
    return removed;
}

std::vector<std::string> remove_secrets(const std::vector<std::string>& refs) {
    std::vector<std::string> failed;
    if (refs.empty()) return failed;
    const fs::path folder = paths::config_dir() / kVaultFolderName;
    auto lock = detail::lock_vault_folder(folder);
    if (!lock) return files::is_missing_file(lock.error()) ? failed : refs;
    std::vector<std::string> wanted = refs;
    std::sort(wanted.begin(), wanted.end());
    // The whole listing first, then the removals: each file goes with its reference's entry.
    std::vector<std::pair<std::string, std::string>> doomed;  // reference, file name
    const bool listed = detail::list_vault_folder([&](int, const dirent& entry) {
        const std::string_view name = entry.d_name;
        std::string_view base = files::temp_target(name).value_or(name);
        if (base.ends_with(detail::kAsideSuffix)) base.remove_suffix(detail::kAsideSuffix.size());
        auto ref = detail::secret_of_name(base);
        if (ref && std::binary_search(wanted.begin(), wanted.end(), *ref)) doomed.emplace_back(*ref, name);
    });
    if (!listed) return refs;
    for (const auto& [ref, name] : doomed) {
        if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT) failed.push_back(ref);
    }
    if (!doomed.empty()) files::sync_dir(folder);
    std::sort(failed.begin(), failed.end());
    failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
    return failed;
}

Result<bool> set_aside_damaged_secret(std::string_view ref) {
    if (!is_secret_ref(ref)) return false;
    const fs::path path = secret_path(ref);
    CORVANTA_TRY(const VaultKey key, load_vault_key());
    auto lock = detail::lock_vault_folder(path.parent_path());
    if (!lock) return files::is_missing_file(lock.error()) ? Result<bool>(false) : fail(lock.error());
    if (!paths::is_file(path) || !detail::damaged_under(path, detail::secret_associated_data(ref), key)) return false;
    fs::path aside = path;
    aside += detail::kAsideSuffix;
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return errno == ENOENT ? Result<bool>(false) : fail(CoreError::io_errno(errno));
    files::sync_dir(path.parent_path());
    return true;
}

files::UniqueFd hold_secret_writes(bool exclusive) {
    const fs::path folder = paths::config_dir() / kVaultFolderName;
    if (!detail::ensure_private_dir(folder)) return files::UniqueFd();
    files::UniqueFd fd(
        ::open((folder / ".secret-writes.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fd;
    while (::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) return files::UniqueFd();
    }
    return fd;
}

std::size_t count_secret_entries() {
    std::size_t n = 0;
    (void)detail::list_vault_folder(
        [&](int, const dirent& entry) { n += detail::secret_of_name(entry.d_name) ? 1 : 0; });
    return n;
}

}  // namespace corvanta::vault
