/*
 * Works out where the program's folders and helper binaries live, creates the private folders, and
 * tells whether the daemon binary on disk is newer than the running daemon. Folder paths are
 * rebuilt from the environment on each call, falling back to the user database or a relative path,
 * and the ensure functions create them and narrow their access. Programs are searched for in a
 * fixed order of places, and the first regular file wins. Only the PBS client's path is remembered
 * between calls, in a global guarded by a mutex.
 */
#include "core/base/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace corvanta::paths {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFlatpakPbsClient = "/app/bin/corvanta-pbs-client";
constexpr std::string_view kCliName = "corvanta-cli";

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// An environment value usable as a path: set, valid UTF-8.
std::optional<std::string> env_utf8(const char* name) {
    auto v = env_var(name);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// The home folder from the user database, when it has a non-empty one.
std::optional<fs::path> passwd_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, so the search then starts at 1024 bytes.
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string buf(size, '\0');
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            // ERANGE means the entry did not fit. Eight attempts from 1024 bytes reach 16 MiB
            // before the lookup gives up.
            size *= 4;
            continue;
        }
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
        // pw_dir points into buf, so the path must take its copy before buf goes out of scope.
        return fs::path(pw.pw_dir);
    }
    return std::nullopt;
}

// $HOME when set and not empty, else the user database's entry.
std::optional<fs::path> home_dir() {
    if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home);
    return passwd_home();
}

// The XDG base folder from `var` when it holds an absolute path, else home/`fallback`; when no home
// is known at all, $HOME as it is (or ".") joined with `fallback`.
fs::path xdg_base(const char* var, const char* fallback) {
    // A relative value is ignored: XDG_DATA_HOME=data gives the same result as leaving it unset.
    if (auto v = env_var(var); v && !v->empty() && v->front() == '/') return fs::path(*v);
    if (auto home = home_dir()) return *home / fallback;
    // Reached only when HOME is unset or empty and the user database has no answer. An empty HOME
    // gives ".config", an unset one "./.config".
    auto raw = env_var("HOME");
    return fs::path(raw ? *raw : std::string(".")) / fallback;
}

// Creates `dir` and its missing parents; an existing folder is fine.
Result<void> make_dirs(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    const int err = errno;
    // Parents are made only after mkdir reports one missing, so the recursion stops at the first
    // ancestor that exists. They get 0777 less the umask; `mode` applies to the last folder alone.
    // Comparing with parent_path() stops at the root, which is its own parent.
    if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = make_dirs(dir.parent_path(), 0777); !r) return r;
        if (::mkdir(dir.c_str(), mode) == 0) return {};
        // Saved before is_dir(), whose stat call may overwrite errno. If another process made the
        // folder between the two mkdir calls, that counts as success.
        const int again = errno;
        if (is_dir(dir)) return {};
        return fail(IoFailure::from_errno(again));
    }
    // Also accepts a symbolic link that leads to a folder. A regular file in this place gives the
    // mkdir error.
    if (is_dir(dir)) return {};
    return fail(IoFailure::from_errno(err));
}

std::mutex g_pbs_mu;
std::optional<fs::path> g_pbs_path;  // guarded by g_pbs_mu

}  // namespace

fs::path config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

fs::path config_dir() { return config_home() / kAppDirName; }

fs::path data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share") / kAppDirName; }

// Differs from xdg_base(): a relative XDG_CONFIG_HOME is taken as it is, and the user database is
// never asked.
fs::path xdg_config_home() {
    if (auto v = env_var("XDG_CONFIG_HOME"); v && !v->empty()) return fs::path(*v);
    if (auto home = env_var("HOME")) return fs::path(*home) / ".config";
    return fs::path(".config");
}

Result<void> ensure_private_dir(const fs::path& dir) {
    // Must be read before make_dirs(), after which the folder is there in both cases and a new one
    // could not be told from an old one.
    const bool existed = is_dir(dir);
    if (auto r = make_dirs(dir, 0700); !r) return r;

    // The mode is checked and changed through a descriptor of the folder itself, never through a
    // symbolic link: a folder linked to one shared with others (a synced or team folder) is the
    // user's choice and is left as it is.
    int raw = -1;
    do {
        raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        // With O_NOFOLLOW a link fails here instead of being opened. make_dirs() has already found
        // that the path leads to a folder, so this is a success without a mode change.
        if (errno == ELOOP || errno == ENOTDIR) return {};
        return fail(IoFailure::from_errno(errno));
    }
    const int fd = raw;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else {
        // The mask keeps the set-id and sticky bits, so a new folder that inherited setgid (02700)
        // is also reset. An existing 0755 folder of ours has 0755 & 077 = 055 and becomes 0700,
        // while an existing 0500 one stays as it is.
        const mode_t perms = st.st_mode & 07777;
        // A folder we just made gets exactly 0700 even under an odd umask; an existing one is only
        // ever narrowed, and only when it is ours.
        const bool fix = existed ? (perms & 077) != 0 && st.st_uid == ::geteuid() : perms != 0700;
        // A read-only file system keeps the folder as it is; that is no reason to stop.
        if (fix && ::fchmod(fd, 0700) != 0 && errno != EROFS) err = errno;
    }
    ::close(fd);
    if (err != 0) return fail(IoFailure::from_errno(err));
    return {};
}

