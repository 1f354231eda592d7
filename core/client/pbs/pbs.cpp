#include "core/client/pbs/pbs.hpp"

#include "core/client/pbs/client_env.hpp"

namespace corvanta::pbs {

// Each member names the free function of the same name in this namespace, not itself.

bool PbsClient::is_available() { return pbs::is_available(); }
ClientState PbsClient::client_state() { return pbs::client_state(); }

Result<void> PbsClient::write_profile_config(const profile::BackupProfile& profile) {
    return pbs::write_profile_config(profile);
}

profile::CredentialVerifyResult PbsClient::verify_credentials(std::string_view repository,
                                                              const std::optional<std::string>& ns,
                                                              const std::optional<std::string>& fingerprint,
                                                              const CheckLimits& limits) {
    return pbs::verify_credentials(repository, ns, fingerprint, limits);
}

CheckOutcome PbsClient::check_repository_accessible(std::string_view repository, const std::optional<std::string>& ns,
                                                    const std::optional<std::string>& fingerprint,
                                                    const CheckLimits& limits) {
    return pbs::check_repository_accessible(repository, ns, fingerprint, limits);
}

Result<BackupResult> PbsClient::run_backup_inner(const profile::BackupProfile& profile, const ProgressCallback& progress,
                                                 const BackupLimits& limits) {
    return pbs::run_backup_inner(profile, progress, limits);
}

}  // namespace corvanta::pbs
