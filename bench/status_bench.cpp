// The status methods' round trips over the bus, as the tray and the dashboard poll them.
//
//   status_bench measure CALLS        times CALLS calls of ListStatuses and of ListRecentActivity(500)
//                                     to the service on DBUS_SESSION_BUS_ADDRESS and prints the figures
//   status_bench inproc CALLS         times the same two answers built in this process (the service's
//                                     own work, JSON included, without the bus)
//
// bench/status-bench.sh runs `measure` against a real service on a private bus, its database
// filled by seed_profiles.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/store/db/db.hpp"
#include "daemon/service/service.hpp"
#include "glib/glib_ptr.hpp"

namespace {

using namespace corvanta;

// Times calls that answer a text and prints one line of figures for each. One mode goes over the
// session bus with blocking calls, the other asks a service object built in this process; both
// drop five warm-up rounds, keep the durations of the rest and hand them to the same summary and
// printing code. The exit status is 0 when all figures were printed, 1 when the database, the bus
// or a call failed, and 2 for a wrong command line.
struct Figures {
    double median_ms, p95_ms, min_ms, max_ms;
    std::size_t reply_bytes;
};

// Sorts its own copy and picks by index. With 100 samples the median is index 50, the upper of the
// two middle values, and p95 is index 95; with 30 samples they are index 15 and 28.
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
    // Starting at -5 gives five rounds that are run but not recorded: 30 calls mean 35 rounds and
    // 30 samples.
    for (int i = -5; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // The reply lives until the end of the round, so freeing it falls outside the measured
        // span, while building its text falls inside.
        const std::string reply = work();
        const auto end = std::chrono::steady_clock::now();
        if (i < 0) continue;
        // Overwritten each round, so the size printed is that of the last reply.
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
    // The service takes the opened database over; `db` is not used after this.
    daemon::DaemonService service(std::move(*db));
    print("in process: ListStatuses", calls, time_work([&] { return json::to_json(*service.list_statuses()); }, calls));
    print("in process: ListRecentActivity", calls,
          time_work([&] { return json::to_json(*service.list_recent_activity(500)); }, calls));
    // This one turns only the count into text, with no JSON, so its reply size is the number of
    // digits: 50 profiles give 2 bytes.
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
        // The expected type "(s)" turns a reply of another shape into an error, so the string can
        // be read below without a check of its own.
        glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
            bus, "ch.quillfern.corvanta.daemon", "/ch/quillfern/corvanta/daemon", "ch.quillfern.corvanta.daemon", member,
            args, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
        const auto end = std::chrono::steady_clock::now();
        // Checked before warm-up rounds are skipped, so a service that does not answer ends the
        // program at the first call.
        if (!reply) {
            std::fprintf(stderr, "%s failed: %s\n", member, error ? error->message : "?");
            std::exit(1);
        }
        if (i < 0) continue;
        gsize len = 0;
        glib::Ptr<GVariant> s(g_variant_get_child_value(reply.get(), 0));
        // The length leaves out the terminating zero and covers the text alone, not the whole
        // D-Bus message.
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
    // Sinking the floating reference makes `limit` its owner, so one argument tuple can serve
    // every round instead of being consumed by a call.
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
    if (mode == "measure" && argc == 3) return measure(std::atoi(argv[2]));
    if (mode == "inproc" && argc == 3) return inproc(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: status_bench measure CALLS | inproc CALLS\n");
    return 2;
}
