// The files of one backup-client install attempt. The install script runs as root (through sudo),
// so nobody but the user may plant or swap it: each attempt gets a fresh folder of its own
// (mkdtemp, checked to be a real folder owned by the user with mode 0700), the scripts are created
// there with O_EXCL|O_NOFOLLOW and mode 0700, and the folder is removed when the attempt ends (by
// the wrapper script once it has run, or here when no terminal started).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace corvanta::pbs_install_files {

// The prefix of every attempt's folder name (mkdtemp adds six random characters).
inline constexpr std::string_view kFolderPrefix = "corvanta-pbs-install-";

// Where attempt folders are made: XDG_RUNTIME_DIR when it is an absolute folder (inside Flatpak its
// app/<FLATPAK_ID> folder, which the host sees at the same path); else TMPDIR when absolute; else
// /tmp.
[[nodiscard]] std::filesystem::path base_dir();

struct AttemptFiles {
    std::filesystem::path dir;
    std::filesystem::path install_script;
    std::filesystem::path wrapper;
};

// Makes a fresh private folder in `base` and checks it: a folder, not a link, owned by this user,
// mode exactly 0700 (narrowed when the umask left it otherwise).
[[nodiscard]] Result<std::filesystem::path> make_private_dir(const std::filesystem::path& base);
// Creates `dir`/`name` (it must not exist, nor be a link) with mode 0700 and `text`.
[[nodiscard]] Result<std::filesystem::path> write_script(const std::filesystem::path& dir, std::string_view name,
                                                         std::string_view text);
// Removes an attempt's folder and what is in it; errors are ignored.
void remove_dir(const std::filesystem::path& dir);

}  // namespace corvanta::pbs_install_files
