/*
 * Asks the backup client for a group's snapshots or one snapshot's files and turns its JSON answer
 * into records and archive names. Both listings take the same path: build the arguments, run the
 * client without a key, let require_success yield the text or an error, then parse.
 * list_archives_for_snapshot combines them, starting the second command only when the group
 * listing gives no archive. This code holds no state between calls.
 */
#include "core/client/restore/snapshots.hpp"

#include <algorithm>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/client/restore/command.hpp"
#include "core/model/pre_backup.hpp"

namespace corvanta::restore {

namespace {

constexpr std::string_view kSnapshotsLog = "corvanta::restore";

}  // namespace

std::string snapshot_group(const profile::BackupProfile& profile) { return "host/" + profile.backup_id; }

std::vector<std::string> resolve_snapshot_archives(const profile::BackupProfile& profile,
                                                   const PbsSnapshotInfo& snapshot) {
    std::vector<std::string> out;
    // The names the backup gives the profile's paths and its staging folder.
    const auto paths = pre_backup::effective_backup_paths(profile);
    const auto names = pbs::backup_archive_names(paths);
    // Blank paths are skipped here, after naming, because names[i] belongs to paths[i]; dropping
    // them from one list alone would pair paths with wrong names.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!text::trim_whitespace(paths[i]).empty()) out.push_back(names[i]);
    }
    for (const auto& a : snapshot.archives) {
        if (a.ends_with(".pxar")) out.push_back(a);
    }
    std::sort(out.begin(), out.end());
    // std::unique drops only neighbouring repeats, so the sort must come first; "root.pxar" from
    // both the profile and the snapshot then stays once.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<PbsSnapshotInfo>> list_snapshots(const profile::BackupProfile& profile,
                                                    std::chrono::milliseconds limit) {
    const PbsInvocation invocation{{"snapshot", "list", snapshot_group(profile)}, {"--output-format=json"}, {}, {}};
    CORVANTA_TRY(auto output, run_pbs_command(profile, invocation, std::nullopt, encryption::KeyMode::None, limit));
    CORVANTA_TRY(auto text, require_success(output));
    // Not unwrapped, so a parse failure is still logged, as 0 snapshots, before its error reaches
    // the caller.
    auto list = parse_snapshot_list(text, profile.backup_id);
    log::debug(kSnapshotsLog, "snapshot list parsed",
               {{"profile", profile.id}, {"bytes", text.size()}, {"snapshots", list ? list->size() : 0}});
    return list;
}

Result<std::vector<std::string>> list_snapshot_archives(const profile::BackupProfile& profile,
                                                        std::string_view snapshot, std::chrono::milliseconds limit) {
    // The caller's text becomes a command argument, so it is checked before a process starts.
    CORVANTA_TRY_VOID(check_positional_argument(snapshot, "snapshot"));
    const PbsInvocation invocation{{"snapshot", "files", std::string(snapshot)}, {"--output-format=json"}, {}, {}};
    CORVANTA_TRY(auto output, run_pbs_command(profile, invocation, std::nullopt, encryption::KeyMode::None, limit));
    CORVANTA_TRY(auto text, require_success(output));
    auto names = parse_snapshot_files_json(text);
    log::debug(kSnapshotsLog, "snapshot files parsed",
               {{"profile", profile.id}, {"snapshot", snapshot}, {"archives", names.size()}});
    return names;
}

Result<std::vector<std::string>> list_archives_for_snapshot(const profile::BackupProfile& profile,
                                                            std::string_view snapshot_path) {
    // A failed listing ends the call here; the fallback below covers only a listing that
    // succeeded.
    CORVANTA_TRY(auto snapshots, list_snapshots(profile));
    if (const auto found = find_snapshot(snapshots, snapshot_path)) {
        std::vector<std::string> held;
        for (const auto& a : found->archives) {
            if (a.ends_with(".pxar")) held.push_back(a);
        }
        // binary_search below needs this order. With held {"etc.pxar"} and resolved {"etc.pxar",
        // "home.pxar"}, only "etc.pxar" is returned.
        std::sort(held.begin(), held.end());
        std::vector<std::string> out;
        for (auto& name : resolve_snapshot_archives(profile, *found)) {
            if (std::binary_search(held.begin(), held.end(), name)) out.push_back(std::move(name));
        }
        if (!out.empty()) return out;
    }
    return list_snapshot_archives(profile, snapshot_path);
}

}  // namespace corvanta::restore
