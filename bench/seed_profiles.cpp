// Fills the current user's database (XDG_DATA_HOME etc.) for the benchmark and screenshot scripts.
//
//   seed_profiles PROFILES RUNS [EVENTS]
//
// PROFILES hourly profiles with RUNS hourly runs each, going back from now (every tenth run failed,
// and the newest twenty runs of every fifth profile), then EVENTS (default 100) snapshot mount
// events. The log retention is switched off so the service keeps every run.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"

namespace {

using namespace corvanta;

int seed(int profiles, int runs, int events) {
    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        return 1;
    }
    // The runs reach back over a year: the service's log retention must keep them all.
    if (!app_settings::update_app_settings([](app_settings::AppSettings& s) { s.log_retention.retain_days = 0; })) {
        std::fprintf(stderr, "could not write the settings\n");
        return 1;
    }
    auto& conn = db->connection();
    if (!conn.execute_batch("BEGIN")) return 1;
    const std::int64_t now = time::now().seconds;
    const auto local = time::local_from_timestamp(time::now());
    const std::string quiet_time = fmt::format("{:02}:00", local ? (local->hour + 12) % 24 : 3);
    // Half a million rows: one statement, rebound per row (the raw API, for its reset).
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(
            conn.handle(),
            "INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded, "
            "snapshot_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            -1, &insert, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(conn.handle()));
        return 1;
    }
    for (int p = 0; p < profiles; ++p) {
        profile::NewProfile n;
        n.name = "Profile " + std::to_string(p);
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "", "store1"});
        n.backup_id = "host-" + std::to_string(p);
        n.paths = {"/home/alice/Documents"};
        // Daily, twelve hours from now: no slot falls due while a benchmark or a screenshot runs,
        // so the figures never include a storm of scheduled starts.
        n.schedule.type = profile::ScheduleType::Daily;
        n.schedule.time = quiet_time;
        auto stored = db->insert_profile(n);
        if (!stored) {
            std::fprintf(stderr, "%s\n", stored.error().display().c_str());
            return 1;
        }
        // Hourly runs going back RUNS hours, interleaved between profiles; every tenth failed, and
        // the newest twenty of every fifth profile failed too (its latest success lies further back).
        // Oldest first, as the service stores them: the newest run of a profile is its highest id.
        for (int r = runs - 1; r >= 0; --r) {
            const std::int64_t started = now - static_cast<std::int64_t>(r) * 3600 - p * 7;
            const bool failed = r % 10 == 3 || (p % 5 == 0 && r < 20);
            const std::string started_text = time::format_rfc3339_offset({started, 0});
            const std::string finished_text = time::format_rfc3339_offset({started + 300, 0});
            const std::string snapshot = "host/x/" + std::to_string(started);
            sqlite3_reset(insert);
            sqlite3_bind_int64(insert, 1, stored->id);
            sqlite3_bind_text(insert, 2, started_text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, finished_text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, failed ? "failed" : "success", -1, SQLITE_STATIC);
            if (failed) {
                sqlite3_bind_text(insert, 5, "connection refused", -1, SQLITE_STATIC);
                sqlite3_bind_null(insert, 7);
            } else {
                sqlite3_bind_null(insert, 5);
                sqlite3_bind_text(insert, 7, snapshot.c_str(), -1, SQLITE_TRANSIENT);
            }
            sqlite3_bind_int64(insert, 6, 123456789);
            if (sqlite3_step(insert) != SQLITE_DONE) {
                std::fprintf(stderr, "%s\n", sqlite3_errmsg(conn.handle()));
                return 1;
            }
        }
    }
    sqlite3_finalize(insert);
    for (int e = 0; e < events; ++e) {
        (void)db->insert_system_event("snapshot_mount", "Profile 1", profile::RunStatus::Success, std::nullopt);
    }
    if (!conn.execute_batch("COMMIT")) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: seed_profiles PROFILES RUNS [EVENTS]\n");
        return 2;
    }
    return seed(std::atoi(argv[1]), std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 100);
}
