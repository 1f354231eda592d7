// Run, activity, scheduler-slot and retry rows.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/store/db/db.hpp"

namespace corvanta::db {

namespace {

using profile::ActivityLogEntry;
using profile::BackupRun;
using profile::RunStatus;

// How every connection commits (db.cpp): a commit returns once its log is on the disk.
constexpr const char* kSyncedCommits = "PRAGMA synchronous = FULL";

constexpr std::string_view kRunColumns =
    "SELECT id, profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id";

// The run columns' SELECT followed by `rest`, appended in place: the same text made by joining
// temporaries reads to GCC 12 at -O2 as a copy past the short-string buffer (-Warray-bounds).
std::string select_runs(std::string_view rest) {
    std::string sql(kRunColumns);
    sql += rest;
    return sql;
}

// Reads the eight run columns starting at `first` (the activity query puts the profile name
// between the ids and the rest, so its columns are given one by one).
tl::expected<BackupRun, SqliteFailure> read_run(const sqlite::Statement& s, int id_col, int profile_col, int rest) {
    BackupRun run;
    auto id = s.get_int64(id_col);
    if (!id) return tl::unexpected(id.error());
    run.id = *id;
    auto profile_id = s.get_int64(profile_col);
    if (!profile_id) return tl::unexpected(profile_id.error());
    run.profile_id = *profile_id;
    auto started = s.get_text(rest);
    if (!started) return tl::unexpected(started.error());
    auto started_at = parse_dt(std::move(*started));
    if (!started_at) return tl::unexpected(started_at.error());
    run.started_at = *started_at;
    auto finished = s.get_optional_text(rest + 1);
    if (!finished) return tl::unexpected(finished.error());
    if (*finished) {
        auto finished_at = parse_dt(std::move(**finished));
        if (!finished_at) return tl::unexpected(finished_at.error());
        run.finished_at = *finished_at;
    }
    auto status = s.get_text(rest + 2);
    if (!status) return tl::unexpected(status.error());
    run.status = parse_run_status(*status);
    auto message = s.get_optional_text(rest + 3);
    if (!message) return tl::unexpected(message.error());
    run.error_message = std::move(*message);
    auto bytes = s.get_int64(rest + 4);
    if (!bytes) return tl::unexpected(bytes.error());
    run.bytes_uploaded = static_cast<std::uint64_t>(*bytes);
    auto snapshot = s.get_optional_text(rest + 5);
    if (!snapshot) return tl::unexpected(snapshot.error());
    run.snapshot_id = std::move(*snapshot);
    return run;
}

tl::expected<BackupRun, SqliteFailure> row_to_run(const sqlite::Statement& s) { return read_run(s, 0, 1, 2); }

// The run whose eight columns start at `first`, or none when the outer join found no run there.
tl::expected<std::optional<BackupRun>, SqliteFailure> read_joined_run(const sqlite::Statement& s, int first) {
    if (s.is_null(first)) return std::optional<BackupRun>();
    auto run = read_run(s, first, first + 1, first + 2);
    if (!run) return tl::unexpected(run.error());
    return std::optional<BackupRun>(std::move(*run));
}

// Where a profile's newest run and its newest successful run are found, `profile` naming it (a
// parameter or a column): the highest id, which a clock stepped back cannot reorder. The single
// look-ups and the one-query summaries use the same text, so they always pick the same row.
std::string newest_run_from(std::string_view profile) {
    return fmt::format(" FROM runs WHERE profile_id = {} ORDER BY id DESC LIMIT 1", profile);
}
std::string newest_success_from(std::string_view profile) {
    return fmt::format(" FROM runs WHERE profile_id = {} AND status = 'success' ORDER BY id DESC LIMIT 1", profile);
}

tl::expected<ActivityLogEntry, SqliteFailure> event_row_to_entry(const sqlite::Statement& s) {
    // id, kind, display_name, status, message, occurred_at
    ActivityLogEntry e;
    e.is_system = true;
    auto id = s.get_int64(0);
    if (!id) return tl::unexpected(id.error());
    e.run.id = *id;
    auto kind = s.get_text(1);
    if (!kind) return tl::unexpected(kind.error());
    e.system_kind = std::move(*kind);
    auto name = s.get_text(2);
    if (!name) return tl::unexpected(name.error());
    e.profile_name = std::move(*name);
    auto status = s.get_text(3);
    if (!status) return tl::unexpected(status.error());
    e.run.status = parse_run_status(*status);
    auto message = s.get_optional_text(4);
    if (!message) return tl::unexpected(message.error());
    e.run.error_message = std::move(*message);
    auto occurred = s.get_text(5);
    if (!occurred) return tl::unexpected(occurred.error());
    auto at = parse_dt(std::move(*occurred));
    if (!at) return tl::unexpected(at.error());
    e.run.started_at = *at;
    e.run.finished_at = *at;
    return e;
}

}  // namespace

Result<BackupRun> Database::insert_run(std::int64_t profile_id, RunStatus status) {
    const time::Timestamp now = time::now();
    CORVANTA_TRY(auto stmt, conn_.prepare("INSERT INTO runs (profile_id, started_at, status) VALUES (?1, ?2, ?3)"));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    CORVANTA_TRY_VOID(stmt.bind(2, format_dt(now)));
    CORVANTA_TRY_VOID(stmt.bind(3, run_status_text(status)));
    CORVANTA_TRY_VOID(stmt.execute());
    BackupRun run;
    run.id = conn_.last_insert_rowid();
    run.profile_id = profile_id;
    run.started_at = now;
    run.status = status;
    return run;
}

Result<BackupRun> Database::finish_run(std::int64_t run_id, RunStatus status, const std::optional<std::string>& error_message,
                                       std::uint64_t bytes_uploaded, const std::optional<std::string>& snapshot_id) {
    return finish_run_at(run_id, time::now(), status, error_message, bytes_uploaded, snapshot_id);
}

Result<BackupRun> Database::finish_run_at(std::int64_t run_id, time::Timestamp now, RunStatus status,
                                          const std::optional<std::string>& error_message, std::uint64_t bytes_uploaded,
                                          const std::optional<std::string>& snapshot_id) {
    if (bytes_uploaded > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        SqliteFailure f;
        f.message = "integer too large to be stored: " + std::to_string(bytes_uploaded);
        return fail(f);
    }
    CORVANTA_TRY(auto stmt, conn_.prepare("UPDATE runs SET finished_at = ?1, status = ?2, error_message = ?3, "
                                          "bytes_uploaded = ?4, snapshot_id = ?5 WHERE id = ?6"));
    CORVANTA_TRY_VOID(stmt.bind(1, format_dt(now)));
    CORVANTA_TRY_VOID(stmt.bind(2, run_status_text(status)));
    CORVANTA_TRY_VOID(stmt.bind(3, error_message));
    CORVANTA_TRY_VOID(stmt.bind(4, static_cast<std::int64_t>(bytes_uploaded)));
    CORVANTA_TRY_VOID(stmt.bind(5, snapshot_id));
    CORVANTA_TRY_VOID(stmt.bind(6, run_id));
    CORVANTA_TRY_VOID(stmt.execute());
    return get_run(run_id);
}

Result<std::optional<BackupRun>> Database::query_one_run(std::string_view sql, std::int64_t id) {
    CORVANTA_TRY(auto stmt, conn_.prepare(sql));
    CORVANTA_TRY_VOID(stmt.bind(1, id));
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return std::optional<BackupRun>();
    CORVANTA_TRY(auto run, row_to_run(stmt));
    return std::optional<BackupRun>(std::move(run));
}

Result<BackupRun> Database::get_run(std::int64_t run_id) {
    CORVANTA_TRY(auto run, query_one_run(select_runs(" FROM runs WHERE id = ?1"), run_id));
    if (!run) return fail(sqlite::no_rows());
    return std::move(*run);
}

Result<std::optional<BackupRun>> Database::find_run(std::int64_t run_id) {
    return query_one_run(select_runs(" FROM runs WHERE id = ?1"), run_id);
}

Result<std::optional<BackupRun>> Database::latest_run_for_profile(std::int64_t profile_id) {
    return query_one_run(select_runs(newest_run_from("?1")), profile_id);
}

Result<std::optional<BackupRun>> Database::latest_successful_run(std::int64_t profile_id) {
    return query_one_run(select_runs(newest_success_from("?1")), profile_id);
}

Result<std::int64_t> Database::data_version() {
    if (!data_version_) {
        CORVANTA_TRY(auto prepared, conn_.prepare("PRAGMA data_version"));
        data_version_.emplace(std::move(prepared));
    }
    sqlite::Statement& stmt = *data_version_;
    const KeptStatementRewind rewind{stmt};
    CORVANTA_TRY(bool row, stmt.step());
    if (!row) return fail(sqlite::no_rows());
    return stmt.get_int64(0);
}

Result<std::vector<ProfileRunSummary>> Database::list_profile_run_summaries() {
    // Whether anything was written since the kept summaries were read: this connection's own
    // writes (every row inserted, changed or deleted, also in a transaction rolled back) and the
    // commits of other connections. Taken before the query: a commit landing between the two only
    // makes the next call read again. Inside an open transaction nothing is kept or used: what it
    // wrote may yet be rolled back without changing either count.
    CORVANTA_TRY(const std::int64_t version, data_version());
    const std::int64_t own_changes = conn_.total_changes();
    const bool keep = !conn_.in_transaction();
    if (keep && kept_summaries_ && kept_summaries_->own_changes == own_changes &&
        kept_summaries_->data_version == version) {
        return kept_summaries_->rows;
    }
    kept_summaries_.reset();
    if (!run_summaries_) {
        // Each subquery is one step down an index of runs per profile: the cost grows with the
        // profiles, not with their history.
        constexpr std::string_view kRun =
            "{0}.id, {0}.profile_id, {0}.started_at, {0}.finished_at, {0}.status, {0}.error_message, "
            "{0}.bytes_uploaded, {0}.snapshot_id";
        const std::string sql = fmt::format(
            "SELECT p.id, p.name, p.enabled, p.health_json, {0}, {1} FROM profiles p"
            " LEFT JOIN runs l ON l.id = (SELECT id{2})"
            " LEFT JOIN runs s ON s.id = (SELECT id{3})"
            " ORDER BY p.name",
            fmt::format(fmt::runtime(kRun), "l"), fmt::format(fmt::runtime(kRun), "s"), newest_run_from("p.id"),
            newest_success_from("p.id"));
        CORVANTA_TRY(auto prepared, conn_.prepare(sql));
        run_summaries_.emplace(std::move(prepared));
    }
    sqlite::Statement& stmt = *run_summaries_;
    const KeptStatementRewind rewind{stmt};
    std::vector<ProfileRunSummary> out;
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        ProfileRunSummary p;
        CORVANTA_TRY(p.id, stmt.get_int64(0));
        CORVANTA_TRY(p.name, stmt.get_text(1));
        CORVANTA_TRY(std::int64_t enabled, stmt.get_int64(2));
        p.enabled = static_cast<std::int32_t>(enabled) != 0;
        CORVANTA_TRY(auto health, stmt.get_optional_text(3));
        p.health_check = json_column_or<profile::HealthCheck>(health, profile::HealthCheck{});
        CORVANTA_TRY(p.latest_run, read_joined_run(stmt, 4));
        CORVANTA_TRY(p.latest_success, read_joined_run(stmt, 12));
        out.push_back(std::move(p));
    }
    if (keep) kept_summaries_ = KeptSummaries{own_changes, version, out};
    return out;
}

