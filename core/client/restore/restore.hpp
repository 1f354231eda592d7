// The runner every profile command of the backup client goes through (prune, snapshot listing,
// catalogs, restore, verification, mount), the failure text of an unsuccessful client run, and the
// snapshot listing: the snapshots of a profile's backup group and the archives of one snapshot.
//
// Every operation blocks the calling thread until its client process has ended.
//
// A command is prepared in one fixed order: the repository parts of the profile, its auth id, the
// per-profile client file, the client program, the client environment, then the arguments: the
// command's words and positional arguments, "--repository=", the command's own options, "--ns="
// and last the key arguments. It then runs under a time limit; when the limit passes the client is
// ended (TERM, then KILL) and reaped before the time-out is reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/encryption.hpp"
#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json_value.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/base/process.hpp"
#include "core/model/profile.hpp"
#include "core/client/restore/catalog.hpp"

namespace corvanta::restore {

// Time limits of the commands that use the runner.
inline constexpr std::chrono::milliseconds kSnapshotListLimit = std::chrono::seconds(300);
inline constexpr std::chrono::milliseconds kSnapshotFilesLimit = std::chrono::seconds(300);
inline constexpr std::chrono::milliseconds kPruneLimit = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds kRestoreLimit = std::chrono::seconds(86400);

// What one client command adds to the common frame.
struct PbsInvocation {
    // Sub-command words and positional arguments, before "--repository=".
    std::vector<std::string> leading;
    // The command's own options, after "--repository=" and before "--ns=".
    std::vector<std::string> options;
    // Arguments after the key arguments.
    std::vector<std::string> trailing;
    // Extra environment for the client, applied after the client environment.
    std::vector<process::EnvChange> env;
};

// The repository parts of the profile's stored repository text; an unreadable text fails with
// CoreError::PbsCommand carrying the parse error's text.
[[nodiscard]] Result<pbs_repository::PbsRepositoryParts> repository_parts(const profile::BackupProfile& profile);

// Adds "--ns={namespace}" when the profile has a non-empty namespace.
void apply_namespace(process::Command& cmd, const profile::BackupProfile& profile);

// Steps 1 to 8 of a client command: the command ready to start, or the failure that kept it from
// being built ("missing API token", a repository parse error, a key error). The key used is
// `key_id_override`, or the profile's own key when there is none. Writes backup-client.json on the
// way and ignores a failure to do so.
[[nodiscard]] Result<process::Command> prepare_pbs_command(const profile::BackupProfile& profile,
                                                           const PbsInvocation& invocation,
                                                           std::optional<std::int64_t> key_id_override,
                                                           encryption::KeyMode key_mode);

// prepare_pbs_command() and run_pbs_with_timeout(). A client that ends unsuccessfully is not an
// error here: its output comes back for the caller to judge (see pbs_stderr, require_success).
[[nodiscard]] Result<process::Output> run_pbs_command(const profile::BackupProfile& profile,
                                                      const PbsInvocation& invocation,
                                                      std::optional<std::int64_t> key_id_override,
                                                      encryption::KeyMode key_mode, std::chrono::milliseconds limit);

// Runs a prepared client command with both output streams collected and no standard input.
// Fails with CoreError::Io when it cannot be started or waited for, and with "pbs command timed
// out after {} minutes" when `limit` passes first (the client is then ended and reaped).
[[nodiscard]] Result<process::Output> run_pbs_with_timeout(process::Command cmd, std::chrono::milliseconds limit);

// "pbs command timed out after {} minutes", the whole minutes of `limit`.
[[nodiscard]] std::string timeout_text(std::chrono::milliseconds limit);

// The failure text of an unsuccessful run: its standard error trimmed, or "exit code {}" with the
// exit code (-1 when a signal ended the client) when that is empty.
[[nodiscard]] std::string pbs_stderr(const process::Output& output);

// The standard output of a successful run; CoreError::PbsCommand with pbs_stderr() otherwise.
[[nodiscard]] Result<std::string> require_success(const process::Output& output);

// A text that a request hands to the client as a positional argument (snapshot, archive name,
// target folder). One that starts with "-" would be read by the client as an option, so it is
// refused: "{what} must not start with '-'".
[[nodiscard]] Result<void> check_positional_argument(std::string_view text, std::string_view what);

// ---- snapshot listing ----------------------------------------------------------------------------

// One snapshot of a backup group as the rest of the system sees it.
struct PbsSnapshotInfo {
    // Backup type, backup id and backup time joined by "/", e.g. "host/pc1/2024-05-01T10:00:00Z".
    std::string path;
    // As the server reports it; 0 when unknown.
    std::uint64_t size_bytes = 0;
    // The archive and file names of the snapshot that are worth offering (see parse_snapshot_list).
    std::vector<std::string> archives;
    // Fingerprint of the key the snapshot was encrypted with.
    std::optional<std::string> fingerprint;
    // Whether reading the snapshot needs an encryption key.
    bool encrypted = false;

