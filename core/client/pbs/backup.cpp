#include "core/client/pbs/backup.hpp"

#include <algorithm>
#include <cstdint>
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

constexpr std::string_view kBackupLog = "corvanta::pbs";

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

// The letters of Latin-1's upper half without their accents (U+00C0 to U+00FF), so that a French or
// German folder name stays readable in its archive name; empty for the two signs among them.
constexpr std::string_view kLatin1Folded[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",   //
    "D", "N", "O", "O", "O", "O", "O",  "",  "O", "U", "U", "U", "U", "Y", "TH", "ss",  //
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",   //
    "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y"};

constexpr std::size_t kReadableStemBytes = 32;

// The readable part of a derived archive name: the folder's last name with accents dropped from
// Latin letters and every run of other characters (a dot, a blank, any other script) made one
// "_", without "_" or "-" at its ends, at most kReadableStemBytes long; "path" when nothing is left.
std::string readable_stem(std::string_view name) {
    std::string out;
    auto separate = [&] {
        if (!out.empty() && out.back() != '_') out.push_back('_');
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0U;
        if (c < 0x80 && archive_safe(std::string_view(&name[i], 1))) {
            out.push_back(name[i]);
        } else if (c == '-') {
            out.push_back('-');
        } else if (c == 0xC3 && next >= 0x80 && next <= 0xBF) {
            const std::string_view folded = kLatin1Folded[next - 0x80];
            if (folded.empty()) {
                separate();
            } else {
                out.append(folded);
            }
            ++i;
        } else if (c == 0xC5 && (next == 0x92 || next == 0x93)) {
            out.append(next == 0x92 ? "OE" : "oe");
            ++i;
        } else if (c < 0x80 || c >= 0xC0) {
            // A character's first byte; its continuation bytes add nothing more.
            separate();
        }
    }
    auto edge = [](char c) { return c == '_' || c == '-'; };
    if (out.size() > kReadableStemBytes) out.resize(kReadableStemBytes);
    while (!out.empty() && edge(out.back())) out.pop_back();
    std::size_t lead = 0;
    while (lead < out.size() && edge(out[lead])) ++lead;
    out.erase(0, lead);
    return out.empty() ? std::string("path") : out;
}

}  // namespace

std::string_view archive_path_key(std::string_view path) {
    std::string_view key = text::trim_whitespace(path);
    while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
    return key;
}

std::string archive_path_digest(std::string_view path) {
    // FNV-1a: a fixed, well-known digest, so a name never changes between versions.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : archive_path_key(path)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return fmt::format("{:08x}", static_cast<std::uint32_t>(hash ^ (hash >> 32)));
}

bool has_plain_archive_name(std::string_view path) {
    const auto name = last_component(path);
    return name && archive_safe(*name) && name->size() + kArchiveSuffix.size() <= kMaxArchiveNameBytes;
}

std::string backup_archive_name(std::string_view path) {
    if (has_plain_archive_name(path)) return std::string(*last_component(path)) + ".pxar";
    return colliding_archive_name(path);
}

std::string path_to_backupspec(std::string_view path) { return backup_archive_name(path) + ":" + std::string(path); }

std::string colliding_archive_name(std::string_view path) {
    const auto name = last_component(path);
    // "_" and the eight digits come on top of the stem: a plain name too long for that is cut
    // like any other.
    const bool plain_fits =
        name && archive_safe(*name) && name->size() + 9 + kArchiveSuffix.size() <= kMaxArchiveNameBytes;
    const std::string stem = plain_fits ? std::string(*name) : readable_stem(name.value_or(""));
    return fmt::format("{}_{}.pxar", stem, archive_path_digest(path));
}

std::optional<std::size_t> position_archive_index(std::string_view archive_name) {
    std::string_view digits = archive_name;
    if (!digits.starts_with("path") || !digits.ends_with(".pxar")) return std::nullopt;
    digits.remove_prefix(4);
    digits.remove_suffix(5);
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(std::string(digits)));
}

std::vector<std::string> backup_archive_names(const std::vector<std::string>& paths) {
    std::vector<std::string> names(paths.size());
    std::set<std::string> taken;
    std::vector<std::size_t> rest;
    // The first path of each plain name keeps it: its archive goes on under the name its earlier
    // snapshots have, so the client still finds the previous archive and its known chunks.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (has_plain_archive_name(paths[i]) && taken.insert(backup_archive_name(paths[i])).second) {
            names[i] = backup_archive_name(paths[i]);
        } else {
            rest.push_back(i);
        }
    }
    // Every other path is named by its digest name. Several may want the same one: a folder listed
    // twice, or two folders whose readable stems and digests agree (".../c36272/.cfg" and
    // ".../c73508/.cfg"). They take it, and then "{digest name}_1", "_2" ..., in the order of their
    // paths, never of their places: a re-ordered list must not swap two folders' archives.
    std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
        const auto ka = archive_path_key(paths[a]), kb = archive_path_key(paths[b]);
        if (ka != kb) return ka < kb;
        return paths[a] < paths[b];
    });
    std::map<std::string, std::size_t> next_suffix;
    for (const std::size_t i : rest) {
        std::string name = colliding_archive_name(paths[i]);
        if (!taken.insert(name).second) {
            const std::string base = name.substr(0, name.size() - 5);
            std::size_t& n = next_suffix.try_emplace(name, 1).first->second;
            // A plain name of that form belongs to its folder, which keeps it.
            while (taken.count(fmt::format("{}_{}.pxar", base, n)) != 0) ++n;
            name = fmt::format("{}_{}.pxar", base, n++);
            taken.insert(name);
        }
        names[i] = std::move(name);
    }
    return names;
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
    // Ended from outside (the out-of-memory killer, a kill): that is the news. Its last line before
    // that ("No previous manifest available.") only tells how far it came.
    if (result.signal) {
        return i18n::tr_fmt(
            "The backup client was ended by signal {signal} ({name}) before the backup was complete.",
            {{"signal", std::to_string(*result.signal)}, {"name", process::signal_name(*result.signal)}});
    }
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
    return i18n::tr_fmt("The backup client ended with exit code {code}", {{"code", std::to_string(result.exit_code)}});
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
    log::debug(kBackupLog, "starting proxmox-backup-client backup", {{"profile_id", profile.id}});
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
        log::info(kBackupLog, "backing up without the bandwidth limit", {{"profile_id", profile.id}, {"reason", why}});
        CORVANTA_TRY(auto again, backup_command(unlimited));
        CORVANTA_TRY(result, run_backup_attempt(std::move(again), profile, progress, limits));
        result.rate_not_applied = why;
    }
    if (result.exit_code != 0 && !health::is_backup_cancelled(result.stderr_text, result.exit_code)) {
        log::warn(kBackupLog, "pbs backup failed",
                  {{"profile_id", profile.id}, {"exit_code", result.exit_code}, {"stderr", result.stderr_text}});
    }
    return result;
}

}  // namespace corvanta::pbs
