// The Restore page's state and its decisions, free of the toolkit: what a snapshot row says, which
// stored key fits a snapshot, where the pane splits, the one-line summary of a client error, where
// "Restore to original location" writes, and what the conflict dialog lists.
//
// Texts go through tr_fmt; an outside text (a path, a key name) is filled in last. The results are
// plain text: whatever shows them must not parse markup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/client/encryption.hpp"
#include "core/client/pbs_mount.hpp"
#include "core/client/restore/restore.hpp"
#include "core/client/restore/snapshots.hpp"
#include "core/model/profile.hpp"
#include "gui/restore/browser_model.hpp"
#include "gui/state/server_answer_model.hpp"

namespace corvanta::restore {

// The page's one mutable state, shared by its handlers and completions on the GTK thread.
struct PageState {
    std::optional<std::int64_t> profile_id;
    std::vector<std::int64_t> profile_ids;   // the chooser's order
    std::vector<std::string> profile_names;  // the same order
    // Normalised fingerprint -> stored key's name; none until the stored keys are known (a row then
    // never claims that its key is not stored).
    std::optional<std::map<std::string, std::string>> key_names_by_fingerprint;
    std::vector<encryption::EncryptionKey> encryption_keys;
    std::vector<std::string> backup_paths;
    profile::PreBackupConfig pre_backup;
    std::vector<PbsSnapshotInfo> snapshots;
    std::optional<std::string> selected_snapshot;
    std::vector<browser::ArchiveBrowseItem> archive_items;
    std::set<std::string> expanded_archives;
    std::map<std::string, browser::IndexedEntries> archive_previews;
    std::set<std::string> previews_loading;
    std::optional<std::string> current_archive;
    std::string current_path;
    browser::IndexedEntries entries;
    browser::Selection selected_entries;
    std::vector<pbs_mount::ActiveMount> active_mounts;
    std::set<std::string> mounts_pending;
    // Numbers the loads of the snapshot list (each reload of the page starts one).
    std::uint64_t snapshot_generation = 0;
    // The load whose answer the list shows. A reload of the same profile started meanwhile does
    // not make an answer on its way stale: it is shown unless a later load's answer is shown
    // already, so that reloads coming faster than the service answers never leave the list empty.
    std::uint64_t snapshot_shown_generation = 0;
    // Changes with the profile whose snapshots are listed (another one chosen, all gone): an
    // answer for the profile before belongs to no list shown now.
    std::uint64_t snapshot_profile_epoch = 0;
    // Numbers the rebuilds of the file list, so that rows still being added in idle batches for
    // an earlier rebuild stop.
    std::uint64_t list_generation = 0;
    // Numbers the folder requests, so that only the latest one's answer is shown.
    std::uint64_t catalog_generation = 0;
    unsigned pulse_source = 0;  // GLib source id of the progress pulse; 0: none
    bool in_archive = false;
    bool catalog_loading = false;
    bool restore_in_progress = false;
    // The key listing under way, and a reload of it asked for meanwhile (it follows that one).
    bool keys_loading = false;
    bool keys_wanted_again = false;
    // Set while the snapshot list's rows are taken out for a reload: the selection that goes with
    // them is not the user's.
    bool refilling_snapshots = false;
};

// Empties what belongs to the chosen snapshot: the snapshot itself, its archives, previews, the
// folder shown and the selection.
void reset_browse_state(PageState& state);

// The first snapshot whose path is the selected one.
[[nodiscard]] const PbsSnapshotInfo* selected_snapshot_info(const PageState& state);
// A profile holding only what the archive list needs: the chosen id, the paths, the pre-backup settings.
[[nodiscard]] profile::BackupProfile profile_for_restore_list(const PageState& state);

// ---- snapshot rows -------------------------------------------------------------------------------

// The part of a snapshot path after its last "/" (the time stamp as the client prints it).
[[nodiscard]] std::string snapshot_title(std::string_view path);
// The snapshot's widget name "snap|{path}", and the path back from such a name.
[[nodiscard]] std::string snapshot_row_name(std::string_view path);
[[nodiscard]] std::optional<std::string> snapshot_path_from_name(std::string_view name);

// Normalised fingerprint -> key name; a later key of the same fingerprint wins.
[[nodiscard]] std::map<std::string, std::string> encryption_fingerprint_name_map(
    const std::vector<encryption::EncryptionKey>& keys);

struct EncryptionMark {
    std::optional<std::string> key_name;
    bool encrypted = false;
    // Whether the stored keys were known when the mark was made: only then may a snapshot whose
    // key is among none of them read as one whose key is not stored.
    bool keys_known = true;

