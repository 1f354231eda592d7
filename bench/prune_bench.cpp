// The activity log's clean-up against a backlog of old runs, and how long a query waits behind it.
//
//   prune_bench [RUNS=175200,1000000] [PROFILES=10] [GAP_MS=10]
//
// Everything happens below a throw-away home (bench/support). For each backlog a database file is
// filled with PROFILES profiles and RUNS runs older than the retention (30 days; one a minute, the
// profiles in turn), and each profile's newest run an hour ago (tests/support/old_runs). The service's clean-up then
// runs on a thread of its own in a real file, while the main thread asks what a status list asks (each profile's latest
// run and latest success under the database lock) every GAP_MS milliseconds: each query's time from asking for the lock
// to its answer is a wait.
//
// Two ways in turn, each on a fresh copy of the same file (synced to the disk first): the one statement the clean-up
// used to run under the lock for the whole backlog ("one statement"), and the service's clean-up as it is now, batch by
// batch ("batches"). 175,200 runs are two years of hourly runs of 10 profiles.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/throwaway_home.hpp"
#include "core/base/paths.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "daemon/service/service.hpp"
#include "tests/support/old_runs.hpp"

namespace {

using namespace corvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRetainDays = 30;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<long> parse_list(const char* text) {
    std::vector<long> values;
    std::string s(text);
    std::size_t at = 0;
    while (at <= s.size()) {
        const std::size_t comma = std::min(s.find(',', at), s.size());
        if (comma > at) values.push_back(std::atol(s.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    return values;
}

bool fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return false;
}

// The clean-up as one statement under the lock for the whole backlog, as it was before it went
// batch by batch.
Result<void> one_statement(daemon::DaemonService& service) {
    const auto cutoff = app_settings::activity_log_cutoff(app_settings::load_app_settings().log_retention);
    if (!cutoff) return {};
    auto db = service.lock_db();
    auto& conn = db->connection();
    CORVANTA_TRY(auto runs, conn.prepare("DELETE FROM runs WHERE started_at < ?1 AND id NOT IN ("
                                         " SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY profile_id"
                                         "   ORDER BY id DESC) AS n FROM runs) WHERE n = 1"
                                         " UNION"
                                         " SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY profile_id"
                                         "   ORDER BY id DESC) AS n FROM runs WHERE status = 'success') WHERE n = 1)"));
    CORVANTA_TRY_VOID(runs.bind(1, db::format_dt(*cutoff)));
    CORVANTA_TRY_VOID(runs.execute());
    CORVANTA_TRY(auto events, conn.prepare("DELETE FROM system_events WHERE occurred_at < ?1"));
    CORVANTA_TRY_VOID(events.bind(1, db::format_dt(*cutoff)));
    CORVANTA_TRY_VOID(events.execute());
    return {};
}

bool sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

struct Figures {
    double clean_up_ms = 0;
    std::vector<double> waits;
    long left = 0;
};

bool measure(const fs::path& file, const fs::path& template_file, bool batches, int gap_ms, Figures& out) {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(file.string() + suffix);
    fs::copy_file(template_file, file, fs::copy_options::overwrite_existing);
    // On the disk before the service opens it, as the file of a service's start has long been: a
    // copy still being written back made the clean-up's first commit wait for its hundreds of MiB
    // (the sync of the log's header, 190-300 ms), which is the copy's cost, not the clean-up's.
    if (!sync_file(file)) return fail("could not sync the copy of the database file");
    auto db = db::Database::open();
    if (!db) return fail(db.error().display());
    daemon::DaemonService service(std::move(*db));
    std::atomic<bool> done{false};
    std::string error;
    const auto started = Clock::now();
    std::thread cleaner([&] {
        if (batches) {
            if (auto r = service.prune_old_activity_log(); !r) error = r.error().display();
        } else if (auto r = one_statement(service); !r) {
            error = r.error().display();
        }
        out.clean_up_ms = ms(Clock::now() - started);
        done = true;
    });
    // Let the clean-up take the lock first, as at the service's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    while (!done) {
        const auto asked = Clock::now();
        {
            auto locked = service.lock_db();
            if (auto rows = locked->list_profile_run_summaries(); !rows) error = rows.error().display();
        }
        out.waits.push_back(ms(Clock::now() - asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    cleaner.join();
    if (!error.empty()) return fail(error);
    auto locked = service.lock_db();
    auto count = locked->connection().prepare("SELECT COUNT(*) FROM runs");
    if (!count || !count->step()) return fail("could not count the runs left");
    out.left = static_cast<long>(count->get_int64(0).value_or(-1));
    return true;
}

void report(const char* way, Figures f) {
    std::sort(f.waits.begin(), f.waits.end());
    const auto at = [&](double q) {
        return f.waits.empty() ? 0.0
                               : f.waits[std::min(f.waits.size() - 1,
                                                  static_cast<std::size_t>(q * static_cast<double>(f.waits.size())))];
    };
    std::printf(
        "  %-14s clean-up %9.0f ms  queries %6zu  wait median %7.2f ms  p99 %7.2f ms  longest %8.2f ms  runs left %ld\n",
        way, f.clean_up_ms, f.waits.size(), at(0.5), at(0.99), f.waits.empty() ? 0.0 : f.waits.back(), f.left);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<long> backlogs = parse_list(argc > 1 ? argv[1] : "175200,1000000");
    const int profiles = argc > 2 ? std::atoi(argv[2]) : 10;
    const int gap_ms = argc > 3 ? std::atoi(argv[3]) : 10;

    const auto sandbox = bench::ThrowawayHome::create("prune-bench");
    if (!sandbox) return 1;
    if (!app_settings::update_app_settings(
            [](app_settings::AppSettings& s) { s.log_retention.retain_days = kRetainDays; })) {
        std::fprintf(stderr, "could not set the retention\n");
        return 1;
    }
    const fs::path file = paths::data_dir() / "corvanta.db";
    const fs::path template_file = paths::data_dir() / "template.db";
    std::printf("clean-up of old runs (%d profiles, retention %u days), a status query every %d ms beside it\n",
                profiles, kRetainDays, gap_ms);
    for (const long runs : backlogs) {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
        const auto seeding = Clock::now();
        if (auto seeded = testing::seed_old_runs(profiles, runs, kRetainDays + 10); !seeded) {
            fail(seeded.error().display());
            return 1;
        }
        fs::rename(file, template_file);
        std::printf("%ld old runs (seeded in %.1f s, %.0f MiB)\n", runs, ms(Clock::now() - seeding) / 1000,
                    static_cast<double>(fs::file_size(template_file)) / (1 << 20));
        for (const bool batches : {false, true}) {
            Figures f;
            if (!measure(file, template_file, batches, gap_ms, f)) return 1;
            report(batches ? "batches" : "one statement", std::move(f));
        }
    }
    return 0;
}
