// Fills the current user's database (XDG_DATA_HOME etc.) for the benchmark and screenshot scripts.
//
//   seed_profiles PROFILES RUNS [EVENTS]
//   seed_profiles variety
//   seed_profiles busy PROFILES CRON
//
// PROFILES hourly profiles with RUNS hourly runs each, going back from now (every tenth run failed,
// and the newest twenty runs of every fifth profile), then EVENTS (default 100) snapshot mount
// events. The log retention is switched off so the service keeps every run.
//
// "variety" adds sixteen profiles in the states the Profiles page tells apart (paused, never run,
// last run failed with a message, encrypted, a name with markup characters) and prints the id of
// the one meant to be started, so a script can show a running backup too.
//
// The hourly and "variety" profiles name no API token, unless SEED_PROFILES_TOKEN=1 gives them the
// one the screenshot script's server knows.
//
// "busy" adds PROFILES profiles that back up the folder "Documents" of the home folder on the cron
// schedule CRON (e.g. every minute) with the API token the scripts' fake servers know, for the
// long-running benchmark.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"

namespace {

using namespace corvanta;

// Daily, twelve hours from now: no slot falls due while a benchmark or a screenshot runs, so the
// figures never include a storm of scheduled starts.
// The API token scripts/screenshot.sh's fake server knows, with its secret.
constexpr const char* kScreenshotToken = "nightly=7c4e1b2a-9d3f-4a6e-8b5c-0f1e2d3c4b5a";

// The token field of a seeded profile: the screenshot server's token when SEED_PROFILES_TOKEN=1
// (the pages then show what a user with working profiles sees), else none, which keeps the
// benchmarks' profiles free of vault entries.
std::string seeded_token() {
    const char* with = std::getenv("SEED_PROFILES_TOKEN");
    return with != nullptr && std::string_view(with) == "1" ? kScreenshotToken : "";
}

profile::Schedule quiet_schedule() {
    const auto local = time::local_from_timestamp(time::now());
    profile::Schedule schedule;
    schedule.type = profile::ScheduleType::Daily;
    schedule.time = fmt::format("{:02}:00", local ? (local->hour + 12) % 24 : 3);
    return schedule;
}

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
    // A profile is written in a transaction of its own (its row and its secret together): the
    // profiles first, then all the runs in one transaction.
    std::vector<std::int64_t> profile_ids;
    for (int p = 0; p < profiles; ++p) {
        profile::NewProfile n;
        n.name = "Profile " + std::to_string(p);
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", seeded_token(), "store1"});
        n.backup_id = "host-" + std::to_string(p);
        n.paths = {"/home/alice/Documents"};
        n.schedule = quiet_schedule();
        auto stored = db->insert_profile(n);
        if (!stored) {
            std::fprintf(stderr, "%s\n", stored.error().display().c_str());
            return 1;
        }
        profile_ids.push_back(stored->id);
    }
    auto& conn = db->connection();
    if (!conn.execute_batch("BEGIN")) return 1;
    const std::int64_t now = time::now().seconds;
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
        const std::int64_t profile_id = profile_ids[static_cast<std::size_t>(p)];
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
            sqlite3_bind_int64(insert, 1, profile_id);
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

struct Variety {
    const char* name;
    bool enabled;
    bool encrypted;
    const char* last_status;  // null: never run
    const char* message;
};

int seed_variety() {
    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        return 1;
    }
    auto& conn = db->connection();
    if (!conn.execute_batch("INSERT OR IGNORE INTO encryption_keys (name, key_file, created_at) VALUES "
                            "('Family key', '/nonexistent/family.key', '2024-01-01T00:00:00Z')")) {
        return 1;
    }
    std::int64_t key_id = 0;
    if (auto key = conn.prepare("SELECT id FROM encryption_keys WHERE name = 'Family key'"); key) {
        if (auto row = key->step(); row && *row) key_id = key->get_int64(0).value_or(0);
    }
    static const Variety kProfiles[] = {
        {"Archive 2019", false, false, nullptr, nullptr},
        {"Camera uploads", true, true, "failed", "connection refused: backup-nas:8007"},
        {"Docs & <b>Photos</b>", true, true, "success", nullptr},
        {"Home", true, false, "success", nullptr},
        {"Laptop (new)", true, false, nullptr, nullptr},
        {"Music library", false, true, "success", nullptr},
        {"Mail", true, false, "skipped", "Backups are paused"},
        {"Notes", true, false, "cancelled", ""},
        {"Accounting", true, true, "success", nullptr},
        {"Build server", true, false, "failed", "pbs command failed: datastore 'store1' is full"},
        {"Calendars", true, false, "success", nullptr},
        {"Downloads", false, false, "failed", "connection refused"},
        {"Games", true, false, nullptr, nullptr},
        {"Kids' tablet", true, true, "success", nullptr},
        {"Office NAS", true, false, "success", nullptr},
        {"Old phone", false, false, nullptr, nullptr},
    };
    const std::int64_t now = time::now().seconds;
    std::int64_t to_start = 0;
    int index = 0;
    for (const auto& v : kProfiles) {
        profile::NewProfile n;
        n.name = v.name;
        n.enabled = v.enabled;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", seeded_token(), "store1"});
        n.backup_id = "pc-" + std::to_string(++index);
        n.paths = {"/home/alice/Documents"};
        n.schedule = quiet_schedule();
        if (v.encrypted && key_id != 0) n.encryption_key_id = key_id;
        if (std::string_view(v.name) == "Home") {
            // The one to start: a folder that exists and the token the screenshot script's server knows.
            n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", kScreenshotToken, "store1"});
            if (const char* home = std::getenv("HOME")) n.paths = {home};
        }
        auto stored = db->insert_profile(n);
        if (!stored) {
            std::fprintf(stderr, "%s\n", stored.error().display().c_str());
            return 1;
        }
        if (std::string_view(v.name) == "Home") to_start = stored->id;
        if (v.last_status == nullptr) continue;
        auto run = conn.prepare(
            "INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 52428800)");
        if (!run || !run->bind(1, stored->id) || !run->bind(2, time::format_rfc3339_offset({now - 4000, 0})) ||
            !run->bind(3, time::format_rfc3339_offset({now - 3700, 0})) || !run->bind(4, v.last_status) ||
            !run->bind(5, v.message ? std::optional<std::string>(v.message) : std::nullopt) || !run->execute()) {
            return 1;
        }
    }
    std::printf("%lld\n", static_cast<long long>(to_start));
    return 0;
}

int seed_busy(int profiles, const char* cron) {
    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        return 1;
    }
    const char* home = std::getenv("HOME");
    for (int p = 0; p < profiles; ++p) {
        profile::NewProfile n;
        n.name = "Busy " + std::to_string(p);
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", kScreenshotToken, "store1"});
        n.backup_id = "busy-" + std::to_string(p);
        n.paths = {std::string(home != nullptr ? home : "/tmp") + "/Documents"};
        n.schedule = profile::Schedule{profile::ScheduleType::Custom, std::nullopt, std::nullopt, std::string(cron)};
        if (auto stored = db->insert_profile(n); !stored) {
            std::fprintf(stderr, "%s\n", stored.error().display().c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "variety") return seed_variety();
    if (argc == 4 && std::string(argv[1]) == "busy") return seed_busy(std::atoi(argv[2]), argv[3]);
    if (argc != 3 && argc != 4) {
        std::fprintf(
            stderr,
            "usage: seed_profiles PROFILES RUNS [EVENTS] | seed_profiles variety | seed_profiles busy PROFILES CRON\n");
        return 2;
    }
    return seed(std::atoi(argv[1]), std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 100);
}