Result<fs::path> ensure_config_dir() {
    fs::path dir = config_dir();
    CORVANTA_TRY_VOID(ensure_private_dir(dir));
    return dir;
}

Result<void> ensure_data_dirs() {
    // Run history, profiles and the mounts' and keys' folders are the user's alone.
    if (auto r = ensure_private_dir(data_dir()); !r) return r;
    auto cfg = ensure_config_dir();
    if (!cfg) return fail(cfg.error());
    return {};
}

fs::path runtime_profile_config_dir(std::int64_t profile_id) {
    return data_dir() / "profiles" / std::to_string(profile_id);
}

fs::path profile_staging_dir(std::int64_t profile_id) { return runtime_profile_config_dir(profile_id) / "staging"; }

Result<fs::path> ensure_profile_staging_dir(std::int64_t profile_id) {
    // Each level gets its own call, because make_dirs() would create a missing profile folder as a
    // mere parent, with the wider default mode.
    CORVANTA_TRY_VOID(ensure_private_dir(runtime_profile_config_dir(profile_id)));
    fs::path staging = profile_staging_dir(profile_id);
    CORVANTA_TRY_VOID(ensure_private_dir(staging));
    return staging;
}

// Built on config_dir(), so it lies inside the app's own folder, unlike user_systemd_user_dir().
fs::path legacy_systemd_unit_path() { return config_dir() / "systemd/user" / "corvanta-daemon.service"; }

fs::path legacy_autostart_desktop_path() { return config_dir() / "autostart" / "ch.quillfern.corvanta.desktop"; }

// Only the variable's presence counts; an empty value is still a yes.
bool is_flatpak_runtime() { return std::getenv("FLATPAK_ID") != nullptr; }

