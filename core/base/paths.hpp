// Where the system keeps its files and where it finds the programs it drives. Every function reads
// the environment afresh when called (except the cached pbs_client_path()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace corvanta::paths {

// Name of the system's own folder inside the XDG configuration and data homes.
inline constexpr std::string_view kAppDirName = "corvanta";

// The XDG configuration home as the XDG rules read it: XDG_CONFIG_HOME when it holds an absolute
// path, else ~/.config. The backup client finds its own files here too.
[[nodiscard]] std::filesystem::path config_home();
// The configuration folder: config_home(), then "corvanta". Holds secrets, so ensure_config_dir()
// keeps it private.
[[nodiscard]] std::filesystem::path config_dir();
// The data folder: XDG_DATA_HOME when absolute, else ~/.local/share; then "corvanta".
[[nodiscard]] std::filesystem::path data_dir();
// The XDG configuration home as other programs see it: XDG_CONFIG_HOME unchanged when set and not
// empty (even when relative), else $HOME/.config, else ".config".
[[nodiscard]] std::filesystem::path xdg_config_home();

// Creates the data folder and then the configuration folder (both mode 0700; existing ones are
// narrowed to it when they are ours), with missing parents.
// Stops at the first failure.
[[nodiscard]] Result<void> ensure_data_dirs();
// Creates the configuration folder (missing parents with default permissions) and makes sure it is
// mode 0700: an existing one of ours with group or other permissions is narrowed. When its name is a
// symbolic link to a folder, the target's mode is left alone. Returns its path.
[[nodiscard]] Result<std::filesystem::path> ensure_config_dir();
// Creates `dir` (missing parents with default permissions) as a folder only its owner may enter,
// exactly 0700 whatever the umask; an existing one of ours is narrowed to 0700, one reached through
// a symbolic link is left as it is.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Per-profile folders under the data folder; nothing is created.
[[nodiscard]] std::filesystem::path runtime_profile_config_dir(std::int64_t profile_id);
[[nodiscard]] std::filesystem::path profile_staging_dir(std::int64_t profile_id);
// Creates the profile's runtime folder and its staging folder, both private (ensure_private_dir():
// hooks leave database dumps there), and returns the staging folder's path. Content is kept.
[[nodiscard]] Result<std::filesystem::path> ensure_profile_staging_dir(std::int64_t profile_id);

// Files older releases installed, still looked for so they can be cleaned up.
[[nodiscard]] std::filesystem::path legacy_systemd_unit_path();
[[nodiscard]] std::filesystem::path legacy_autostart_desktop_path();

// True when running inside Flatpak (FLATPAK_ID set, even to an empty value).
[[nodiscard]] bool is_flatpak_runtime();

// True when the path exists after following symlinks and is a regular file. Any error means false.
[[nodiscard]] bool is_file(const std::filesystem::path& path);
// True when the path exists after following symlinks and is a folder. Any error means false.
[[nodiscard]] bool is_dir(const std::filesystem::path& path);

// The first regular file named `name` in /usr/bin, /usr/local/bin, then each PATH entry in order.
// Empty PATH entries are skipped (they do not mean the current folder); a PATH that is not valid
// UTF-8 is ignored.
[[nodiscard]] std::optional<std::filesystem::path> find_executable(std::string_view name);
// The same with other fixed folders in place of /usr/bin and /usr/local/bin.
[[nodiscard]] std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                                    const std::vector<std::filesystem::path>& fixed_dirs);

// The backup client program's name, as it is installed and looked up.
inline constexpr std::string_view kPbsClientProgram = "proxmox-backup-client";

// The proxmox-backup-client to use: the one bundled in the Flatpak, CORVANTA_PBS_CLIENT when it names a
// file, one found by find_executable(), or the bare name as a last resort. Never fails.
[[nodiscard]] std::filesystem::path resolve_pbs_client_binary();
// resolve_pbs_client_binary() as resolved on the first call in this process; later changes of the
// environment are not seen.
[[nodiscard]] std::filesystem::path pbs_client_path();

// The command-line companion: CORVANTA_CLI when it names a file, one found by find_executable(),
// or the bare name "corvanta-cli".
[[nodiscard]] std::filesystem::path resolve_cli_binary();
// True when `corvanta-cli --version` starts and exits with status 0. Blocks until it ends.
[[nodiscard]] bool cli_available_sync();
// cli_available_sync(), or inside Flatpak `flatpak-spawn --host corvanta-cli --version` exiting 0.
// Blocks; run it off any thread that must stay responsive.
[[nodiscard]] bool cli_available();

// ---- the desktop program's view of the service program -------------------------------------------

// The running program's own file as the kernel names it (/proc/self/exe); empty when it cannot be
// read.
[[nodiscard]] std::filesystem::path running_program();

// The service program, the first of these that is a regular file: "corvanta-daemon" beside
// `own_program` (an installed tree keeps both programs in one folder, which need not be on PATH),
// "/app/bin/corvanta-daemon" inside Flatpak (FLATPAK_ID set), $HOME/.local/bin/corvanta-daemon,
// find_executable("corvanta-daemon"). `flatpak_program` and `own_program` replace the running
// program's places (tests).
[[nodiscard]] std::optional<std::filesystem::path> resolve_daemon_executable(
    const std::filesystem::path& flatpak_program = "/app/bin/corvanta-daemon",
    const std::filesystem::path& own_program = running_program());

// Whether the service program's file was modified (whole seconds) after the running service
// process started: its main process as `systemctl --user show corvanta-daemon.service -p MainPID
// --value` names it, its start from `proc_root`/<pid>/stat and the boot time in `proc_root`/stat.
// False at the first step that fails, and for a unit without a main process.
[[nodiscard]] bool session_daemon_binary_is_newer_than_running_process(const std::filesystem::path& proc_root = "/proc");
// The start of process `pid` in seconds since the epoch, from `proc_root`; none when unreadable.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(const std::filesystem::path& proc_root, std::uint32_t pid);

// xdg_config_home() joined with "autostart" and with "systemd/user"; nothing is created.
[[nodiscard]] std::filesystem::path user_autostart_dir();
[[nodiscard]] std::filesystem::path user_systemd_user_dir();

namespace detail {
// resolve_pbs_client_binary() with its fixed locations replaced, so tests need not touch /app or /usr.
[[nodiscard]] std::filesystem::path resolve_pbs_client_binary_in(const std::filesystem::path& flatpak_client,
                                                                 const std::vector<std::filesystem::path>& fixed_dirs);
// Forgets the cached pbs_client_path() so the next call resolves again. Tests only.
void reset_pbs_client_path_for_tests();
}  // namespace detail

}  // namespace corvanta::paths
