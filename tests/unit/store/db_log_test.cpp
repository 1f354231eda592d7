// The write-ahead log of a real database file: whether a connection writes one, its automatic
// folding switched off and on, and folds through a connection of their own.
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/store/db/db.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::db {
namespace {

namespace fs = std::filesystem;

class DbLogTest : public testing::SandboxTest {
protected:
    static fs::path file() { return paths::data_dir() / "corvanta.db"; }
    static std::uintmax_t log_size() {
        std::error_code ec;
        const auto size = fs::file_size(file().string() + "-wal", ec);
        return ec ? 0 : size;
    }
    // About `pages` pages of the file written in one transaction each time (events of 4 KiB).
    static void write_pages(Database& db, int pages) {
        ASSERT_TRUE(db.connection().execute_batch(
            fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1)"
                        " INSERT INTO system_events (kind, display_name, status, message, occurred_at)"
                        " SELECT 'k', 'd', 'success', zeroblob(4000), '2024-01-01T00:00:00+00:00' FROM n;"
                        "DELETE FROM system_events;",
                        pages)));
    }
};

TEST_F(DbLogTest, OnlyAConnectionThatWritesTheFilesLogNamesIt) {
    struct Case {
        const char* what;
        bool in_memory;
        const char* journal;
        bool names_log;
    };
    const Case cases[] = {
        {"a file in write-ahead log mode", false, nullptr, true},
        {"a file that keeps its rollback journal", false, "PRAGMA journal_mode = DELETE", false},
        {"an in-memory database", true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto db = c.in_memory ? Database::open_in_memory() : Database::open();
        ASSERT_TRUE(db) << db.error().display();
        if (c.journal != nullptr) {
            ASSERT_TRUE(db->connection().execute_batch(c.journal));
        }
        const auto named = db->write_ahead_log_file();
        EXPECT_EQ(named.has_value(), c.names_log);
        if (named) {
            EXPECT_EQ(fs::path(*named), file());
        }
        if (c.journal != nullptr) {
            ASSERT_TRUE(db->connection().execute_batch("PRAGMA journal_mode = WAL"));
        }
    }
}

// With the connection's own folding off, the log takes every commit until another connection folds
// it; each fold lets the next commit start the log from its beginning, so it stays the size of what
// was written between two folds.
TEST_F(DbLogTest, FoldsThroughAConnectionOfTheirOwnKeepTheLogSmall) {
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    auto pages = db->log_autofold_pages();
    ASSERT_TRUE(pages);
    EXPECT_EQ(*pages, 1000);
    ASSERT_TRUE(db->set_log_autofold_pages(0));
    ASSERT_EQ(db->log_autofold_pages().value_or(-1), 0);
    const std::string name = db->write_ahead_log_file().value_or("");
    ASSERT_FALSE(name.empty());

    // Without folds, the log grows with every commit, past SQLite's own thousand pages.
    for (int i = 0; i < 6; ++i) write_pages(*db, 300);
    const auto unfolded = log_size();
    EXPECT_GT(unfolded, std::uintmax_t{1500} * 4096);
    auto fold = fold_write_ahead_log(name);
    ASSERT_TRUE(fold) << fold.error().display();
    EXPECT_FALSE(fold->busy);
    EXPECT_GT(fold->log_frames, 1500);
    EXPECT_EQ(fold->folded_frames, fold->log_frames);

    // Folded after each round: the log starts again (at the latest at the round after) and never
    // holds more than two rounds.
    for (int i = 0; i < 12; ++i) {
        write_pages(*db, 300);
        fold = fold_write_ahead_log(name);
        ASSERT_TRUE(fold) << fold.error().display();
        EXPECT_LT(fold->log_frames, 1000) << "round " << i;
        EXPECT_EQ(fold->folded_frames, fold->log_frames) << "round " << i;
    }
    EXPECT_EQ(log_size(), unfolded) << "the log file grew although it was folded";

    // The connection's own folding back: its next commit past the limit folds the log itself.
    ASSERT_TRUE(db->set_log_autofold_pages(1000));
    for (int i = 0; i < 12; ++i) write_pages(*db, 300);
    fold = fold_write_ahead_log(name);
    ASSERT_TRUE(fold);
    EXPECT_LT(fold->log_frames, 2000);
}

// A fold never makes a database: a file that is gone (a data reset took it) is not folded, and
// nothing is left in its place.
TEST_F(DbLogTest, AFoldOfAFileThatIsGoneFailsAndMakesNothing) {
    const fs::path gone = paths::data_dir() / "gone.db";
    auto fold = fold_write_ahead_log(gone.string());
    EXPECT_FALSE(fold);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(gone.string() + suffix)) << suffix;
}

}  // namespace
}  // namespace corvanta::db
