#include "core/client/pbs/pbs.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/client/encryption.hpp"
#include "core/base/files.hpp"
#include "core/model/health.hpp"
#include "core/base/json/json.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace corvanta::pbs {

namespace fs = std::filesystem;
using pbs_repository::PbsRepositoryParts;

namespace {

constexpr std::string_view kTarget = "corvanta::pbs";
constexpr std::uint16_t kDefaultPort = pbs_repository::kDefaultPort;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(haystack, n); });
}

// Calls `fn` with each line of `text`: split at "\n", a "\r" before it dropped. A text ending in
// "\n" has no empty last line.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

std::string ns_field(const std::optional<std::string>& ns) { return ns ? *ns : std::string("none"); }

// The text of a system failure without the "i/o error" wording around it.
std::string system_error_text(const CoreError& e) { return e.cause().value_or(e.display()); }

}  // namespace

// ---- client environment and client file --------------------------------------------------------

std::optional<std::string> format_server_fingerprint_for_env(std::string_view fingerprint) {
    const std::string digits = encryption::normalize_fingerprint(fingerprint);
    if (digits.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) out += ':';
        out += digits.substr(i, 2);
    }
    return out;
}

void apply_pbs_client_env(process::Command& cmd, const PbsRepositoryParts& parts, std::string_view repository,
                          std::string_view secret, const std::optional<std::string>& server_fingerprint) {
    const auto host_port = pbs_repository::parse_host_port(parts.host);
    cmd.set_env("PBS_PASSWORD", std::string(secret));
    cmd.set_env("PBS_REPOSITORY", std::string(repository));
    cmd.set_env("PBS_HOST", host_port.host);
    cmd.set_env("PBS_PORT", std::to_string(host_port.port));
    cmd.set_env("PBS_DATASTORE", parts.datastore);
    if (server_fingerprint) {
        if (auto fp = format_server_fingerprint_for_env(*server_fingerprint)) cmd.set_env("PBS_FINGERPRINT", *fp);
    }
}

Result<std::string> profile_config_text(const profile::BackupProfile& profile) {
    auto parts = pbs_repository::decode_repository(profile.repository);
    if (!parts) return fail(pbs_repository::to_core_error(parts.error()));
    const auto auth_id = parts->pbs_auth_id();
    if (!auth_id) return fail(CoreError::pbs_command("missing API token"));
    json::Writer w(true);
    w.begin_object();
    w.key("backup-id");
    w.string(profile.backup_id);
    if (profile.namespace_) {
        w.key("namespace");
        w.string(*profile.namespace_);
    }
    w.key("repository");
    w.string(parts->pbs_repository_bash_style(*auth_id));
    w.end_object();
    return w.take();
}

