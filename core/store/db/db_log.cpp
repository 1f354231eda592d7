// The write-ahead log: whether a connection writes one, its automatic folding into the file, and a
// fold through a connection of its own.
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/store/db/db.hpp"

namespace corvanta::db {

namespace {

// A fold reads nothing but the log's index; a wait for the file belongs to a reader of a file
// still being recovered, which takes milliseconds.
constexpr int kFoldBusyTimeoutMs = 1000;

Result<std::int64_t> single_int(sqlite::Connection& conn, const std::string& sql) {
    CORVANTA_TRY(auto stmt, conn.prepare(sql));
    CORVANTA_TRY(const bool row, stmt.step());
    if (!row) return fail(sqlite::no_rows());
    CORVANTA_TRY(const std::int64_t value, stmt.get_int64(0));
    return value;
}

}  // namespace

std::optional<std::string> Database::write_ahead_log_file() {
    if (name_.empty() || name_ == ":memory:" || frozen_ || conn_.read_only()) return std::nullopt;
    auto mode = conn_.prepare("PRAGMA journal_mode");
    if (!mode) return std::nullopt;
    auto row = mode->step();
    if (!row || !*row) return std::nullopt;
    auto text = mode->get_text(0);
    if (!text || *text != "wal") return std::nullopt;
    return name_;
}

Result<std::int64_t> Database::log_autofold_pages() { return single_int(conn_, "PRAGMA wal_autocheckpoint"); }

Result<void> Database::set_log_autofold_pages(std::int64_t pages) {
    CORVANTA_TRY(const std::int64_t now, single_int(conn_, fmt::format("PRAGMA wal_autocheckpoint = {}", pages)));
    (void)now;
    return {};
}

std::int64_t Database::take_pages_written() {
    int current = 0;
    int highest = 0;
    if (sqlite3_db_status(conn_.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1) != SQLITE_OK) return 0;
    return current;
}

Result<LogFold> fold_write_ahead_log(const std::string& file) {
    // Never made here: a file that is gone (a data reset) is not folded.
    CORVANTA_TRY(auto conn, sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    if (conn.read_only()) {
        return fail(SqliteFailure{SQLITE_READONLY, SQLITE_READONLY, "the database file cannot be written"});
    }
    CORVANTA_TRY_VOID(conn.busy_timeout(kFoldBusyTimeoutMs));
    // A connection finds the file's log at its first read; until then it has none to fold.
    CORVANTA_TRY(const std::int64_t version, single_int(conn, "PRAGMA user_version"));
    (void)version;
    int log = 0;
    int folded = 0;
    const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &folded);
    if (rc == SQLITE_BUSY) return LogFold{0, 0, true};
    if (rc != SQLITE_OK) {
        return fail(SqliteFailure{rc & 0xff, sqlite3_extended_errcode(conn.handle()), sqlite3_errmsg(conn.handle())});
    }
    return LogFold{log, folded, false};
}

}  // namespace corvanta::db
