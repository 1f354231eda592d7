// Measures catalog browsing through the service, end to end: a client on a private bus calls
// ListCatalog of the real corvanta-daemon, which runs the fake backup client on a generated dump
// of 1,000,000 lines (by default) and lists the folder of 10,000 files.
//
//   catalog_bus_bench [LINES] [DAEMON] [FAKE_CLIENT] [ROUNDS=5]
//
// Prints: the time of the first call (client run, dump read, catalog built, reply); then ROUNDS
// times, in turn, the floor (the same client's dump piped through `sort`, LC_ALL=C) and a
// refreshed call (the whole first listing again), with their medians and ratio; the service's
// resident memory (peak above its start, and kept after the first listing) beside the dump's size;
// whether the first catalog is still cached after two more snapshots' catalogs (the fake client
// not started again; and the time of that call); and cached calls of the large folder and of a
// small one, each measured at the caller from sending the call to having the reply, the large one
// in turn with its floor: the same reply text answered by a plain GDBus object of this program on
// a connection of its own (what the bus and GDBus cost on both ends for an answer of that size).
// Not a test: it asserts nothing about speed.
//
// Everything happens below a throw-away home (bench/support); the bus is a dbus-daemon of its own
// listening on a socket there.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/catalog_dump.hpp"
#include "bench/support/floor_service.hpp"
#include "bench/support/private_service.hpp"
#include "bench/support/throwaway_home.hpp"
#include "bench/support/timing.hpp"
#include "core/base/process.hpp"
#include "glib/glib_ptr.hpp"

using namespace corvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using corvanta::bench::ms_since;

constexpr const char* kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
constexpr const char* kSnapshot = "host/pc1/2024-05-01T10:00:00Z";
constexpr const char* kBusName = bench::ServiceOnPrivateBus::kBusName;
constexpr const char* kObjectPath = "/ch/quillfern/corvanta/daemon";

// How many times the fake client has been started so far: it logs each start as one line.
std::size_t client_starts(const fs::path& state) {
    std::ifstream calls(state / "calls.jsonl");
    std::size_t lines = 0;
    for (std::string line; std::getline(calls, line);) ++lines;
    return lines;
}

// One ListCatalog call: the number of entries in the answer (counted by their "name" keys), or
// none with the error printed.
std::optional<std::size_t> list_catalog(GDBusConnection* connection, const std::string& request) {
    glib::Ptr<GError> error;
    glib::Ptr<GVariant> r(g_dbus_connection_call_sync(connection, kBusName, kObjectPath, kBusName, "ListCatalog",
                                                      g_variant_new("(s)", request.c_str()), G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
    if (!r) {
        std::fprintf(stderr, "ListCatalog failed: %s\n", error ? error->message : "?");
        return std::nullopt;
    }
    const gchar* text = nullptr;
    g_variant_get(r.get(), "(&s)", &text);
    std::size_t count = 0;
    for (const char* p = text; (p = std::strstr(p, "\"name\":")) != nullptr; p += 7) ++count;
    return count;
}

// Resident memory of a process (VmRSS and VmHWM, KiB).
struct Memory {
    long rss_kib = 0;
    long peak_kib = 0;
};
Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) m.rss_kib = std::atol(line.c_str() + 6);
        if (line.starts_with("VmHWM:")) m.peak_kib = std::atol(line.c_str() + 6);
    }
    return m;
}

