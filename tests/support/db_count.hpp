// The number a counting query gives, for tests that look at what a database file holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/store/db/db.hpp"

namespace corvanta::testing {

// The first column of the first row of `sql` (a "SELECT COUNT(*) …"), read through the database's
// own connection. A query that cannot be run or gives no row fails the test and gives -1.
[[nodiscard]] std::int64_t query_count(db::Database& db, std::string_view sql);

}  // namespace corvanta::testing
