#include "core/client/pbs_mount.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pbs_mount {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Hooks {
    std::mutex mu;
    std::optional<fs::path> fuse_device;
    detail::StatFunction stat_function;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

fs::path fuse_device() {
    std::lock_guard lock(hooks().mu);
    return hooks().fuse_device.value_or(fs::path("/dev/fuse"));
}

// stat() of `path`: 0, or the errno value of the failure.
int stat_path(const fs::path& path, struct stat& st) {
    detail::StatFunction hook;
    {
        std::lock_guard lock(hooks().mu);
        hook = hooks().stat_function;
    }
    if (hook) return hook(path, st);
    if (::stat(path.c_str(), &st) != 0) return errno;
    return 0;
}

// An outside tool with nothing connected to it; the caller says which outputs to keep.
process::Command tool(std::string program, std::vector<std::string> args) {
    process::Command cmd(std::move(program), std::move(args));
    cmd.stdio(process::StdioPreset::Silent);
    cmd.new_process_group = true;
    cmd.timeout = kToolLimit;
    return cmd;
}

// Runs a tool whose outcome does not matter; only the probe after it decides.
void run_ignored(std::string program, std::vector<std::string> args) {
    (void)process::run(tool(std::move(program), std::move(args)));
}

bool is_plain_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

std::string replace_slashes(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '/') c = '_';
    }
    return out;
}

std::string archive_component(std::string_view archive_name) {
    std::string_view base = archive_name;
    if (base.size() >= 5 && base.substr(base.size() - 5) == ".pxar") base.remove_suffix(5);
    return replace_slashes(base);
}

std::optional<std::string> real_path(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// Whether `path` is the root of a mount of its own: its device differs from its parent's. Only
// then may "fuser -km" run, which otherwise ends every process using the surrounding file system.
bool is_mount_root(const fs::path& path) {
    struct stat here {};
    struct stat parent {};
    if (stat_path(path, here) != 0) return false;
    if (stat_path(path.parent_path(), parent) != 0) return false;
    return here.st_dev != parent.st_dev;
}

}  // namespace

bool which_exists(std::string_view program) {
    auto status = process::run(tool("which", {std::string(program)}));
    return status && status->success();
}

bool fuse_available() { return !fuse_problem(""); }

std::optional<std::string> fuse_problem(std::string_view without_device) {
    struct stat st {};
    if (::stat(fuse_device().c_str(), &st) != 0) return std::string(without_device);
    // The client mounts through libfuse3, which runs fusermount3 and nothing else: FUSE 2's
    // fusermount alone lets every mount fail ("umount" cannot stand in either). Where fuse3 is
    // installed, fusermount is a link to fusermount3, so this asks for nothing more.
    if (!which_exists("fusermount3")) {
        return i18n::tr_fmt("Mounting needs the program fusermount3: install the package fuse3.");
    }
    return std::nullopt;
}

fs::path mounts_dir() { return paths::data_dir() / "mounts"; }

fs::path mount_point_for(std::int64_t profile_id, std::string_view snapshot, std::string_view archive_name) {
    return mounts_dir() / std::to_string(profile_id) / replace_slashes(snapshot) / archive_component(archive_name);
}

