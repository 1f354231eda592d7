// The backup client's operations under the names the rest of the system calls them by. PbsClient
// carries no state; each member is one call into the module of the folder that owns the concern:
//
//   client_env       the client's environment, the per-profile client file, parameter checks and
//                    the reading of its error output
//   backup           archive names, progress, the backup command and the backup run
//   running_backups  the registry of running backups and their cancel
//   credentials      the availability probe, the credential check and the preflight's server check
//
// (The server reachability test lives in core/base/reachability.) Every operation blocks the
// calling thread until its client processes have ended; callers run them off any thread that
// must stay responsive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/client/pbs/credentials.hpp"
#include "core/model/profile.hpp"

namespace corvanta::pbs {

struct PbsClient {
    // Whether the backup client can be run: its `version` exits with 0, or inside Flatpak the
    // host's does.
    [[nodiscard]] static bool is_available();
    // What the `version` probe found (see client_state() in credentials.hpp).
    [[nodiscard]] static ClientState client_state();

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

    // Runs one backup of the profile's paths (see run_backup_inner() in backup.hpp).
    [[nodiscard]] static Result<BackupResult> run_backup_inner(const profile::BackupProfile& profile,
                                                               const ProgressCallback& progress,
                                                               const BackupLimits& limits = {});
};

}  // namespace corvanta::pbs