// A symbolic link is judged by what it leads to, and any stat failure, such as a dangling link,
// gives false.
bool is_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The fixed folders come before PATH, so a copy in one of them hides any other.
std::optional<fs::path> find_executable(std::string_view name, const std::vector<fs::path>& fixed_dirs) {
    for (const auto& dir : fixed_dirs) {
        fs::path candidate = dir / name;
        if (is_file(candidate)) return candidate;
    }
    auto path_var = env_utf8("PATH");
    if (!path_var) return std::nullopt;
    std::string_view rest = *path_var;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        // Empty entries are skipped, not read as the current folder: "/a::/b" tries /a and /b
        // only.
        if (!entry.empty()) {
            fs::path candidate = fs::path(entry) / name;
            if (is_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<fs::path> find_executable(std::string_view name) {
    static const std::vector<fs::path> kFixed = {"/usr/bin", "/usr/local/bin"};
    return find_executable(name, kFixed);
}

namespace detail {

// Inside Flatpak the packaged client wins even over CORVANTA_PBS_CLIENT. When nothing is found the
// bare program name is returned, so the result is not proof that the file exists.
fs::path resolve_pbs_client_binary_in(const fs::path& flatpak_client, const std::vector<fs::path>& fixed_dirs) {
    if (is_flatpak_runtime() && is_file(flatpak_client)) return flatpak_client;
    if (auto v = env_utf8("CORVANTA_PBS_CLIENT"); v && is_file(*v)) return fs::path(*v);
    if (auto found = find_executable(kPbsClientProgram, fixed_dirs)) return *found;
    return fs::path(kPbsClientProgram);
}

void reset_pbs_client_path_for_tests() {
    std::lock_guard lock(g_pbs_mu);
    g_pbs_path.reset();
}

}  // namespace detail

fs::path resolve_pbs_client_binary() {
    return detail::resolve_pbs_client_binary_in(fs::path(kFlatpakPbsClient), {"/usr/bin", "/usr/local/bin"});
}

// The first answer is kept for the life of the process, including the bare-name fallback, so later
// changes to the environment or a later install go unnoticed. The lock is held while resolving, so
// concurrent first callers all get the same path.
fs::path pbs_client_path() {
    std::lock_guard lock(g_pbs_mu);
    if (!g_pbs_path) g_pbs_path = resolve_pbs_client_binary();
    return *g_pbs_path;
}

fs::path resolve_cli_binary() {
    if (auto v = env_utf8("CORVANTA_CLI"); v && is_file(*v)) return fs::path(*v);
    if (auto found = find_executable(kCliName)) return *found;
    return fs::path(kCliName);
}

// True means the program really started and exited with success, not just that a file was found.
bool cli_available_sync() {
    process::Command cmd(resolve_cli_binary().string(), {"--version"});
    cmd.stdio(process::StdioPreset::InheritedInput);
    auto status = process::status_only(std::move(cmd));
    return status && status->success();
}

bool cli_available() {
    if (cli_available_sync()) return true;
    if (!is_flatpak_runtime()) return false;
    // The host is asked for the bare name, since a path resolved inside the sandbox need not exist
    // there.
    process::Command cmd("flatpak-spawn", {"--host", std::string(kCliName), "--version"});
    cmd.stdio(process::StdioPreset::Silent);
    auto status = process::status_only(std::move(cmd));
    return status && status->success();
}

// ---- the service program ---------------------------------------------------------------------------

fs::path running_program() {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    // On failure the empty path makes resolve_daemon_executable() skip its search beside the
    // program.
    return ec ? fs::path() : program;
}

// A daemon next to the running program comes first, so a program started from its own install
// folder is paired with the daemon there. Then come the packaged one, ~/.local/bin, and the
// general search.
std::optional<fs::path> resolve_daemon_executable(const fs::path& flatpak_program, const fs::path& own_program) {
    if (!own_program.empty() && own_program.has_parent_path()) {
        const fs::path beside = own_program.parent_path() / "corvanta-daemon";
        if (is_file(beside)) return beside;
    }
    if (is_flatpak_runtime() && is_file(flatpak_program)) return flatpak_program;
    if (const char* home = std::getenv("HOME"); home != nullptr && text::is_valid_utf8(home)) {
        const fs::path local = fs::path(home) / ".local/bin/corvanta-daemon";
        if (is_file(local)) return local;
    }
    return find_executable("corvanta-daemon");
}

// Start time in Unix seconds: the boot time from `btime` plus the process's start ticks since
// boot. With btime 1700000000, 12345 ticks and 100 ticks per second, 12345 / 100 = 123 gives
// 1700000123. Anything missing or malformed gives none.
std::optional<std::uint64_t> process_start_time(const fs::path& proc_root, std::uint32_t pid) {
    auto stat = files::read_text(proc_root / "stat");
    if (!stat) return std::nullopt;
    std::optional<std::uint64_t> boot;
    bool found = false;
    text::for_each_line(*stat, [&](std::string_view line) {
        if (!line.starts_with("btime ")) return false;
        found = true;
        auto value = text::parse_decimal_i64(text::trim_whitespace(line.substr(6)));
        if (value && *value >= 0) boot = static_cast<std::uint64_t>(*value);
        return true;
    });
    if (!found || !boot) return std::nullopt;
    auto own = files::read_text(proc_root / std::to_string(pid) / "stat");
    if (!own) return std::nullopt;
    // The command name stands in parentheses and may itself hold blanks or ')', so counting fields
    // is reliable only after the last ')'.
    const auto close = own->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto fields = text::split_ascii_whitespace(std::string_view(*own).substr(close + 1));
    if (fields.size() < 20) return std::nullopt;
    // The first field after the name is the third of the line, so index 19 is field 22, the start
    // time in clock ticks.
    const std::string_view ticks_text = fields[19];
    if (ticks_text.empty() || ticks_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto ticks = text::parse_decimal_i64(ticks_text);
    if (!ticks || *ticks < 0) return std::nullopt;
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (per_second <= 0) return std::nullopt;
    const std::uint64_t since_boot = static_cast<std::uint64_t>(*ticks) / static_cast<std::uint64_t>(per_second);
    // Compared by subtraction, because the sum itself could wrap around.
    if (*boot > std::numeric_limits<std::uint64_t>::max() - since_boot) return std::nullopt;
    return *boot + since_boot;
}

// Every doubt gives false: no binary, no answer from systemctl, or an unreadable start time.
bool session_daemon_binary_is_newer_than_running_process(const fs::path& proc_root) {
    const auto program = resolve_daemon_executable();
    if (!program) return false;
    struct stat st {};
    if (::stat(program->c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return false;
    const auto modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);

    process::Command cmd("systemctl", {"--user", "show", "corvanta-daemon.service", "-p", "MainPID", "--value"});
    cmd.stdio(process::StdioPreset::OutputOnly);
    auto out = process::run(cmd);
    if (!out || !out->success() || !text::is_valid_utf8(out->stdout_text)) return false;
    std::string_view pid_text = text::trim_whitespace(out->stdout_text);
    if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto pid = text::parse_decimal_i64(pid_text);
    // systemctl reports 0 when the service has no main process, which is rejected here.
    if (!pid || *pid <= 0 || *pid > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return false;
    const auto started = process_start_time(proc_root, static_cast<std::uint32_t>(*pid));
    // Strictly newer in whole seconds: a binary modified in the same second as the start does not
    // count.
    return started && modified > *started;
}

// Both folders sit directly under the user's config folder, so other programs may keep entries
// there too.
fs::path user_autostart_dir() { return xdg_config_home() / "autostart"; }
fs::path user_systemd_user_dir() { return xdg_config_home() / "systemd/user"; }

}  // namespace corvanta::paths
