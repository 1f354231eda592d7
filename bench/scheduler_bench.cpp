// CPU time of one scheduler tick with many profiles of mixed schedules.
//
//   scheduler_bench [PROFILES] [TICKS]   (defaults 200 and 600)
//
// Everything happens below a throw-away home (bench/support). The profiles are a fifth hourly, a
// fifth daily, a fifth weekly, a fifth cron expressions, and the rest at-login or disabled; the
// ticks walk minute by minute from a Monday 00:00 (UTC), so they see the first ticks of hours
// (hourly slots due and started) as well as quiet minutes. The backup start is a stand-in that
// answers "started" at once: the figures are the scheduler's own work (profile listing, slot rules,
// fired tests and records), measured as the calling thread's CPU time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/support/throwaway_home.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "daemon/monitors/scheduler.hpp"
#include "daemon/service/service.hpp"

namespace {

using namespace corvanta;

double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

profile::Schedule schedule_for(int i) {
    profile::Schedule s;
    const std::string hhmm = std::to_string(i % 24) + ":" + std::to_string((i * 7) % 60);
    switch (i % 5) {
        case 0: s.type = profile::ScheduleType::Hourly; break;
        case 1: s.type = profile::ScheduleType::Daily; s.time = hhmm; break;
        case 2: s.type = profile::ScheduleType::Weekly; s.time = hhmm; s.weekday = static_cast<std::uint8_t>(1 + i % 7); break;
        case 3: {
            static const char* const crons[] = {"*/15 * * * *", "0 9-17 * * MON-FRI", "30 2 1 * *", "0 0 * * SUN",
                                                "5,35 */2 * * *", "0 0 12 * * *"};
            s.type = profile::ScheduleType::Custom;
            s.cron_expr = crons[i % 6];
            break;
        }
        default: s.type = profile::ScheduleType::OnLogin; break;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int profiles = argc > 1 ? std::atoi(argv[1]) : 200;
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 600;

    const auto sandbox = bench::ThrowawayHome::create("scheduler-bench");
    if (!sandbox) return 1;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();

    int rc = 0;
    {
        auto db = db::Database::open();
        if (!db) {
            std::fprintf(stderr, "%s\n", db.error().display().c_str());
            return 1;
        }
        for (int i = 0; i < profiles; ++i) {
            profile::NewProfile n;
            n.name = "Profile " + std::to_string(i);
            n.enabled = i % 10 != 9;
            n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "", "store1"});
            n.backup_id = "host-" + std::to_string(i);
            n.paths = {"/home/alice/Documents"};
            n.schedule = schedule_for(i);
            if (!db->insert_profile(n)) {
                std::fprintf(stderr, "could not add a profile\n");
                return 1;
            }
        }
        daemon::DaemonService service(std::move(*db));
        std::uint64_t starts = 0;
        const daemon::scheduler::BackupStarter start = [&](std::int64_t, bool) -> Result<profile::BackupStartResult> {
            ++starts;
            profile::BackupStartResult r;
            r.run_id = static_cast<std::int64_t>(starts);
            r.started = true;
            return r;
        };

        const time::Timestamp monday = time::timestamp_from_civil({2025, 3, 10, 0, 0, 0, 0});
        std::vector<double> all;
        std::vector<double> quiet;  // ticks that started nothing
        for (int t = 0; t < ticks; ++t) {
            const time::Timestamp at{monday.seconds + 60LL * t, 0};
            const auto before_starts = starts;
            const double begin = thread_cpu_ms();
            daemon::scheduler::tick(service, start, at);
            const double spent = thread_cpu_ms() - begin;
            all.push_back(spent);
            if (starts == before_starts) quiet.push_back(spent);
        }
        const auto report = [](const char* what, std::vector<double> v) {
            if (v.empty()) return;
            std::sort(v.begin(), v.end());
            double sum = 0;
            for (double x : v) sum += x;
            std::printf("%-26s n=%4zu  mean %.3f ms  median %.3f ms  p95 %.3f ms  max %.3f ms\n", what, v.size(),
                        sum / static_cast<double>(v.size()), v[v.size() / 2], v[v.size() * 95 / 100], v.back());
        };
        std::printf("scheduler tick, %d profiles, %d ticks (one per minute), %llu starts\n", profiles, ticks,
                    static_cast<unsigned long long>(starts));
        report("every tick", all);
        report("ticks without a start", quiet);
        if (all.empty()) rc = 1;
    }
    return rc;
}
