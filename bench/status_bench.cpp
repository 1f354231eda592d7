// The status methods' round trips over the bus, as the tray and the dashboard poll them.
//
//   status_bench seed PROFILES RUNS [EVENTS]
//                                     fills the current user's database (XDG_DATA_HOME etc.) with
//                                     PROFILES profiles of RUNS runs each, plus EVENTS (default 100)
//                                     mount events
//   status_bench measure CALLS        times CALLS calls of ListStatuses and of ListRecentActivity(500)
//                                     to the service on DBUS_SESSION_BUS_ADDRESS and prints the figures
//   status_bench inproc CALLS         times the same two answers built in this process (the service's
//                                     own work, JSON included, without the bus)
//
// bench/status-bench.sh runs both against a real service on a private bus.
#include <gio/gio.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "daemon/service/service.hpp"
#include "glib/glib_ptr.hpp"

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
    // Half a million rows: one statement, rebound per row (the raw API, for its reset).
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(conn.handle(),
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
        n.schedule.type = profile::ScheduleType::Hourly;
        auto stored = db->insert_profile(n);
        if (!stored) {
            std::fprintf(stderr, "%s\n", stored.error().display().c_str());
            return 1;
        }
        // Hourly runs going back RUNS hours, interleaved between profiles; every tenth failed, and
        // the newest twenty of every fifth profile failed too (its latest success lies further back).
        for (int r = 0; r < runs; ++r) {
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

struct Figures {
    double median_ms, p95_ms, min_ms, max_ms;
    std::size_t reply_bytes;
};

Figures summarize(std::vector<double> ms, std::size_t bytes) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.front(), ms.back(), bytes};
}

void print(const char* label, int calls, const Figures& f) {
    std::printf("%-32s %d calls: median %.2f ms, p95 %.2f ms, min %.2f ms, max %.2f ms (reply %zu bytes)\n", label,
                calls, f.median_ms, f.p95_ms, f.min_ms, f.max_ms, f.reply_bytes);
}

template <class Work>
Figures time_work(Work&& work, int calls) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = -5; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = work();
        const auto end = std::chrono::steady_clock::now();
        if (i < 0) continue;
        bytes = reply.size();
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return summarize(std::move(ms), bytes);
}

int inproc(int calls) {
    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        return 1;
    }
    daemon::DaemonService service(std::move(*db));
    print("in process: ListStatuses", calls, time_work([&] { return json::to_json(*service.list_statuses()); }, calls));
    print("in process: ListRecentActivity", calls,
          time_work([&] { return json::to_json(*service.list_recent_activity(500)); }, calls));
    print("in process: list_profiles", calls,
          time_work([&] { return std::to_string(service.list_profiles()->size()); }, calls));
    return 0;
}

Figures time_calls(GDBusConnection* bus, const char* member, GVariant* args_template, int calls) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = -5; i < calls; ++i) {  // five warm-up calls
        GVariant* args = args_template ? g_variant_ref(args_template) : nullptr;
        const auto start = std::chrono::steady_clock::now();
        glib::Ptr<GError> error;
        glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
            bus, "ch.quillfern.corvanta.daemon", "/ch/quillfern/corvanta/daemon", "ch.quillfern.corvanta.daemon", member,
            args, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
        const auto end = std::chrono::steady_clock::now();
        if (!reply) {
            std::fprintf(stderr, "%s failed: %s\n", member, error ? error->message : "?");
            std::exit(1);
        }
        if (i < 0) continue;
        gsize len = 0;
        glib::Ptr<GVariant> s(g_variant_get_child_value(reply.get(), 0));
        g_variant_get_string(s.get(), &len);
        bytes = len;
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return summarize(std::move(ms), bytes);
}

int measure(int calls) {
    glib::Ptr<GError> error;
    glib::Ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
        return 1;
    }
    glib::Ptr<GVariant> limit(g_variant_ref_sink(g_variant_new("(u)", 500u)));
    const struct {
        const char* label;
        const char* member;
        GVariant* args;
    } runs[] = {{"ListStatuses", "ListStatuses", nullptr}, {"ListRecentActivity(500)", "ListRecentActivity", limit.get()}};
    for (const auto& r : runs) {
        print(r.label, calls, time_calls(bus.get(), r.member, r.args, calls));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seed" && (argc == 4 || argc == 5)) {
        return seed(std::atoi(argv[2]), std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 100);
    }
    if (mode == "measure" && argc == 3) return measure(std::atoi(argv[2]));
    if (mode == "inproc" && argc == 3) return inproc(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: status_bench seed PROFILES RUNS [EVENTS] | measure CALLS | inproc CALLS\n");
    return 2;
}
