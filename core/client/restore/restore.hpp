// Restoring files of one archive of a snapshot: the request and its outcome, the conflict check
// against existing files, the client patterns of a selection, and the retries for file metadata
// the target cannot take. Also `PbsRestore`, the one place that groups the client operations of
// snapshots, catalogs and restores.
//
// Every operation blocks the calling thread until its client process has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/command.hpp"
#include "core/client/restore/snapshots.hpp"
#include "core/model/profile.hpp"

namespace corvanta::restore {

// Time limit of a restore.
inline constexpr std::chrono::milliseconds kRestoreLimit = std::chrono::seconds(86400);

// What the desktop program asks to restore.
struct RestoreArchiveRequest {
    std::int64_t profile_id = 0;
    std::string snapshot;      // as listed
    std::string archive_name;  // e.g. "root.pxar"
    std::string target_dir;    // the folder the files are restored into; an absolute path
    bool overwrite = false;
    // Selected catalog paths (a folder ends with "/" or "/**"); empty: the whole archive.
    std::vector<std::string> patterns;
    std::optional<std::int64_t> encryption_key_id;  // replaces the profile's own key
    bool preserve_metadata = false;
    // The key fingerprint the snapshot listing gave: without a key id the service uses the stored
    // key it matches, else the profile's own key.
    std::optional<std::string> snapshot_fingerprint = std::nullopt;

    friend bool operator==(const RestoreArchiveRequest&, const RestoreArchiveRequest&) = default;
};

// The outcome of a restore that ran or was refused for existing files.
struct RestoreArchiveResult {
    bool ok = false;
    // When not ok: the client's failure text or the conflict text; none when ok.
    std::optional<std::string> message;
    // The existing target paths a restore without overwrite was refused for.
    std::vector<std::string> conflicts;