Result<void> PbsClient::write_profile_config(const profile::BackupProfile& profile) {
    const fs::path dir = paths::runtime_profile_config_dir(profile.id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(IoFailure::from_errno(ec.value()));
    CORVANTA_TRY(auto content, profile_config_text(profile));
    return files::write_atomic(dir / std::string(kClientFileName), content);
}

// ---- checks of parameters and client output ----------------------------------------------------

std::optional<std::string> validate_pbs_client_params(const PbsRepositoryParts& parts,
                                                      const std::optional<std::string>& ns) {
    if (parts.datastore.size() < 3) return "datastore name must be at least 3 characters (PBS requirement)";
    if (parts.user.empty()) return "PBS username is required (e.g. backup@pbs)";
    if (parts.api_token_secret().empty()) return "API token secret is required (UUID from PBS)";
    if (!parts.pbs_auth_id()) {
        return "could not build PBS authentication from profile: use the API token PBS shows once (e.g. "
               "153-Test@pbs!uuid) or tokenname=uuid";
    }
    for (const auto& candidate : parts.auth_id_candidates()) {
        const std::string& id = candidate.value;
        const bool allowed = !id.empty() && id.size() <= kMaxAuthIdLength &&
                             std::all_of(id.begin(), id.end(), [](char c) {
                                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                        c == '!' || c == '-' || c == '.' || c == '@' || c == '_';
                             });
        if (!allowed) {
            return fmt::format(
                "invalid PBS credentials: auth-id is too long or malformed (max {} characters). Shorten the PBS "
                "username or token name.",
                kMaxAuthIdLength);
        }
    }
    if (ns && !ns->empty() && (ns->front() == '/' || ns->back() == '/')) {
        return "namespace must not start or end with '/' (or leave the field empty)";
    }
    return std::nullopt;
}

std::optional<std::string> pbs_client_error_message(std::string_view output) {
    std::vector<std::string> collected;
    bool stop = false;
    for_each_line(output, [&](std::string_view raw) {
        if (stop) return;
        const std::string_view line = text::trim_whitespace(raw);
        if (line.size() < 3) return;
        if (line.starts_with("Usage:")) {
            stop = true;
        } else if (line.starts_with("Error:")) {
            collected.emplace_back(text::trim_whitespace(line.substr(6)));
        } else if (line.starts_with("- '") || line.starts_with("Caused by:")) {
            collected.emplace_back(line);
        }
    });
    if (!collected.empty()) return fmt::format("{}", fmt::join(collected, " \u2014 "));
    const std::string_view trimmed = text::trim_whitespace(output);
    if (trimmed.empty()) return std::nullopt;
    return std::string(text::trim_whitespace(trimmed.substr(0, trimmed.find('\n'))));
}

bool looks_like_namespace_invalid(std::string_view text) {
    const std::string t = lower_ascii(text);
    return contains_any(t, {"parameter verification failed", "invalid parameter"}) &&
           contains_any(t, {"'ns'", "\"ns\"", " ns:", " ns "}) && contains_any(t, {"regex", "pattern", "does not match"});
}

bool looks_like_namespace_list_permission_denied(std::string_view text) {
    const std::string t = lower_ascii(text);
    if (contains_any(t, {"datastore.prune", "authentication failed", "invalid token", "unauthorized"})) return false;
    if (!contains_any(t, {"permission check failed", "permission denied"})) return false;
    return contains_any(t, {"datastore.audit", "datastore.backup", "/datastore/"});
}

// ---- backups -----------------------------------------------------------------------------------

namespace {

// The last component of a path; none for a root path or one ending in "." or "..".
std::optional<std::string_view> last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

bool archive_safe(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A decimal floating-point word, with an optional leading "+".
std::optional<double> parse_number_word(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
    return value;
}

std::uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::vector<std::string_view> split_whitespace(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool qualifies_as_time(std::string_view token) {
    while (!token.empty() && token.back() == 'Z') token.remove_suffix(1);
    if (token.size() < 19) return false;
    if (token[4] != '-' || token[7] != '-' || token[10] != 'T' || token[13] != ':' || token[16] != ':') return false;
    return std::all_of(token.begin(), token.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string backup_archive_name(std::string_view path, std::size_t index) {
    const auto name = last_component(path);
    if (name && archive_safe(*name)) return std::string(*name) + ".pxar";
    return fmt::format("path{}.pxar", index);
}

std::string path_to_backupspec(std::string_view path, std::size_t index) {
    return backup_archive_name(path, index) + ":" + std::string(path);
}

std::optional<std::string> parse_pbs_progress_line(std::string_view line) {
    std::string_view kept = text::trim_whitespace(line);
    if (kept.empty()) return std::nullopt;
    if (const auto pos = kept.rfind(": "); pos != std::string_view::npos) {
        kept = text::trim_whitespace(kept.substr(pos + 2));
    }
    const std::string lower = lower_ascii(kept);
    if ((contains(lower, "processed") && contains(lower, "upload")) ||
        contains_any(lower, {"creating backup", "create new backup", "uploading", "backup snapshot"})) {
        return std::string(kept);
    }
    return std::nullopt;
}

std::uint64_t parse_bytes_uploaded(std::string_view text) {
    std::uint64_t best = 0;
    for_each_line(text, [&](std::string_view line) {
        if (!contains(lower_ascii(line), "upload")) return;
        const auto words = split_whitespace(line);
        for (std::size_t i = 0; i + 2 < words.size(); ++i) {
            if (!lower_ascii(words[i]).ends_with("uploaded")) continue;
            const auto number = parse_number_word(words[i + 1]);
            if (!number) return;
            const std::string unit = lower_ascii(words[i + 2]);
            double factor = 0;
            if (unit.starts_with("gib") || unit.starts_with("gb")) {
                factor = 1024.0 * 1024.0 * 1024.0;
            } else if (unit.starts_with("mib") || unit.starts_with("mb")) {
                factor = 1024.0 * 1024.0;
            } else if (unit.starts_with("kib") || unit.starts_with("kb")) {
                factor = 1024.0;
            } else if (unit.starts_with("b")) {
                factor = 1.0;
            } else {
                continue;
            }
            best = std::max(best, saturating_u64(*number * factor));
            return;
        }
    });
    return best;
}

std::optional<std::string> parse_snapshot_id_from_stderr(std::string_view stderr_text, std::string_view backup_id) {
    const std::string_view id = text::trim_whitespace(backup_id);
    if (id.empty()) return std::nullopt;
    std::optional<std::string> found;
    for_each_line(stderr_text, [&](std::string_view raw) {
        const std::string_view line = text::trim_whitespace(raw);
        if (!contains(line, id)) return;
        std::size_t start = 0;
        while (start <= line.size()) {
            const auto end = line.find_first_of(" /[", start);
            const std::string_view token =
                text::trim_whitespace(end == std::string_view::npos ? line.substr(start) : line.substr(start, end - start));
            if (qualifies_as_time(token)) found = token.ends_with('Z') ? std::string(token) : std::string(token) + "Z";
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    });
    return found;
}

void collect_backup_stderr_line(std::string& collected, std::string_view line, const ProgressCallback& progress) {
    collected.append(line);
    collected.push_back('\n');
    if (!progress) return;
    if (auto p = parse_pbs_progress_line(line)) progress(*p);
}

std::string read_backup_streams(process::Child& child, const ProgressCallback& progress) {
    std::string collected;
    std::string partial;
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::is_valid_utf8(line)) {
            collect_backup_stderr_line(collected, line, progress);
        } else {
            collect_backup_stderr_line(collected, text::utf8_lossy(line), progress);
        }
    };
    int out_fd = child.stdout_fd();
    int err_fd = child.stderr_fd();
    std::vector<char> buf(64 * 1024);
    while (out_fd >= 0 || err_fd >= 0) {
        std::array<pollfd, 2> pfds{};
        nfds_t n = 0;
        int i_out = -1;
        int i_err = -1;
        if (out_fd >= 0) {
            i_out = static_cast<int>(n);
            pfds[n++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            i_err = static_cast<int>(n);
            pfds[n++] = {err_fd, POLLIN, 0};
        }
        const int ready = ::poll(pfds.data(), n, -1);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        // Reads once from a ready stream; false when it has ended (or failed) and is no longer read.
        auto read_once = [&](int fd) -> std::optional<std::size_t> {
            ssize_t r = 0;
            do {
                r = ::read(fd, buf.data(), buf.size());
            } while (r < 0 && errno == EINTR);
            if (r > 0) return static_cast<std::size_t>(r);
            if (r < 0 && errno == EAGAIN) return std::size_t{0};
            return std::nullopt;
        };
        if (i_out >= 0 && pfds[static_cast<std::size_t>(i_out)].revents != 0) {
            // The output stream is not used; reading it only keeps the client from stalling on a full pipe.
            if (!read_once(out_fd)) out_fd = -1;
        }
        if (i_err >= 0 && pfds[static_cast<std::size_t>(i_err)].revents != 0) {
            const auto got = read_once(err_fd);
            if (!got) {
                err_fd = -1;
                if (!partial.empty()) {
                    deliver(partial);
                    partial.clear();
                }
                continue;
            }
            std::string_view chunk(buf.data(), *got);
            while (!chunk.empty()) {
                const auto nl = chunk.find('\n');
                if (nl == std::string_view::npos) {
                    partial.append(chunk);
                    break;
                }
                if (partial.empty()) {
                    deliver(chunk.substr(0, nl));
                } else {
                    partial.append(chunk.substr(0, nl));
                    deliver(partial);
                    partial.clear();
                }
                chunk.remove_prefix(nl + 1);
            }
        }
    }
    return collected;
}

Result<process::Command> backup_command(const profile::BackupProfile& profile) {
    auto parts = PbsRepositoryParts::parse(profile.repository);
    if (!parts) return fail(pbs_repository::to_core_error(parts.error()));
    const auto auth_id = parts->pbs_auth_id();
    if (!auth_id) return fail(CoreError::pbs_command("missing API token"));
    const std::string repository = parts->pbs_repository_bash_style(*auth_id);
    const std::string secret = parts->api_token_secret();

    process::Command cmd(paths::resolve_pbs_client_binary().string());
    apply_pbs_client_env(cmd, *parts, repository, secret, profile.server_fingerprint);
    cmd.arg("backup");
    cmd.arg("--repository=" + repository);
    cmd.arg("--backup-id=" + profile.backup_id);
    if (profile.namespace_ && !profile.namespace_->empty()) cmd.arg("--ns=" + *profile.namespace_);
    for (std::size_t i = 0; i < profile.paths.size(); ++i) cmd.arg(path_to_backupspec(profile.paths[i], i));
    for (const auto& pattern : profile.excludes) cmd.arg("--exclude=" + pattern);
    if (const auto& rate = profile.conditions.bandwidth_limit_kib_s; rate && *rate > 0) {
        cmd.arg(fmt::format("--rate={}KiB/s", *rate));
    }
    CORVANTA_TRY_VOID(encryption::apply_encryption_to_command(cmd, profile.encryption_key_id, encryption::KeyMode::Backup));

    // No terminal input: a client that wanted to ask something must fail rather than hang the run.
    cmd.stdin_mode = process::Stdio::Null;
    cmd.stdout_mode = process::Stdio::Pipe;
    cmd.stderr_mode = process::Stdio::Pipe;
    cmd.keep_output = false;
    cmd.new_process_group = true;
    return cmd;
}

// ---- registry of running backups ---------------------------------------------------------------

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::int64_t, process::ProcessHandle> running;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void register_running_backup(std::int64_t profile_id, process::ProcessHandle handle) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.running[profile_id] = std::move(handle);
}

std::optional<process::ProcessHandle> take_running_backup(std::int64_t profile_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.running.find(profile_id);
    if (it == r.running.end()) return std::nullopt;
    process::ProcessHandle handle = std::move(it->second);
    r.running.erase(it);
    return handle;
}

bool backup_process_running(std::int64_t profile_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.running.count(profile_id) != 0;
}

bool cancel_running_backup(std::int64_t profile_id) {
    process::ProcessHandle handle;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.running.find(profile_id);
        if (it == r.running.end()) return false;
        handle = it->second;
    }
    // The handle refuses to signal a child that has been reaped, so a reused pid is never hit.
    (void)handle.signal_group(SIGTERM);
    // The whole group, not only the client: a member that ignores TERM would otherwise keep the
    // output pipes open and the run would never finish reading them.
    (void)handle.signal_group(SIGKILL);
    return handle.signal(SIGKILL).has_value();
}

namespace {

// Takes the run's registry entry out if the run ends early (a throwing progress callback), so the
// profile never looks busy for ever.
class RegistryEntry {
public:
    explicit RegistryEntry(std::int64_t profile_id) : profile_id_(profile_id) {}
    RegistryEntry(const RegistryEntry&) = delete;
    RegistryEntry& operator=(const RegistryEntry&) = delete;
    ~RegistryEntry() {
        if (active_) (void)take_running_backup(profile_id_);
    }
    std::optional<process::ProcessHandle> take() {
        active_ = false;
        return take_running_backup(profile_id_);
    }

private:
    std::int64_t profile_id_;
    bool active_ = true;
};

}  // namespace

Result<BackupResult> PbsClient::run_backup_inner(const profile::BackupProfile& profile, const ProgressCallback& progress,
                                                 const BackupLimits& limits) {
    if (!is_available()) return fail(CoreError::pbs_client_missing());
    CORVANTA_TRY(auto cmd, backup_command(profile));
    const auto grace = cmd.kill_grace;
    log::debug(kTarget, "starting proxmox-backup-client backup", {{"profile_id", profile.id}});
    CORVANTA_TRY(auto child, process::Child::spawn(std::move(cmd)));

    register_running_backup(profile.id, child.handle());
    RegistryEntry entry(profile.id);
    std::string collected = read_backup_streams(child, progress);

    if (!entry.take()) {
        // Someone took the entry: the run counts as cancelled. The client is still reaped (ended
        // first if it outlives a short grace).
        (void)child.wait(process::Clock::now() + grace);
        return BackupResult{130, "Backup cancelled by user.", 0};
    }
    CORVANTA_TRY(auto out, child.wait(process::Clock::now() + limits.wait));
    if (out.timed_out) return fail(CoreError::pbs_command("backup timed out"));

    const std::int32_t exit_code = out.signal ? -1 : out.exit_code;
    if (!out.success() && !health::is_backup_cancelled(collected, exit_code)) {
        log::warn(kTarget, "pbs backup failed",
                  {{"profile_id", profile.id}, {"exit_code", exit_code}, {"stderr", collected}});
    }
    const std::uint64_t bytes = parse_bytes_uploaded(collected);
    return BackupResult{exit_code, std::move(collected), bytes};
}

// ---- client availability -----------------------------------------------------------------------

bool probe_pbs_binary(const fs::path& client) {
    process::Command cmd(client.string(), {"version"});
    cmd.stdin_mode = process::Stdio::Null;
    auto status = process::status_only(cmd);
    return status && status->success();
}

bool probe_flatpak_host_pbs() {
    process::Command cmd("flatpak-spawn", {"--host", std::string(kClientName), "version"});
    cmd.stdin_mode = process::Stdio::Null;
    auto status = process::status_only(cmd);
    return status && status->success();
}

bool PbsClient::is_available() {
    const fs::path client = paths::resolve_pbs_client_binary();
    if (paths::is_file(client) && probe_pbs_binary(client)) return true;
    if (!paths::is_flatpak_runtime()) return false;
    return probe_flatpak_host_pbs();
}

// ---- credential check --------------------------------------------------------------------------

namespace {

AttemptOutcome run_list_attempt(process::Command cmd, std::chrono::milliseconds limit) {
    cmd.stdin_mode = process::Stdio::Null;
    cmd.stdout_mode = process::Stdio::Pipe;
    cmd.stderr_mode = process::Stdio::Pipe;
    cmd.new_process_group = true;
    cmd.timeout = limit;
    auto out = process::run(cmd);
    if (!out) return {AttemptOutcome::Kind::StartFailed, system_error_text(out.error())};
    if (out->timed_out) return {AttemptOutcome::Kind::TimedOut, "credential check timed out"};
    if (out->success()) return {AttemptOutcome::Kind::Accepted, {}};
    return {AttemptOutcome::Kind::Refused,
            pbs_client_error_message(out->stderr_text).value_or("pbs authentication failed")};
}

}  // namespace

AttemptOutcome run_pbs_list_repository(const PbsRepositoryParts& parts, std::string_view repository,
                                       std::string_view secret, const std::optional<std::string>& ns,
                                       const std::optional<std::string>& fingerprint, std::chrono::milliseconds limit) {
    process::Command cmd(paths::resolve_pbs_client_binary().string());
    apply_pbs_client_env(cmd, parts, repository, secret, fingerprint);
    cmd.arg("list");
    cmd.arg("--repository=" + std::string(repository));
    if (ns) cmd.arg("--ns=" + *ns);
    return run_list_attempt(std::move(cmd), limit);
}

AttemptOutcome run_pbs_list(const PbsRepositoryParts& parts, std::string_view auth_id, std::string_view secret,
                            const std::optional<std::string>& ns, const std::optional<std::string>& fingerprint,
                            std::chrono::milliseconds limit) {
    const auto server = parts.server_and_port();
    process::Command cmd(paths::resolve_pbs_client_binary().string());
    apply_pbs_client_env(cmd, parts, parts.pbs_repository_bash_style(auth_id), secret, fingerprint);
    cmd.arg("list");
    cmd.arg("--auth-id=" + std::string(auth_id));
    cmd.arg("--server=" + server.host);
    cmd.arg("--datastore=" + parts.datastore);
    if (server.port != kDefaultPort) cmd.arg(fmt::format("--port={}", server.port));
    if (ns) cmd.arg("--ns=" + *ns);
    return run_list_attempt(std::move(cmd), limit);
}

CheckOutcome run_credential_list_check(const PbsRepositoryParts& parts, const std::optional<std::string>& ns,
                                       const std::optional<std::string>& fingerprint,
                                       std::chrono::milliseconds attempt_limit) {
    const std::string secret = parts.api_token_secret();
    std::optional<std::string> last_failure;

    for (const auto& candidate : parts.repository_cli_candidates()) {
        log::debug(kTarget, "verifying pbs credentials (--repository)",
                   {{"mode", candidate.label}, {"repo_arg", candidate.value}, {"ns", ns_field(ns)}});
        auto attempt = run_pbs_list_repository(parts, candidate.value, secret, ns, fingerprint, attempt_limit);
        if (attempt.kind == AttemptOutcome::Kind::Accepted) return {};
        if (attempt.kind != AttemptOutcome::Kind::Refused) return tl::unexpected(std::move(attempt.message));
        log::debug(kTarget, "pbs --repository auth failed", {{"mode", candidate.label}, {"message", attempt.message}});
        last_failure = std::move(attempt.message);
    }

    for (const auto& candidate : parts.auth_id_candidates()) {
        log::debug(kTarget, "verifying pbs credentials (component flags)",
                   {{"mode", candidate.label}, {"auth_id", candidate.value}, {"ns", ns_field(ns)}});
        auto attempt = run_pbs_list(parts, candidate.value, secret, ns, fingerprint, attempt_limit);
        if (attempt.kind == AttemptOutcome::Kind::Accepted) return {};
        if (attempt.kind != AttemptOutcome::Kind::Refused) return tl::unexpected(std::move(attempt.message));
        log::debug(kTarget, "pbs auth attempt failed", {{"mode", candidate.label}, {"message", attempt.message}});
        last_failure = std::move(attempt.message);
    }
    return tl::unexpected(last_failure.value_or("pbs authentication failed"));
}

profile::CredentialVerifyResult PbsClient::verify_credentials(std::string_view repository,
                                                              const std::optional<std::string>& ns,
                                                              const std::optional<std::string>& fingerprint,
                                                              const CheckLimits& limits) {
    using profile::CredentialVerifyResult;
    auto parsed = PbsRepositoryParts::parse(repository);
    if (!parsed) return CredentialVerifyResult{false, std::string(pbs_repository::display(parsed.error()))};
    PbsRepositoryParts parts = std::move(*parsed);
    auto [user, token] = pbs_repository::normalize_credential_fields(parts.user, parts.token);
    parts.user = std::move(user);
    parts.token = std::move(token);

    if (!is_available()) return CredentialVerifyResult{false, std::string("proxmox-backup-client not found")};
    if (auto message = validate_pbs_client_params(parts, ns)) return CredentialVerifyResult{false, std::move(message)};

    const std::optional<std::string> effective_ns = (ns && !ns->empty()) ? ns : std::nullopt;
    auto outcome = run_credential_list_check(parts, effective_ns, fingerprint, limits.attempt);
    if (outcome) return CredentialVerifyResult{true, std::nullopt};

    if (effective_ns) {
        if (looks_like_namespace_invalid(outcome.error())) {
            log::warn(kTarget, "pbs namespace name rejected by server", {{"message", outcome.error()}});
            return CredentialVerifyResult{
                false, std::string("The namespace contains invalid characters. Allowed: letters (A-Z/a-z), digits, "
                                   "'-' and '/'. Please remove '\\' and spaces.")};
        }
        if (looks_like_namespace_list_permission_denied(outcome.error())) {
            log::debug(kTarget, "namespace list denied; retrying credential check without --ns",
                       {{"err", outcome.error()}});
            auto retry = run_credential_list_check(parts, std::nullopt, fingerprint, limits.attempt);
            if (retry) return CredentialVerifyResult{true, std::nullopt};
            log::warn(kTarget, "pbs credential verification failed", {{"message", retry.error()}});
            return CredentialVerifyResult{false, retry.error()};
        }
    }
    log::warn(kTarget, "pbs credential verification failed", {{"message", outcome.error()}});
    return CredentialVerifyResult{false, outcome.error()};
}

// ---- reachability ------------------------------------------------------------------------------

namespace {

// Name resolution with a bound: getaddrinfo() has no time-out of its own, so it runs on a thread
// of its own that is left to finish (and clean up) by itself when the caller gives up.
struct Resolution {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    addrinfo* result = nullptr;
};

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const {
        if (a != nullptr) ::freeaddrinfo(a);
    }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr resolve(const std::string& host, const std::string& port, process::Clock::time_point deadline) {
    auto state = std::make_shared<Resolution>();
    try {
        std::thread([state, host, port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* res = nullptr;
            if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) res = nullptr;
            std::lock_guard lock(state->mu);
            if (state->abandoned) {
                if (res != nullptr) ::freeaddrinfo(res);
                return;
            }
            state->result = res;
            state->done = true;
            state->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
        state->abandoned = true;
        return nullptr;
    }
    return AddrInfoPtr(std::exchange(state->result, nullptr));
}

bool connect_one(const addrinfo& ai, process::Clock::time_point deadline) {
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        for (;;) {
            const auto now = process::Clock::now();
            if (now >= deadline) break;
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit) {
    log::debug(kTarget, "pbs tcp reachability check", {{"addr", address}});
    const auto deadline = process::Clock::now() + limit;
    std::string host;
    std::string_view port_text;
    if (address.starts_with('[')) {
        const auto close = address.find("]:");
        if (close == std::string_view::npos) return false;
        host = std::string(address.substr(1, close - 1));
        port_text = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = std::string(address.substr(0, colon));
        port_text = address.substr(colon + 1);
    }
    std::uint16_t port = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (host.empty() || port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size()) {
        return false;
    }
    AddrInfoPtr list = resolve(host, std::to_string(port), deadline);
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (process::Clock::now() >= deadline) return false;
        if (connect_one(*ai, deadline)) return true;
    }
    return false;
}

CheckOutcome PbsClient::check_repository_accessible(std::string_view repository, const std::optional<std::string>& ns,
                                                    const std::optional<std::string>& fingerprint,
                                                    const CheckLimits& limits) {
    auto parts = PbsRepositoryParts::parse(repository);
    if (!parts) {
        return tl::unexpected("invalid PBS connection settings: " + std::string(pbs_repository::display(parts.error())));
    }
    if (!is_available()) return tl::unexpected(std::string("proxmox-backup-client not found"));
    const std::string address = parts->tcp_connect_address();
    if (!tcp_reachable(address, limits.tcp)) {
        return tl::unexpected(fmt::format("cannot reach {} (network or firewall); PBS port is usually 8007", address));
    }
    const auto answer = verify_credentials(repository, ns, fingerprint, limits);
    if (!answer.ok) {
        return tl::unexpected(fmt::format("PBS at {} rejected the connection: {}", address,
                                          answer.message.value_or("authentication failed")));
    }
    return {};
}

}  // namespace corvanta::pbs
