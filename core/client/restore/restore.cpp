#include "core/client/restore/restore.hpp"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/client_env.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::restore {

namespace {

constexpr std::string_view kRestoreLog = "corvanta::restore";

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

// Whether the catalog has a line at `path` in `archive_name` (in any archive when it is empty).
bool catalog_holds(const Catalog& catalog, std::string_view archive_name, std::string_view path) {
    if (!archive_name.empty()) return catalog.find(archive_name, path).has_value();
    return std::any_of(catalog.archives().begin(), catalog.archives().end(),
                       [&](const std::string& a) { return catalog.find(a, path).has_value(); });
}

// A selected path as the path it restores (see catalog_path_to_restore_pattern()); empty for the
// archive's top.
std::string selected_restore_path(const Catalog& catalog, std::string_view archive_name, std::string_view selected) {
    const auto folder = folder_pattern_prefix(selected);
    return catalog_path_to_restore_pattern(catalog, folder ? std::string_view(*folder) : selected, archive_name);
}

// The selection without empty entries, which name nothing: a selection of only those selects the
// whole archive, in the conflict check and in the restore alike. Every other entry is a catalog's
// name, blanks at its ends included (a file may be called " notes" or " "), and is never trimmed.
std::vector<std::string> non_empty(const std::vector<std::string>& selection) {
    std::vector<std::string> out;
    for (const auto& s : selection) {
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

}  // namespace

Result<void> check_restore_request(const RestoreArchiveRequest& request) {
    CORVANTA_TRY_VOID(check_positional_argument(request.snapshot, "snapshot"));
    CORVANTA_TRY_VOID(check_positional_argument(request.archive_name, "archive name"));
    if (!std::filesystem::path(request.target_dir).is_absolute()) {
        return fail(CoreError::pbs_command("restore target must be an absolute path"));
    }
    return {};
}

std::optional<std::string> folder_pattern_prefix(std::string_view selected) {
    std::string_view rest = text::strip_slashes(selected);
    if (rest.ends_with("/**")) {
        rest.remove_suffix(3);
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (rest.empty()) return std::nullopt;
        return std::string(rest);
    }
    if (selected.ends_with('/')) return std::string(rest);
    return std::nullopt;
}

std::string catalog_path_to_restore_pattern(const Catalog& catalog, std::string_view path,
                                            std::string_view archive_name) {
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // The catalog's own paths are what the client writes: one it holds is taken as it is. Only a
    // path it lacks may carry the archive's stem in front of one it holds.
    if (p.empty() || catalog_holds(catalog, archive_name, p)) return std::string(p);
    std::string_view stem = archive_name;
    if (stem.ends_with(".pxar")) stem.remove_suffix(5);
    stem = text::trim_whitespace(stem);
    if (!stem.empty() && p.size() > stem.size() && p.starts_with(stem) && p[stem.size()] == '/' &&
        catalog_holds(catalog, archive_name, p.substr(stem.size() + 1))) {
        p.remove_prefix(stem.size() + 1);
    }
    return std::string(p);
}

namespace {

// Appends `path` with the pattern characters escaped. The anchored pattern is written into one
// string this way: "/" joined to the escaped temporary reads to GCC 12 at -O3 as a copy of any
// length (-Wstringop-overflow).
void append_escaped_pattern(std::string& out, std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        // The client's schema takes no pattern whose last character is a backslash, so a final
        // one is written as the class of only a backslash, which matches it alone.
        if (c == '\\' && i + 1 == path.size()) {
            out += R"([\\])";
            break;
        }
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out += '\\';
        out += c;
    }
}

}  // namespace

std::string escape_restore_pattern(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 3);
    append_escaped_pattern(out, path);
    return out;
}

std::string anchored_restore_pattern(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 4);
    out += '/';
    append_escaped_pattern(out, path);
    return out;
}

std::optional<std::string> unrestorable_name(std::string_view path) {
    // The catalog keeps a byte that is not UTF-8 as the text "\xNN" (NN from 80 to FF); such a
    // name cannot be written as a pattern, which the client takes as text.
    for (std::size_t i = 0; i + 3 < path.size(); ++i) {
        if (path[i] != '\\' || path[i + 1] != 'x') continue;
        const int high = text::hex_digit_value(path[i + 2]);
        if (high >= 8 && text::hex_digit_value(path[i + 3]) >= 0) return std::string(path);
    }
    return std::nullopt;
}