Result<std::vector<BackupRun>> Database::list_runs_for_profile(std::int64_t profile_id, std::uint32_t limit) {
    return query_runs(select_runs(" FROM runs WHERE profile_id = ?1 ORDER BY id DESC LIMIT ?2"), profile_id, limit);
}

Result<std::vector<BackupRun>> Database::unfinished_runs_for_profile(std::int64_t profile_id) {
    return query_runs(
        select_runs(" FROM runs WHERE profile_id = ?1 AND status IN ('pending', 'running') ORDER BY id DESC"),
        profile_id, std::nullopt);
}

Result<std::vector<BackupRun>> Database::unfinished_runs() {
    // Profiles outside, so each profile's runs are found through its (profile_id, status) index
    // rather than by reading the whole table.
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT r.id, r.profile_id, r.started_at, r.finished_at, r.status, "
                                          "r.error_message, r.bytes_uploaded, r.snapshot_id FROM profiles p "
                                          "JOIN runs r ON r.profile_id = p.id AND r.status IN ('pending', 'running') "
                                          "ORDER BY p.name, p.id, r.id DESC"));
    std::vector<BackupRun> runs;
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        CORVANTA_TRY(auto run, row_to_run(stmt));
        runs.push_back(std::move(run));
    }
    return runs;
}

