/*
 * Tells whether a profile's backup is under way, asking the database only when no running client
 * is registered for it.
 */
#include "core/jobs/backup_job.hpp"

#include "core/client/pbs/running_backups.hpp"

namespace corvanta::backup_job {

Result<bool> profile_backup_in_progress(db::Database& db, std::int64_t profile_id) {
    if (pbs::backup_process_running(profile_id)) return true;
    CORVANTA_TRY(auto latest, db.latest_run_for_profile(profile_id));
    return latest.has_value() && latest->is_active();
}

}  // namespace corvanta::backup_job