    friend bool operator==(const EncryptionMark&, const EncryptionMark&) = default;
};
// The mark under the stored keys' names; without them (none known yet) no key is named and none is
// said to be missing.
[[nodiscard]] EncryptionMark snapshot_encryption(const PbsSnapshotInfo& snapshot,
                                                 const std::optional<std::map<std::string, std::string>>& names);
// The tooltip of the row's icon: the key's name, "Encrypted backup" (no fingerprint, or the stored
// keys not known yet), "Encrypted — key not stored in Corvanta" or "Not encrypted".
[[nodiscard]] std::string encryption_tooltip(const PbsSnapshotInfo& snapshot, const EncryptionMark& mark);

// The id of the first stored key whose fingerprint fits the selected snapshot, when it is encrypted.
[[nodiscard]] std::optional<std::int64_t> encryption_key_id_for_snapshot(const PageState& state);
// The selected snapshot's key fingerprint as listed, when it is encrypted and the text has a
// fingerprint's form. Every catalog, restore and mount request carries it beside the key id: the
// service finds the stored key by it, so a request made before the key list came (or when it
// failed) still opens a snapshot encrypted with another stored key than the profile's.
[[nodiscard]] std::optional<std::string> snapshot_fingerprint_for_request(const PageState& state);

// ---- layout --------------------------------------------------------------------------------------

// The pane's first split at width `width`: none below 820 (wait for a wider pane), else 38 % of
// it, at least 320 and leaving 460 for the right half.
[[nodiscard]] std::optional<int> pane_split_position(int width);

// ---- errors --------------------------------------------------------------------------------------

// One line of a client error (server_answer.hpp).
using server_answer::summarize_pbs_error;

// ---- restore start -------------------------------------------------------------------------------

// Why a restore cannot be asked for.
enum class StartRefusal { NoTarget, MixedArchives, NoArchive, NoOriginalPlace };
[[nodiscard]] std::string refusal_text(StartRefusal refusal);

// "Restore to original location" writes into the archive's source root, the backup path the
// archive was made from: the service restores every selected path with its whole path inside the
// archive, so a selected docs/a.txt lands at <root>/docs/a.txt. The archive is the selection's
// (the first selected entry's), else the one being browsed, else the first offered; none when that
// archive traces to no backup path with certainty (restore_paths::archive_source_root() with the
// chosen snapshot's archives).
[[nodiscard]] std::optional<std::string> original_location(const PageState& state, bool with_patterns);
// Whether there is such an archive but it has no certain original place: a restore to the
// original location is then refused (StartRefusal::NoOriginalPlace) and asks for a target folder.
[[nodiscard]] bool original_location_unknown(const PageState& state, bool with_patterns);

// The archive the next restore takes: the one being browsed; at the archive list the ticked
// entries' (only "Restore selected" is offered there), else the first one offered. `chosen` tells
// the user's own choice (browsed or ticked) from that first one.
struct NextArchive {
    std::string archive;
    bool chosen = false;
};
[[nodiscard]] std::optional<NextArchive> next_restore_archive(const PageState& state);
// The source root of `archive` in the chosen snapshot; none when it traces to no backup path with
// certainty.
[[nodiscard]] std::optional<std::string> archive_place(const PageState& state, std::string_view archive);
// Whether an archive the user chose (the one browsed, or the ticked entries') has no certain
// original place: while it does, the page's word on it still holds.
[[nodiscard]] bool chosen_archive_without_place(const PageState& state);

// The request for a restore of `patterns` (none: the whole archive) from the chosen snapshot,
// into the trimmed target text or, with `original`, the original location. Refused without a
// target, with `original` for an archive without a certain original place, for a selection from
// more than one archive, and without an archive. Needs a chosen
// profile and snapshot.
[[nodiscard]] tl::expected<RestoreArchiveRequest, StartRefusal> plan_restore(const PageState& state,
                                                                             std::string_view target_text,
                                                                             bool overwrite, bool original,
                                                                             std::vector<std::string> patterns);

// The restore paths of the ticked entries, as "Restore selected" sends them.
[[nodiscard]] std::vector<std::string> selection_patterns(const PageState& state);
// The archives the ticked entries come from, in byte order, each once.
[[nodiscard]] std::vector<std::string> ticked_archives(const PageState& state);

// What a restore button would do if pressed now, worked out by plan_restore() as the press does:
// whether the request would be sent, and the words that say where it writes or why it would be
// refused. Nothing to say (empty text) while the button has nothing to restore.
struct RestoreWord {
    bool possible = false;
    std::string text;
};
// "Restore selected" with the folder field's text and "Restore to original location": where the
// ticked entries go (their own archive's place with the switch on, whichever archive is open),
// or why not (ticks of several archives, no folder, no certain place).
[[nodiscard]] RestoreWord selected_restore_word(const PageState& state, std::string_view target_text, bool original);
// "Restore entire archive" likewise, for the archive being browsed.
[[nodiscard]] RestoreWord full_restore_word(const PageState& state, std::string_view target_text, bool original);

// The conflict dialog's body: the count, then the first eight paths and "…" when there are more.
[[nodiscard]] std::string conflict_body(const std::vector<std::string>& conflicts);

// The status line of a running restore, naming the chosen profile when it has a name.
[[nodiscard]] std::string restore_status_text(const PageState& state, std::string_view target);

// ---- restore end ---------------------------------------------------------------------------------

// The service's activity-log event that ends a restore.
inline constexpr std::string_view kRestoreFinishedKind = "restore_finished";
// The newest restore end the activity log holds from `since` on (entries newest first, as the
// service lists them), or none yet.
[[nodiscard]] std::optional<profile::BackupRun> restore_end(const std::vector<profile::ActivityLogEntry>& entries,
                                                            time::Timestamp since);
// What the page says when the restore into `target` ended: "Restore to {target} finished." or
// "Restore to {target} failed: {err}" with the service's text.
[[nodiscard]] std::string restore_end_text(const profile::BackupRun& end, std::string_view target);

}  // namespace corvanta::restore
