// What every run of the backup client shares: its environment, the per-profile client file, the
// checks applied to its parameters and the reading of its error output.
//
// API-token secrets reach the client only through its environment (PBS_PASSWORD); they never
// appear in its arguments, in the client file or in the texts built here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/client/pbs/client_output.hpp"
#include "core/model/auth_id.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"

namespace corvanta::pbs {

inline constexpr std::string_view kClientFileName = "backup-client.json";
// The longest auth id the parameter check lets through.
inline constexpr std::size_t kMaxAuthIdLength = 64;

// ---- client environment and client file --------------------------------------------------------

// Sets PBS_PASSWORD (the secret), PBS_REPOSITORY, PBS_HOST and PBS_PORT (the split of the host
// field), PBS_DATASTORE and, when the fingerprint holds a hexadecimal digit, PBS_FINGERPRINT.
void apply_pbs_client_env(process::Command& cmd, const pbs_repository::PbsRepositoryParts& parts,
                          std::string_view repository, std::string_view secret,
                          const std::optional<std::string>& server_fingerprint);

// The fingerprint's hexadecimal digits, lower-cased, in ":"-joined pairs (a last single digit
// stands alone); none when it holds no hexadecimal digit. The same as pbs_repository::pinned_fingerprint,
// which a stored secret's target compares.
[[nodiscard]] std::optional<std::string> format_server_fingerprint_for_env(std::string_view fingerprint);

// Who logs in where for one client command: every command of the client (a backup, a credential
// attempt, a profile command) is started from a frame, so the login is derived and handed to the
// client in one way only.
// Removes every PBS_* variable this process would hand down (the _FD, _FILE and _CMD forms too), so
// that only what the command sets reaches the client: an inherited PBS_ENCRYPTION_PASSWORD would
// override a typed password, an inherited PBS_REPOSITORY make `version` contact a server. Call it
// before setting the command's own variables.
void clear_inherited_client_env(process::Command& cmd);

struct ClientFrame {
    pbs_repository::PbsRepositoryParts parts;
    // The client repository string: the "--repository=" argument and PBS_REPOSITORY.
    std::string repository;
    // The API-token secret; it reaches the client only through PBS_PASSWORD.
    std::string secret;
    // The server fingerprint text, as stored; PBS_FINGERPRINT is derived from it.
    std::optional<std::string> server_fingerprint;

    // The frame of a profile: its stored repository text split into parts (an unreadable text
    // fails with CoreError::PbsCommand carrying the parse error's text), then for_parts().
    [[nodiscard]] static Result<ClientFrame> for_profile(const profile::BackupProfile& profile);
    // The frame of parts already read: their auth id and their secret (auth_id::secret_missing_sentence()
    // as a refusal when either is missing), and the client repository string built from the auth id.
    [[nodiscard]] static Result<ClientFrame> for_parts(pbs_repository::PbsRepositoryParts parts,
                                                       std::optional<std::string> server_fingerprint);
    // The frame of one given auth id (a credential attempt's candidate) with the repository string
    // built from it.
    [[nodiscard]] static ClientFrame for_auth_id(pbs_repository::PbsRepositoryParts parts, std::string_view auth_id,
                                                 std::string secret, std::optional<std::string> server_fingerprint);

    // A command for the client `program` with the client environment set (apply_pbs_client_env());
    // the caller adds the arguments.
    [[nodiscard]] process::Command command(const std::filesystem::path& program) const;

    // The secret is wiped when the frame is released.
    ~ClientFrame();
};

// The text of backup-client.json for a profile: "backup-id", "namespace" (only when the profile has
// one) and "repository" (the client repository string, never the secret), two-space indented, no
// final newline.
[[nodiscard]] Result<std::string> profile_config_text(const profile::BackupProfile& profile);

// Writes backup-client.json into the profile's runtime folder (created with its parents).
[[nodiscard]] Result<void> write_profile_config(const profile::BackupProfile& profile);

// ---- checks of parameters and client output ----------------------------------------------------

// Whether the server reads `id` as an auth id (the rule lives with the login's reading).
using auth_id::is_server_auth_id;

// The first broken rule's sentence for repository parts and an optional namespace before a
// credential check; none when every rule holds.
[[nodiscard]] std::optional<std::string> validate_pbs_client_params(const pbs_repository::PbsRepositoryParts& parts,
                                                                    const std::optional<std::string>& ns);

// Whether error output reads as a rejected namespace parameter.
[[nodiscard]] bool looks_like_namespace_invalid(std::string_view text);
// Whether error output reads as a permission refusal for listing the namespace's contents.
[[nodiscard]] bool looks_like_namespace_list_permission_denied(std::string_view text);

}  // namespace corvanta::pbs
