// The runner every profile command of the backup client goes through (prune, snapshot listing,
// catalogs, restore, verification, mount) and the failure text of an unsuccessful client run.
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

#include "core/base/child_stop.hpp"
#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/client/encryption.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"

namespace corvanta::restore {

// Time limit of a prune, which runs through this frame.
inline constexpr std::chrono::milliseconds kPruneLimit = std::chrono::seconds(600);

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
    // For a command in read mode without a key: the command takes "--crypt-mode=none" (added
    // after the key arguments' place), so the client's default key stays out. Without it, the
    // command runs with the default key hidden (encryption::hide_default_key()).
    bool takes_crypt_mode = false;
};

// The repository parts of the profile's stored repository text; an unreadable text fails with
// CoreError::PbsCommand carrying the parse error's text.
[[nodiscard]] Result<pbs_repository::PbsRepositoryParts> repository_parts(const profile::BackupProfile& profile);

// Adds "--ns={namespace}" when the profile has a non-empty namespace.
void apply_namespace(process::Command& cmd, const profile::BackupProfile& profile);

// Steps 1 to 8 of a client command: the command ready to start, or the failure that kept it from
// being built (the refusal of a profile without its secret, a repository parse error, a key error). The key used is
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
// Fails with CoreError::Io when it cannot be started or waited for, with "pbs command timed out
// after {} minutes" when `limit` passes first (the client is then ended and reaped), and with
// kCommandStoppedText when the thread's ScopedCommandStop was stopped.
[[nodiscard]] Result<process::Output> run_pbs_with_timeout(process::Command cmd, std::chrono::milliseconds limit);

// While one lives, every client command its thread runs through run_pbs_with_timeout() answers
// to `stop`: the command running when it is stopped is ended with its group, and none starts
// after; such a command fails with kCommandStoppedText. For a chain of commands that has no stop
// of its own to take (a verification lists snapshots, reads file lists and dumps catalogs), so
// another thread can end the whole chain. Scopes nest; the innermost one counts.
class ScopedCommandStop {
public:
    explicit ScopedCommandStop(process::ChildStop& stop);
    ~ScopedCommandStop();
    ScopedCommandStop(const ScopedCommandStop&) = delete;
    ScopedCommandStop& operator=(const ScopedCommandStop&) = delete;

private:
    process::ChildStop* outer_;
};

// The failure of a client command that a ScopedCommandStop's stop ended or kept from starting.
inline constexpr const char* kCommandStoppedText = "pbs command stopped";

// "pbs command timed out after {} minutes", the whole minutes of `limit`.
[[nodiscard]] std::string timeout_text(std::chrono::milliseconds limit);

// The failure text of an unsuccessful run: its standard error trimmed, or "exit code {}" when that
// is empty. A client ended by a signal it did not get from our time limit says so first ("The
// backup client was ended by signal 9 (SIGKILL)."), its standard error on the next line.
[[nodiscard]] std::string pbs_stderr(const process::Output& output);

// The standard output of a successful run; CoreError::PbsCommand with pbs_stderr() otherwise.
[[nodiscard]] Result<std::string> require_success(const process::Output& output);

// A text that a request hands to the client as a positional argument (snapshot, archive name,
// target folder). One that starts with "-" would be read by the client as an option, so it is
// refused: "{what} must not start with '-'".
[[nodiscard]] Result<void> check_positional_argument(std::string_view text, std::string_view what);

}  // namespace corvanta::restore
