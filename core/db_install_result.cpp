// Recording the client installer's result file as an activity event.
#include "core/db.hpp"

namespace corvanta::db {

Result<void> Database::ingest_pbs_install_result_file() { return {}; }

}  // namespace corvanta::db
