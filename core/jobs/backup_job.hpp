// Questions about a profile's backup that combine the database and the running clients.
#pragma once

#include <cstdint>

#include "core/store/db/db.hpp"

namespace corvanta::backup_job {

// A backup of the profile is in progress when a client is registered for it, or when its latest
// run is still pending or running and has no finish time.
[[nodiscard]] Result<bool> profile_backup_in_progress(db::Database& db, std::int64_t profile_id);

}  // namespace corvanta::backup_job
