// Whether the backup client can run and whether a login is accepted: the availability probe, the
// credential check with its attempt forms, the connection test of the profile editor and the
// preflight's server check.
//
// Every operation blocks the calling thread until its client processes have ended. The API-token
// secret reaches the client only through its environment and never appears in arguments, log
// events or the failure texts.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/reachability.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"

namespace corvanta::pbs {

// The default bound of one credential attempt.
inline constexpr std::chrono::milliseconds kCredentialAttemptLimit = std::chrono::seconds(30);

// Success, or the failure text of a check.
using CheckOutcome = tl::expected<void, std::string>;

// How one credential attempt ended.
struct AttemptOutcome {
    // Unsupported: the client does not know an option of the attempt (an older client generation
    // without the component flags); such an attempt says nothing about the login.
    enum class Kind { Accepted, TimedOut, StartFailed, Refused, Unsupported } kind = Kind::Refused;
    // The failure text: for Refused and Unsupported the client's error message (or "pbs
    // authentication failed"), for StartFailed the system error.
    std::string message;
};

// ---- client availability -----------------------------------------------------------------------

// The default bound of one `version` probe; a client that hangs is ended (with whatever it
// started) when it passes.
inline constexpr std::chrono::milliseconds kVersionProbeLimit = std::chrono::seconds(20);
// Replaces the bound of every later `version` probe (the service's test knob); negative counts as 0.
void set_version_probe_limit(std::chrono::milliseconds limit);
// How long a client program file that answered its version with Ready is taken at its word while
// it stays the same file (path, device, inode, size, modification and change times):
// client_state() then answers Ready without starting it. Only Ready is kept; a client that failed
// or hung is asked again each time. 0, the default, asks every time; the service, asked with every
// backup start and every refresh of the desktop program's overview, keeps an answer for
// kVersionAnswerKept. Setting it forgets the kept answer.
inline constexpr std::chrono::milliseconds kVersionAnswerKept = std::chrono::minutes(5);
void set_version_answer_kept(std::chrono::milliseconds kept);

// What a `version` probe found.
enum class ClientState {
    Ready,         // it started and exited with 0
    Missing,       // it could not be started, or failed
    NotAnswering,  // it was still running at the probe's time limit and was ended
};

// `version` of the client at `client`, output discarded, within the probe's time limit.
[[nodiscard]] ClientState probe_pbs_binary(const std::filesystem::path& client);
// `flatpak-spawn --host proxmox-backup-client version`, within the probe's time limit.
[[nodiscard]] ClientState probe_flatpak_host_pbs();
// Whether the backup client can be run: its `version` exits with 0, or inside Flatpak the host's
// does; NotAnswering when the last probe tried hung.
[[nodiscard]] ClientState client_state();
// client_state() == Ready.
[[nodiscard]] bool is_available();
// Why the client cannot be used: "proxmox-backup-client not found", or "proxmox-backup-client did not
// answer within {n} seconds" for a client that hung; none when it is Ready.
[[nodiscard]] std::optional<std::string> client_state_problem(ClientState state);

// How long reading the installed client's version text may take: without PBS_REPOSITORY the
// client answers at once, so a client that hangs is ended quickly.
inline constexpr std::chrono::milliseconds kVersionTextLimit = std::chrono::seconds(5);
// The version text of `version` output: the rest of the first line starting with "client version:"
// (when not empty), else the first non-empty line; lines trimmed. None when there is none.
[[nodiscard]] std::optional<std::string> parse_client_version(std::string_view output);
// The installed client's version text: `version` of resolve_pbs_client_binary(), run with every
// inherited PBS_* variable removed (with PBS_REPOSITORY set the client would contact the server)
// and ended after `limit`. None when it cannot start, fails or does not answer in time.
[[nodiscard]] std::optional<std::string> pbs_client_version(std::chrono::milliseconds limit = kVersionTextLimit);

// ---- credential check --------------------------------------------------------------------------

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
// or the system error; otherwise the failure is the last refused attempt's text, or "pbs
// authentication failed" when none was refused. An attempt the client does not support (it names
// one of the attempt's options as unknown) counts as not made: its text never becomes the answer.
[[nodiscard]] CheckOutcome run_credential_list_check(const pbs_repository::PbsRepositoryParts& parts,
                                                     const std::optional<std::string>& ns,
                                                     const std::optional<std::string>& fingerprint,
                                                     std::chrono::milliseconds attempt_limit = kCredentialAttemptLimit);

// Limits of the checks that run the client and open connections.
struct CheckLimits {
    std::chrono::milliseconds attempt = kCredentialAttemptLimit;
    std::chrono::milliseconds tcp = kTcpConnectLimit;
};

// Tests a repository text's login against the server; failures are reported in the result.
[[nodiscard]] profile::CredentialVerifyResult verify_credentials(std::string_view repository,
                                                                 const std::optional<std::string>& ns,
                                                                 const std::optional<std::string>& fingerprint,
                                                                 const CheckLimits& limits = {});

// The preflight's server check: client present, port reachable, login accepted.
[[nodiscard]] CheckOutcome check_repository_accessible(std::string_view repository,
                                                       const std::optional<std::string>& ns,
                                                       const std::optional<std::string>& fingerprint,
                                                       const CheckLimits& limits = {});

}  // namespace corvanta::pbs