    friend bool operator==(const PbsSnapshotInfo&, const PbsSnapshotInfo&) = default;
};

// "host/{backup id}", the backup id unchanged.
[[nodiscard]] std::string snapshot_group(const profile::BackupProfile& profile);

// A size-like value: a non-negative integer as it is, a negative one as 0, a text of digits with an
// optional leading "+" that fits 64 bits; none for anything else (fractions, other texts, keep_default).
[[nodiscard]] std::optional<std::uint64_t> json_u64(const json::Value* value);
// A fingerprint given as text or as an object with a "text" member, trimmed; none when blank.
[[nodiscard]] std::optional<std::string> json_fingerprint(const json::Value* value);
// The name of one element of a file list: the first of "filename", "name", "file" that the element
// has, when it is text.
[[nodiscard]] std::optional<std::string> snapshot_file_name(const json::Value& item);
// Whether a listed snapshot needs a key: a fingerprint, a key-like file among its archives, or a
// crypt mode ("crypt-mode", else "crypt_mode") of "encrypt" or "sign-only".
[[nodiscard]] bool snapshot_is_encrypted(const json::Value& item, const std::vector<std::string>& archives,
                                         bool has_fingerprint);
// A file name of the server without the index or blob suffix the server stores it under
// ("root.pxar.didx" is the archive "root.pxar"; ".didx", ".fidx" and ".blob" are removed once).
[[nodiscard]] std::string_view strip_index_suffix(std::string_view name);
// The archive names of a listed snapshot from its "files" member: a text of names, or an array of
// names or of objects with a "filename".
[[nodiscard]] std::vector<std::string> snapshot_item_archives(const json::Value* files);

// One element of the snapshot listing as a record, or none when it names no usable snapshot.
[[nodiscard]] std::optional<PbsSnapshotInfo> parse_snapshot_item(const json::Value& item,
                                                                 std::string_view default_backup_id);
// The output of "snapshot list": the records in descending path order (newest first within a
// group), each path once. Blank output is an empty list; output that is not JSON fails with
// "invalid snapshot list JSON: {reader's message}"; any other shape gives an empty list.
[[nodiscard]] Result<std::vector<PbsSnapshotInfo>> parse_snapshot_list(std::string_view text,
                                                                       std::string_view default_backup_id);
// The ".pxar" archive names in the output of "snapshot files", sorted, each once. Never fails.
[[nodiscard]] std::vector<std::string> parse_snapshot_files_json(std::string_view text);

// The snapshot a caller means by `text`: the exact path first, else (the text trimmed of blanks and
// "/") the first whose path equals it, ends with "/" and it, or has it as its last component.
[[nodiscard]] std::optional<PbsSnapshotInfo> find_snapshot(const std::vector<PbsSnapshotInfo>& snapshots,
                                                           std::string_view text);
// The archive names worth checking or browsing for a snapshot, sorted and each once: the archives of
// the profile's non-blank backup paths, the snapshot's ".pxar" archives and, when the profile backs
// up a staging folder, its archive.
[[nodiscard]] std::vector<std::string> resolve_snapshot_archives(const profile::BackupProfile& profile,
                                                                 const PbsSnapshotInfo& snapshot);

// The archive names to check for one snapshot path: the snapshot's ".pxar" archives as the listing
// names them (of those worth checking, see resolve_snapshot_archives), else as "snapshot files"
// names them, else none. Names the server does not list for the snapshot (such as archives of the
// profile's backup paths that this snapshot lacks) are never offered.
[[nodiscard]] Result<std::vector<std::string>> list_archives_for_snapshot(const profile::BackupProfile& profile,
                                                                          std::string_view snapshot_path);

// ---- restore --------------------------------------------------------------------------------------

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
};

// The folder a selected path names ("docs/", "/docs/**", "docs/**/" name docs; "/" names the
// archive's top, as the empty text), or none when it selects a file ("docs", "**").
[[nodiscard]] std::optional<std::string> folder_pattern_prefix(std::string_view selected);
// A catalog path relative to the restore target: trimmed, without leading "/" and without a
// leading "{archive stem}/" (the archive name without ".pxar"). May be empty.
[[nodiscard]] std::string catalog_path_to_restore_pattern(std::string_view path, std::string_view archive_name);
// A path as a client pattern that matches only itself: "\", "*", "?", "[" and "]" escaped.
[[nodiscard]] std::string escape_restore_pattern(std::string_view path);
// The target-relative paths of the files a restore would write, sorted and each once (in catalog
// order for an empty selection). A selected folder stands for the files below it.
[[nodiscard]] std::vector<std::string> restore_target_relative_paths(const Catalog& catalog, std::string_view archive_name,
                                                                     const std::vector<std::string>& selection);
