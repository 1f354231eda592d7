/*
 * Runs one counting query, reporting trouble both as a failed expectation and as -1, so the
 * calling test can go on.
 */
#include "tests/support/db_count.hpp"

#include <gtest/gtest.h>

namespace corvanta::testing {

std::int64_t query_count(db::Database& db, std::string_view sql) {
    auto stmt = db.connection().prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return -1;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return -1;
    // A first column that yields no integer gives -1 without failing an expectation here.
    return stmt->get_int64(0).value_or(-1);
}

}  // namespace corvanta::testing