bool client_takes_pattern_for(std::string_view path) {
    // The schema's "." matches no line break, and its final "[^\\]" matches one character, a line
    // break included; "$" is the very end. So a line break passes as the pattern's last character
    // only. A final backslash never reaches the schema as such (append_escaped_pattern()).
    const auto line_break = path.find('\n');
    return line_break == std::string_view::npos || line_break + 1 == path.size();
}

std::string format_selection_the_client_refuses(const std::vector<std::string>& names) {
    std::string out = i18n::tr_fmt(
        "The backup client cannot restore {count} of the selected entries on their own: it takes no name with a "
        "line break before its end. Restore the folder that holds them, or the whole archive:",
        {{"count", std::to_string(names.size())}});
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
        out += '\n';
        out += text::debug_quote(names[i]);
    }
    if (names.size() > 5) out += "\n\u2026";
    return out;
}

std::vector<std::string> selection_missing_from_catalog(const Catalog& catalog, std::string_view archive_name,
                                                        const std::vector<std::string>& selection) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& selected : selection) {
        if (selected.empty()) continue;
        std::string path = selected_restore_path(catalog, archive_name, selected);
        if (path.empty() || catalog_holds(catalog, archive_name, path)) continue;
        if (seen.insert(path).second) out.push_back(std::move(path));
    }
    return out;
}

std::string format_selection_missing(const std::vector<std::string>& missing) {
    std::string out = fmt::format(
        "The snapshot does not hold {} of the selected entries; choose the snapshot they were selected in, or "
        "select them again:",
        missing.size());
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
        out += '\n';
        out += missing[i];
    }
    if (missing.size() > 5) out += "\n\u2026";
    return out;
}

namespace {

// The lines of `archive_name` directly in `folder` (the archive's top when empty).
std::size_t direct_children(const Catalog& catalog, std::string_view archive_name, const std::string& folder) {
    const auto [first, last] = catalog.archive_range(archive_name);
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    std::size_t count = 0;
    for (std::size_t i = catalog.lower_bound(first, last, prefix); i < last; ++i) {
        const std::string_view p = catalog.path_at(i);
        if (!p.starts_with(prefix)) break;
        if (p.size() <= prefix.size() || p.find('/', prefix.size()) != std::string_view::npos) continue;
        ++count;
    }
    return count;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Whether a selected folder above `path` restores it already.
bool below_selected(const std::set<std::string>& chosen, const std::string& path) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (chosen.count(path.substr(0, slash)) != 0) return true;
    }
    return false;
}

// The selection's restore paths with entries below a selected folder left out and every folder
// whose entries are all selected standing for them; {""} for the whole archive.
std::set<std::string> compact_selection(const Catalog& catalog, std::string_view archive_name,
                                        const std::vector<std::string>& selection) {
    std::set<std::string> chosen;
    for (const auto& selected : selection) {
        if (selected.empty()) continue;
        std::string path = selected_restore_path(catalog, archive_name, selected);
        if (path.empty()) return {std::string()};
        chosen.insert(std::move(path));
    }
    std::erase_if(chosen, [&](const std::string& p) { return below_selected(chosen, p); });
    // Only within one archive can a folder's entries be counted.
    if (archive_name.empty()) return chosen;
    // Folders from the deepest up, so a folder made whole counts for the one above it.
    std::map<std::size_t, std::map<std::string, std::vector<std::string>>, std::greater<>> by_depth;
    auto depth_of = [](const std::string& p) { return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')); };
    // An entry the catalog lacks is none of a folder's entries: it never makes a folder whole.
    for (const auto& p : chosen) {
        if (catalog_holds(catalog, archive_name, p)) by_depth[depth_of(p)][parent_of(p)].push_back(p);
    }
    while (!by_depth.empty()) {
        auto level = std::move(by_depth.begin()->second);
        by_depth.erase(by_depth.begin());
        for (auto& [folder, children] : level) {
            if (children.size() != direct_children(catalog, archive_name, folder)) continue;
            if (folder.empty()) return {std::string()};
            // A folder whose own pattern the client would refuse stays its entries; whole, it still
            // counts for the one above.
            if (client_takes_pattern_for(folder)) {
                for (const auto& c : children) chosen.erase(c);
                chosen.insert(folder);
            }
            by_depth[depth_of(folder)][parent_of(folder)].push_back(folder);
        }
    }
    // Entries kept for such a folder that a folder above now stands for.
    std::erase_if(chosen, [&](const std::string& p) { return below_selected(chosen, p); });
    return chosen;
}

}  // namespace

