// ListProfiles of the real service beside its floor, at 10, 100 and 1,000 profiles (each with an
// API token in the vault, as a user's profiles have): a client on a private bus asks the service
// for its profile list and, in turn, a plain GDBus object of this program for the same text
// (bench/support/floor_service.hpp): what the bus and GDBus cost for an answer of that length.
// The Profiles and Restore pages ask for the list at every visit.
//
//   list_profiles_bench [ROUNDS=40] [DAEMON] [COUNTS=10,100,1000]
//
// Prints for each count the answer's size, the medians of ROUNDS calls of each, taken in turn, and
// their ratio, and the service's processor time per call over its calls. Not a test: it asserts
// nothing about speed. Everything happens below a throw-away home (bench/support) with a
// dbus-daemon of its own.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/floor_service.hpp"
#include "bench/support/private_service.hpp"
#include "bench/support/throwaway_home.hpp"
#include "bench/support/timing.hpp"
#include "core/base/process.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "glib/glib_ptr.hpp"

using namespace corvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using corvanta::bench::ms_since;
using corvanta::bench::wait_for;

constexpr const char* kBusName = bench::ServiceOnPrivateBus::kBusName;
constexpr const char* kObjectPath = "/ch/quillfern/corvanta/daemon";

// One call answering a string: the text, or none with the error printed.
std::optional<std::string> ask(GDBusConnection* connection, const char* name, const char* path, const char* member) {
    glib::Ptr<GError> error;
    glib::Ptr<GVariant> r(g_dbus_connection_call_sync(connection, name, path, name, member, nullptr,
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                      glib::out(error)));
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", member, error ? error->message : "?");
        return std::nullopt;
    }
    const gchar* text = nullptr;
    g_variant_get(r.get(), "(&s)", &text);
    return std::string(text);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// User and system time of a process, in ms.
double process_cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2) {
        return 0;
    }
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Profiles up to `count`, each with an API token (its secret goes to the vault), as the desktop
// program stores them.
bool add_profiles(db::Database& db, int from, int count) {
    for (int i = from; i < count; ++i) {
        profile::NewProfile n;
        n.name = fmt::format("Profile {:04}", i);
        n.enabled = true;
        n.repository = pbs_repository::encode_repository(
            {"alice@pbs", "backup-nas", fmt::format("nightly=5f2b7c1e-8a9d-4e3f-b6c2-{:012}", i), "store1"});
        n.backup_id = fmt::format("host-{}", i);
        n.paths = {"/home/alice/Documents", "/home/alice/Pictures"};
        n.excludes = {"*.tmp", "node_modules"};
        n.schedule.type = profile::ScheduleType::Daily;
        n.schedule.time = "03:00";
        if (auto stored = db.insert_profile(n); !stored) {
            std::fprintf(stderr, "%s\n", stored.error().display().c_str());
            return false;
        }
    }
    return true;
}

// An edit of profile `id` as another program's connection makes it: its time of change moved.
bool touch_profile(db::Database& db, int id, int round) {
    auto stmt = db.connection().prepare("UPDATE profiles SET updated_at = ?1 WHERE id = ?2");
    const std::string when =
        fmt::format("2026-12-01T{:02}:{:02}:{:02}+00:00", round / 3600 % 24, round / 60 % 60, round % 60);
    if (!stmt || !stmt->bind(1, when) || !stmt->bind(2, static_cast<std::int64_t>(id)) || !stmt->execute()) {
        std::fprintf(stderr, "the profile could not be changed\n");
        return false;
    }
    return true;
}

