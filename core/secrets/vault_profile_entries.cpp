// The vault's profile entries as a whole: which ids have them, removing those of profiles that are
// gone, and which database their ids are of.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntriesLog = "corvanta::vault";

// The profile entry (token or pending) a file of the vault folder belongs to: the entry itself,
// its set-aside bytes, or a temporary of one of its writes.
std::optional<std::pair<SecretKind, std::int64_t>> profile_entry_of_file(std::string_view name) {
    const std::optional<std::string_view> written = files::temp_target(name);
    std::string_view base = written.value_or(name);
    if (!written && base.ends_with(detail::kAsideSuffix)) base.remove_suffix(detail::kAsideSuffix.size());
    auto named = detail::entry_of_name(base);
    if (!named || named->first == SecretKind::EncryptionPassword) return std::nullopt;
    return named;
}

}  // namespace

std::optional<std::vector<ProfileEntryIds>> list_profile_entries() {
    std::vector<std::pair<std::int64_t, SecretKind>> found;
    const bool complete = detail::list_vault_folder([&](int, const dirent& entry) {
        // Entries only, and what is set aside: a young temporary without an entry may be a write
        // of the other program that is still on its way.
        const std::string_view name = entry.d_name;
        if (files::temp_target(name)) return;
        if (const auto named = profile_entry_of_file(name)) found.emplace_back(named->second, named->first);
    });
    if (!complete) return std::nullopt;
    std::vector<ProfileEntryIds> out;
    std::sort(found.begin(), found.end());
    for (const auto& [id, kind] : found) {
        if (out.empty() || out.back().id != id) out.push_back(ProfileEntryIds{id});
        (kind == SecretKind::PendingProfileToken ? out.back().pending : out.back().token) = true;
    }
    return out;
}

std::vector<std::int64_t> remove_profile_entries(const std::vector<std::int64_t>& all_of,
                                                 const std::vector<std::int64_t>& pending_of) {
    const fs::path folder = paths::config_dir() / kVaultFolderName;
    std::vector<std::int64_t> touched;
    if (all_of.empty() && pending_of.empty()) return touched;
    auto lock = detail::lock_vault_folder(folder);
    if (!lock) {
        if (!files::is_missing_file(lock.error())) {
            log::warn(kEntriesLog, "the vault folder could not be locked to remove entries",
                      {{"err", lock.error().display()}});
        }
        return touched;
    }
    // One listing for all of them, taken whole before anything is removed; each file goes with
    // its entry: the entry, what was set aside, and the temporaries of its writes, of any age.
    std::vector<std::pair<std::int64_t, std::string>> doomed;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const auto named = profile_entry_of_file(entry->d_name);
            if (!named) continue;
            const bool goes = std::binary_search(all_of.begin(), all_of.end(), named->second) ||
                              (named->first == SecretKind::PendingProfileToken &&
                               std::binary_search(pending_of.begin(), pending_of.end(), named->second));
            if (goes) doomed.emplace_back(named->second, entry->d_name);
        }
        ::closedir(dir);
    }
    std::vector<std::int64_t> failed;
    for (const auto& [id, name] : doomed) {
        touched.push_back(id);
        if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT) {
            const int err = errno;
            log::warn(kEntriesLog, "a vault entry of a profile that is gone could not be removed",
                      {{"id", id}, {"err", CoreError::io_errno(err).display()}});
            failed.push_back(id);
        }
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::sort(failed.begin(), failed.end());
    std::vector<std::int64_t> removed;
    std::set_difference(touched.begin(), touched.end(), failed.begin(), failed.end(), std::back_inserter(removed));
    if (!removed.empty()) files::sync_dir(folder);
    return removed;
}

// ---- whose profile ids ----------------------------------------------------------------------------

namespace {
fs::path owner_path() { return paths::config_dir() / kVaultFolderName / kOwnerFileName; }
}  // namespace

std::optional<std::string> profile_entries_owner() {
    auto text = files::read_regular_file(owner_path(), 256, files::FollowLinks::No);
    if (!text) return std::nullopt;
    std::string owner(text::trim_whitespace(*text));
    if (owner.empty()) return std::nullopt;
    return owner;
}

Result<void> set_profile_entries_owner(std::string_view database_id) {
    const fs::path path = owner_path();
    CORVANTA_TRY_VOID(detail::ensure_private_dir(path.parent_path()));
    return files::write_atomic(path, std::string(database_id) + "\n", 0600);
}

}  // namespace corvanta::vault
