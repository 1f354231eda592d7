// The backup start and the progress of a run, against a real service on a private bus with the
// fake backup client as the server (bench/backup-bench.sh sets all of that up):
//
//   backup_bench SERVER_PORT FOLDER STATE_DIR DAEMON_PID STARTS LINES
//
// 0. CreateProfile: a profile backing up FOLDER to the fake server on 127.0.0.1:SERVER_PORT (the
//    token secret the script put into the fake's server.json).
// 1. The fake client's own start-up: ten runs of its `version` command.
// 2. STARTS times: RunBackup with every check passing (a loopback server that accepts), the time
//    until the reply; each run is let finish before the next start. Just before each start, the
//    floor: a call of the service's Version (the same caller, bus and service, the start's work
//    left out).
// 3. The service's CPU time (user + system, all threads, from /proc) for a run whose client prints
//    LINES progress lines, less that of a run printing none: per 1,000 lines.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/timing.hpp"
#include "core/base/json/codec.hpp"
#include "core/base/process.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/store/db/db.hpp"
#include "glib/glib_ptr.hpp"

namespace {

using corvanta::bench::ms_since;

using namespace corvanta;
using Clock = std::chrono::steady_clock;

// The secret bench/backup-bench.sh gives the fake server.
constexpr const char* kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";

GDBusConnection* bus() {
    static GDBusConnection* c = [] {
        glib::Ptr<GError> error;
        GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error));
        if (conn == nullptr) {
            std::fprintf(stderr, "no bus: %s\n", error ? error->message : "?");
            std::exit(1);
        }
        return conn;
    }();
    return c;
}

glib::Ptr<GVariant> call(const char* member, GVariant* args) {
    glib::Ptr<GError> error;
    glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(bus(), "ch.quillfern.corvanta.daemon",
                                                          "/ch/quillfern/corvanta/daemon", "ch.quillfern.corvanta.daemon",
                                                          member, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                          glib::out(error)));
    if (!reply) {
        std::fprintf(stderr, "%s failed: %s\n", member, error ? error->message : "?");
        std::exit(1);
    }
    return reply;
}

std::string call_string(const char* member, GVariant* args) {
    auto reply = call(member, args);
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    return text;
}

// Waits until the profile's newest run is no longer running, reading the database directly (as
// the same user, through the environment's data folder), so the wait costs the service nothing;
// then a moment for the finish to release the profile.
void wait_finished(std::int64_t id) {
    auto db = db::Database::open();
    if (!db) std::exit(1);
    for (;;) {
        auto latest = db->latest_run_for_profile(id);
        if (latest && *latest && (*latest)->status != profile::RunStatus::Running) break;
        usleep(20000);
    }
    usleep(200000);
}

std::size_t fake_calls(const std::string& state) {
    std::ifstream in(state + "/calls.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

double cpu_ms(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    const double ticks = std::stod(f.at(11)) + std::stod(f.at(12));
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void write_rule(const std::string& state, int lines) {
    std::ofstream out(state + "/control.json");
    out << R"({"rules":[{"command":"backup","stderr":[)";
    for (int i = 0; i < lines; ++i) out << (i ? "," : "") << "\"Uploading chunk " << i << " of " << lines << "\"";
    out << R"(],"exit":0}]})";
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: backup_bench SERVER_PORT FOLDER STATE_DIR DAEMON_PID STARTS LINES\n");
        return 2;
    }
    const std::string port = argv[1];
    const std::string folder = argv[2];
    const std::string state = argv[3];
    const long daemon = std::atol(argv[4]);
    const int starts = std::atoi(argv[5]);
    const int lines = std::atoi(argv[6]);

    // 0. The profile.
    profile::NewProfile n;
    n.name = "Bench";
    n.enabled = true;
    n.repository = pbs_repository::encode_repository({"alice@pbs", "127.0.0.1:" + port, std::string("nightly=") + kSecret, "store1"});
    n.backup_id = "bench";
    n.paths = {folder};
    const std::string profile = json::to_json(n);
    const std::string created = call_string("CreateProfile", g_variant_new("(s)", profile.c_str()));
    const auto at = created.find("\"id\":");
    if (at == std::string::npos) {
        std::fprintf(stderr, "CreateProfile: %s\n", created.c_str());
        return 1;
    }
    const std::int64_t id = std::atoll(created.c_str() + at + 5);

    // 1. The fake client's start-up.
    const char* fake = std::getenv("CORVANTA_PBS_CLIENT");
    std::vector<double> fake_ms;
    for (int i = 0; i < 10; ++i) {
        const auto t = Clock::now();
        auto out = process::run(process::Command(fake, {"version"}));
        if (!out) return 1;
        fake_ms.push_back(ms_since(t));
    }
    std::printf("fake client start-up (version): median %.1f ms\n", percentile(fake_ms, 0.5));

    // 2. Start to reply.
    write_rule(state, 0);
    std::vector<double> reply_ms;
    std::vector<double> floor_ms;
    std::size_t calls_before_reply = 0;
    for (int i = 0; i < starts; ++i) {
        const auto f = Clock::now();
        (void)call_string("Version", nullptr);
        floor_ms.push_back(ms_since(f));
        const std::size_t calls = fake_calls(state);
        const auto t = Clock::now();
        const std::string reply = call_string("RunBackup", g_variant_new("(x)", id));
        reply_ms.push_back(ms_since(t));
        // The client runs the start made before answering (its backup call may have begun since).
        calls_before_reply += fake_calls(state) - calls;
        if (reply.find("\"started\":true") == std::string::npos) {
            std::fprintf(stderr, "not started: %s\n", reply.c_str());
            return 1;
        }
        wait_finished(id);
    }
    std::printf("RunBackup reply over %d starts: median %.1f ms, p90 %.1f ms, max %.1f ms\n", starts,
                percentile(reply_ms, 0.5), percentile(reply_ms, 0.9), percentile(reply_ms, 1.0));
    std::printf(
        "Version call in turn (the floor): median %.1f ms, p90 %.1f ms; the start's reply is %.2f x the floor\n",
        percentile(floor_ms, 0.5), percentile(floor_ms, 0.9), percentile(reply_ms, 0.5) / percentile(floor_ms, 0.5));
    std::printf("fake client calls logged by the time of the reply: %.2f per start (the backup call included when it "
                "had begun)\n",
                static_cast<double>(calls_before_reply) / starts);

    // 3. Service CPU per 1,000 progress lines.
    auto run_cpu = [&](int n) {
        write_rule(state, n);
        const double before = cpu_ms(daemon);
        const std::string reply = call_string("RunBackup", g_variant_new("(x)", id));
        if (reply.find("\"started\":true") == std::string::npos) std::exit(1);
        wait_finished(id);
        return cpu_ms(daemon) - before;
    };
    double base = 0;
    double full = 0;
    for (int i = 0; i < 3; ++i) {
        base += run_cpu(0);
        full += run_cpu(lines);
    }
    base /= 3;
    full /= 3;
    std::printf("service CPU: %.1f ms for a run without progress lines, %.1f ms with %d lines: %.2f ms per 1,000 lines\n",
                base, full, lines, (full - base) * 1000.0 / lines);
    return 0;
}
