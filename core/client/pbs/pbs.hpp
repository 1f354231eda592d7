// Running the backup client: its environment, the per-profile client file, the checks applied to
// its parameters and error output, the backup itself with its progress, the registry of running
// backups, the client availability probe, the credential check and the server reachability test.
//
// Every operation blocks the calling thread until its client processes have ended; callers run
// them off any thread that must stay responsive. API-token secrets and key passwords reach the
// client only through its environment and never appear in arguments, log events or error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/error.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/base/process.hpp"
#include "core/model/profile.hpp"

namespace corvanta::pbs {

inline constexpr std::string_view kClientName = "proxmox-backup-client";
inline constexpr std::string_view kClientFileName = "backup-client.json";
// The longest auth id the parameter check lets through.
inline constexpr std::size_t kMaxAuthIdLength = 64;

// Time limits; every operation takes its limit as a parameter with these defaults.
inline constexpr std::chrono::milliseconds kCredentialAttemptLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kTcpConnectLimit = std::chrono::seconds(8);
inline constexpr std::chrono::milliseconds kBackupWaitLimit = std::chrono::seconds(86400);

// ---- client environment and client file --------------------------------------------------------

// Sets PBS_PASSWORD (the secret), PBS_REPOSITORY, PBS_HOST and PBS_PORT (the split of the host
// field), PBS_DATASTORE and, when the fingerprint holds a hexadecimal digit, PBS_FINGERPRINT.
void apply_pbs_client_env(process::Command& cmd, const pbs_repository::PbsRepositoryParts& parts,
                          std::string_view repository, std::string_view secret,
                          const std::optional<std::string>& server_fingerprint);

// The fingerprint's hexadecimal digits, lower-cased, in ":"-joined pairs (a last single digit
// stands alone); none when it holds no hexadecimal digit.
[[nodiscard]] std::optional<std::string> format_server_fingerprint_for_env(std::string_view fingerprint);

// The text of backup-client.json for a profile: "backup-id", "namespace" (only when the profile has
// one) and "repository" (the client repository string, never the secret), two-space indented, no
// final newline.
[[nodiscard]] Result<std::string> profile_config_text(const profile::BackupProfile& profile);

// ---- checks of parameters and client output ----------------------------------------------------

// The first broken rule's sentence for repository parts and an optional namespace before a
// credential check; none when every rule holds.
[[nodiscard]] std::optional<std::string> validate_pbs_client_params(const pbs_repository::PbsRepositoryParts& parts,
                                                                    const std::optional<std::string>& ns);

// The meaningful lines of a client's error output ("Error:" texts, "- '" and "Caused by:" lines, up
// to a "Usage:" line) joined with " — "; else the first line of the output; none when it is blank.
[[nodiscard]] std::optional<std::string> pbs_client_error_message(std::string_view output);

// Whether error output reads as a rejected namespace parameter.
[[nodiscard]] bool looks_like_namespace_invalid(std::string_view text);
// Whether error output reads as a permission refusal for listing the namespace's contents.
[[nodiscard]] bool looks_like_namespace_list_permission_denied(std::string_view text);

// ---- backups -----------------------------------------------------------------------------------

// "{last component}.pxar" when the path's last component is non-empty ASCII letters, digits, "-"
// and "_"; otherwise "path{index}.pxar".
[[nodiscard]] std::string backup_archive_name(std::string_view path, std::size_t index);
// "{archive name}:{path}".
[[nodiscard]] std::string path_to_backupspec(std::string_view path, std::size_t index);

// The progress text a line of the client's error output carries, if any.
[[nodiscard]] std::optional<std::string> parse_pbs_progress_line(std::string_view line);
// The largest "... uploaded N unit" amount in the text, in bytes; 0 when there is none.
[[nodiscard]] std::uint64_t parse_bytes_uploaded(std::string_view text);
// The last snapshot time stamp ("2024-05-01T10:00:00Z") on a line naming the backup id.
[[nodiscard]] std::optional<std::string> parse_snapshot_id_from_stderr(std::string_view stderr_text,
                                                                       std::string_view backup_id);

// Called with each progress text, in order, on the thread running the backup. It must not block
// for long: the client's output is not read while it runs.
using ProgressCallback = std::function<void(const std::string&)>;

// The outcome of one backup client run.
struct BackupResult {
    // The client's exit code; -1 when a signal ended it; 130 when its registry entry was gone.
    std::int32_t exit_code = 0;
    // Every line of the client's error output, each followed by "\n".
    std::string stderr_text;
    // parse_bytes_uploaded() of stderr_text.
    std::uint64_t bytes_uploaded = 0;

