#include "core/client/pbs/backup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/client/encryption.hpp"
#include "core/client/pbs/client_env.hpp"
#include "core/client/pbs/credentials.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/model/health.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pbs {

namespace {

constexpr std::string_view kTarget = "corvanta::pbs";

// The last component of a path; none for a root path or one ending in "." or "..".
std::optional<std::string_view> last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// A name of these characters that does not start with "-", which the client would read as an option.
bool archive_safe(std::string_view name) {
    return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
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

// An amount with its unit word in bytes; none for a unit that is not known. Units are told by
// their beginning: "tib", "gib"/"gb", "mib"/"mb", "kib"/"kb", "b" (the client writes binary units).
std::optional<std::uint64_t> amount_in_bytes(double number, std::string_view unit_word) {
    const std::string unit = text::lower_ascii(unit_word);
    constexpr double kKiB = 1024.0;
    double factor = 0;
    if (unit.starts_with("tib")) {
        factor = kKiB * kKiB * kKiB * kKiB;
    } else if (unit.starts_with("gib") || unit.starts_with("gb")) {
        factor = kKiB * kKiB * kKiB;
    } else if (unit.starts_with("mib") || unit.starts_with("mb")) {
        factor = kKiB * kKiB;
    } else if (unit.starts_with("kib") || unit.starts_with("kb")) {
        factor = kKiB;
    } else if (unit.starts_with("b")) {
        factor = 1.0;
    } else {
        return std::nullopt;
    }
    return saturating_u64(number * factor);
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

std::string colliding_archive_name(std::string_view path, std::size_t index) {
    std::string_view key = text::trim_whitespace(path);
    while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
    // FNV-1a: a fixed, well-known digest, so a name never changes between versions.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    std::string stem = backup_archive_name(path, index);
    stem.resize(stem.size() - 5);  // ".pxar"
    return fmt::format("{}_{:08x}.pxar", stem, static_cast<std::uint32_t>(hash ^ (hash >> 32)));
}

std::vector<std::string> backup_archive_names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    std::map<std::string, std::size_t> uses;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        names.push_back(backup_archive_name(paths[i], i));
        ++uses[names.back()];
    }
    std::set<std::string> taken;
    for (const auto& name : names) {
        if (uses[name] == 1) taken.insert(name);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (uses[names[i]] == 1) continue;
        std::string name = colliding_archive_name(paths[i], i);
        // The same path listed twice, or a folder that happens to carry such a name: the position
        // tells them apart.
        for (std::size_t extra = 0; taken.count(name) != 0; ++extra) {
            std::string base = colliding_archive_name(paths[i], i);
            base.resize(base.size() - 5);
            name = fmt::format("{}_{}.pxar", base, extra == 0 ? i : extra * paths.size() + i);
        }
        taken.insert(name);
        names[i] = std::move(name);
    }
    return names;
}

std::optional<std::string> parse_pbs_progress_line(std::string_view line) {
    std::string_view kept = text::trim_whitespace(line);
    if (kept.empty()) return std::nullopt;
    if (const auto pos = kept.rfind(": "); pos != std::string_view::npos) {
        kept = text::trim_whitespace(kept.substr(pos + 2));
    }
    const std::string lower = text::lower_ascii(kept);
    // "processed … uploaded …" is the running figure of newer clients, "had to backup …" the
    // per-archive summary every client prints (and the only one of older clients).
    if ((text::contains(lower, "processed") && text::contains(lower, "upload")) ||
        text::contains_any(lower, {"creating backup", "create new backup", "uploading", "backup snapshot",
                                   "had to backup"})) {
        return std::string(kept);
    }
    return std::nullopt;
}

bool is_routine_backup_line(std::string_view line) {
    if (parse_pbs_progress_line(line)) return true;
    const std::string lower = text::lower_ascii(text::trim_whitespace(line));
    static constexpr std::string_view kRoutineStarts[] = {"starting backup",
                                                          "client name:",
                                                          "upload directory",
                                                          "upload image",
                                                          "uploaded backup catalog",
                                                          "duration:",
                                                          "start time:",
                                                          "end time:",
                                                          "using encryption key",
                                                          "encryption key fingerprint",
                                                          "downloading previous manifest",
                                                          "previous manifest",
                                                          "skip mount point",
                                                          "skipping mount point"};
    for (const auto start : kRoutineStarts) {
        if (lower.starts_with(start)) return true;
    }
    return text::contains(lower, "average backup speed");
}

std::string backup_failure_reason(const BackupResult& result) {
    const std::string_view output = result.stderr_text;
    if (health::is_pbs_backup_lock_error(output)) {
        return i18n::tr_fmt("Another backup is already running for this backup target.");
    }
    if (auto stored = health::stored_backup_failure_message(output); stored && !is_routine_backup_line(*stored)) {
        return std::move(*stored);
    }
    std::optional<std::string> last;
    text::for_each_line(output, [&](std::string_view line) {
        const std::string_view t = text::trim_whitespace(line);
        if (!t.empty() && !is_routine_backup_line(t)) last = std::string(t);
    });
    if (last) return std::move(*last);
    if (result.signal) {
        return i18n::tr_fmt("The backup client was ended by signal {signal}",
                            {{"signal", std::to_string(*result.signal)}});
    }
    return i18n::tr_fmt("The backup client ended with exit code {code}", {{"code", std::to_string(result.exit_code)}});
}

std::uint64_t parse_bytes_uploaded(std::string_view text) {
    // Archives are uploaded one after another. Each ends with its "had to backup" summary, which
    // holds what that archive sent; the running "uploaded" figures before it count only within
    // the archive. So the amount is the sum of the summaries plus the largest running figure since
    // the last summary (an archive cut short, or a client that prints no summary).
    std::uint64_t summed = 0;
    std::uint64_t running = 0;
    text::for_each_line(text, [&](std::string_view line) {
        const std::string lower = text::lower_ascii(line);
        if (const auto at = lower.find("had to backup "); at != std::string::npos) {
            const auto words = text::split_ascii_whitespace(line.substr(at + 14));
            if (words.size() >= 2) {
                if (const auto n = parse_number_word(words[0])) {
                    if (const auto amount = amount_in_bytes(*n, words[1])) {
                        summed = summed > UINT64_MAX - *amount ? UINT64_MAX : summed + *amount;
                        running = 0;
                        return;
                    }
                }
            }
        }
        if (!text::contains(lower, "upload")) return;
        const auto words = text::split_ascii_whitespace(line);
        for (std::size_t i = 0; i + 2 < words.size(); ++i) {
            if (!text::lower_ascii(words[i]).ends_with("uploaded")) continue;
            const auto number = parse_number_word(words[i + 1]);
            if (!number) return;
            const auto amount = amount_in_bytes(*number, words[i + 2]);
            if (!amount) continue;
            running = std::max(running, *amount);
            return;
        }
    });
    return summed > UINT64_MAX - running ? UINT64_MAX : summed + running;
}

std::optional<std::string> parse_snapshot_id_from_stderr(std::string_view stderr_text, std::string_view backup_id) {
    const std::string_view id = text::trim_whitespace(backup_id);
    if (id.empty()) return std::nullopt;
    std::optional<std::string> found;
    text::for_each_line(stderr_text, [&](std::string_view raw) {
        const std::string_view line = text::trim_whitespace(raw);
        if (!text::contains(line, id)) return;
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

Result<process::Command> backup_command(const profile::BackupProfile& profile) {
    CORVANTA_TRY(const auto frame, ClientFrame::for_profile(profile));
    // Resolved afresh for every run, unlike the profile commands' cached path.
    process::Command cmd = frame.command(paths::resolve_pbs_client_binary());
    cmd.arg("backup");
    cmd.arg("--repository=" + frame.repository);
    cmd.arg("--backup-id=" + profile.backup_id);
    if (profile.namespace_ && !profile.namespace_->empty()) cmd.arg("--ns=" + *profile.namespace_);
    const auto names = backup_archive_names(profile.paths);
    for (std::size_t i = 0; i < profile.paths.size(); ++i) cmd.arg(names[i] + ":" + profile.paths[i]);
    for (const auto& pattern : profile.excludes) cmd.arg("--exclude=" + pattern);
    if (const auto& rate = profile.conditions.bandwidth_limit_kib_s; rate && *rate > 0) {
        // Whole bytes per second: the only form every client generation takes (older ones want a
        // plain integer, newer ones a size with an optional unit, none a "/s").
        cmd.arg(fmt::format("--rate={}", static_cast<std::uint64_t>(*rate) * 1024));
    }
    CORVANTA_TRY_VOID(encryption::apply_encryption_to_command(cmd, profile.encryption_key_id, encryption::KeyMode::Backup));
    // Without a key of its own the client would take the user's default key file, if there is
    // one, and encrypt a profile that has no key to restore with.
    if (!profile.encryption_key_id) cmd.arg("--crypt-mode=none");

    // No terminal input: a client that wanted to ask something must fail rather than hang the run.
    // The run reads both outputs itself, so nothing is kept.
    cmd.stdio(process::StdioPreset::Captured);
    cmd.keep_output = false;
    cmd.new_process_group = true;
    // The run's own thread waits for the client to its end; if the service dies (kill -9), the
    // client dies with it instead of uploading on unseen while the next start of the service
    // closes the run as interrupted and lets a new backup of the same group begin.
    cmd.end_with_parent = true;
    return cmd;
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

std::optional<std::string> rate_refusal(std::string_view stderr_text) {
    std::optional<std::string> found;
    text::for_each_line(stderr_text, [&](std::string_view line) {
        const std::string lower = text::lower_ascii(line);
        if (!found && text::contains(lower, "parameter") && text::contains(lower, "'rate'")) {
            found = std::string(text::trim_whitespace(line));
        }
    });
    return found;
}

namespace {

// One start of the client with `cmd`, registered as the profile's running backup until its output
// ends. The exit code is the client's, -1 for a signal, 130 when the registry entry was gone.
Result<BackupResult> run_backup_attempt(process::Command cmd, const profile::BackupProfile& profile,
                                        const ProgressCallback& progress, const BackupLimits& limits) {
    const auto grace = cmd.kill_grace;
    // Standard output is read and dropped (it has no callback and nothing is kept); reading it only
    // keeps the client from stalling on a full pipe.
    std::string collected;
    cmd.on_stderr_line = [&](std::string_view line) { collect_backup_stderr_line(collected, line, progress); };
    log::debug(kTarget, "starting proxmox-backup-client backup", {{"profile_id", profile.id}});
    CORVANTA_TRY(auto child, process::Child::spawn(std::move(cmd)));

    register_running_backup(profile.id, child.handle());
    RegistryEntry entry(profile.id);
    // Only a failed poll ends this early; what was read is kept and the wait below still ends and
    // reaps the client.
    (void)child.drain();

    if (!entry.take()) {
        // Someone took the entry: the run counts as cancelled. The client is still reaped (ended
        // first if it outlives a short grace).
        (void)child.wait_for_exit(process::Clock::now() + grace);
        return BackupResult{130, "Backup cancelled by user.", 0};
    }
    CORVANTA_TRY(auto out, child.wait_for_exit(process::Clock::now() + limits.wait));
    if (out.timed_out) return fail(CoreError::pbs_command("backup timed out"));

    const std::int32_t exit_code = out.signal ? -1 : out.exit_code;
    const std::uint64_t bytes = parse_bytes_uploaded(collected);
    return BackupResult{exit_code, std::move(collected), bytes, out.signal};
}

}  // namespace

Result<BackupResult> run_backup_inner(const profile::BackupProfile& profile, const ProgressCallback& progress,
                                      const BackupLimits& limits) {
    if (!limits.client_checked && !is_available()) return fail(CoreError::pbs_client_missing());
    CORVANTA_TRY(auto cmd, backup_command(profile));
    CORVANTA_TRY(auto result, run_backup_attempt(std::move(cmd), profile, progress, limits));
    const auto& rate = profile.conditions.bandwidth_limit_kib_s;
    // The client checks its options before it connects, so a refused limit has sent nothing yet.
    if (const auto refusal = rate_refusal(result.stderr_text);
        refusal && rate && *rate > 0 && result.exit_code != 0 && result.exit_code != 130) {
        profile::BackupProfile unlimited = profile;
        unlimited.conditions.bandwidth_limit_kib_s.reset();
        const std::string why = fmt::format(
            "bandwidth limit of {} KiB/s not applied: the installed backup client refused it ({})", *rate, *refusal);
        log::info(kTarget, "backing up without the bandwidth limit", {{"profile_id", profile.id}, {"reason", why}});
        CORVANTA_TRY(auto again, backup_command(unlimited));
        CORVANTA_TRY(result, run_backup_attempt(std::move(again), profile, progress, limits));
        result.rate_not_applied = why;
    }
    if (result.exit_code != 0 && !health::is_backup_cancelled(result.stderr_text, result.exit_code)) {
        log::warn(kTarget, "pbs backup failed",
                  {{"profile_id", profile.id}, {"exit_code", result.exit_code}, {"stderr", result.stderr_text}});
    }
    return result;
}

}  // namespace corvanta::pbs
