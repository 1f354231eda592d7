// Measures the desktop program's link: decoding a ListRecentActivity(500) reply and a 10,000-entry
// ListCatalog reply with the desktop readers (MB/s), and the round trip of one call through the
// call runner (body on its worker, completion on the main loop). Not a test: it asserts nothing.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

std::string activity_reply() {
    std::vector<profile::ActivityLogEntry> entries;
    for (int i = 0; i < 500; ++i) {
        profile::ActivityLogEntry e;
        e.profile_id = i % 9;
        e.profile_name = "Profile " + std::to_string(i % 9) + " – Dokumente";
        e.run.id = i;
        e.run.profile_id = e.profile_id;
        e.run.started_at = time::Timestamp{1714557600 + i * 3600, 0};
        e.run.finished_at = time::Timestamp{1714557900 + i * 3600, 0};
        e.run.status = i % 5 == 0 ? profile::RunStatus::Failed : profile::RunStatus::Success;
        if (i % 5 == 0) e.run.error_message = "connection refused: backup-nas.example.org:8007";
        e.run.bytes_uploaded = 123456789ull * static_cast<unsigned>(i);
        e.run.snapshot_id = "host/pc/2024-05-01T10:00:00Z";
        entries.push_back(std::move(e));
    }
    return json::to_json(entries);
}

std::string catalog_reply() {
    restore::ListCatalogResponse r;
    r.parent_path = "home/alice/Documents";
    for (int i = 0; i < 10000; ++i) {
        r.entries.push_back({"file-" + std::to_string(i) + ".odt", "/home/alice/Documents/file-" + std::to_string(i) + ".odt",
                             i % 10 == 0, "Documents.pxar"});
    }
    r.archives = {"Documents.pxar", "Pictures.pxar", "staging.pxar"};
    r.suggested_archive = "Documents.pxar";
    return json::to_json(r);
}

template <class T>
void decode_bench(const char* label, const std::string& text) {
    const int rounds = 50;
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        auto value = dbus_client::parse_json<T>(text);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!value) {
            std::printf("%s: decode failed: %s\n", label, value.error().display().c_str());
            return;
        }
        best = std::min(best, s);
    }
    std::printf("%-28s %9zu bytes  best %8.3f ms  %8.1f MB/s\n", label, text.size(), best * 1e3,
                static_cast<double>(text.size()) / best / 1e6);
}

void spawn_bench() {
    GMainContext* ctx = g_main_context_default();
    const int rounds = 2000;
    std::vector<double> times;
    times.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        bool done = false;
        const auto start = Clock::now();
        dbus_runtime::spawn<int>([] { return dbus_runtime::Outcome<int>(1); }, [&](dbus_runtime::Outcome<int>) { done = true; });
        while (!done) g_main_context_iteration(ctx, TRUE);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("spawn round trip (empty body): median %.3f ms  p99 %.3f ms  over %d calls\n", times[rounds / 2] * 1e3,
                times[rounds * 99 / 100] * 1e3, rounds);
}

}  // namespace

int main() {
    decode_bench<std::vector<profile::ActivityLogEntry>>("ListRecentActivity(500)", activity_reply());
    decode_bench<restore::ListCatalogResponse>("ListCatalog (10,000 entries)", catalog_reply());
    spawn_bench();
    return 0;
}