Result<void> check_restore_selection(const Catalog& catalog, std::string_view archive_name,
                                     const std::vector<std::string>& selection) {
    // What the client is given, after the selection is joined into its folders: a folder whose
    // entries are all selected goes as the folder (or as the whole archive), so a name below it
    // that no pattern could carry is restored all the same.
    const auto chosen = compact_selection(catalog, archive_name, selection);
    std::vector<std::string> refused;
    for (const auto& path : chosen) {
        if (!client_takes_pattern_for(path)) refused.push_back(path);
    }
    if (!refused.empty()) return fail(CoreError::pbs_command(format_selection_the_client_refuses(refused)));
    for (const auto& path : chosen) {
        if (auto name = unrestorable_name(path)) {
            return fail(CoreError::pbs_command(fmt::format(kUnrestorableName, *name)));
        }
    }
    if (auto missing = selection_missing_from_catalog(catalog, archive_name, selection); !missing.empty()) {
        return fail(CoreError::pbs_command(format_selection_missing(missing)));
    }
    return {};
}

std::vector<std::vector<std::string>> restore_pattern_runs(const Catalog& catalog, std::string_view archive_name,
                                                           const std::vector<std::string>& selection,
                                                           std::size_t max_bytes) {
    const auto chosen = compact_selection(catalog, archive_name, selection);
    if (chosen.empty()) return {};
    if (chosen.count(std::string()) != 0) return {{}};
    constexpr std::size_t kOptionBytes = std::string_view("--pattern=").size() + 1 + sizeof(char*);
    std::vector<std::vector<std::string>> runs(1);
    std::size_t bytes = 0;
    for (const auto& path : chosen) {
        std::string pattern = anchored_restore_pattern(path);
        const std::size_t size = pattern.size() + kOptionBytes;
        if (!runs.back().empty() && bytes + size > max_bytes) {
            runs.emplace_back();
            bytes = 0;
        }
        bytes += size;
        runs.back().push_back(std::move(pattern));
    }
    return runs;
}