// The floor: the fake client's dump (on its standard error) piped through `sort`, as long as
// that takes.
double sort_floor_ms(const fs::path& state) {
    process::Command cmd(
        "/bin/sh",
        {"-c",
         R"(exec "$CORVANTA_PBS_CLIENT" catalog dump "$1" --repository="$2" 2>&1 >/dev/null | LC_ALL=C sort >/dev/null)",
         "floor", kSnapshot, "alice@pbs!nightly@backup-nas:store1"});
    cmd.stdio(process::StdioPreset::Silent);
    cmd.set_env("PBS_PASSWORD", kSecret);
    cmd.set_env("CORVANTA_FAKE_PBS_STATE", state.string());
    const auto start = Clock::now();
    auto out = process::run(cmd);
    const double ms = ms_since(start);
    if (!out || !out->success()) std::fprintf(stderr, "the floor's pipe failed\n");
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Timing {
    std::size_t entries = 0;
    double median = 0;
    double max = 0;
};

std::optional<Timing> time_cached(GDBusConnection* connection, const std::string& request, int rounds) {
    std::vector<double> ms;
    Timing t;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        auto n = list_catalog(connection, request);
        ms.push_back(ms_since(start));
        if (!n) return std::nullopt;
        t.entries = *n;
    }
    std::sort(ms.begin(), ms.end());
    t.median = ms[ms.size() / 2];
    t.max = ms.back();
    return t;
}

