#include "core/store/db/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"

namespace corvanta::db {

namespace {

// Read-write, create, URI names, no per-connection mutex.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr const char* kDatabaseLog = "corvanta::db";
// How often a file opened read-only is tried for writing again.
constexpr std::chrono::seconds kReopenInterval{1};

// Per connection, so every open sets it. Every commit is on the disk before it returns (in the
// write-ahead log, one sync each): a run, a profile or a key is never lost once answered.
constexpr const char* kConnectionSettings = "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    repository TEXT NOT NULL,
    namespace TEXT,
    backup_id TEXT NOT NULL,
    paths_json TEXT NOT NULL DEFAULT '[]',
    excludes_json TEXT NOT NULL DEFAULT '[]',
    schedule_json TEXT NOT NULL,
    conditions_json TEXT NOT NULL DEFAULT '{}',
    health_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    status TEXT NOT NULL,
    error_message TEXT,
    bytes_uploaded INTEGER NOT NULL DEFAULT 0,
    snapshot_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_runs_profile_started ON runs(profile_id, started_at DESC);
-- A profile's latest success without walking its failed runs, and the newest runs of all
-- profiles (the activity list) without sorting the whole table: both are polled every few seconds.
CREATE INDEX IF NOT EXISTS idx_runs_profile_status_started ON runs(profile_id, status, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_runs_started ON runs(started_at DESC);
-- "Newest" of a profile's runs is the highest id (the start text goes back with the clock).
CREATE INDEX IF NOT EXISTS idx_runs_profile_id ON runs(profile_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_runs_profile_status_id ON runs(profile_id, status, id DESC);
CREATE TABLE IF NOT EXISTS system_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    display_name TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT,
    occurred_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_system_events_occurred ON system_events(occurred_at DESC);
CREATE TABLE IF NOT EXISTS scheduler_slots (
    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    slot_key TEXT NOT NULL,
    fired_at TEXT NOT NULL,
    PRIMARY KEY (profile_id, slot_key)
);
CREATE TABLE IF NOT EXISTS encryption_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    key_file TEXT NOT NULL,
    password_hint TEXT,
    created_at TEXT NOT NULL
);
-- One row: a random id of this database, made once. Earlier versions named the vault's profile
-- entries by profile id; only the database the vault's note names by this id takes them on.
CREATE TABLE IF NOT EXISTS database_identity (
    id TEXT NOT NULL
);
-- Vault references this database gave out and no longer needs, or whose write may have been cut
-- short: a reference goes in before its entry is written, and leaves when a row takes it; a row's
-- old reference goes in with the change that retires it. Their entries are removed after the
-- commit, or by the next start's tidy. A legacy entry taken on is "id:{profile id}".
CREATE TABLE IF NOT EXISTS secret_removals (
    ref TEXT PRIMARY KEY NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_retries (
    profile_id INTEGER PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,
    retry_after TEXT NOT NULL,
    reason TEXT,
    created_at TEXT NOT NULL
);
)sql";

struct ColumnAddition {
    const char* table;
    const char* column;
    const char* definition;
};

// Columns that later releases added, in the order they are brought in.
constexpr ColumnAddition kColumnAdditions[] = {
    {"profiles", "encryption_key_id", "INTEGER REFERENCES encryption_keys(id) ON DELETE SET NULL"},
    {"encryption_keys", "last_exported_at", "TEXT"},
    {"encryption_keys", "fingerprint", "TEXT"},
    {"profiles", "server_fingerprint", "TEXT"},
    {"profiles", "pre_backup_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"profiles", "post_backup_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"profiles", "retention_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"profiles", "verification_json", "TEXT NOT NULL DEFAULT '{}'"},
    // The write that last changed the profile's token secret: a pending secret in the vault goes
    // with the row only once the row holds its version (a crash before the commit leaves the old).
    {"profiles", "token_version", "TEXT"},
    // The vault reference of the row's secret (vault::new_secret_ref()): none, no secret.
    {"profiles", "secret_ref", "TEXT"},
};

// Stored in the file's user_version once the schema and every column addition above are in place.
// Raise it whenever kSchema or kColumnAdditions change, so that files of older releases are
// brought up to date; a file already at this version (or written by a newer release) is not
// checked again at each start.
constexpr std::int64_t kSchemaVersion = 4;
// The first version with the database's identity: a file found below it with profiles in it was
// written before the vault knew which database its entries are of.
constexpr std::int64_t kIdentitySchemaVersion = 3;

// Switches the file to a write-ahead log, or says why it keeps its rollback journal.
void use_write_ahead_log(sqlite::Connection& conn) {
    // A commit in the write-ahead log syncs one file once; the rollback journal synced the journal,
    // its folder, the journal again and the database (about 20 ms on a loaded disk, most of a
    // backup start's answer). Readers no longer wait for a writer either. The mode stays in the
    // file; a file that cannot switch (another program holds it) keeps its journal and works as
    // before. Every program that opens the file runs on this machine, as the log's shared index
    // needs.
    std::string problem;
    auto mode = conn.prepare("PRAGMA journal_mode = WAL");
    if (!mode) {
        problem = mode.error().text();
    } else if (auto row = mode->step(); !row || !*row) {
        problem = row ? "no answer" : row.error().text();
    } else if (auto text = mode->get_text(0); !text) {
        problem = text.error().text();
    } else if (*text == "wal") {
        return;
    } else {
        problem = "journal mode " + *text;
    }
    log::warn(kDatabaseLog, "the database keeps its rollback journal", {{"err", problem}});
}

// Keeps the database's files to their owner: created 0600 before the database library opens the
// file, so the write-ahead log and shared index it makes beside it take that mode from their first
// byte; files of older releases (0644) are narrowed. Files that cannot be opened are left to the
// database library to report.
void keep_database_files_private(const std::filesystem::path& file) {
    const auto narrow = [](int fd, const std::filesystem::path& path) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
            ::fchmod(fd, 0600) != 0 && errno != EROFS) {
            log::warn(kDatabaseLog, "a database file stays readable by others",
                      {{"path", path.string()}, {"err", std::strerror(errno)}});
        }
        ::close(fd);
    };
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) narrow(fd, file);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::filesystem::path beside = file.string() + suffix;
        const int side = ::open(beside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (side >= 0) narrow(side, beside);
    }
}

// `file` as a URI name, its characters that a URI gives a meaning (or that are not ASCII) escaped,
// followed by `parameters`.
std::string uri_name(const std::filesystem::path& file, std::string_view parameters) {
    std::string uri = "file:";
    for (const unsigned char c : file.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-' || c == '~';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.append(fmt::format("%{:02X}", c));
        }
    }
    uri.push_back('?');
    uri.append(parameters);
    return uri;
}

