// A backlog of old runs in a real database file, as years of backups (or a lowered retention)
// leave it: for the activity log's clean-up in tests and in its benchmark. Uses no test framework.
#pragma once

#include <cstdint>

#include "core/base/error.hpp"

namespace corvanta::testing {

// Makes the database file at the data folder's place (it must not exist yet) with `profiles`
// profiles and `old_runs` runs between them, one a minute (the profiles in turn, every seventh
// failed, the rest successful), the newest of them `old_days` days (and a minute) old; then one successful run an
// hour ago for each profile, its newest. The file is closed on return, in write-ahead log mode.
[[nodiscard]] Result<void> seed_old_runs(int profiles, std::int64_t old_runs, std::int64_t old_days);

}  // namespace corvanta::testing