int run(const fs::path& daemon, const bench::ThrowawayHome& sandbox, int rounds, const std::vector<int>& counts) {
    // Opened before the service starts, as another program's connection beside it.
    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        return 1;
    }
    auto started = bench::ServiceOnPrivateBus::start(daemon, sandbox.root() / "run");
    if (!started) return 1;
    const std::string& address = started->address();
    GDBusConnection* const connection = started->connection();
    const process::Child& service = started->service();

    // The service's own start (its first scheduler pass, the clean-up of the data folder) is no
    // part of any call: timing begins once its processor time stood still for half a second.
    const auto settling = Clock::now();
    double last_cpu = -1;
    while (Clock::now() - settling < std::chrono::seconds(10)) {
        const double cpu = process_cpu_ms(service.pid());
        if (cpu == last_cpu) break;
        last_cpu = cpu;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("the service settled %.0f ms after taking its name (%.0f ms of processor time)\n", ms_since(settling),
                last_cpu);
    std::printf("%d calls of each in turn, medians of the round trip at the caller:\n", rounds);
    int stored = 0;
    for (const int count : counts) {
        if (!add_profiles(*db, stored, count)) return 1;
        stored = count;
        auto text = ask(connection, kBusName, kObjectPath, "ListProfiles");
        if (!text) return 1;
        const std::size_t bytes = text->size();
        std::optional<bench::FloorService> floor;
        floor.emplace(address, std::move(*text));
        if (!floor->ready()) {
            std::fprintf(stderr, "the floor's object did not start\n");
            return 1;
        }
        for (int i = 0; i < 5; ++i) {
            if (!ask(connection, kBusName, kObjectPath, "ListProfiles")) return 1;
            if (!ask(connection, bench::FloorService::kName, "/floor", "Get")) return 1;
        }
        // A page's visit asks for a list that has not changed since the last: the service lists
        // the vault folder and compares, and answers the list it kept.
        std::vector<double> service_ms;
        std::vector<double> edited_ms;
        std::vector<double> floor_ms;
        double service_cpu_ms = 0;
        double edited_cpu_ms = 0;
        for (int i = 0; i < rounds; ++i) {
            double cpu_before = process_cpu_ms(service.pid());
            auto start = Clock::now();
            if (!ask(connection, kBusName, kObjectPath, "ListProfiles")) return 1;
            service_ms.push_back(ms_since(start));
            service_cpu_ms += process_cpu_ms(service.pid()) - cpu_before;
            start = Clock::now();
            if (!ask(connection, bench::FloorService::kName, "/floor", "Get")) return 1;
            floor_ms.push_back(ms_since(start));
            // The visit after an edit: one profile's row changed by another connection, so the
            // service reads the rows and the vault folder again and writes the answer anew.
            if (!touch_profile(*db, 1 + i % count, i)) return 1;
            cpu_before = process_cpu_ms(service.pid());
            start = Clock::now();
            if (!ask(connection, kBusName, kObjectPath, "ListProfiles")) return 1;
            edited_ms.push_back(ms_since(start));
            edited_cpu_ms += process_cpu_ms(service.pid()) - cpu_before;
        }
        floor.reset();
        if (!wait_for([&] { return !bench::name_has_owner(connection, bench::FloorService::kName); },
                      std::chrono::seconds(10))) {
            std::fprintf(stderr, "the floor kept its name\n");
            return 1;
        }
        std::printf(
            "%5d profiles (answer %7.1f KiB): floor %8.2f ms; ListProfiles %8.2f ms: %.2f x the floor, service "
            "processor %.2f ms a call; after an edit %8.2f ms: %.2f x the floor, service processor %.2f ms a call\n",
            count, static_cast<double>(bytes) / 1024.0, median(floor_ms), median(service_ms),
            median(service_ms) / median(floor_ms), service_cpu_ms / rounds, median(edited_ms),
            median(edited_ms) / median(floor_ms), edited_cpu_ms / rounds);
    }
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("load average: %s\n", load.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const fs::path daemon = argc > 2 && *argv[2] != '\0' ? fs::path(argv[2]) : fs::path(CORVANTA_DAEMON_PROGRAM);
    std::vector<int> counts;
    for (const char* p = argc > 3 ? argv[3] : "10,100,1000"; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 0) break;
        if (counts.empty() || n > counts.back()) counts.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
    }
    const auto sandbox = bench::ThrowawayHome::create("list-profiles-bench");
    if (!sandbox) return 1;
    sandbox->use_fake_client(bench::source_tree_fake_client());
    // The children (bus, service) are ended when their handles go, inside run(), before the
    // throw-away home is removed.
    return run(daemon, *sandbox, rounds, counts);
}
