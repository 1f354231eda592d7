#include "tests/support/old_runs.hpp"

#include <string>

#include <fmt/format.h>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"

namespace corvanta::testing {

Result<void> seed_old_runs(int profiles, std::int64_t old_runs, std::int64_t old_days) {
    CORVANTA_TRY(auto db, db::Database::open());
    for (int i = 0; i < profiles; ++i) {
        profile::NewProfile n;
        n.name = fmt::format("Profile {}", i);
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly", "store1"});
        n.backup_id = fmt::format("pc{}", i);
        n.paths = {"/home/alice"};
        CORVANTA_TRY(const auto stored, db.insert_profile(n));
        (void)stored;
    }
    // One statement in one transaction: the rows come from a counter, and the file takes them with
    // its indexes (as the service made them). A rollback journal without syncs, as a new file needs
    // no more, spares the write-ahead log's second copy of every page.
    const std::int64_t now = time::now().seconds;
    const std::string sql = fmt::format(
        "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF;"
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {old} - 1)"
        " INSERT INTO runs (profile_id, started_at, finished_at, status, bytes_uploaded)"
        " SELECT 1 + i % {profiles}, strftime('%Y-%m-%dT%H:%M:%S+00:00', {first} + i * 60, 'unixepoch'),"
        " strftime('%Y-%m-%dT%H:%M:%S+00:00', {first} + i * 60 + 30, 'unixepoch'),"
        " CASE WHEN i % 7 = 0 THEN 'failed' ELSE 'success' END, 1000 FROM n;"
        "INSERT INTO runs (profile_id, started_at, finished_at, status, bytes_uploaded)"
        " SELECT id, strftime('%Y-%m-%dT%H:%M:%S+00:00', {recent}, 'unixepoch'),"
        " strftime('%Y-%m-%dT%H:%M:%S+00:00', {recent} + 30, 'unixepoch'), 'success', 1000 FROM profiles;"
        "COMMIT; PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL;",
        fmt::arg("old", old_runs), fmt::arg("profiles", profiles),
        fmt::arg("first", now - old_days * 86400 - old_runs * 60), fmt::arg("recent", now - 3600));
    CORVANTA_TRY_VOID(db.connection().execute_batch(sql));
    return {};
}

}  // namespace corvanta::testing
