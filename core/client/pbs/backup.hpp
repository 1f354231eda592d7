// One backup run of the client: the archive names of the paths, the reading of the client's
// progress output, the backup command and the run itself, registered as running while it lasts.
//
// The run blocks the calling thread until the client has ended. The API-token secret reaches the
// client only through its environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/client/pbs/client_output.hpp"
#include "core/model/profile.hpp"

namespace corvanta::pbs {

// The default bound of the wait for the client's exit once both of its output streams have closed.
inline constexpr std::chrono::milliseconds kBackupWaitLimit = std::chrono::seconds(86400);

// Archive names. A folder's archive keeps its name from one backup to the next whatever else is
// added to, removed from or moved in the list: the client reuses known chunks only from the
// previous snapshot's archive of the same name, and the Restore page finds a folder's archives by
// it. Every name has the client's form for an archive ("[A-Za-z0-9_-]+.pxar", not starting with
// "-"), which every client generation takes.

// The longest archive name the server can store: it writes the archive's index as a file named
// "{archive}.tmp_didx" before renaming it, and a file name has at most 255 bytes.
inline constexpr std::size_t kMaxArchiveNameBytes = 255 - std::string_view(".tmp_didx").size();
inline constexpr std::string_view kArchiveSuffix = ".pxar";

// Whether a path's last component (a trailing "/" does not count) is non-empty ASCII letters,
// digits, "-" and "_", does not start with "-" and leaves a name the server can store
// (kMaxArchiveNameBytes): such a folder is named after it.
[[nodiscard]] bool has_plain_archive_name(std::string_view path);
// "{last component}.pxar" for a path with a plain name; else the path's derived name,
// colliding_archive_name().
[[nodiscard]] std::string backup_archive_name(std::string_view path);
// "{archive name}:{path}".
[[nodiscard]] std::string path_to_backupspec(std::string_view path);

// The archive names of a list of backup paths, by position: the client refuses a backup that
// names one archive twice ("got target twice"), so of the paths that share their plain name
// (backup_archive_name()) only the first listed keeps it; each of the others is named by
// colliding_archive_name(). Adding a folder of the same last name thus leaves the first one's
// archive as it was (the client reuses known chunks only from an archive of the same name, and
// its earlier snapshots keep listing under it). Paths that want the same digest name (one folder
// listed twice, or two folders whose stems and digests agree) take it and then
// "{digest name without .pxar}_1.pxar", "_2" ... in the byte order of their paths
// (archive_path_key()), never by their places. Every name of the result is distinct.
[[nodiscard]] std::vector<std::string> backup_archive_names(const std::vector<std::string>& paths);
// A name of the path alone: "{stem}_{archive_path_digest()}.pxar", the stem being the plain last
// component, or for any other (hidden, accented, with a blank or a dot, none at all) a readable
// form of it: accents dropped from Latin letters, other characters runs of "_", at most 32 bytes,
// "path" when nothing is left ("~/.config" gives "config_…", "~/Téléchargements"
// "Telechargements_…").
[[nodiscard]] std::string colliding_archive_name(std::string_view path);
// Eight hex digits of a digest of the path's archive_path_key().
[[nodiscard]] std::string archive_path_digest(std::string_view path);
// The path as its archive name sees it: trimmed, without trailing "/". Two paths of one key are
// one folder.
[[nodiscard]] std::string_view archive_path_key(std::string_view path);

// The position in "path{position}.pxar", the name earlier versions gave a folder without a plain
// name by its place in the list; none for any other name. Such a name tells nothing certain of
// the folder it was made from once the list may have changed.
[[nodiscard]] std::optional<std::size_t> position_archive_index(std::string_view archive_name);

// Called with each progress text, in order, on the thread running the backup. It must not block
// for long: the client's output is not read while it runs.
using ProgressCallback = std::function<void(const std::string&)>;

// The outcome of one backup client run.
struct BackupResult {
    BackupResult() = default;
    BackupResult(std::int32_t code, std::string error_output, std::uint64_t bytes,
                 std::optional<int> ended_by = std::nullopt)
        : exit_code(code), stderr_text(std::move(error_output)), bytes_uploaded(bytes), signal(ended_by) {}

    // The client's exit code; -1 when a signal ended it; 130 when its registry entry was gone.
    std::int32_t exit_code = 0;
    // Every line of the client's error output, each followed by "\n".
    std::string stderr_text;
    // parse_bytes_uploaded() of stderr_text.
    std::uint64_t bytes_uploaded = 0;
    // The signal that ended the client, when one did.
    std::optional<int> signal;
    // Set when the profile's bandwidth limit was left out because the installed client refused
    // it (early 3.2 clients take no limit under 100000 bytes per second and no unit): why, in one
    // line for the run's log. The backup then ran without a limit.
    std::optional<std::string> rate_not_applied = std::nullopt;

    friend bool operator==(const BackupResult&, const BackupResult&) = default;
};

// Whether a line of the client's error output is one it writes on every run (start-up, progress,
// per-archive summaries, timings): such a line says nothing about why a run failed.
[[nodiscard]] bool is_routine_backup_line(std::string_view line);

// The reason stored with a failed run, never empty: for a client ended by a signal "The backup
// client was ended by signal {signal} ({name}) before the backup was complete.", whatever it printed
// before; else "Another backup is already running for this backup target." for the server's group
// lock; else health::stored_backup_failure_message() of the output when that gives a line that is
// not routine; else the last non-blank line that is not routine; else "The backup client ended with
// exit code {code}". Texts of the service's own translated; the client's lines as they are.
[[nodiscard]] std::string backup_failure_reason(const BackupResult& result);

// Adds one line of the client's error output to `collected` (with "\n") and reports its progress
// text, if any.
void collect_backup_stderr_line(std::string& collected, std::string_view line, const ProgressCallback& progress);

// The backup client's command for a profile, ready to start: environment, arguments in their
// fixed order, key arguments in backup mode, own process group, both outputs piped, no input.
[[nodiscard]] Result<process::Command> backup_command(const profile::BackupProfile& profile);

// The client's refusal of the "--rate=" option in its error output, as one line: a parameter
// error naming 'rate'. None when the output holds no such line.
[[nodiscard]] std::optional<std::string> rate_refusal(std::string_view stderr_text);

// Limits of a backup run.
struct BackupLimits {
    // Bounds the wait for the client's exit once both of its output streams have closed.
    std::chrono::milliseconds wait = kBackupWaitLimit;
    // The caller found the client ready just before (a start's checks): its version is not asked
    // again.
    bool client_checked = false;
};

// Runs one backup of the profile's paths; fails with CoreError::PbsClientMissing before anything
// else when the client cannot run. The profile's repository text must carry the API-token secret.
// A non-zero exit is not an error: it comes back in the result. The client is registered as the
// profile's running backup until its output ends (see running_backups.hpp); when the entry is
// gone by then, the run counts as cancelled. Both output streams are read together until they
// close: error-output lines as they come (lossy UTF-8, progress reported), standard output
// dropped; a read failure keeps what was read. `limits.wait` bounds the wait for the exit after
// that. A bandwidth limit never fails a backup: when the client refuses the "--rate=" option (it
// does so before it connects), the backup runs once more without it, and the result says so.
[[nodiscard]] Result<BackupResult> run_backup_inner(const profile::BackupProfile& profile,
                                                    const ProgressCallback& progress, const BackupLimits& limits = {});

}  // namespace corvanta::pbs