    friend bool operator==(const RestoreArchiveResult&, const RestoreArchiveResult&) = default;
};

// One restore as the attempts see it: the texts exactly as the request sent them.
struct RestoreRun {
    std::optional<std::int64_t> key_id;
    std::string snapshot;
    std::string archive_name;
    std::string target_dir;
    std::vector<std::string> patterns;  // client patterns, see expand_restore_patterns()
    bool overwrite = false;
    std::chrono::milliseconds limit = kRestoreLimit;
    // Whether restored files may be given to their recorded owners (see can_set_ownership()). When
    // not, a restore that keeps metadata still leaves ownership out from its first attempt.
    bool may_set_ownership = true;
    // Adds "--ignore-ownership=true" to an attempt that keeps the other metadata.
    bool ignore_ownership = false;
    // Whether a retry may overwrite what the attempt before it wrote. Not when something that is
    // no conflict (a link that leads nowhere) stood at a path the restore writes before it began:
    // the retry would replace it along with the attempt's own files.
    bool retry_may_overwrite = true;
};

// Whether this process can give files to other users: only root can. The client sets each file's
// owner after writing it, so as anyone else a restore that keeps ownership stops at the first file
// of another user, with part of the files written. CORVANTA_RESTORE_AS_ROOT ("1" or "0") overrides
// the answer for tests.
[[nodiscard]] bool can_set_ownership();

// The request texts the client gets as positional arguments (snapshot, archive name) must not read
// as options, and the target must be an absolute path, so that it never depends on the service's
// working folder. Every operation below checks this first; callers that act on a request before
// handing it over (the service records a restore's start) check it the same way.
[[nodiscard]] Result<void> check_restore_request(const RestoreArchiveRequest& request);
// The folder a selected path names ("docs/", "/docs/**", "docs/**/" name docs; "/" names the
// archive's top, as the empty text), or none when it selects a file ("docs", "**").
[[nodiscard]] std::optional<std::string> folder_pattern_prefix(std::string_view selected);
// A selected catalog path as the path the client writes it to: without "/" at either end, never
// trimmed of blanks (they belong to the catalog's name).
// A path the catalog holds stays as it is; one it lacks loses a leading "{archive stem}/" (the
// archive name without ".pxar") when the catalog holds the rest. May be empty (the archive's top).
[[nodiscard]] std::string catalog_path_to_restore_pattern(const Catalog& catalog, std::string_view path,
                                                          std::string_view archive_name);
// A path as a client pattern that matches only itself: "\\", "*", "?", "[" and "]" escaped, and a
// final backslash written as the class "[\\]" (the client's schema takes no pattern that ends in a
// backslash, escaped or not).
[[nodiscard]] std::string escape_restore_pattern(std::string_view path);
// "/" and the escaped path: the client anchors only a pattern that starts with "/" (any other
// matches every path that ends with it) and restores all that lies below what it matches.
[[nodiscard]] std::string anchored_restore_pattern(std::string_view path);
// The path itself when it names a byte that is not UTF-8 (kept by the catalog as "\xNN"), which no
// pattern can select; none otherwise.
[[nodiscard]] std::optional<std::string> unrestorable_name(std::string_view path);
// Whether the client takes the pattern of `path` (a path to restore) at all. Each pattern is an
// argument of its own and must match the schema "^.+[^\\]$", in which "." matches no line break
// and "$" only the very end: a line break passes as the last character of the pattern only. A
// run given a pattern the schema refuses fails before it restores anything.
[[nodiscard]] bool client_takes_pattern_for(std::string_view path);
// The refusal of such entries, translated: how many, how to get them back (the folder that holds
// them, or the whole archive), then the first five quoted on lines of their own ("\n" for a line
// break) and a line "…" when there are more.
[[nodiscard]] std::string format_selection_the_client_refuses(const std::vector<std::string>& names);
// The refusal of a selection that names such a path, with the path for the braces.
inline constexpr std::string_view kUnrestorableName =
    "The selected name {} is not valid UTF-8, so the backup client cannot restore it on its own. Select the folder "
    "that holds it, or restore the whole archive.";
// Checks what the client would be given for the selection, after it is joined into its folders
// (restore_pattern_runs()): fails with format_selection_the_client_refuses() for every path whose
// pattern the client refuses, then with kUnrestorableName for the first path that
// unrestorable_name() refuses, then with format_selection_missing() when the catalog lacks
// selected entries. The whole restore is refused, none of the selection silently left out.
[[nodiscard]] Result<void> check_restore_selection(const Catalog& catalog, std::string_view archive_name,
                                                   const std::vector<std::string>& selection);
// The target-relative paths of the files a restore would write, sorted and each once (in catalog
// order for an empty selection): every file at or below each path the restore sends for the
// selection (restore_pattern_runs(): a folder whose entries are all selected as the folder, all of
// the archive's top as the whole archive), which is what its anchored pattern restores; a selected
// path the catalog lacks stands for itself.
[[nodiscard]] std::vector<std::string> restore_target_relative_paths(const Catalog& catalog, std::string_view archive_name,
                                                                     const std::vector<std::string>& selection);
// The client's patterns for a selection, sorted and each once: one anchored pattern per selected
// file or folder (the client restores what lies below a folder). Empty when the archive's top is
// selected: the whole archive.
[[nodiscard]] std::vector<std::string> expand_restore_patterns(const Catalog& catalog, std::string_view archive_name,
                                                               const std::vector<std::string>& selection);
// The entries of a selection (their restore paths, see catalog_path_to_restore_pattern()) that
// the catalog does not hold, in selection order and each once. A restore of them would write
// nothing and still succeed, so a selection made in another snapshot is refused with them.
[[nodiscard]] std::vector<std::string> selection_missing_from_catalog(const Catalog& catalog,
                                                                      std::string_view archive_name,
                                                                      const std::vector<std::string>& selection);
// The refusal of such a selection: the count and the first five paths.
[[nodiscard]] std::string format_selection_missing(const std::vector<std::string>& missing);
// The argument bytes (text, its terminating zero and its pointer) the patterns of one client run
// may take: far below the system's limit on a program's arguments (about 2 MiB with the
// environment), which a selection of some 48,000 short paths already passes.
inline constexpr std::size_t kMaxPatternBytesPerRun = 512 * 1024;
// The client runs of a selection, each a list of anchored patterns: a folder every entry of which
// is selected (in the catalog, folders below counted once they are whole) is sent as the folder,
// unless the client would refuse the folder's own pattern (then its entries go); an entry below a
// selected folder is left to it, and the rest is split into runs whose "--pattern=" arguments take
// at most `max_bytes` each. One run without patterns when the selection is the whole archive; none
// for an empty selection.
[[nodiscard]] std::vector<std::vector<std::string>> restore_pattern_runs(
    const Catalog& catalog, std::string_view archive_name, const std::vector<std::string>& selection,
    std::size_t max_bytes = kMaxPatternBytesPerRun);
// "{n} file(s) already exist at the restore target. Enable overwrite or choose another folder."
// with the first five paths on lines of their own and a line "…" when there are more.
[[nodiscard]] std::string format_restore_conflicts(const std::vector<std::string>& conflicts);
// The failure text of a restore (see pbs_stderr()) without the client's "progress NN% (...)" lines;
// "Restore failed (exit code {})" when nothing else is left. A client ended by a signal says so
// first, and that what it restored until then stays in the target folder.
[[nodiscard]] std::string restore_failure_text(const process::Output& output);
// Whether a client failure reads as a failure to set file ownership.
[[nodiscard]] bool restore_failed_ownership(std::string_view text);
// Whether a client failure says it does not know "--pattern" (older clients cannot restore a
// selection of an archive).
[[nodiscard]] bool selection_unsupported(std::string_view text);
// The failure of a selection restore on such a client, in place of its schema text.
inline constexpr std::string_view kSelectionUnsupported =
    "The installed backup client cannot restore a selection of files. Restore the whole archive, or mount the "
    "snapshot and copy the files you need.";
// Whether a client failure reads as a rejection of the "--ignore-*" options.
[[nodiscard]] bool restore_metadata_flags_unsupported(std::string_view text);
// "--overwrite=true", "--overwrite-files=true" when overwriting, then "--allow-existing-dirs=true"
// always.
void apply_restore_overwrite_flags(PbsInvocation& invocation, bool overwrite);
// "--ignore-ownership=true", "--ignore-permissions=true", "--ignore-acls=true".
void apply_restore_metadata_flags(PbsInvocation& invocation);

// The operations that run the client for snapshots, catalogs and restores. The type carries no state.
// The snapshot and catalog operations live in their own modules; the members here only name them.
struct PbsRestore {
    // See restore::list_snapshots().
    [[nodiscard]] static Result<std::vector<PbsSnapshotInfo>> list_snapshots(
        const profile::BackupProfile& profile, std::chrono::milliseconds limit = kSnapshotListLimit) {
        return restore::list_snapshots(profile, limit);
    }
    // See restore::list_snapshot_archives().
    [[nodiscard]] static Result<std::vector<std::string>> list_snapshot_archives(
        const profile::BackupProfile& profile, std::string_view snapshot,
        std::chrono::milliseconds limit = kSnapshotFilesLimit) {
        return restore::list_snapshot_archives(profile, snapshot, limit);
    }
    // See restore::list_catalog().
    [[nodiscard]] static Result<ListCatalogResponse> list_catalog(const profile::BackupProfile& profile,
                                                                  const ListCatalogRequest& request) {
        return restore::list_catalog(profile, request);
    }
    // See restore::list_catalog_json().
    [[nodiscard]] static Result<ListCatalogJson> list_catalog_json(const profile::BackupProfile& profile,
                                                                   const ListCatalogRequest& request,
                                                                   std::size_t max_entries = SIZE_MAX) {
        return restore::list_catalog_json(profile, request, max_entries);
    }