Result<std::vector<BackupRun>> Database::query_runs(const std::string& sql, std::int64_t profile_id,
                                                    std::optional<std::uint32_t> limit) {
    CORVANTA_TRY(auto stmt, conn_.prepare(sql));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    if (limit) CORVANTA_TRY_VOID(stmt.bind(2, static_cast<std::int64_t>(*limit)));
    std::vector<BackupRun> runs;
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        CORVANTA_TRY(auto run, row_to_run(stmt));
        runs.push_back(std::move(run));
    }
    return runs;
}

Result<std::vector<ActivityLogEntry>> Database::list_recent_activity(std::uint32_t limit) {
    CORVANTA_TRY_VOID(ingest_pbs_install_result_file());
    const std::uint64_t doubled = static_cast<std::uint64_t>(limit) * 2;
    const auto fetch = static_cast<std::int64_t>(std::min<std::uint64_t>(doubled, std::numeric_limits<std::uint32_t>::max()));

    std::vector<ActivityLogEntry> entries;
    CORVANTA_TRY(auto runs, conn_.prepare("SELECT r.id, r.profile_id, p.name, r.started_at, r.finished_at, r.status, "
                                          "r.error_message, r.bytes_uploaded, r.snapshot_id FROM runs r INNER JOIN "
                                          "profiles p ON p.id = r.profile_id ORDER BY r.started_at DESC LIMIT ?1"));
    CORVANTA_TRY_VOID(runs.bind(1, fetch));
    for (;;) {
        CORVANTA_TRY(bool row, runs.step());
        if (!row) break;
        ActivityLogEntry e;
        CORVANTA_TRY(e.run, read_run(runs, 0, 1, 3));
        CORVANTA_TRY(e.profile_name, runs.get_text(2));
        e.profile_id = e.run.profile_id;
        entries.push_back(std::move(e));
    }
    CORVANTA_TRY(auto events, conn_.prepare("SELECT id, kind, display_name, status, message, occurred_at FROM system_events "
                                            "ORDER BY occurred_at DESC LIMIT ?1"));
    CORVANTA_TRY_VOID(events.bind(1, fetch));
    for (;;) {
        CORVANTA_TRY(bool row, events.step());
        if (!row) break;
        CORVANTA_TRY(auto e, event_row_to_entry(events));
        entries.push_back(std::move(e));
    }
    // Newest first; at equal instants runs stay before events and each query keeps its order.
    std::stable_sort(entries.begin(), entries.end(), [](const ActivityLogEntry& a, const ActivityLogEntry& b) {
        return a.run.started_at > b.run.started_at;
    });
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

Result<void> Database::insert_system_event(std::string_view kind, std::string_view display_name, RunStatus status,
                                           const std::optional<std::string>& message) {
    CORVANTA_TRY(auto stmt, conn_.prepare("INSERT INTO system_events (kind, display_name, status, message, occurred_at) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5)"));
    CORVANTA_TRY_VOID(stmt.bind(1, kind));
    CORVANTA_TRY_VOID(stmt.bind(2, display_name));
    CORVANTA_TRY_VOID(stmt.bind(3, run_status_text(status)));
    CORVANTA_TRY_VOID(stmt.bind(4, message));
    CORVANTA_TRY_VOID(stmt.bind(5, format_dt(time::now())));
    CORVANTA_TRY_VOID(stmt.execute());
    return {};
}

Result<std::pair<std::uint64_t, std::uint64_t>> Database::prune_activity_before(time::Timestamp cutoff) {
    std::pair<std::uint64_t, std::uint64_t> total{0, 0};
    for (;;) {
        CORVANTA_TRY(const auto batch, prune_activity_batch(cutoff, kPruneBatchRows));
        total.first += batch.first;
        total.second += batch.second;
        if (batch.first + batch.second < kPruneBatchRows) return total;
    }
}

Result<std::pair<std::uint64_t, std::uint64_t>> Database::prune_activity_batch(time::Timestamp cutoff,
                                                                               std::uint32_t max_rows, bool synced) {
    const std::pair<std::uint64_t, std::uint64_t> none{0, 0};
    max_rows = std::max<std::uint32_t>(max_rows, 1);
    const std::string text = format_dt(cutoff);
    // A cut-off after the latest run's start (the latest event's when there is no run) says more
    // about the clock than about the log: a clock stepped a year ahead would otherwise take the
    // whole history. The log is pruned again once a run starts after the cut-off. (A batch never
    // deletes the run of the latest start, which lies after the cut-off.)
    CORVANTA_TRY(auto newest, conn_.prepare("SELECT COALESCE((SELECT MAX(started_at) FROM runs),"
                                            " (SELECT MAX(occurred_at) FROM system_events))"));
    CORVANTA_TRY(bool has_newest, newest.step());
    if (!has_newest || newest.is_null(0)) return none;
    CORVANTA_TRY(const std::string newest_start, newest.get_text(0));
    newest.reset();
    if (text > newest_start) return none;
    // The setting cannot change inside a transaction: set before it, set back after its end.
    if (!synced) {
        CORVANTA_TRY_VOID(conn_.execute_batch("PRAGMA synchronous = NORMAL"));
    }
    // Every other commit of the connection syncs, whatever ends this batch.
    struct SyncAgain {
        sqlite::Connection* conn;
        ~SyncAgain() {
            if (conn != nullptr) (void)conn->execute_batch(kSyncedCommits);
        }
    } const sync_again{synced ? nullptr : &conn_};
    // One transaction, so that the batch reaches the disk with one sync (or none); the write lock
    // is taken at its start, waiting for another program's writer as any write does.
    CORVANTA_TRY(auto tx, sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
    // A profile's newest run and its newest success are kept however old: its health and overdue
    // warnings are measured from the last success, and its status shows the latest run. Each
    // candidate is checked through the runs indexes, and the candidates are the oldest rows of
    // the start index, so a batch costs the same whatever the backlog behind it.
    CORVANTA_TRY(auto runs,
                 conn_.prepare("DELETE FROM runs WHERE id IN (SELECT r.id FROM runs r WHERE r.started_at < ?1"
                               " AND r.id <> (SELECT MAX(n.id) FROM runs n WHERE n.profile_id = r.profile_id)"
                               " AND r.id IS NOT (SELECT MAX(s.id) FROM runs s"
                               "   WHERE s.profile_id = r.profile_id AND s.status = 'success')"
                               " LIMIT ?2)"));
    CORVANTA_TRY_VOID(runs.bind(1, text));
    CORVANTA_TRY_VOID(runs.bind(2, std::int64_t{max_rows}));
    CORVANTA_TRY(const std::int64_t deleted_runs, runs.execute());
    std::int64_t deleted_events = 0;
    if (deleted_runs < std::int64_t{max_rows}) {
        CORVANTA_TRY(auto events, conn_.prepare("DELETE FROM system_events WHERE id IN (SELECT id FROM system_events"
                                                " WHERE occurred_at < ?1 LIMIT ?2)"));
        CORVANTA_TRY_VOID(events.bind(1, text));
        CORVANTA_TRY_VOID(events.bind(2, std::int64_t{max_rows} - deleted_runs));
        CORVANTA_TRY(deleted_events, events.execute());
    }
    CORVANTA_TRY_VOID(tx.commit());
    return std::make_pair(static_cast<std::uint64_t>(deleted_runs), static_cast<std::uint64_t>(deleted_events));
}

Result<bool> Database::scheduler_slot_fired(std::int64_t profile_id, std::string_view slot_key) {
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT 1 FROM scheduler_slots WHERE profile_id = ?1 AND slot_key = ?2 LIMIT 1"));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    CORVANTA_TRY_VOID(stmt.bind(2, slot_key));
    CORVANTA_TRY(bool row, stmt.step());
    return row;
}

Result<void> Database::record_scheduler_slot(std::int64_t profile_id, std::string_view slot_key) {
    CORVANTA_TRY(auto stmt, conn_.prepare("INSERT INTO scheduler_slots (profile_id, slot_key, fired_at) VALUES (?1, ?2, ?3) "
                                          "ON CONFLICT(profile_id, slot_key) DO UPDATE SET fired_at = excluded.fired_at"));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    CORVANTA_TRY_VOID(stmt.bind(2, slot_key));
    CORVANTA_TRY_VOID(stmt.bind(3, format_dt(time::now())));
    CORVANTA_TRY_VOID(stmt.execute());
    return {};
}

Result<void> Database::upsert_pending_retry(std::int64_t profile_id, time::Timestamp retry_after,
                                            const std::optional<std::string>& reason) {
    CORVANTA_TRY(auto stmt,
                 conn_.prepare("INSERT INTO pending_retries (profile_id, retry_after, reason, created_at) VALUES (?1, ?2, ?3, ?4) "
                               "ON CONFLICT(profile_id) DO UPDATE SET retry_after = excluded.retry_after, reason = "
                               "excluded.reason, created_at = excluded.created_at"));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    CORVANTA_TRY_VOID(stmt.bind(2, format_dt(retry_after)));
    CORVANTA_TRY_VOID(stmt.bind(3, reason));
    CORVANTA_TRY_VOID(stmt.bind(4, format_dt(time::now())));
    CORVANTA_TRY_VOID(stmt.execute());
    return {};
}

Result<void> Database::clear_pending_retry(std::int64_t profile_id) {
    CORVANTA_TRY(auto stmt, conn_.prepare("DELETE FROM pending_retries WHERE profile_id = ?1"));
    CORVANTA_TRY_VOID(stmt.bind(1, profile_id));
    CORVANTA_TRY_VOID(stmt.execute());
    return {};
}

Result<std::vector<std::int64_t>> Database::list_due_pending_retries(time::Timestamp now) {
    CORVANTA_TRY(auto stmt, conn_.prepare("SELECT profile_id FROM pending_retries WHERE retry_after <= ?1 ORDER BY retry_after"));
    CORVANTA_TRY_VOID(stmt.bind(1, format_dt(now)));
    std::vector<std::int64_t> ids;
    for (;;) {
        CORVANTA_TRY(bool row, stmt.step());
        if (!row) break;
        CORVANTA_TRY(std::int64_t id, stmt.get_int64(0));
        ids.push_back(id);
    }
    return ids;
}

}  // namespace corvanta::db