std::vector<std::string> restore_target_relative_paths(const Catalog& catalog, std::string_view archive_name,
                                                       const std::vector<std::string>& selection) {
    std::vector<std::string> out;
    auto add = [&](std::string_view path) { out.emplace_back(path); };
    // What the restore sends (restore_pattern_runs()): a folder whose entries are all selected
    // goes as the folder, all of the archive's top as the whole archive, so the paths are those of
    // what is sent, never only of what was ticked.
    const auto chosen = compact_selection(catalog, archive_name, selection);
    if (selection.empty() || chosen.count(std::string()) != 0) {
        // The whole archive: its files where the client writes them, in catalog order.
        for_each_file_in_folder(catalog, archive_name, "", add);
        return out;
    }
    for (const auto& path : chosen) {
        // A selected path becomes an anchored pattern, which the client takes with all that lies
        // below it: a folder, or a file, alike.
        const std::size_t before = out.size();
        for_each_file_in_folder(catalog, archive_name, path, add);
        if (out.size() == before && !path.empty() && !catalog_holds(catalog, archive_name, path)) out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> expand_restore_patterns(const Catalog& catalog, std::string_view archive_name,
                                                 const std::vector<std::string>& selection) {
    std::vector<std::string> out;
    for (const auto& selected : selection) {
        if (selected.empty()) continue;
        const std::string path = selected_restore_path(catalog, archive_name, selected);
        // The archive's top: the whole archive, which is no pattern at all.
        if (path.empty()) return {};
        out.push_back(anchored_restore_pattern(path));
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

std::string restore_failure_text(const process::Output& output) {
    process::Output kept = output;
    kept.stderr_text.clear();
    std::size_t start = 0;
    while (start < output.stderr_text.size()) {
        std::size_t end = output.stderr_text.find('\n', start);
        if (end == std::string::npos) end = output.stderr_text.size();
        const std::string_view line = std::string_view(output.stderr_text).substr(start, end - start);
        const std::string_view t = text::trim_whitespace(line);
        // "progress 42% (read 1 GiB of 2 GiB, ...)": how far it came, not why it failed.
        std::size_t digits = t.starts_with("progress ") ? 9 : t.size();
        while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
        const bool progress = digits > 9 && digits < t.size() && t[digits] == '%';
        if (!progress) {
            kept.stderr_text.append(line);
            kept.stderr_text.push_back('\n');
        }
        start = end + 1;
    }
    const bool silent = text::trim_whitespace(kept.stderr_text).empty();
    // Ended from outside (out of memory, the user, a shutdown): that is the news, and the files it
    // wrote so far are not taken back.
    if (output.signal && !output.timed_out) {
        std::string said = fmt::format(
            "The backup client was ended by signal {} ({}) before the restore was complete. The files it restored "
            "before that stay in the target folder.",
            *output.signal, process::signal_name(*output.signal));
        if (!silent) {
            said += '\n';
            said += text::trim_whitespace(kept.stderr_text);
        }
        return said;
    }
    // A client that says nothing: the bare "exit code N" would not say what failed.
    if (silent) return fmt::format("Restore failed (exit code {})", output.signal ? -1 : output.exit_code);
    return pbs_stderr(kept);
}

bool restore_failed_ownership(std::string_view text) {
    const std::string t = text::to_lower_unicode(text);
    return text::contains(t, "set ownership") || text::contains(t, "failed to set ownership") ||
           (text::contains(t, "operation not permitted") && text::contains(t, "ownership"));
}

bool selection_unsupported(std::string_view text) {
    const auto unknown = pbs::unknown_client_options(text);
    return std::find(unknown.begin(), unknown.end(), "pattern") != unknown.end();
}

bool restore_metadata_flags_unsupported(std::string_view text) {
    const std::string t = text::to_lower_unicode(text);
    return text::contains_any(t, {"ignore-ownership", "ignore-permissions", "ignore-acls", "ignore_ownership"}) &&
           text::contains_any(t, {"unknown", "unrecognized", "invalid", "unexpected", "no such", "not found",
                            "parameter verification failed"});
}

void apply_restore_overwrite_flags(PbsInvocation& invocation, bool overwrite) {
    if (overwrite) {
        invocation.options.emplace_back("--overwrite=true");
        invocation.options.emplace_back("--overwrite-files=true");
    }
    // Always: the client refuses to write into a folder that already exists, which a restore into
    // the original place (or a second restore) meets at once, after the conflict check has passed.
    // Files are still never replaced without the two flags above.
    invocation.options.emplace_back("--allow-existing-dirs=true");
}

void apply_restore_metadata_flags(PbsInvocation& invocation) {
    for (const char* a : {"--ignore-ownership=true", "--ignore-permissions=true", "--ignore-acls=true"}) {
        invocation.options.emplace_back(a);
    }
}

Result<void> PbsRestore::check_selection(const profile::BackupProfile& profile, const RestoreArchiveRequest& request) {
    CORVANTA_TRY_VOID(check_restore_request(request));
    const auto selection = non_empty(request.patterns);
    if (selection.empty()) return {};
    const auto key_id = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    CORVANTA_TRY(auto catalog, load_catalog_lines(key_id, profile, request.snapshot, request.archive_name, false));
    return check_restore_selection(*catalog, request.archive_name, selection);
}

namespace {

// What stands at the paths a restore would write: the conflicts, and whether any path holds a
// link that leads nowhere (no conflict: the client without overwrite stops at it, and nothing is
// replaced).
struct TargetScan {
    std::vector<std::string> conflicts;
    bool dangling_link = false;
};

Result<TargetScan> scan_restore_target(const profile::BackupProfile& profile, const RestoreArchiveRequest& request) {
    CORVANTA_TRY_VOID(check_restore_request(request));
    const auto key_id = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    CORVANTA_TRY(auto catalog, load_catalog_lines(key_id, profile, request.snapshot, request.archive_name, false));
    CORVANTA_TRY_VOID(check_restore_selection(*catalog, request.archive_name, request.patterns));
    const std::filesystem::path target(request.target_dir);
    TargetScan scan;
    for (const auto& rel : restore_target_relative_paths(*catalog, request.archive_name, non_empty(request.patterns))) {
        // Only paths inside the target are looked at; the client writes nothing elsewhere.
        if (rel.empty() || has_parent_component(rel)) continue;
        const std::filesystem::path full = target / rel;
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0) {
            scan.conflicts.push_back(full.string());
        } else if (::lstat(full.c_str(), &st) == 0) {
            scan.dangling_link = true;
        }
    }
    std::sort(scan.conflicts.begin(), scan.conflicts.end());
    scan.conflicts.erase(std::unique(scan.conflicts.begin(), scan.conflicts.end()), scan.conflicts.end());
    return scan;
}

}  // namespace

Result<std::vector<std::string>> PbsRestore::find_restore_conflicts(const profile::BackupProfile& profile,
                                                                    const RestoreArchiveRequest& request) {
    CORVANTA_TRY(auto scan, scan_restore_target(profile, request));
    return std::move(scan.conflicts);
}

Result<RestoreArchiveResult> PbsRestore::restore_archive(const profile::BackupProfile& profile,
                                                         const RestoreArchiveRequest& request) {
    CORVANTA_TRY_VOID(check_restore_request(request));
    const std::vector<std::string> selection = non_empty(request.patterns);
    RestoreRun run;
    run.key_id = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    run.snapshot = request.snapshot;
    run.archive_name = request.archive_name;
    run.target_dir = request.target_dir;
    run.overwrite = request.overwrite;
    run.may_set_ownership = can_set_ownership();

    if (!request.overwrite) {
        CORVANTA_TRY(auto scan, scan_restore_target(profile, request));
        if (!scan.conflicts.empty()) {
            RestoreArchiveResult refused;
            refused.ok = false;
            refused.message = format_restore_conflicts(scan.conflicts);
            refused.conflicts = std::move(scan.conflicts);
            return refused;
        }
        run.retry_may_overwrite = !scan.dangling_link;
    }
    if (selection.empty()) return execute_restore(profile, run, request.preserve_metadata);
    CORVANTA_TRY(auto catalog, load_catalog_lines(run.key_id, profile, request.snapshot, request.archive_name, false));
    CORVANTA_TRY_VOID(check_restore_selection(*catalog, request.archive_name, selection));
    // A large selection takes several client runs (one would exceed the system's argument limit);
    // they write distinct entries, and the first that fails ends the restore with its outcome.
    const auto runs = restore_pattern_runs(*catalog, request.archive_name, selection);
    RestoreArchiveResult outcome;
    outcome.ok = true;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        run.patterns = runs[i];
        CORVANTA_TRY(outcome, execute_restore(profile, run, request.preserve_metadata));
        if (!outcome.ok) {
            if (runs.size() > 1) {
                log::warn(kRestoreLog, "restore part failed",
                          {{"profile", profile.id}, {"part", i + 1}, {"parts", runs.size()}});
            }
            return outcome;
        }
    }
    return outcome;
}

Result<RestoreArchiveResult> PbsRestore::run_restore_attempt(const profile::BackupProfile& profile, const RestoreRun& run,
                                                             bool ignore_metadata) {
    PbsInvocation invocation;
    invocation.leading = {"restore", run.snapshot, run.archive_name, run.target_dir};
    invocation.takes_crypt_mode = true;
    apply_restore_overwrite_flags(invocation, run.overwrite);
    if (ignore_metadata) {
        apply_restore_metadata_flags(invocation);
    } else if (run.ignore_ownership) {
        invocation.options.emplace_back("--ignore-ownership=true");
    }
    // Exactly as built: blanks at a name's ends are part of the name.
    for (const auto& p : run.patterns) {
        if (!p.empty()) invocation.options.push_back("--pattern=" + p);
    }
    log::debug(kRestoreLog, "restore attempt",
               {{"profile", profile.id},
                {"snapshot", run.snapshot},
                {"archive", run.archive_name},
                {"patterns", run.patterns.size()},
                {"overwrite", run.overwrite},
                {"ignore_metadata", ignore_metadata}});
    CORVANTA_TRY(auto output, run_pbs_command(profile, invocation, run.key_id, encryption::KeyMode::Read, run.limit));
    RestoreArchiveResult result;
    result.ok = output.success();
    if (result.ok) return result;
    result.message = restore_failure_text(output);
    if (!run.patterns.empty() && selection_unsupported(output.stderr_text)) {
        log::warn(kRestoreLog, "the backup client cannot restore a selection", {{"message", *result.message}});
        result.message = std::string(kSelectionUnsupported);
    }
    return result;
}

Result<RestoreArchiveResult> PbsRestore::execute_restore(const profile::BackupProfile& profile, const RestoreRun& run,
                                                         bool preserve_metadata) {
    return preserve_metadata ? restore_prefer_preserve_metadata(profile, run)
                             : restore_prefer_ignore_metadata(profile, run);
}

namespace {

// Whether the failed attempt of `run` may be retried with overwrite (retry_of()).
bool may_retry(const RestoreRun& run, const profile::BackupProfile& profile) {
    if (run.overwrite || run.retry_may_overwrite) return true;
    log::warn(kRestoreLog, "restore not retried: a retry would replace a link that stood in the target before",
              {{"profile", profile.id}, {"snapshot", run.snapshot}});
    return false;
}

// The run of a retry: what the attempt before it wrote stays and would otherwise stop it with
// "File exists".
RestoreRun retry_of(const RestoreRun& run) {
    RestoreRun again = run;
    again.overwrite = true;
    again.ignore_ownership = false;
    return again;
}

}  // namespace

bool can_set_ownership() {
    if (const char* forced = std::getenv("CORVANTA_RESTORE_AS_ROOT"); forced != nullptr && *forced != '\0') {
        return std::string_view(forced) == "1";
    }
    return ::geteuid() == 0;
}

Result<RestoreArchiveResult> PbsRestore::restore_prefer_preserve_metadata(const profile::BackupProfile& profile,
                                                                          const RestoreRun& run) {
    RestoreRun first_run = run;
    first_run.ignore_ownership = !run.may_set_ownership;
    CORVANTA_TRY(auto first, run_restore_attempt(profile, first_run, false));
    if (!first.ok && first_run.ignore_ownership && restore_metadata_flags_unsupported(first.message.value_or(""))) {
        // A client without the option refused it before writing anything.
        first_run.ignore_ownership = false;
        CORVANTA_TRY(first, run_restore_attempt(profile, first_run, false));
    }
    if (!first.ok && restore_failed_ownership(first.message.value_or("")) && may_retry(run, profile)) {
        log::warn(kRestoreLog, "restore could not set ownership, retrying with --ignore-ownership and related flags",
                  {{"profile", profile.id}, {"snapshot", run.snapshot}});
        return run_restore_attempt(profile, retry_of(run), true);
    }
    return first;
}

Result<RestoreArchiveResult> PbsRestore::restore_prefer_ignore_metadata(const profile::BackupProfile& profile,
                                                                        const RestoreRun& run) {
    CORVANTA_TRY(auto first, run_restore_attempt(profile, run, true));
    if (first.ok || !restore_metadata_flags_unsupported(first.message.value_or(""))) return first;
    log::warn(kRestoreLog, "proxmox-backup-client rejected --ignore-* restore flags, retrying without",
              {{"profile", profile.id}, {"snapshot", run.snapshot}});
    CORVANTA_TRY(auto second, run_restore_attempt(profile, run, false));
    if (second.ok || !restore_failed_ownership(second.message.value_or("")) || !may_retry(run, profile)) return second;
    log::warn(kRestoreLog, "restore failed on ownership, retrying with --ignore-* flags",
              {{"profile", profile.id}, {"snapshot", run.snapshot}});
    return run_restore_attempt(profile, retry_of(run), true);
}

}  // namespace corvanta::restore