    // Restores files of one archive into the request's target folder. Without "overwrite" the
    // files it would write are looked up first; any that exists refuses the restore (ok false, the
    // conflict text and list) without starting the client. Then the client runs, retried for
    // metadata as execute_restore() says. A client failure is a result with ok false; failures to
    // run at all (catalog, runner, refused request texts) are errors.
    [[nodiscard]] static Result<RestoreArchiveResult> restore_archive(const profile::BackupProfile& profile,
                                                                      const RestoreArchiveRequest& request);
    // Fails as check_restore_selection() does for the request's selection (nothing to check
    // without one), the catalog coming from the cache or the client.
    [[nodiscard]] static Result<void> check_selection(const profile::BackupProfile& profile,
                                                      const RestoreArchiveRequest& request);
    // The existing target paths a restore of `request` without overwrite would write, sorted and
    // each once (the catalog comes from the cache or the client).
    [[nodiscard]] static Result<std::vector<std::string>> find_restore_conflicts(const profile::BackupProfile& profile,
                                                                                 const RestoreArchiveRequest& request);
    // One run of "restore {snapshot} {archive} {target}" with the overwrite flags, the ignore flags
    // when `ignore_metadata`, one "--pattern=" per non-blank pattern, the namespace and the key in
    // read mode. A client that does not know "--pattern" fails a selection with
    // kSelectionUnsupported.
    [[nodiscard]] static Result<RestoreArchiveResult> run_restore_attempt(const profile::BackupProfile& profile,
                                                                          const RestoreRun& run, bool ignore_metadata);
    // The attempts of one restore: restore_prefer_preserve_metadata() or
    // restore_prefer_ignore_metadata().
    [[nodiscard]] static Result<RestoreArchiveResult> execute_restore(const profile::BackupProfile& profile,
                                                                      const RestoreRun& run, bool preserve_metadata);
    // Without the ignore flags (only "--ignore-ownership=true" when ownership cannot be set, and
    // nothing more when the client rejects that); once more with them when ownership could not
    // be set. A retry overwrites the files the attempt before it wrote: the conflict check found
    // none of them before the first attempt, so they are its own. Without `retry_may_overwrite`
    // the failed attempt is the answer.
    [[nodiscard]] static Result<RestoreArchiveResult> restore_prefer_preserve_metadata(
        const profile::BackupProfile& profile, const RestoreRun& run);
    // With the ignore flags; without them when the client rejects them, and then a third time with
    // them (overwriting what the second wrote) when that fails on ownership and
    // `retry_may_overwrite` holds.
    [[nodiscard]] static Result<RestoreArchiveResult> restore_prefer_ignore_metadata(
        const profile::BackupProfile& profile, const RestoreRun& run);
};

}  // namespace corvanta::restore

namespace corvanta::json {

template <>
struct Record<restore::RestoreArchiveRequest> {
    using T = restore::RestoreArchiveRequest;
    static constexpr std::string_view name = "RestoreArchiveRequest";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(field("profile_id", &T::profile_id, Write::Always, required),
                            field("snapshot", &T::snapshot, Write::Always, required),
                            field("archive_name", &T::archive_name, Write::Always, required),
                            field("target_dir", &T::target_dir, Write::Always, required),
                            field("overwrite", &T::overwrite, Write::Always, required),
                            field("patterns", &T::patterns, Write::Always, keep_default),
                            field("encryption_key_id", &T::encryption_key_id, Write::Always, keep_default),
                            field("preserve_metadata", &T::preserve_metadata, Write::Always, keep_default),
                            field("snapshot_fingerprint", &T::snapshot_fingerprint, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<restore::RestoreArchiveResult> {
    using T = restore::RestoreArchiveResult;
    static constexpr std::string_view name = "RestoreArchiveResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ok", &T::ok, Write::Always, required),
                                              field("message", &T::message, Write::WhenSet, keep_default),
                                              field("conflicts", &T::conflicts, Write::Always, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