    friend bool operator==(const BackupResult&, const BackupResult&) = default;
};

// Adds one line of the client's error output to `collected` (with "\n") and reports its progress
// text, if any.
void collect_backup_stderr_line(std::string& collected, std::string_view line, const ProgressCallback& progress);

// The backup client's command for a profile, ready to start: environment, arguments in their
// fixed order, key arguments in backup mode, own process group, both outputs piped, no input.
[[nodiscard]] Result<process::Command> backup_command(const profile::BackupProfile& profile);

// ---- registry of running backups ---------------------------------------------------------------
// One entry per profile id, shared by every thread of the process; each operation holds its lock
// for one map operation only.

// Registers a running backup client, replacing (without signalling) an entry already there.
void register_running_backup(std::int64_t profile_id, process::ProcessHandle handle);
// Removes and returns a profile's entry.
[[nodiscard]] std::optional<process::ProcessHandle> take_running_backup(std::int64_t profile_id);
// Whether an entry exists for the profile (the process may already have ended).
[[nodiscard]] bool backup_process_running(std::int64_t profile_id);
// Sends TERM and then KILL to the client's process group; true when the KILL reached the client.
// The entry stays until the backup run takes it out.
[[nodiscard]] bool cancel_running_backup(std::int64_t profile_id);

// ---- client availability, credentials, reachability --------------------------------------------

// Success, or the failure text of a check.
using CheckOutcome = tl::expected<void, std::string>;

// How one credential attempt ended.
struct AttemptOutcome {
    enum class Kind { Accepted, TimedOut, StartFailed, Refused } kind = Kind::Refused;
    // The failure text: for Refused the client's error message (or "pbs authentication failed"),
    // for StartFailed the system error.
    std::string message;
};

// `version` of the client at `client`, output discarded: true when it starts and exits with 0.
[[nodiscard]] bool probe_pbs_binary(const std::filesystem::path& client);
// `flatpak-spawn --host proxmox-backup-client version`: true when it exits with 0.
[[nodiscard]] bool probe_flatpak_host_pbs();

// The "--repository=" form of a credential attempt: "list", "--repository={repository}", "--ns=".
[[nodiscard]] AttemptOutcome run_pbs_list_repository(const pbs_repository::PbsRepositoryParts& parts,
                                                     std::string_view repository, std::string_view secret,
                                                     const std::optional<std::string>& ns,
                                                     const std::optional<std::string>& fingerprint,
                                                     std::chrono::milliseconds limit = kCredentialAttemptLimit);
// The component-flag form: "list", "--auth-id=", "--server=", "--datastore=", "--port=" (only
// when not 8007), "--ns=".
[[nodiscard]] AttemptOutcome run_pbs_list(const pbs_repository::PbsRepositoryParts& parts, std::string_view auth_id,
                                          std::string_view secret, const std::optional<std::string>& ns,
                                          const std::optional<std::string>& fingerprint,
                                          std::chrono::milliseconds limit = kCredentialAttemptLimit);

// Tries every client repository string, then every auth id with component flags, until one is
// accepted. A time-out or start failure ends the probe at once with "credential check timed out"
// or the system error; otherwise the failure is the last attempt's text, or "pbs authentication
// failed" when nothing was tried.
[[nodiscard]] CheckOutcome run_credential_list_check(const pbs_repository::PbsRepositoryParts& parts,
                                                     const std::optional<std::string>& ns,
                                                     const std::optional<std::string>& fingerprint,
                                                     std::chrono::milliseconds attempt_limit = kCredentialAttemptLimit);

// Whether a TCP connection to "host:port" ("[v6]:port" for IPv6) can be made within `limit`,
// name resolution included. The connection is closed at once.
[[nodiscard]] bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit = kTcpConnectLimit);

// Limits of the checks that run the client and open connections.
struct CheckLimits {
    std::chrono::milliseconds attempt = kCredentialAttemptLimit;
    std::chrono::milliseconds tcp = kTcpConnectLimit;
};

// Limits of a backup run.
struct BackupLimits {
    // Bounds the wait for the client's exit once both of its output streams have closed.
    std::chrono::milliseconds wait = kBackupWaitLimit;
};

// The client operations. The type carries no state.
struct PbsClient {
    // Whether the backup client can be run: its `version` exits with 0, or inside Flatpak the
    // host's does.
    [[nodiscard]] static bool is_available();

    // Writes backup-client.json into the profile's runtime folder (created with its parents).
    [[nodiscard]] static Result<void> write_profile_config(const profile::BackupProfile& profile);

    // Tests a repository text's login against the server; failures are reported in the result.
    [[nodiscard]] static profile::CredentialVerifyResult verify_credentials(
        std::string_view repository, const std::optional<std::string>& ns,
        const std::optional<std::string>& fingerprint, const CheckLimits& limits = {});

    // The preflight's server check: client present, port reachable, login accepted.
    [[nodiscard]] static CheckOutcome check_repository_accessible(std::string_view repository,
                                                                  const std::optional<std::string>& ns,
                                                                  const std::optional<std::string>& fingerprint,
                                                                  const CheckLimits& limits = {});

    // Runs one backup of the profile's paths. The profile's repository text must carry the API-token
    // secret. A non-zero exit is not an error: it comes back in the result. Both output streams are
    // read together until they close: error-output lines as they come (lossy UTF-8, progress
    // reported), standard output dropped; a read failure keeps what was read. `limits.wait` bounds
    // the wait for the exit after that.
    [[nodiscard]] static Result<BackupResult> run_backup_inner(const profile::BackupProfile& profile,
                                                               const ProgressCallback& progress,
                                                               const BackupLimits& limits = {});
};

}  // namespace corvanta::pbs
