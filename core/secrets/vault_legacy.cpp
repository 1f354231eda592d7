// The plaintext secret files of older versions ("tokens/{id}.secret", "encryption-passwords/
// {id}.secret"), moved into the vault as entries named by id.
#include <dirent.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyLog = "corvanta::vault";
constexpr std::string_view kLegacySuffix = ".secret";
// A file larger than this is refused unread, as an entry is.
constexpr std::size_t kMaxLegacyFileBytes = 1 << 20;

// Overwrites a buffer that held a secret before it is released.
struct LegacyWipe {
    explicit LegacyWipe(std::string& text) : s(text) {}
    LegacyWipe(const LegacyWipe&) = delete;
    LegacyWipe& operator=(const LegacyWipe&) = delete;
    std::string& s;
    ~LegacyWipe() {
        if (!s.empty()) sodium_memzero(s.data(), s.size());
    }
};

}  // namespace

void remove_dir_if_empty(const fs::path& folder) noexcept {
    DIR* dir = ::opendir(folder.c_str());
    if (dir != nullptr) {
        bool empty = true;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                empty = false;
                break;
            }
        }
        ::closedir(dir);
        if (!empty) return;
    }
    // rmdir never removes a folder that has gained an entry meanwhile.
    (void)::rmdir(folder.c_str());
}

Result<void> migrate_legacy_file(SecretKind kind, std::int64_t id, const fs::path& file) {
    auto content = files::read_regular_file(file, kMaxLegacyFileBytes, files::FollowLinks::Yes);
    if (!content) return fail(content.error());
    const LegacyWipe wipe_content(*content);
    if (!text::is_valid_utf8(*content)) return fail(CoreError::io_other("stream did not contain valid UTF-8"));

    std::string secret(text::trim_whitespace(*content));
    const LegacyWipe wipe_secret(secret);
    if (secret.empty()) {
        (void)::unlink(file.c_str());
        return {};
    }

    auto existing = vault_load_inner(kind, id);
    if (!existing) return fail(existing.error());
    if (*existing) {
        // The vault is newer than any plaintext file: keep the entry, drop the file.
        sodium_memzero((*existing)->data(), (*existing)->size());
        (void)::unlink(file.c_str());
        return {};
    }

    if (auto r = vault_store_inner(kind, id, secret); !r) return r;
    if (::unlink(file.c_str()) != 0) return fail(CoreError::io_errno(errno));
    log::warn(kLegacyLog, "migrated legacy plaintext secret into encrypted vault",
              {{"kind", kind_name(kind)}, {"id", id}});
    return {};
}

Result<void> migrate_legacy_secrets() {
    const fs::path config = paths::config_dir();
    // The common case, no legacy folder left, costs two lookups and creates nothing.
    if (!paths::is_dir(config / legacy_folder_name(SecretKind::ProfileToken)) &&
        !paths::is_dir(config / legacy_folder_name(SecretKind::EncryptionPassword))) {
        return {};
    }
    if (auto r = paths::ensure_data_dirs(); !r) return fail(r.error());

    for (SecretKind kind : {SecretKind::ProfileToken, SecretKind::EncryptionPassword}) {
        const fs::path folder = config / legacy_folder_name(kind);
        if (!paths::is_dir(folder)) continue;

        // The whole listing is taken before any file is touched, so removing files cannot disturb it.
        std::vector<std::pair<std::int64_t, std::string>> files;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return fail(CoreError::io_errno(errno));
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                const int err = errno;
                if (err != 0) {
                    ::closedir(dir);
                    return fail(CoreError::io_errno(err));
                }
                break;
            }
            const std::string_view name = entry->d_name;
            if (!text::is_valid_utf8(name) || !name.ends_with(kLegacySuffix)) continue;
            auto id = text::parse_decimal_i64(name.substr(0, name.size() - kLegacySuffix.size()));
            if (!id) continue;
            files.emplace_back(*id, std::string(name));
        }
        ::closedir(dir);

        for (const auto& [id, name] : files) {
            if (auto r = migrate_legacy_file(kind, id, folder / name); !r) {
                // Left for the next run; another process may also have moved it already.
                log::debug(kLegacyLog, "legacy secret file not migrated",
                           {{"kind", kind_name(kind)}, {"id", id}, {"error", r.error()}});
            }
        }
        remove_dir_if_empty(folder);
    }
    return {};
}

}  // namespace corvanta::vault
