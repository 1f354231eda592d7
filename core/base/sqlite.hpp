// A thin RAII layer over the SQLite C API: one connection, prepared statements and a transaction
// guard. Every failure becomes a SqliteFailure carrying SQLite's code and message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvanta::sqlite {

template <class T>
using SqlResult = tl::expected<T, SqliteFailure>;

// A URI parameter ("name=1") for a connection opened read-only because the disk under the file
// has no room for what a writer needs: its writes are refused as a full disk refuses them
// (SQLITE_FULL, "database or disk is full"), the cause a user can act on, rather than as writes to
// a read-only file.
inline constexpr std::string_view kNoRoomParameter = "corvanta_no_room";

// The failure of a query that was expected to return a row.
SqliteFailure no_rows();
// A value of a row that cannot be converted to what the reader expects.
SqliteFailure conversion_failure(int index, std::string_view message);

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Parameters are numbered from 1, as in the statement text ("?1").
    [[nodiscard]] SqlResult<void> bind(int index, std::int64_t value);
    [[nodiscard]] SqlResult<void> bind(int index, std::string_view value);
    [[nodiscard]] SqlResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    [[nodiscard]] SqlResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    [[nodiscard]] SqlResult<void> bind_null(int index);
    [[nodiscard]] SqlResult<void> bind(int index, const std::optional<std::string>& value);
    [[nodiscard]] SqlResult<void> bind(int index, const std::optional<std::int64_t>& value);

    // Advances to the next row: true when a row is available, false when the statement is done.
    [[nodiscard]] SqlResult<bool> step();
    // Runs the statement to its end and returns the number of rows it changed.
    [[nodiscard]] SqlResult<std::int64_t> execute();
    // Makes the statement ready to run again from its start, its parameters unbound. A statement
    // kept for reuse is reset after each use: one left part-way keeps its read of the database
    // open. (A failure of its last step was reported by that step.)
    void reset();

    // Column readers for the current row (columns numbered from 0). They check the stored type
    // and fail the row with a conversion error naming the column.
    bool is_null(int column) const;
    [[nodiscard]] SqlResult<std::int64_t> get_int64(int column) const;
    [[nodiscard]] SqlResult<std::string> get_text(int column) const;
    [[nodiscard]] SqlResult<std::optional<std::int64_t>> get_optional_int64(int column) const;
    [[nodiscard]] SqlResult<std::optional<std::string>> get_optional_text(int column) const;

private:
    SqliteFailure failure(int rc) const;
    SqliteFailure type_failure(int column, std::string_view wanted) const;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    // Opens with the given sqlite3_open_v2 flags; extended result codes are switched on.
    [[nodiscard]] static SqlResult<Connection> open(const std::string& name, int flags);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : db_(other.db_), busy_(std::move(other.busy_)) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // How long a statement waits for a lock another program holds. Once a wait has run out, every
    // statement that finds the lock taken during the next `milliseconds` gives up at once: a call
    // that runs many statements answers "database is busy" after one wait, not one per statement.
    [[nodiscard]] SqlResult<void> busy_timeout(int milliseconds);
    // Runs one or more statements given as one text (no parameters, no rows).
    [[nodiscard]] SqlResult<void> execute_batch(const std::string& sql);
    [[nodiscard]] SqlResult<Statement> prepare(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    // Rows inserted, changed or deleted through this connection since it opened, by every
    // statement that completed (also in a transaction later rolled back).
    std::int64_t total_changes() const;
    // Whether a transaction begun on this connection is still open.
    bool in_transaction() const;
    // Whether the main database was opened read-only (its file or folder could not be written
    // when it was opened): every write fails until it is opened again.
    bool read_only() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    // The state of busy_timeout()'s waits; on the heap, as the database library keeps its address.
    struct BusyWait {
        std::chrono::milliseconds limit{0};
        std::chrono::steady_clock::time_point started;
        std::optional<std::chrono::steady_clock::time_point> gave_up;
    };
    static int on_busy(void* wait, int count);
    sqlite3* db_;
    std::unique_ptr<BusyWait> busy_;
};

// Opens a transaction and rolls it back when destroyed without commit(), or when commit() fails.
class Transaction {
public:
    // `begin_sql` is the statement that opens it ("BEGIN", "BEGIN DEFERRED", "BEGIN IMMEDIATE").
    [[nodiscard]] static SqlResult<Transaction> begin(Connection& conn, const std::string& begin_sql = "BEGIN");
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept : conn_(other.conn_), done_(other.done_) { other.done_ = true; }
    ~Transaction();
    [[nodiscard]] SqlResult<void> commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
    bool done_ = false;
};

}  // namespace corvanta::sqlite