// Whether the file named `file` followed by `suffix` holds anything.
bool holds_data(const std::filesystem::path& file, std::string_view suffix) {
    std::string beside = file.string();
    beside.append(suffix);
    struct stat st {};
    return ::lstat(beside.c_str(), &st) == 0 && st.st_size > 0;
}

// The room a connection needs to open a file in write-ahead-log mode: its shared index, which
// SQLite makes beside the file at 32 KiB (and a log that starts empty), with as much again for
// what the file system keeps of them.
constexpr std::uint64_t kOpeningRoomBytes = 64 * 1024;

// Why nobody can write the file now: a writer needs the write-ahead log and its shared index
// beside the file (or the rollback journal), and cannot make them in a folder it cannot write, nor
// on a disk without the room for the shared index.
enum class WriteBar : std::uint8_t { None, ReadOnlyFolder, NoRoom };

WriteBar write_bar(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    // access() also answers for a read-only mount, whoever asks.
    if (::access(folder.c_str(), W_OK) != 0) return WriteBar::ReadOnlyFolder;
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return WriteBar::None;
    const auto room = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
    return room < kOpeningRoomBytes ? WriteBar::NoRoom : WriteBar::None;
}

}  // namespace

Database::LogState Database::LogState::of(const std::string& file) {
    LogState state;
    struct stat st {};
    if (::lstat((file + "-wal").c_str(), &st) == 0) {
        state.log_exists = true;
        state.log_size = st.st_size;
        state.log_changed_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        state.log_inode = st.st_ino;
    }
    if (::lstat((file + "-journal").c_str(), &st) == 0) state.journal_size = st.st_size;
    return state;
}

std::string_view run_status_text(profile::RunStatus status) { return json::enum_name(status); }

profile::RunStatus parse_run_status(std::string_view text) {
    using profile::RunStatus;
    if (text == "running") return RunStatus::Running;
    if (text == "success") return RunStatus::Success;
    if (text == "failed") return RunStatus::Failed;
    if (text == "skipped") return RunStatus::Skipped;
    if (text == "cancelled") return RunStatus::Cancelled;
    return RunStatus::Pending;
}

std::string format_dt(time::Timestamp t) { return time::format_rfc3339_offset(t); }

tl::expected<time::Timestamp, SqliteFailure> parse_dt(std::string text) {
    auto t = time::parse_rfc3339(text);
    if (!t) return tl::unexpected(sqlite::conversion_failure(0, t.error()));
    return *t;
}

