// What every run of the backup client shares: its environment, the per-profile client file, the
// checks applied to its parameters and the reading of its error output.
//
// API-token secrets reach the client only through its environment (PBS_PASSWORD); they never
// appear in its arguments, in the client file or in the texts built here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"

namespace corvanta::pbs {

inline constexpr std::string_view kClientName = "proxmox-backup-client";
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
// stands alone); none when it holds no hexadecimal digit.
[[nodiscard]] std::optional<std::string> format_server_fingerprint_for_env(std::string_view fingerprint);

// The text of backup-client.json for a profile: "backup-id", "namespace" (only when the profile has
// one) and "repository" (the client repository string, never the secret), two-space indented, no
// final newline.
[[nodiscard]] Result<std::string> profile_config_text(const profile::BackupProfile& profile);

// Writes backup-client.json into the profile's runtime folder (created with its parents).
[[nodiscard]] Result<void> write_profile_config(const profile::BackupProfile& profile);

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

}  // namespace corvanta::pbs
