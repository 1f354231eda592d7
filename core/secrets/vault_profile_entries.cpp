// Which database the vault's entries named by profile id (an earlier version's) are of.
#include <string>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::vault {

namespace fs = std::filesystem;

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