std::filesystem::path database_file() { return paths::data_dir() / "corvanta.db"; }

Result<Database> Database::open() {
    if (auto dirs = paths::ensure_data_dirs(); !dirs) return fail(dirs.error());
    const std::filesystem::path file = database_file();
    // An empty file is as new as none: it holds no database yet.
    struct stat st {};
    const bool existed = ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
    keep_database_files_private(file);
    bool before_identity = false;
    CORVANTA_TRY(Database db, open_named(file.string(), &before_identity));
    db.made_by_open_ = !existed;
    // A database of a release before the vault's note of ownership is the one the vault's entries
    // named by profile id were written with, unless the vault names another already.
    if (existed && before_identity) db.claim_legacy_secrets();
    return db;
}

Result<Database> Database::open_in_memory() { return open_named(":memory:"); }

Result<sqlite::Connection> Database::connect(const std::string& name, bool* before_identity) {
    auto conn = sqlite::Connection::open(name, kOpenFlags);
    if (!conn) return fail(conn.error());
    if (auto r = conn->busy_timeout(static_cast<int>(kBusyWait.count())); !r) return fail(r.error());
    // A file opened read-only cannot change its journal mode.
    if (name != ":memory:" && !conn->read_only()) use_write_ahead_log(*conn);
    CORVANTA_TRY_VOID(migrate(*conn, before_identity));
    return std::move(*conn);
}

Result<Database::Opened> Database::connect_file(const std::string& name, bool* before_identity) {
    auto conn = connect(name, before_identity);
    if (conn) return Opened{std::move(*conn), std::nullopt};
    // After a clean stop the file's write-ahead log and shared index are gone, and SQLite cannot
    // make them again in a folder it cannot write or on a full disk, so the file does not open at
    // all; nor does a log a crash left without its shared index. While nobody can change the file
    // (see write_bar()), it is read without them: the file alone when no log holds anything, or
    // with the log, its index built in this process's memory. Never the file without a log that
    // holds commits, nor a file beside a rollback journal that may hold half a transaction.
    if (name == ":memory:") return tl::unexpected(std::move(conn.error()));
    const WriteBar bar = write_bar(name);
    struct stat st {};
    if (bar == WriteBar::None || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        holds_data(name, "-journal")) {
        return tl::unexpected(std::move(conn.error()));
    }
    LogState beside = LogState::of(name);
    beside.no_room = bar == WriteBar::NoRoom;
    // A connection frozen for want of room refuses writes as the full disk they meet.
    std::string parameters =
        bar == WriteBar::NoRoom ? fmt::format("mode=ro&{}=1", sqlite::kNoRoomParameter) : "mode=ro";
    const bool with_log = beside.log_size > 0;
    // With the log: no locks (the shared index holds them, and it cannot be made) and the index
    // in memory, which SQLite does for a connection in exclusive locking mode from its first read.
    parameters.append(with_log ? "&vfs=unix-none" : "&immutable=1");
    auto alone = sqlite::Connection::open(uri_name(name, parameters),
                                          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!alone) return tl::unexpected(std::move(conn.error()));
    // Closing it must leave the log as it was: no fold into the file.
    if (sqlite3_db_config(alone->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
        return tl::unexpected(std::move(conn.error()));
    }
    if (with_log && !alone->execute_batch("PRAGMA locking_mode = EXCLUSIVE"))
        return tl::unexpected(std::move(conn.error()));
    if (auto r = migrate(*alone); !r) return tl::unexpected(std::move(conn.error()));
    return Opened{std::move(*alone), beside};
}

Result<Database> Database::open_named(const std::string& name, bool* before_identity) {
    CORVANTA_TRY(auto opened, connect_file(name, before_identity));
    if (opened.frozen) {
        log::warn(kDatabaseLog,
                  "the database is open read-only without its shared index; writes fail until its folder can be "
                  "written again and its disk has room",
                  {{"path", name}, {"write_ahead_log", opened.frozen->log_size > 0 ? "read" : "none"}});
    } else if (opened.conn.read_only()) {
        log::warn(kDatabaseLog, "the database is open read-only; writes fail until its folder can be written again",
                  {{"path", name}});
    }
    Database db(std::move(opened.conn), name);
    db.frozen_ = opened.frozen;
    return db;
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        drop_kept_statements();
        conn_ = std::move(other.conn_);
        name_ = std::move(other.name_);
        last_reopen_try_ = other.last_reopen_try_;
        frozen_ = other.frozen_;
        made_by_open_ = other.made_by_open_;
        run_summaries_ = std::move(other.run_summaries_);
        profile_rows_ = std::move(other.profile_rows_);
        data_version_ = std::move(other.data_version_);
        kept_summaries_ = std::move(other.kept_summaries_);
        kept_client_profiles_ = std::move(other.kept_client_profiles_);
    }
    return *this;
}

