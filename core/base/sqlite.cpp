#include "core/base/sqlite.hpp"

#include <sqlite3.h>

#include <thread>

#include <fmt/format.h>

namespace corvanta::sqlite {

namespace {

// Whether `db` was opened read-only for want of room (kNoRoomParameter).
bool opened_without_room(sqlite3* db) {
    const std::string parameter(kNoRoomParameter);
    return db != nullptr && sqlite3_uri_boolean(sqlite3_db_filename(db, "main"), parameter.c_str(), 0) != 0;
}

// The failure as the caller sees it: a refused write of a connection opened for want of room is
// the full disk's refusal.
SqliteFailure as_seen(sqlite3* db, SqliteFailure f) {
    if (f.code == SQLITE_READONLY && opened_without_room(db)) {
        f.code = SQLITE_FULL;
        f.extended_code = SQLITE_FULL;
        f.message = sqlite3_errstr(SQLITE_FULL);
    }
    return f;
}

SqliteFailure failure_of(sqlite3* db, int rc) {
    SqliteFailure f;
    f.extended_code = rc;
    f.code = rc & 0xFF;
    const char* msg = nullptr;
    if (db != nullptr && sqlite3_extended_errcode(db) == rc) msg = sqlite3_errmsg(db);
    f.message = msg != nullptr ? msg : sqlite3_errstr(rc);
    // The library's "database is locked" reads like a fault of the file; it is another program
    // holding the lock for longer than we wait.
    if (f.code == SQLITE_BUSY) f.message = "database is busy (another program holds its lock); try again in a moment";
    return as_seen(db, std::move(f));
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

SqliteFailure no_rows() {
    SqliteFailure f;
    f.message = "Query returned no rows";
    return f;
}

SqliteFailure conversion_failure(int index, std::string_view message) {
    SqliteFailure f;
    f.message = fmt::format("Conversion error from type Text at index: {}, {}", index, message);
    return f;
}

// ---- Statement -------------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteFailure Statement::failure(int rc) const { return failure_of(db_, rc); }

SqlResult<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return tl::unexpected(failure(rc));
    return {};
}

SqlResult<void> Statement::bind(int index, std::string_view value) {
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return tl::unexpected(failure(rc));
    return {};
}

SqlResult<void> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return tl::unexpected(failure(rc));
    return {};
}

SqlResult<void> Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

SqlResult<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

SqlResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(failure(rc));
}

void Statement::reset() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

SqlResult<std::int64_t> Statement::execute() {
    for (;;) {
        auto more = step();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

SqliteFailure Statement::type_failure(int column, std::string_view wanted) const {
    SqliteFailure f;
    const char* name = sqlite3_column_name(stmt_, column);
    f.message = fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                            type_name(sqlite3_column_type(stmt_, column)), column, name ? name : "", wanted);
    return f;
}

SqlResult<std::int64_t> Statement::get_int64(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return tl::unexpected(type_failure(column, "Integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

SqlResult<std::string> Statement::get_text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return tl::unexpected(type_failure(column, "Text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

SqlResult<std::optional<std::int64_t>> Statement::get_optional_int64(int column) const {
    if (is_null(column)) return std::optional<std::int64_t>();
    auto v = get_int64(column);
    if (!v) return tl::unexpected(v.error());
    return std::optional<std::int64_t>(*v);
}

SqlResult<std::optional<std::string>> Statement::get_optional_text(int column) const {
    if (is_null(column)) return std::optional<std::string>();
    auto v = get_text(column);
    if (!v) return tl::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
}

// ---- Connection ------------------------------------------------------------------------------

SqlResult<Connection> Connection::open(const std::string& name, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        SqliteFailure f = failure_of(db, rc);
        if (db == nullptr) f.message = sqlite3_errstr(rc);
        sqlite3_close(db);
        return tl::unexpected(f);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
        busy_ = std::move(other.busy_);
    }
    return *this;
}

bool Connection::read_only() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

Connection::~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

int Connection::on_busy(void* wait, int count) {
    auto* w = static_cast<BusyWait*>(wait);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        if (w->gave_up && now - *w->gave_up < w->limit) return 0;
        w->started = now;
    }
    if (now - w->started >= w->limit) {
        w->gave_up = now;
        return 0;
    }
    // Short naps first: most locks are held for a moment only.
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 + count : 20));
    return 1;
}

SqlResult<void> Connection::busy_timeout(int milliseconds) {
    if (!busy_) busy_ = std::make_unique<BusyWait>();
    busy_->limit = std::chrono::milliseconds(milliseconds);
    busy_->gave_up.reset();
    int rc = sqlite3_busy_handler(db_, &Connection::on_busy, busy_.get());
    if (rc != SQLITE_OK) return tl::unexpected(failure_of(db_, rc));
    return {};
}

SqlResult<void> Connection::execute_batch(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        SqliteFailure f;
        f.extended_code = rc;
        f.code = rc & 0xFF;
        f.message = err != nullptr ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return tl::unexpected(as_seen(db_, std::move(f)));
    }
    return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return tl::unexpected(failure_of(db_, rc));
    }
    return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction -----------------------------------------------------------------------------

SqlResult<Transaction> Transaction::begin(Connection& conn, const std::string& begin_sql) {
    auto r = conn.execute_batch(begin_sql);
    if (!r) return tl::unexpected(r.error());
    return Transaction(conn);
}

Transaction::~Transaction() {
    if (!done_) (void)conn_->execute_batch("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
    done_ = true;
    auto committed = conn_->execute_batch("COMMIT");
    // A commit the disk refused may leave the transaction open (SQLite rolls back some failures
    // itself, not all): it is rolled back, so the caller's "changed nothing" holds.
    if (!committed && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
    return committed;
}

}  // namespace corvanta::sqlite
