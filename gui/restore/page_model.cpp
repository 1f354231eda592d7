#include "gui/restore/page_model.hpp"

#include <algorithm>
#include <set>

#include "core/base/text.hpp"
#include "core/client/restore/restore_paths.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::restore {

using i18n::tr_fmt;
using i18n::tr_n;

namespace {
constexpr std::string_view kSnapPrefix = "snap|";
}  // namespace

void reset_browse_state(PageState& state) {
    state.selected_snapshot.reset();
    state.archive_items.clear();
    state.expanded_archives.clear();
    state.archive_previews.clear();
    state.previews_loading.clear();
    state.entries = {};
    state.selected_entries.clear();
    state.current_path.clear();
    state.current_archive.reset();
    state.in_archive = false;
}

const PbsSnapshotInfo* selected_snapshot_info(const PageState& state) {
    if (!state.selected_snapshot) return nullptr;
    for (const auto& s : state.snapshots) {
        if (s.path == *state.selected_snapshot) return &s;
    }
    return nullptr;
}

profile::BackupProfile profile_for_restore_list(const PageState& state) {
    profile::BackupProfile p;
    p.id = state.profile_id.value_or(0);
    p.paths = state.backup_paths;
    p.pre_backup = state.pre_backup;
    return p;
}

std::string snapshot_title(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string snapshot_row_name(std::string_view path) { return std::string(kSnapPrefix) + std::string(path); }

std::optional<std::string> snapshot_path_from_name(std::string_view name) {
    if (!name.starts_with(kSnapPrefix)) return std::nullopt;
    return std::string(name.substr(kSnapPrefix.size()));
}

std::map<std::string, std::string> encryption_fingerprint_name_map(const std::vector<encryption::EncryptionKey>& keys) {
    std::map<std::string, std::string> out;
    for (const auto& key : keys) {
        if (key.fingerprint) out.insert_or_assign(encryption::normalize_fingerprint(*key.fingerprint), key.name);
    }
    return out;
}

EncryptionMark snapshot_encryption(const PbsSnapshotInfo& snapshot,
                                   const std::optional<std::map<std::string, std::string>>& names) {
    if (!snapshot.encrypted) return {};
    EncryptionMark mark{std::nullopt, true, names.has_value()};
    if (snapshot.fingerprint && names) {
        auto it = names->find(encryption::normalize_fingerprint(*snapshot.fingerprint));
        if (it != names->end()) mark.key_name = it->second;
    }
    return mark;
}

std::string encryption_tooltip(const PbsSnapshotInfo& snapshot, const EncryptionMark& mark) {
    if (!mark.encrypted) return tr_fmt("Not encrypted");
    if (mark.key_name) return tr_fmt("Encrypted with key «{name}»", {{"name", *mark.key_name}});
    if (!snapshot.fingerprint || !mark.keys_known) return tr_fmt("Encrypted backup");
    return tr_fmt("Encrypted — key not stored in Corvanta");
}

std::optional<std::int64_t> encryption_key_id_for_snapshot(const PageState& state) {
    const PbsSnapshotInfo* snap = selected_snapshot_info(state);
    if (snap == nullptr || !snap->encrypted || !snap->fingerprint) return std::nullopt;
    return encryption::key_id_for_fingerprint(state.encryption_keys, *snap->fingerprint);
}

std::optional<std::string> snapshot_fingerprint_for_request(const PageState& state) {
    const PbsSnapshotInfo* snap = selected_snapshot_info(state);
    if (snap == nullptr || !snap->encrypted || !snap->fingerprint) return std::nullopt;
    // The service refuses a text of another form; the request then goes without, as before.
    if (!encryption::is_fingerprint_text(*snap->fingerprint)) return std::nullopt;
    return snap->fingerprint;
}

std::optional<int> pane_split_position(int width) {
    if (width < 820) return std::nullopt;
    const int p = static_cast<int>(static_cast<double>(width) * 0.38);
    if (p < 320) return 320;
    return std::min(p, width - 460);
}

std::string refusal_text(StartRefusal refusal) {
    switch (refusal) {
        case StartRefusal::NoTarget: return tr_fmt("Choose a restore folder or enable restore to original location.");
        case StartRefusal::MixedArchives: return tr_fmt("Selected files must belong to the same backup archive.");
        case StartRefusal::NoOriginalPlace:
            return tr_fmt("This archive has no certain original place. Choose a folder to restore into.");
        case StartRefusal::NoArchive: break;
    }
    return tr_fmt("No backup archive selected. Reload the file list.");
}

namespace {

// The archive whose source root "original location" means.
std::optional<std::string> original_archive(const PageState& state, bool with_patterns) {
    if (with_patterns && !state.selected_entries.empty()) return state.selected_entries.begin()->second.archive;
    if (!with_patterns && state.current_archive) return state.current_archive;
    if (!state.archive_items.empty()) return state.archive_items.front().archive;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> original_location(const PageState& state, bool with_patterns) {
    auto archive = original_archive(state, with_patterns);
    if (!archive) return std::nullopt;
    return archive_place(state, *archive);
}

std::optional<NextArchive> next_restore_archive(const PageState& state) {
    if (state.in_archive && state.current_archive) return NextArchive{*state.current_archive, true};
    if (!state.selected_entries.empty()) return NextArchive{state.selected_entries.begin()->second.archive, true};
    if (!state.archive_items.empty()) return NextArchive{state.archive_items.front().archive, false};
    return std::nullopt;
}

std::optional<std::string> archive_place(const PageState& state, std::string_view archive) {
    const PbsSnapshotInfo* snapshot = selected_snapshot_info(state);
    return restore_paths::archive_source_root(state.backup_paths, archive,
                                              snapshot != nullptr ? snapshot->archives : std::vector<std::string>{});
}

bool chosen_archive_without_place(const PageState& state) {
    if (state.in_archive && state.current_archive && !archive_place(state, *state.current_archive)) return true;
    return !state.selected_entries.empty() && !archive_place(state, state.selected_entries.begin()->second.archive);
}

bool original_location_unknown(const PageState& state, bool with_patterns) {
    return original_archive(state, with_patterns).has_value() && !original_location(state, with_patterns);
}

tl::expected<RestoreArchiveRequest, StartRefusal> plan_restore(const PageState& state, std::string_view target_text,
                                                               bool overwrite, bool original,
                                                               std::vector<std::string> patterns) {
    const bool with_patterns = !patterns.empty();
    std::string target;
    if (original) {
        // Never a guess: an archive whose folder is not certain is restored where the user says.
        if (original_location_unknown(state, with_patterns)) return tl::unexpected(StartRefusal::NoOriginalPlace);
        target = original_location(state, with_patterns).value_or("");
    } else {
        target = std::string(text::trim_whitespace(target_text));
    }
    if (target.empty()) return tl::unexpected(StartRefusal::NoTarget);
    std::string archive;
    if (with_patterns && !state.selected_entries.empty()) {
        archive = state.selected_entries.begin()->second.archive;
        for (const auto& [key, entry] : state.selected_entries) {
            if (entry.archive != archive) return tl::unexpected(StartRefusal::MixedArchives);
        }
    } else {
        archive = state.current_archive.value_or("");
    }
    if (archive.empty()) return tl::unexpected(StartRefusal::NoArchive);
    RestoreArchiveRequest request;
    request.profile_id = state.profile_id.value_or(0);
    request.snapshot = state.selected_snapshot.value_or("");
    request.archive_name = std::move(archive);
    request.target_dir = std::move(target);
    request.overwrite = overwrite;
    request.patterns = std::move(patterns);
    request.encryption_key_id = encryption_key_id_for_snapshot(state);
    request.snapshot_fingerprint = snapshot_fingerprint_for_request(state);
    request.preserve_metadata = original;
    return request;
}

std::vector<std::string> selection_patterns(const PageState& state) {
    return browser::dedupe_patterns(
        browser::patterns_for_entries(browser::selected_catalog_entries(state.selected_entries)));
}

std::vector<std::string> ticked_archives(const PageState& state) {
    std::set<std::string> archives;
    for (const auto& [key, entry] : state.selected_entries) archives.insert(entry.archive);
    return {archives.begin(), archives.end()};
}

RestoreWord selected_restore_word(const PageState& state, std::string_view target_text, bool original) {
    if (!state.profile_id || !state.selected_snapshot || state.selected_entries.empty()) return {};
    const auto archives = ticked_archives(state);
    if (archives.size() > 1) {
        std::string names;
        for (const auto& archive : archives) names += (names.empty() ? "" : ", ") + archive;
        return {false, tr_fmt("The ticked items come from {count} archives ({archives}). “Restore selected” takes "
                              "one archive at a time: untick the items of all but one.",
                              {{"count", std::to_string(archives.size())}, {"archives", names}})};
    }
    auto plan = plan_restore(state, target_text, false, original, selection_patterns(state));
    if (!plan) return {false, refusal_text(plan.error())};
    const std::size_t count = state.selected_entries.size();
    return {true, tr_n("“Restore selected” writes {count} ticked item from {archive} into {target}.",
                       "“Restore selected” writes {count} ticked items from {archive} into {target}.", count,
                       {{"count", std::to_string(count)}, {"archive", plan->archive_name}, {"target", plan->target_dir}})};
}

RestoreWord full_restore_word(const PageState& state, std::string_view target_text, bool original) {
    if (!state.profile_id || !state.selected_snapshot || !state.in_archive || !state.current_archive) return {};
    auto plan = plan_restore(state, target_text, false, original, {});
    if (!plan) return {false, refusal_text(plan.error())};
    return {true, tr_fmt("“Restore entire archive” writes all of {archive} into {target}.",
                         {{"archive", plan->archive_name}, {"target", plan->target_dir}})};
}

std::string conflict_body(const std::vector<std::string>& conflicts) {
    constexpr std::size_t kShown = 8;
    std::string body = tr_fmt("{count} file(s) already exist at the target. Overwrite them?",
                              {{"count", std::to_string(conflicts.size())}});
    if (conflicts.empty()) return body;
    body += "\n";
    for (std::size_t i = 0; i < conflicts.size() && i < kShown; ++i) body += "\n" + conflicts[i];
    if (conflicts.size() > kShown) body += "\n…";
    return body;
}

std::string restore_status_text(const PageState& state, std::string_view target) {
    if (state.profile_id) {
        const auto it = std::find(state.profile_ids.begin(), state.profile_ids.end(), *state.profile_id);
        const auto index = static_cast<std::size_t>(it - state.profile_ids.begin());
        if (it != state.profile_ids.end() && index < state.profile_names.size() &&
            !state.profile_names[index].empty()) {
            return tr_fmt("Writing files from «{name}» to {target}. This may take a while.",
                          {{"target", target}, {"name", state.profile_names[index]}});
        }
    }
    return tr_fmt("Writing files to {target}. This may take a while for large restores.", {{"target", target}});
}

std::optional<profile::BackupRun> restore_end(const std::vector<profile::ActivityLogEntry>& entries,
                                              time::Timestamp since) {
    for (const auto& entry : entries) {
        if (!entry.is_system || entry.system_kind != kRestoreFinishedKind) continue;
        if (entry.run.started_at >= since) return entry.run;
    }
    return std::nullopt;
}

std::string restore_end_text(const profile::BackupRun& end, std::string_view target) {
    if (end.status == profile::RunStatus::Success) {
        return tr_fmt("Restore to {target} finished.", {{"target", target}});
    }
    return tr_fmt("Restore to {target} failed: {err}",
                  {{"target", target}, {"err", end.error_message.value_or(tr_fmt("Restore failed"))}});
}

}  // namespace corvanta::restore