void Database::drop_kept_statements() {
    kept_summaries_.reset();
    kept_client_profiles_.reset();
    data_version_.reset();
    profile_rows_.reset();
    run_summaries_.reset();
}

bool Database::reopen_if_writable() {
    if (name_.empty() || name_ == ":memory:" || !conn_.read_only()) return false;
    const std::filesystem::path file(name_);
    const auto now = std::chrono::steady_clock::now();
    // A file read without its shared index is read as it was when it was opened, and SQLite no
    // longer looks for changes: once someone could change it (its folder can be written and its
    // disk has room, the log or journal beside it is not as it was), it is opened anew at once
    // rather than a second later.
    if (frozen_) {
        const WriteBar bar = write_bar(file);
        LogState beside = LogState::of(name_);
        beside.no_room = bar == WriteBar::NoRoom;
        if (bar != WriteBar::None && beside == *frozen_) return false;
    }
    if (!frozen_) {
        if (last_reopen_try_ && now - *last_reopen_try_ < kReopenInterval) return false;
        last_reopen_try_ = now;
        // access() also answers for a read-only mount, whoever asks.
        if (::access(file.parent_path().c_str(), W_OK) != 0 || ::access(file.c_str(), W_OK) != 0) return false;
    }
    last_reopen_try_ = now;
    keep_database_files_private(file);
    // The old connection goes first: the library shares one mapping of the shared index among the
    // connections of a process to a file, and the read-only one would keep it read-only.
    drop_kept_statements();
    { const sqlite::Connection closed = std::move(conn_); }
    frozen_.reset();
    auto fresh = connect(name_);
    if (fresh && !fresh->read_only()) {
        conn_ = std::move(*fresh);
        log::info(kDatabaseLog, "the database can be written again and was opened anew", {{"path", name_}});
        return true;
    }
    // Not writable after all: the file as it opens now (read-only again, or without its log while
    // nobody can change it), or, when even that fails, an empty read-only database in its place,
    // so every call fails with an error (and the file is tried again) rather than reaching a
    // closed connection.
    if (fresh) {
        conn_ = std::move(*fresh);
    } else if (auto again = connect_file(name_)) {
        conn_ = std::move(again->conn);
        frozen_ = again->frozen;
    } else if (auto placeholder = sqlite::Connection::open(":memory:", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)) {
        log::error(kDatabaseLog, "the database could not be opened again",
                   {{"path", name_}, {"err", again.error().display()}});
        conn_ = std::move(*placeholder);
    }
    return false;
}

Result<void> Database::migrate(sqlite::Connection& conn, bool* before_identity) {
    if (auto r = conn.execute_batch(kConnectionSettings); !r) return fail(r.error());
    auto version = conn.prepare("PRAGMA user_version");
    if (!version) return fail(version.error());
    auto row = version->step();
    if (!row) return fail(row.error());
    auto stored = *row ? version->get_int64(0) : sqlite::SqlResult<std::int64_t>(0);
    if (!stored) return fail(stored.error());
    if (*stored >= kSchemaVersion) return {};
    if (before_identity != nullptr && *stored < kIdentitySchemaVersion) {
        auto had = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'profiles'");
        if (!had) return fail(had.error());
        auto found = had->step();
        if (!found) return fail(found.error());
        *before_identity = *found;
    }
    if (auto r = conn.execute_batch(kSchema); !r) return fail(r.error());
    for (const auto& add : kColumnAdditions) {
        if (auto r = ensure_column(conn, add.table, add.column, add.definition); !r) return r;
    }
    if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !r) {
        return fail(r.error());
    }
    return {};
}

Result<void> Database::ensure_column(sqlite::Connection& conn, std::string_view table, std::string_view column,
                                     std::string_view definition) {
    // Table and column names are fixed texts of the program, never input.
    auto check = conn.prepare(fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1 LIMIT 1", table));
    if (!check) return fail(check.error());
    if (auto b = check->bind(1, column); !b) return fail(b.error());
    auto row = check->step();
    if (!row) return fail(row.error());
    if (*row) return {};
    if (auto r = conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition)); !r) {
        return fail(r.error());
    }
    return {};
}

}  // namespace corvanta::db
