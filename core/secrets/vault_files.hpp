// What the vault's source files share about its folder; for them alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::vault::detail {

// An entry that can no longer be read under the vault's key keeps its bytes under its name with
// this added, out of the way of the reads, the index and the next write of the entry.
inline constexpr std::string_view kAsideSuffix = ".damaged";

// The kind and id of an entry's file name ("profile-7.enc"); none for any other name ("+7" or "07"
// is no entry's id, "key-check.enc" is no entry).
[[nodiscard]] std::optional<std::pair<SecretKind, std::int64_t>> entry_of_name(std::string_view name);

// Creates `dir` (its parent exists) as a private folder; an existing folder is fine.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Takes the vault's write lock: an flock on the vault folder itself, which both programs and every
// thread share. Writing an entry and removing its temporaries under it can never remove a
// temporary another writer is about to rename into place. Released when the descriptor closes;
// a second take in the same process waits for the first, so nothing under it takes it again.
[[nodiscard]] Result<files::UniqueFd> lock_vault_folder(const std::filesystem::path& folder);

}  // namespace corvanta::vault::detail
