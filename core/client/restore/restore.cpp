#include "core/client/restore/restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <initializer_list>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/model/pre_backup.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"

namespace corvanta::restore {

namespace {

constexpr std::string_view kTarget = "corvanta::restore";

// The items of a listing: the top-level array, or the "data" array of an object.
const json::Value::Array* listing_items(const json::Value& value) {
    if (const auto* items = value.as_array()) return items;
    if (const auto* data = value.get("data")) return data->as_array();
    return nullptr;
}

// The value of `key`, or of `alternative` when `key` is absent.
const json::Value* member_or(const json::Value& item, std::string_view key, std::string_view alternative) {
    if (const auto* v = item.get(key)) return v;
    return item.get(alternative);
}

// A text member found by member_or(), or none when the member found holds something else.
std::optional<std::string> text_member_or(const json::Value& item, std::string_view key, std::string_view alternative) {
    const auto* v = member_or(item, key, alternative);
    if (v == nullptr) return std::nullopt;
    if (auto s = v->as_str()) return std::string(*s);
    return std::nullopt;
}

// Seconds since the epoch in the form the client names snapshots with; none outside the years
// 0000 to 9999, which the four-digit form cannot state.
std::optional<std::string> format_backup_time(std::int64_t seconds) {
    static const std::int64_t lowest = time::days_from_civil(0, 1, 1) * 86400;
    static const std::int64_t highest = time::days_from_civil(9999, 12, 31) * 86400 + 86399;
    if (seconds < lowest || seconds > highest) return std::nullopt;
    const auto c = time::civil_from_timestamp(time::Timestamp{seconds, 0});
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool keep_listed_archive_text(std::string_view name) {
    if (name == "index.json" || name == "catalog.pcat1") return false;
    return name.ends_with(".pxar") || name.ends_with(".json") || name.find('.') == std::string_view::npos;
}

bool keep_listed_archive_element(std::string_view name) {
    return name.ends_with(".pxar") || name.find('.') == std::string_view::npos;
}

}  // namespace

Result<pbs_repository::PbsRepositoryParts> repository_parts(const profile::BackupProfile& profile) {
    auto parts = pbs_repository::decode_repository(profile.repository);
    if (!parts) return fail(pbs_repository::to_core_error(parts.error()));
    return std::move(*parts);
}

void apply_namespace(process::Command& cmd, const profile::BackupProfile& profile) {
    if (profile.namespace_ && !profile.namespace_->empty()) cmd.arg("--ns=" + *profile.namespace_);
}

Result<process::Command> prepare_pbs_command(const profile::BackupProfile& profile, const PbsInvocation& invocation,
                                             std::optional<std::int64_t> key_id_override,
                                             encryption::KeyMode key_mode) {
    CORVANTA_TRY(auto parts, repository_parts(profile));
    const auto auth_id = parts.pbs_auth_id();
    if (!auth_id) return fail(CoreError::pbs_command("missing API token"));
    const std::string repository = parts.pbs_repository_bash_style(*auth_id);
    const std::string secret = parts.api_token_secret();
    // The file only describes the profile for people and tools looking at the folder; the command
    // does not depend on it.
    (void)pbs::PbsClient::write_profile_config(profile);

    process::Command cmd(paths::pbs_client_path().string());
    pbs::apply_pbs_client_env(cmd, parts, repository, secret, profile.server_fingerprint);
    for (const auto& change : invocation.env) cmd.env.push_back(change);
    for (const auto& a : invocation.leading) cmd.arg(a);
    cmd.arg("--repository=" + repository);
    for (const auto& a : invocation.options) cmd.arg(a);
    apply_namespace(cmd, profile);
    const auto key_id = key_id_override ? key_id_override : profile.encryption_key_id;
    CORVANTA_TRY_VOID(encryption::apply_encryption_to_command(cmd, key_id, key_mode));
    for (const auto& a : invocation.trailing) cmd.arg(a);
    return cmd;
}

Result<process::Output> run_pbs_command(const profile::BackupProfile& profile, const PbsInvocation& invocation,
                                        std::optional<std::int64_t> key_id_override, encryption::KeyMode key_mode,
                                        std::chrono::milliseconds limit) {
    CORVANTA_TRY(auto cmd, prepare_pbs_command(profile, invocation, key_id_override, key_mode));
    return run_pbs_with_timeout(std::move(cmd), limit);
}

Result<process::Output> run_pbs_with_timeout(process::Command cmd, std::chrono::milliseconds limit) {
    // No terminal input: a client that wanted to ask something must fail rather than wait for an
    // answer nobody can give.
    cmd.stdin_mode = process::Stdio::Null;
    cmd.stdout_mode = process::Stdio::Pipe;
    cmd.stderr_mode = process::Stdio::Pipe;
    cmd.keep_output = true;
    // Its own group, so a time-out also ends helpers that would keep the output pipes open.
    cmd.new_process_group = true;
    cmd.timeout = limit;
    CORVANTA_TRY(auto out, process::run(cmd));
    if (out.timed_out) return fail(CoreError::pbs_command(timeout_text(limit)));
    return out;
}

std::string timeout_text(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fmt::format("pbs command timed out after {} minutes", seconds / 60);
}

std::string pbs_stderr(const process::Output& output) {
    const std::string_view trimmed = text::trim_whitespace(output.stderr_text);
    if (!trimmed.empty()) return std::string(trimmed);
    return fmt::format("exit code {}", output.signal ? -1 : output.exit_code);
}

Result<std::string> require_success(const process::Output& output) {
    if (!output.success()) return fail(CoreError::pbs_command(pbs_stderr(output)));
    return output.stdout_text;
}

Result<void> check_positional_argument(std::string_view text, std::string_view what) {
    if (text.starts_with("-")) return fail(CoreError::pbs_command(fmt::format("{} must not start with '-'", what)));
    return {};
}

// ---- snapshot listing ----------------------------------------------------------------------------

std::string snapshot_group(const profile::BackupProfile& profile) { return "host/" + profile.backup_id; }

std::optional<std::uint64_t> json_u64(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) {
        if (auto u = value->as_u64()) return *u;
        if (auto i = value->as_i64(); i && *i < 0) return 0;
        return std::nullopt;
    }
    if (auto s = value->as_str()) {
        std::string_view digits = *s;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        std::uint64_t out = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> json_fingerprint(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    const json::Value* text = value->is_object() ? value->get("text") : value;
    if (text == nullptr) return std::nullopt;
    const auto s = text->as_str();
    if (!s) return std::nullopt;
    const std::string_view trimmed = text::trim_whitespace(*s);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> snapshot_file_name(const json::Value& item) {
    for (std::string_view key : {"filename", "name", "file"}) {
        if (const auto* v = item.get(key)) {
            if (auto s = v->as_str()) return std::string(*s);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool snapshot_is_encrypted(const json::Value& item, const std::vector<std::string>& archives, bool has_fingerprint) {
    if (has_fingerprint) return true;
    for (const auto& a : archives) {
        if (a.ends_with("encrypted.key") || a == "encryption-key.json") return true;
    }
    const json::Value* mode = member_or(item, "crypt-mode", "crypt_mode");
    if (mode != nullptr) {
        if (auto s = mode->as_str()) return *s == "encrypt" || *s == "sign-only";
    }
    return false;
}

std::string_view strip_index_suffix(std::string_view name) {
    for (std::string_view suffix : {".didx", ".fidx", ".blob"}) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            break;
        }
    }
    return name;
}

std::vector<std::string> snapshot_item_archives(const json::Value* files) {
    std::vector<std::string> out;
    if (files == nullptr) return out;
    if (auto text = files->as_str()) {
        for (std::string_view word : text::split_whitespace(*text)) {
            const std::string_view name = strip_index_suffix(word);
            if (keep_listed_archive_text(name)) out.emplace_back(name);
        }
        return out;
    }
    if (const auto* items = files->as_array()) {
        for (const auto& element : *items) {
            std::optional<std::string_view> raw = element.as_str();
            // The client lists a snapshot's files as objects named by "filename".
            if (!raw && element.is_object()) {
                if (const auto* f = element.get("filename")) raw = f->as_str();
            }
            if (!raw) continue;
            const std::string_view name = strip_index_suffix(*raw);
            if (keep_listed_archive_element(name)) out.emplace_back(name);
        }
    }
    return out;
}

std::optional<PbsSnapshotInfo> parse_snapshot_item(const json::Value& item, std::string_view default_backup_id) {
    if (!item.is_object()) return std::nullopt;
    PbsSnapshotInfo info;
    const json::Value* snapshot = item.get("snapshot");
    if (snapshot != nullptr && snapshot->is_string()) {
        info.path = std::string(*snapshot->as_str());
    } else {
        const std::string type = text_member_or(item, "backup-type", "backup_type").value_or("host");
        const std::string id = text_member_or(item, "backup-id", "backup_id").value_or(std::string(default_backup_id));
        const json::Value* when = member_or(item, "backup-time", "backup_time");
        if (when == nullptr) return std::nullopt;
        std::string time_text;
        if (auto s = when->as_str()) {
            time_text = std::string(*s);
        } else if (auto seconds = when->as_i64()) {
            auto formatted = format_backup_time(*seconds);
            if (!formatted) return std::nullopt;
            time_text = std::move(*formatted);
        } else {
            return std::nullopt;
        }
        info.path = fmt::format("{}/{}/{}", type, id, time_text);
    }
    info.size_bytes = json_u64(item.get("size")).value_or(0);
    info.archives = snapshot_item_archives(item.get("files"));
    info.fingerprint = json_fingerprint(item.get("fingerprint"));
    info.encrypted = snapshot_is_encrypted(item, info.archives, info.fingerprint.has_value());
    return info;
}

Result<std::vector<PbsSnapshotInfo>> parse_snapshot_list(std::string_view text, std::string_view default_backup_id) {
    std::vector<PbsSnapshotInfo> out;
    const std::string_view trimmed = text::trim_whitespace(text);
    if (trimmed.empty()) return out;
    auto value = json::parse_value(trimmed);
    if (!value) return fail(CoreError::pbs_command("invalid snapshot list JSON: " + value.error().text()));
    const auto* items = listing_items(*value);
    if (items == nullptr) return out;
    for (const auto& item : *items) {
        auto info = parse_snapshot_item(item, default_backup_id);
        if (!info) continue;
        const bool seen = std::any_of(out.begin(), out.end(), [&](const PbsSnapshotInfo& o) { return o.path == info->path; });
        if (!seen) out.push_back(std::move(*info));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const PbsSnapshotInfo& a, const PbsSnapshotInfo& b) { return a.path > b.path; });
    return out;
}

std::vector<std::string> parse_snapshot_files_json(std::string_view text) {
    std::vector<std::string> out;
    const std::string_view trimmed = text::trim_whitespace(text);
    if (trimmed.empty()) return out;
    auto value = json::parse_value(trimmed);
    if (!value) return out;
    const auto* items = listing_items(*value);
    if (items == nullptr) return out;
    for (const auto& item : *items) {
        auto name = snapshot_file_name(item);
        if (!name) continue;
        const std::string_view archive = strip_index_suffix(*name);
        if (archive.ends_with(".pxar")) out.emplace_back(archive);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<PbsSnapshotInfo> find_snapshot(const std::vector<PbsSnapshotInfo>& snapshots, std::string_view text) {
    for (const auto& s : snapshots) {
        if (s.path == text) return s;
    }
    const std::string_view wanted = trim_slashes(text::trim_whitespace(text));
    for (const auto& s : snapshots) {
        const std::string_view path = s.path;
        if (path == wanted) return s;
        if (path.size() > wanted.size() && path.ends_with(wanted) && path[path.size() - wanted.size() - 1] == '/') {
            return s;
        }
        const auto slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == wanted) return s;
    }
    return std::nullopt;
}

std::vector<std::string> resolve_snapshot_archives(const profile::BackupProfile& profile,
                                                   const PbsSnapshotInfo& snapshot) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < profile.paths.size(); ++i) {
        const std::string_view path = text::trim_whitespace(profile.paths[i]);
        if (!path.empty()) out.push_back(pbs::backup_archive_name(path, i));
    }
    for (const auto& a : snapshot.archives) {
        if (a.ends_with(".pxar")) out.push_back(a);
    }
    if (auto staging = pre_backup::staging_path_for_backup(profile)) {
        out.push_back(pbs::backup_archive_name(*staging, profile.paths.size()));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<PbsSnapshotInfo>> PbsRestore::list_snapshots(const profile::BackupProfile& profile,
                                                                std::chrono::milliseconds limit) {
    const PbsInvocation invocation{{"snapshot", "list", snapshot_group(profile)}, {"--output-format=json"}, {}, {}};
    CORVANTA_TRY(auto output, run_pbs_command(profile, invocation, std::nullopt, encryption::KeyMode::None, limit));
    CORVANTA_TRY(auto text, require_success(output));
    auto list = parse_snapshot_list(text, profile.backup_id);
    log::debug(kTarget, "snapshot list parsed",
               {{"profile", profile.id}, {"bytes", text.size()}, {"snapshots", list ? list->size() : 0}});
    return list;
}

Result<std::vector<std::string>> PbsRestore::list_snapshot_archives(const profile::BackupProfile& profile,
                                                                   std::string_view snapshot,
                                                                   std::chrono::milliseconds limit) {
    CORVANTA_TRY_VOID(check_positional_argument(snapshot, "snapshot"));
    const PbsInvocation invocation{{"snapshot", "files", std::string(snapshot)}, {"--output-format=json"}, {}, {}};
    CORVANTA_TRY(auto output, run_pbs_command(profile, invocation, std::nullopt, encryption::KeyMode::None, limit));
    CORVANTA_TRY(auto text, require_success(output));
    auto names = parse_snapshot_files_json(text);
    log::debug(kTarget, "snapshot files parsed",
               {{"profile", profile.id}, {"snapshot", snapshot}, {"archives", names.size()}});
    return names;
}

}  // namespace corvanta::restore

// ---- restore --------------------------------------------------------------------------------------

namespace corvanta::restore {

Result<std::vector<std::string>> list_archives_for_snapshot(const profile::BackupProfile& profile,
                                                            std::string_view snapshot_path) {
    CORVANTA_TRY(auto snapshots, PbsRestore::list_snapshots(profile));
    if (const auto found = find_snapshot(snapshots, snapshot_path)) {
        std::vector<std::string> held;
        for (const auto& a : found->archives) {
            if (a.ends_with(".pxar")) held.push_back(a);
        }
        std::sort(held.begin(), held.end());
        std::vector<std::string> out;
        for (auto& name : resolve_snapshot_archives(profile, *found)) {
            if (std::binary_search(held.begin(), held.end(), name)) out.push_back(std::move(name));
        }
        if (!out.empty()) return out;
    }
    return PbsRestore::list_snapshot_archives(profile, snapshot_path);
}

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

bool is_blank(std::string_view s) { return text::trim_whitespace(s).empty(); }

// Whether a relative path climbs out of the folder it is joined to.
bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Calls `visit(path)` for every file line (not a folder) of `archive_name` (of every archive when
// it is empty) that lies in `folder` (every file for the top, the empty folder), in catalog order.
template <class Visit>
void for_each_file_in_folder(const Catalog& catalog, std::string_view archive_name, std::string_view folder,
                             Visit visit) {
    auto in_archive = [&](std::size_t first, std::size_t last) {
        if (folder.empty()) {
            for (std::size_t i = first; i < last; ++i) {
                if (!catalog.is_dir_at(i)) visit(catalog.path_at(i));
            }
            return;
        }
        // The folder's own line, when it is a file after all, then the run of lines below it.
        const std::size_t own = catalog.lower_bound(first, last, folder);
        if (own < last && catalog.path_at(own) == folder && !catalog.is_dir_at(own)) visit(catalog.path_at(own));
        const std::string prefix = std::string(folder) + "/";
        for (std::size_t i = catalog.lower_bound(first, last, prefix); i < last; ++i) {
            const std::string_view p = catalog.path_at(i);
            if (!p.starts_with(prefix)) break;
            if (!catalog.is_dir_at(i)) visit(p);
        }
    };
    if (archive_name.empty()) {
        for (const auto& a : catalog.archives()) {
            const auto [first, last] = catalog.archive_range(a);
            in_archive(first, last);
        }
    } else {
        const auto [first, last] = catalog.archive_range(archive_name);
        in_archive(first, last);
    }
}

// The selection without blank entries: a selection of only blanks selects the whole archive, in
// the conflict check and in the restore alike.
std::vector<std::string> non_blank(const std::vector<std::string>& selection) {
    std::vector<std::string> out;
    for (const auto& s : selection) {
        if (!is_blank(s)) out.push_back(s);
    }
    return out;
}

// The request texts the client gets as positional arguments must not read as options, and the
// target must not depend on the service's working folder.
Result<void> check_restore_request(const RestoreArchiveRequest& request) {
    CORVANTA_TRY_VOID(check_positional_argument(request.snapshot, "snapshot"));
    CORVANTA_TRY_VOID(check_positional_argument(request.archive_name, "archive name"));
    if (!std::filesystem::path(request.target_dir).is_absolute()) {
        return fail(CoreError::pbs_command("restore target must be an absolute path"));
    }
    return {};
}

}  // namespace

std::optional<std::string> folder_pattern_prefix(std::string_view selected) {
    const std::string_view trimmed = text::trim_whitespace(selected);
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.ends_with("/**")) {
        rest.remove_suffix(3);
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (rest.empty()) return std::nullopt;
        return std::string(rest);
    }
    if (trimmed.ends_with('/')) return std::string(rest);
    return std::nullopt;
}

std::string catalog_path_to_restore_pattern(std::string_view path, std::string_view archive_name) {
    std::string_view p = text::trim_whitespace(path);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    std::string_view stem = archive_name;
    if (stem.ends_with(".pxar")) stem.remove_suffix(5);
    stem = text::trim_whitespace(stem);
    if (!stem.empty() && p.size() > stem.size() && p.starts_with(stem) && p[stem.size()] == '/') {
        p.remove_prefix(stem.size() + 1);
    }
    return std::string(p);
}

std::string escape_restore_pattern(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> restore_target_relative_paths(const Catalog& catalog, std::string_view archive_name,
                                                       const std::vector<std::string>& selection) {
    std::vector<std::string> out;
    if (selection.empty()) {
        for_each_file_in_folder(catalog, archive_name, "", [&](std::string_view path) {
            std::string rel = catalog_path_to_restore_pattern(path, archive_name);
            if (!rel.empty()) out.push_back(std::move(rel));
        });
        return out;
    }
    for (const auto& selected : selection) {
        if (is_blank(selected)) continue;
        if (auto folder = folder_pattern_prefix(selected)) {
            for_each_file_in_folder(catalog, archive_name, *folder, [&](std::string_view path) {
                out.push_back(catalog_path_to_restore_pattern(path, archive_name));
            });
        } else {
            out.push_back(catalog_path_to_restore_pattern(text::trim_whitespace(selected), archive_name));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> expand_restore_patterns(const Catalog& catalog, std::string_view archive_name,
                                                 const std::vector<std::string>& selection) {
    std::vector<std::string> out;
    for (const auto& selected : selection) {
        if (is_blank(selected)) continue;
        auto folder = folder_pattern_prefix(selected);
        if (!folder) {
            out.push_back(escape_restore_pattern(catalog_path_to_restore_pattern(text::trim_whitespace(selected), archive_name)));
            continue;
        }
        bool any = false;
        for_each_file_in_folder(catalog, archive_name, *folder, [&](std::string_view path) {
            out.push_back(escape_restore_pattern(catalog_path_to_restore_pattern(path, archive_name)));
            any = true;
        });
        if (!any) {
            std::string f = catalog_path_to_restore_pattern(*folder, archive_name);
            while (!f.empty() && f.back() == '/') f.pop_back();
            out.push_back(f.empty() ? std::string("**") : escape_restore_pattern(f) + "/**");
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string format_restore_conflicts(const std::vector<std::string>& conflicts) {
    std::string out = fmt::format(
        "{} file(s) already exist at the restore target. Enable overwrite or choose another folder.", conflicts.size());
    for (std::size_t i = 0; i < conflicts.size() && i < 5; ++i) {
        out += '\n';
        out += conflicts[i];
    }
    if (conflicts.size() > 5) out += "\n\u2026";
    return out;
}

bool restore_failed_ownership(std::string_view text) {
    const std::string t = text::to_lower_unicode(text);
    return contains(t, "set ownership") || contains(t, "failed to set ownership") ||
           (contains(t, "operation not permitted") && contains(t, "ownership"));
}

bool restore_metadata_flags_unsupported(std::string_view text) {
    const std::string t = text::to_lower_unicode(text);
    return contains_any(t, {"ignore-ownership", "ignore-permissions", "ignore-acls", "ignore_ownership"}) &&
           contains_any(t, {"unknown", "unrecognized", "invalid", "unexpected", "no such", "not found",
                            "parameter verification failed"});
}

void apply_restore_overwrite_flags(PbsInvocation& invocation, bool overwrite) {
    if (!overwrite) return;
    for (const char* a : {"--overwrite=true", "--overwrite-files=true", "--allow-existing-dirs=true"}) {
        invocation.options.emplace_back(a);
    }
}

void apply_restore_metadata_flags(PbsInvocation& invocation) {
    for (const char* a : {"--ignore-ownership=true", "--ignore-permissions=true", "--ignore-acls=true"}) {
        invocation.options.emplace_back(a);
    }
}

Result<std::vector<std::string>> PbsRestore::find_restore_conflicts(const profile::BackupProfile& profile,
                                                                    const RestoreArchiveRequest& request) {
    CORVANTA_TRY_VOID(check_restore_request(request));
    const auto key_id = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    CORVANTA_TRY(auto catalog, load_catalog_lines(key_id, profile, request.snapshot, request.archive_name, false));
    const std::filesystem::path target(request.target_dir);
    std::vector<std::string> conflicts;
    for (const auto& rel : restore_target_relative_paths(*catalog, request.archive_name, non_blank(request.patterns))) {
        // Only paths inside the target are looked at; the client writes nothing elsewhere.
        if (rel.empty() || has_parent_component(rel)) continue;
        const std::filesystem::path full = target / rel;
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0) conflicts.push_back(full.string());
    }
    std::sort(conflicts.begin(), conflicts.end());
    conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
    return conflicts;
}

Result<RestoreArchiveResult> PbsRestore::restore_archive(const profile::BackupProfile& profile,
                                                         const RestoreArchiveRequest& request) {
    CORVANTA_TRY_VOID(check_restore_request(request));
    const std::vector<std::string> selection = non_blank(request.patterns);
    RestoreRun run;
    run.key_id = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    run.snapshot = request.snapshot;
    run.archive_name = request.archive_name;
    run.target_dir = request.target_dir;
    run.overwrite = request.overwrite;

    if (!request.overwrite) {
        CORVANTA_TRY(auto conflicts, find_restore_conflicts(profile, request));
        if (!conflicts.empty()) {
            RestoreArchiveResult refused;
            refused.ok = false;
            refused.message = format_restore_conflicts(conflicts);
            refused.conflicts = std::move(conflicts);
            return refused;
        }
    }
    if (!selection.empty()) {
        CORVANTA_TRY(auto catalog, load_catalog_lines(run.key_id, profile, request.snapshot, request.archive_name, false));
        run.patterns = expand_restore_patterns(*catalog, request.archive_name, selection);
    }
    return execute_restore(profile, run, request.preserve_metadata);
}

Result<RestoreArchiveResult> PbsRestore::run_restore_attempt(const profile::BackupProfile& profile, const RestoreRun& run,
                                                             bool ignore_metadata) {
    PbsInvocation invocation;
    invocation.leading = {"restore", run.snapshot, run.archive_name, run.target_dir};
    apply_restore_overwrite_flags(invocation, run.overwrite);
    if (ignore_metadata) apply_restore_metadata_flags(invocation);
    for (const auto& p : run.patterns) {
        const std::string_view trimmed = text::trim_whitespace(p);
        if (!trimmed.empty()) invocation.options.push_back("--pattern=" + std::string(trimmed));
    }
    log::debug(kTarget, "restore attempt",
               {{"profile", profile.id}, {"snapshot", run.snapshot}, {"archive", run.archive_name},
                {"patterns", run.patterns.size()}, {"overwrite", run.overwrite}, {"ignore_metadata", ignore_metadata}});
    CORVANTA_TRY(auto output, run_pbs_command(profile, invocation, run.key_id, encryption::KeyMode::Read, run.limit));
    RestoreArchiveResult result;
    result.ok = output.success();
    if (!result.ok) result.message = pbs_stderr(output);
    return result;
}

Result<RestoreArchiveResult> PbsRestore::execute_restore(const profile::BackupProfile& profile, const RestoreRun& run,
                                                         bool preserve_metadata) {
    return preserve_metadata ? restore_prefer_preserve_metadata(profile, run)
                             : restore_prefer_ignore_metadata(profile, run);
}

Result<RestoreArchiveResult> PbsRestore::restore_prefer_preserve_metadata(const profile::BackupProfile& profile,
                                                                          const RestoreRun& run) {
    CORVANTA_TRY(auto first, run_restore_attempt(profile, run, false));
    if (!first.ok && restore_failed_ownership(first.message.value_or(""))) {
        log::warn(kTarget, "restore could not set ownership, retrying with --ignore-ownership and related flags",
                  {{"profile", profile.id}, {"snapshot", run.snapshot}});
        return run_restore_attempt(profile, run, true);
    }
    return first;
}

Result<RestoreArchiveResult> PbsRestore::restore_prefer_ignore_metadata(const profile::BackupProfile& profile,
                                                                        const RestoreRun& run) {
    CORVANTA_TRY(auto first, run_restore_attempt(profile, run, true));
    if (first.ok || !restore_metadata_flags_unsupported(first.message.value_or(""))) return first;
    log::warn(kTarget, "proxmox-backup-client rejected --ignore-* restore flags, retrying without",
              {{"profile", profile.id}, {"snapshot", run.snapshot}});
    CORVANTA_TRY(auto second, run_restore_attempt(profile, run, false));
    if (second.ok || !restore_failed_ownership(second.message.value_or(""))) return second;
    log::warn(kTarget, "restore failed on ownership, retrying with --ignore-* flags",
              {{"profile", profile.id}, {"snapshot", run.snapshot}});
    return run_restore_attempt(profile, run, true);
}

}  // namespace corvanta::restore
