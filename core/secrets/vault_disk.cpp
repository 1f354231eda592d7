// What a failing disk makes of the vault's writes: their file-system failures name the vault
// folder, and a removal that must come after a commit is tried out before it.
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/secrets/vault.hpp"

namespace corvanta::vault {

namespace fs = std::filesystem;

CoreError detail::at_vault_folder(CoreError error) {
    const auto* io = error.get<CoreError::Io>();
    if (io == nullptr || !io->failure.path.empty()) return error;
    IoFailure named = io->failure;
    named.path = folder_path().string();
    return CoreError(std::move(named));
}

Result<void> check_removable(std::string_view ref) {
    const fs::path path = secret_path(ref);
    if (!paths::is_file(path)) return {};
    // Under the name of a temporary of the entry's writes: one left by a crash in between is
    // removed as theirs are, and holds nothing.
    auto probe = files::write_temp_beside(path, "", files::kPrivateFile);
    if (!probe) return fail(detail::at_vault_folder(std::move(probe.error())));
    if (::unlink(probe->c_str()) != 0 && errno != ENOENT) {
        return fail(detail::at_vault_folder(CoreError::io_errno(errno)));
    }
    return {};
}

}  // namespace corvanta::vault