std::optional<fs::path> checked_mount_point_for(std::int64_t profile_id, std::string_view snapshot,
                                                std::string_view archive_name) {
    if (snapshot.empty() || archive_name.empty() || snapshot.front() == '-' || archive_name.front() == '-') {
        return std::nullopt;
    }
    if (snapshot.find('\0') != std::string_view::npos || archive_name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (!is_plain_component(replace_slashes(snapshot)) || !is_plain_component(archive_component(archive_name))) {
        return std::nullopt;
    }
    return mount_point_for(profile_id, snapshot, archive_name);
}

std::string mount_session_id(std::int64_t profile_id, std::string_view snapshot, std::string_view archive_name) {
    return fmt::format("{}|{}|{}", profile_id, snapshot, archive_name);
}

bool is_confined_mount_point(const fs::path& path) {
    const std::string base = mounts_dir().native();
    const std::string& p = path.native();
    if (p.size() <= base.size() + 1 || p.compare(0, base.size(), base) != 0 || p[base.size()] != '/') return false;
    std::vector<std::string_view> parts;
    std::string_view rest(p);
    rest.remove_prefix(base.size() + 1);
    for (;;) {
        const auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.size() != 3) return false;
    for (auto part : parts) {
        if (!is_plain_component(part)) return false;
    }
    // No symbolic link may lead elsewhere: the folders above must resolve to themselves below the
    // mounts folder, and the mount point itself must not be a link.
    const auto real_parent = real_path(path.parent_path());
    if (!real_parent) {
        // Nothing exists there, so nothing can be mounted there either: any probe finds nothing
        // and no tool runs.
        return errno == ENOENT || errno == ENOTDIR;
    }
    const auto real_base = real_path(mounts_dir());
    if (!real_base) return false;
    if (*real_parent != *real_base + "/" + std::string(parts[0]) + "/" + std::string(parts[1])) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    return true;
}

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

MountState mount_state(const fs::path& path) {
    struct stat st {};
    const int err = stat_path(path, st);
    if (err == ENOTCONN) return MountState::Stale;
    if (err != 0) return MountState::NotMounted;
    auto status = process::run(tool("mountpoint", {"-q", path.native()}));
    return status && status->success() ? MountState::Mounted : MountState::NotMounted;
}

bool is_mountpoint_active(const fs::path& path) { return mount_state(path) != MountState::NotMounted; }

bool wait_mount_ready(const fs::path& path, std::uint32_t attempts) {
    for (std::uint32_t i = 0; i < attempts; ++i) {
        if (mount_state(path) == MountState::Mounted) return true;
        std::this_thread::sleep_for(kMountReadyInterval);
    }
    return false;
}

Result<void> force_unmount(const fs::path& path) {
    if (!is_confined_mount_point(path)) {
        return fail(CoreError::pbs_command(
            fmt::format("refusing to unmount {}: not a mount point of this program", path_text(path))));
    }
    if (!is_mountpoint_active(path)) return {};
    const std::string text = path_text(path);

    const std::pair<const char*, const char*> detach_steps[] = {
        {"fusermount", "-uz"}, {"fusermount", "-u"}, {"fusermount3", "-uz"}, {"fusermount3", "-u"}};
    for (const auto& [program, flag] : detach_steps) {
        run_ignored(program, {flag, path.native()});
        if (!is_mountpoint_active(path)) return {};
    }

    kill_mount_holder_processes(path);

    auto lazy = tool("umount", {"-l", text});
    lazy.stdio(process::StdioPreset::ErrorsOnly);
    CORVANTA_TRY(auto lazy_out, process::run(lazy));
    if (lazy_out.success() && !is_mountpoint_active(path)) return {};

    auto plain = tool("umount", {text});
    plain.stdio(process::StdioPreset::ErrorsOnly);
    CORVANTA_TRY(auto plain_out, process::run(plain));
    if (!is_mountpoint_active(path)) return {};

    std::string failure =
        i18n::tr_fmt("The mount at {path} could not be disconnected (is a program still using it?).", {{"path", text}});
    if (const auto said = text::trim_whitespace(plain_out.stderr_text); !said.empty()) {
        failure += ' ';
        failure += said;
    }
    return fail(CoreError::pbs_command(std::move(failure)));
}

void kill_mount_holder_processes(const fs::path& path) {
    const std::string text = path_text(path);
    if (mount_state(path) == MountState::Mounted && is_mount_root(path)) run_ignored("fuser", {"-km", text});
    std::this_thread::sleep_for(400ms);
    if (!is_mountpoint_active(path)) return;

    auto pgrep = tool("pgrep", {"-af", std::string(paths::kPbsClientProgram)});
    pgrep.stdio(process::StdioPreset::OutputOnly);
    auto listed = process::run(pgrep);
    if (!listed) return;
    for (int pid : detail::holder_candidates(listed->stdout_text, text)) {
        // Checked again on the process itself: the listing is text, the arguments are exact.
        if (!detail::process_is_mount_client_for(pid, path)) continue;
        run_ignored("kill", {std::to_string(pid)});
    }
    std::this_thread::sleep_for(300ms);
}

namespace detail {

bool contains_whole_word(std::string_view line, std::string_view needle) {
    if (needle.empty()) return false;
    for (std::size_t at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
        const std::size_t end = at + needle.size();
        if ((at == 0 || text::is_ascii_space(line[at - 1])) && (end == line.size() || text::is_ascii_space(line[end]))) {
            return true;
        }
    }
    return false;
}

std::vector<int> holder_candidates(std::string_view pgrep_output, std::string_view mount_point) {
    std::vector<int> out;
    const int self = static_cast<int>(::getpid());
    text::for_each_line(pgrep_output, [&](std::string_view line) {
        if (!text::contains(line, " mount ") || !contains_whole_word(line, mount_point)) return;
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return;
        line.remove_prefix(start);
        const std::string_view word = line.substr(0, line.find_first_of(" \t"));
        if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos || word.size() > 9) return;
        const int pid = std::stoi(std::string(word));
        if (pid <= 1 || pid == self) return;
        if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
    });
    return out;
}

bool process_is_mount_client_for(int pid, const fs::path& mount_point) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return false;
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string text = path_text(mount_point);
    bool has_mount = false;
    bool has_point = false;
    std::string_view rest(raw);
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        const std::string_view arg = rest.substr(0, nul);
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
        if (arg == "mount") has_mount = true;
        if (arg == mount_point.native() || arg == text) has_point = true;
    }
    return has_mount && has_point;
}

void set_fuse_device_for_tests(std::optional<fs::path> device) {
    std::lock_guard lock(hooks().mu);
    hooks().fuse_device = std::move(device);
}

void set_stat_for_tests(StatFunction stat_function) {
    std::lock_guard lock(hooks().mu);
    hooks().stat_function = std::move(stat_function);
}

}  // namespace detail

}  // namespace corvanta::pbs_mount
