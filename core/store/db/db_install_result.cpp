// Recording the client installer's result file as an activity event.
#include "core/store/db/db.hpp"
#include "core/store/pbs_install_result.hpp"

namespace corvanta::db {

Result<void> Database::ingest_pbs_install_result_file() {
    // The file is already gone when this returns, so a result is recorded at most once.
    auto result = pbs_install_result::consume_install_result_file();
    if (!result) return {};
    const auto status = result->status == pbs_install_result::PbsInstallResultStatus::Success ? profile::RunStatus::Success
                                                                                              : profile::RunStatus::Failed;
    return insert_system_event("pbs_client_install", "Proxmox Backup Client", status, result->message);
}

}  // namespace corvanta::db