// One call of the floor's "Get": its time in ms, or none.
std::optional<double> floor_call(GDBusConnection* connection) {
    const auto start = Clock::now();
    glib::Ptr<GVariant> r(g_dbus_connection_call_sync(connection, bench::FloorService::kName, "/floor",
                                                      bench::FloorService::kName, "Get", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!r) return std::nullopt;
    const gchar* text = nullptr;
    g_variant_get(r.get(), "(&s)", &text);
    // Read as the listing's answer is (its entries counted), so both sides do the same work.
    std::size_t count = 0;
    for (const char* p = text; (p = std::strstr(p, "\"name\":")) != nullptr; p += 7) ++count;
    const double ms = ms_since(start);
    return count > 0 ? std::optional(ms) : std::nullopt;
}

// The reply text of one ListCatalog call, or none.
std::optional<std::string> catalog_text(GDBusConnection* connection, const std::string& request) {
    glib::Ptr<GVariant> r(g_dbus_connection_call_sync(connection, kBusName, kObjectPath, kBusName, "ListCatalog",
                                                      g_variant_new("(s)", request.c_str()), G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!r) return std::nullopt;
    const gchar* text = nullptr;
    g_variant_get(r.get(), "(&s)", &text);
    return std::string(text);
}

int run(std::size_t lines, const fs::path& daemon, const bench::ThrowawayHome& sandbox, int rounds) {
    const std::size_t written = bench::write_dump(sandbox.state() / "dump.txt", lines);
    bench::write_catalog_server(sandbox.state(), kSecret, 3);

    const auto profile_id = bench::insert_catalog_profile(kSecret);
    if (!profile_id) return 1;

    auto started = bench::ServiceOnPrivateBus::start(daemon, sandbox.root() / "run");
    if (!started) return 1;
    const std::string& address = started->address();
    GDBusConnection* const connection = started->connection();
    const process::Child& service = started->service();

    const auto request_in = [&](const char* snapshot, const char* folder, bool refresh) {
        return fmt::format(
            R"({{"profile_id":{},"snapshot":"{}","archive_name":"root.pxar","parent_path":"{}","force_refresh":{}}})",
            *profile_id, snapshot, folder, refresh);
    };
    const auto request = [&](const char* folder) { return request_in(kSnapshot, folder, false); };
    const Memory start_memory = memory_of(service.pid());
    const auto first_start = Clock::now();
    const auto first = list_catalog(connection, request("big"));
    const double first_ms = ms_since(first_start);
    if (!first) return 1;
    const Memory after_first = memory_of(service.pid());

    // The floor and the listing again, in turn.
    std::vector<double> floor_ms;
    std::vector<double> again_ms;
    for (int i = 0; i < rounds; ++i) {
        floor_ms.push_back(sort_floor_ms(sandbox.state()));
        const auto start = Clock::now();
        if (!list_catalog(connection, request_in(kSnapshot, "big", true))) return 1;
        again_ms.push_back(ms_since(start));
    }
    const Memory after_rounds = memory_of(service.pid());

    // Two more snapshots' catalogs, then the first again.
    for (const char* other : {"host/pc1/2024-05-01T09:00:00Z", "host/pc1/2024-05-01T08:00:00Z"}) {
        if (!list_catalog(connection, request_in(other, "big", false))) return 1;
    }
    const Memory after_three = memory_of(service.pid());
    const std::size_t starts_before_back = client_starts(sandbox.state());
    const auto back_start = Clock::now();
    if (!list_catalog(connection, request("big"))) return 1;
    const double back_ms = ms_since(back_start);
    // Told by whether the client ran again, not by the time: for a small dump a fresh listing is
    // not much slower than a cached one.
    const bool back_cached = client_starts(sandbox.state()) == starts_before_back;

    const auto big = time_cached(connection, request("big"), 50);
    const auto small = time_cached(connection, request("home/user0"), 50);
    if (!big || !small) return 1;

    // The large folder's listing in turn with its floor, the same text from a plain GDBus object.
    auto big_text = catalog_text(connection, request("big"));
    if (!big_text) return 1;
    const std::size_t reply_bytes = big_text->size();
    bench::FloorService floor(address, std::move(*big_text));
    if (!floor.ready()) {
        std::fprintf(stderr, "the floor's object did not start\n");
        return 1;
    }
    std::vector<double> listing_turns;
    std::vector<double> floor_turns;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        if (!list_catalog(connection, request("big"))) return 1;
        listing_turns.push_back(ms_since(start));
        const auto f = floor_call(connection);
        if (!f) {
            std::fprintf(stderr, "the floor's call failed\n");
            return 1;
        }
        floor_turns.push_back(*f);
    }

    const double dump_mb = static_cast<double>(fs::file_size(sandbox.state() / "dump.txt")) / 1048576.0;
    const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    std::printf("dump lines:                              %zu (%.1f MiB)\n", written, dump_mb);
    std::printf("first call, %zu entries (dump, parse, reply):  %.0f ms\n", *first, first_ms);
    std::printf(
        "over %d rounds in turn: sort floor median %.0f ms, refreshed listing median %.0f ms: %.2f x the floor\n",
        rounds, median(floor_ms), median(again_ms), median(again_ms) / median(floor_ms));
    std::printf(
        "service memory: %.1f MiB at start, peak %.1f MiB above it (%.2f x the dump), kept %.1f MiB after the "
        "first listing (%.2f x the dump), %.1f MiB after the rounds\n",
        mib(start_memory.rss_kib), mib(after_first.peak_kib - start_memory.rss_kib),
        mib(after_first.peak_kib - start_memory.rss_kib) / dump_mb, mib(after_first.rss_kib - start_memory.rss_kib),
        mib(after_first.rss_kib - start_memory.rss_kib) / dump_mb, mib(after_rounds.rss_kib - start_memory.rss_kib));
    std::printf("after two more snapshots' catalogs (%.1f MiB kept above the start): the first again in %.1f ms (%s)\n",
                mib(after_three.rss_kib - start_memory.rss_kib), back_ms, back_cached ? "cached" : "dumped again");
    std::printf("cached call, %zu entries:            median %.2f ms, max %.2f ms\n", big->entries, big->median,
                big->max);
    std::printf(
        "cached call of %zu entries in turn with its floor (the same %.2f MiB answered by a plain GDBus object), 50 "
        "each: median %.2f ms against %.2f ms: %.2f x the floor\n",
        big->entries, static_cast<double>(reply_bytes) / 1048576.0, median(listing_turns), median(floor_turns),
        median(listing_turns) / median(floor_turns));
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("load average: %s\n", load.c_str());
    std::printf("cached call, %zu entries:              median %.2f ms, max %.2f ms\n", small->entries, small->median,
                small->max);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const fs::path daemon = argc > 2 ? fs::path(argv[2]) : fs::path(CORVANTA_DAEMON_PROGRAM);
    const fs::path fake = argc > 3 ? fs::path(argv[3]) : bench::source_tree_fake_client();
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const auto sandbox = bench::ThrowawayHome::create("catalog-bus-bench");
    if (!sandbox) return 1;
    sandbox->use_fake_client(fake);
    // The children (bus, service) are ended when their handles go, inside run(), before the
    // throw-away home is removed.
    return run(lines, daemon, *sandbox, rounds);
}