// The client's patterns for a selection, sorted and each once: the selected files, the files below
// each selected folder, or "{folder}/**" for a folder without files ("**" for the top).
[[nodiscard]] std::vector<std::string> expand_restore_patterns(const Catalog& catalog, std::string_view archive_name,
                                                               const std::vector<std::string>& selection);
// "{n} file(s) already exist at the restore target. Enable overwrite or choose another folder."
// with the first five paths on lines of their own and a line "…" when there are more.
[[nodiscard]] std::string format_restore_conflicts(const std::vector<std::string>& conflicts);
// Whether a client failure reads as a failure to set file ownership.
[[nodiscard]] bool restore_failed_ownership(std::string_view text);
// Whether a client failure reads as a rejection of the "--ignore-*" options.
[[nodiscard]] bool restore_metadata_flags_unsupported(std::string_view text);
// "--overwrite=true", "--overwrite-files=true", "--allow-existing-dirs=true" when overwriting.
void apply_restore_overwrite_flags(PbsInvocation& invocation, bool overwrite);
// "--ignore-ownership=true", "--ignore-permissions=true", "--ignore-acls=true".
void apply_restore_metadata_flags(PbsInvocation& invocation);

// The operations that run the client for snapshots, catalogs and restores. The type carries no state.
struct PbsRestore {
    // "snapshot list {group} --repository=... --output-format=json [--ns=...]", no key arguments.
    [[nodiscard]] static Result<std::vector<PbsSnapshotInfo>> list_snapshots(
        const profile::BackupProfile& profile, std::chrono::milliseconds limit = kSnapshotListLimit);
    // "snapshot files {snapshot} --repository=... --output-format=json [--ns=...]": the snapshot's
    // ".pxar" archive names, sorted, each once.
    [[nodiscard]] static Result<std::vector<std::string>> list_snapshot_archives(
        const profile::BackupProfile& profile, std::string_view snapshot,
        std::chrono::milliseconds limit = kSnapshotFilesLimit);

    // One folder of a snapshot's catalog (loaded or taken from the cache, see load_catalog_lines)
    // with the request's key override, else the profile's key. Snapshot or archive texts that start
    // with "-" are refused.
    [[nodiscard]] static Result<ListCatalogResponse> list_catalog(const profile::BackupProfile& profile,
                                                                  const ListCatalogRequest& request);

    // Restores files of one archive into the request's target folder. Without "overwrite" the
    // files it would write are looked up first; any that exists refuses the restore (ok false, the
    // conflict text and list) without starting the client. Then the client runs, retried for
    // metadata as execute_restore() says. A client failure is a result with ok false; failures to
    // run at all (catalog, runner, refused request texts) are errors.
    [[nodiscard]] static Result<RestoreArchiveResult> restore_archive(const profile::BackupProfile& profile,
                                                                      const RestoreArchiveRequest& request);
    // The existing target paths a restore of `request` without overwrite would write, sorted and
    // each once (the catalog comes from the cache or the client).
    [[nodiscard]] static Result<std::vector<std::string>> find_restore_conflicts(const profile::BackupProfile& profile,
                                                                                 const RestoreArchiveRequest& request);
    // One run of "restore {snapshot} {archive} {target}" with the overwrite flags, the ignore flags
    // when `ignore_metadata`, one "--pattern=" per non-blank pattern, the namespace and the key in
    // read mode.
    [[nodiscard]] static Result<RestoreArchiveResult> run_restore_attempt(const profile::BackupProfile& profile,
                                                                          const RestoreRun& run, bool ignore_metadata);
    // The attempts of one restore: restore_prefer_preserve_metadata() or
    // restore_prefer_ignore_metadata().
    [[nodiscard]] static Result<RestoreArchiveResult> execute_restore(const profile::BackupProfile& profile,
                                                                      const RestoreRun& run, bool preserve_metadata);
    // Without the ignore flags; once more with them when ownership could not be set.
    [[nodiscard]] static Result<RestoreArchiveResult> restore_prefer_preserve_metadata(
        const profile::BackupProfile& profile, const RestoreRun& run);
    // With the ignore flags; without them when the client rejects them, and then a third time with
    // them when that fails on ownership.
    [[nodiscard]] static Result<RestoreArchiveResult> restore_prefer_ignore_metadata(
        const profile::BackupProfile& profile, const RestoreRun& run);
};

}  // namespace corvanta::restore

namespace corvanta::json {

template <>
struct Record<restore::PbsSnapshotInfo> {
    using T = restore::PbsSnapshotInfo;
    static constexpr std::string_view name = "PbsSnapshotInfo";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("path", &T::path, Write::Always, required),
                                              field("size_bytes", &T::size_bytes, Write::Always, keep_default),
                                              field("archives", &T::archives, Write::Always, keep_default),
                                              field("fingerprint", &T::fingerprint, Write::WhenSet, keep_default),
                                              field("encrypted", &T::encrypted, Write::Always, keep_default));
        return t;
    }
};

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
                            field("preserve_metadata", &T::preserve_metadata, Write::Always, keep_default));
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
