// The Restore page's first snapshot row with many profiles and a slow backup client, under a
// display against the service on the current session bus (bench/restore-first-row-bench.sh sets
// up a private one, with the fake backup client). The program stores PROFILES profiles (20 by
// default) on one server, the first of them (the one the page chooses) with a few snapshots, and
// makes every call of the backup client take DELAY_MS (200 by default) before it answers. Then,
// RUNS times each:
//   - one listing: ListSnapshots of the chosen profile, called straight over the bus;
//   - the page chosen: a new page built into a shown window and refreshed, as the window does when
//     the page is chosen, timed to the first frame drawn with a snapshot row in the list.
// Between two page runs the program waits until the page's stored keys (ListEncryptionKeyRecords,
// the service's own records: no server is asked) have answered, and reports that time too: the
// page runs no listing beside the chosen profile's own. The goal: the first row within 1.5 times
// one listing. Not a test: it asserts nothing.
//
//   bench/restore-first-row-bench.sh [BUILD] [RUNS=5] [PROFILES=20] [DELAY_MS=200]
#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/gtk_loop.hpp"
#include "bench/support/page_window.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/restore/page.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ms_between;

constexpr const char* kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
constexpr int kChosenSnapshots = 5;

// The modelled server: the token, and a few snapshots of the first profile's group; every call of
// the client waits `delay_ms` first, as a slow server's would.
void write_server(const std::filesystem::path& state, int delay_ms) {
    std::string list;
    for (int i = 0; i < kChosenSnapshots; ++i) {
        if (i > 0) list.push_back(',');
        list += fmt::format(R"({{"backup-id":"pc01","backup-time":{},"size":4096,"archives":["root.pxar"]}})",
                            1714557600 - i * 3600);
    }
    std::ofstream(state / "server.json", std::ios::binary)
        << fmt::format(R"({{"credentials":[{{"auth_id":"alice@pbs!nightly","secret":"{}"}}],
                  "datastores":{{"store1":{{"namespaces":[],"snapshots":[{}]}}}}}})",
                       kSecret, list);
    std::ofstream(state / "control.json", std::ios::binary)
        << fmt::format(R"({{"rules":[{{"sleep":{}}}]}})", static_cast<double>(delay_ms) / 1000.0);
}

// Profiles "Profile 01" to "Profile NN" (backup ids pc01...), in the order ListProfiles gives them;
// the id of the first, or none after a message.
std::optional<std::int64_t> insert_profiles(int count) {
    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "database: %s\n", db.error().display().c_str());
        return std::nullopt;
    }
    std::optional<std::int64_t> first;
    for (int i = 1; i <= count; ++i) {
        profile::NewProfile n;
        n.name = fmt::format("Profile {:02}", i);
        n.enabled = true;
        n.repository =
            pbs_repository::encode_repository({"alice", "backup-nas", "nightly=" + std::string(kSecret), "store1"});
        n.backup_id = fmt::format("pc{:02}", i);
        n.paths = {"/home/alice"};
        auto stored = db->insert_profile(n);
        if (!stored) {
            std::fprintf(stderr, "profile: %s\n", stored.error().display().c_str());
            return std::nullopt;
        }
        if (!first) first = stored->id;
    }
    return first;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

bool has_snapshot_row(GtkWidget* list) {
    for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r)) {
        if (restore::snapshot_path_from_name(gtk_widget_get_name(r))) return true;
    }
    return false;
}

struct PageRun {
    double first_row_ms = 0;
    double keys_ms = 0;
};

// Builds a new page into the window, refreshes it as choosing the page does, and times the first
// frame drawn with a snapshot row; then waits for the page's stored keys.
std::optional<PageRun> choose_page(GtkWidget* window, AdwToastOverlay* overlay) {
    GtkWidget* page = restore::build_page(GTK_WINDOW(window), overlay);
    adw_toast_overlay_set_child(overlay, page);
    GtkWidget* list = restore::find_typed(page, "restore-snapshots-list", GTK_TYPE_LIST_BOX);
    const auto ctx = restore::page_ctx();
    if (list == nullptr || !ctx) return std::nullopt;
    const restore::StatePtr state = ctx->state;
    struct Watch {
        GtkWidget* list;
        Clock::time_point start;
        std::optional<double> drawn_ms;
    } watch{list, Clock::now(), std::nullopt};
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    const gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                                auto* w = static_cast<Watch*>(data);
                                                if (!w->drawn_ms && has_snapshot_row(w->list)) {
                                                    w->drawn_ms = ms_between(w->start, Clock::now());
                                                }
                                            }),
                                            &watch);
    restore::refresh();
    const bool drawn = bench::iterate_until([&] { return watch.drawn_ms.has_value(); }, std::chrono::seconds(600));
    g_signal_handler_disconnect(clock, handler);
    if (!drawn) {
        std::printf("no snapshot row within 600 s\n");
        return std::nullopt;
    }
    const bool keys = bench::iterate_until([&] { return !state->keys_loading; }, std::chrono::seconds(600));
    if (!keys) {
        std::printf("the stored keys never answered\n");
        return std::nullopt;
    }
    return PageRun{*watch.drawn_ms, ms_between(watch.start, Clock::now())};
}

// One ListSnapshots of `profile_id`, called straight over the bus (on this thread: nothing else
// runs meanwhile).
std::optional<double> one_listing(std::int64_t profile_id) {
    const auto start = Clock::now();
    auto proxy = dbus_client::connect();
    if (!proxy) return std::nullopt;
    auto snapshots = dbus_client::list_snapshots(*proxy, profile_id);
    if (!snapshots || snapshots->size() != static_cast<std::size_t>(kChosenSnapshots)) {
        std::printf("ListSnapshots: %s\n", snapshots ? "wrong count" : snapshots.error().display().c_str());
        return std::nullopt;
    }
    return ms_between(start, Clock::now());
}

int run_bench(int runs, int profiles, int delay_ms, std::int64_t chosen) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    auto* overlay = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(overlay));
    gtk_window_present(GTK_WINDOW(window));
    bench::settle();
    // The frame clock keeps ticking, so every change ends in a frame.
    gtk_widget_add_tick_callback(
        window, +[](GtkWidget*, GdkFrameClock*, gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    restore::detail::set_toast_observer([](const std::string& text) { std::printf("toast: %s\n", text.c_str()); });

    std::vector<double> listing, first_row, keys;
    // A first round of each, not counted: the service's and the client's caches warm.
    if (!one_listing(chosen) || !choose_page(window, overlay)) return 1;
    for (int r = 0; r < runs; ++r) {
        const auto l = one_listing(chosen);
        const auto p = choose_page(window, overlay);
        if (!l || !p) return 1;
        listing.push_back(*l);
        first_row.push_back(p->first_row_ms);
        keys.push_back(p->keys_ms);
    }
    std::printf("%d profiles, every call of the backup client %d ms, %d runs\n", profiles, delay_ms, runs);
    std::printf("  one listing (ListSnapshots of the chosen profile):  median %8.1f worst %8.1f ms\n", median(listing),
                worst(listing));
    std::printf("  page chosen -> first snapshot row drawn:            median %8.1f worst %8.1f ms\n",
                median(first_row), worst(first_row));
    std::printf("  page chosen -> stored keys answered:                median %8.1f worst %8.1f ms\n", median(keys),
                worst(keys));
    std::printf("  first row / one listing: %.2f x (goal at most 1.5 x)\n", median(first_row) / median(listing));
    restore::detail::set_toast_observer(nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
    bench::settle();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int profiles = argc > 2 ? std::atoi(argv[2]) : 20;
    const int delay_ms = argc > 3 ? std::atoi(argv[3]) : 200;
    const char* state = std::getenv("CORVANTA_FAKE_PBS_STATE");
    if (runs <= 0 || profiles <= 0 || delay_ms < 0 || state == nullptr) {
        std::fprintf(stderr,
                     "usage: restore_first_row_bench [RUNS=5] [PROFILES=20] [DELAY_MS=200] "
                     "(bench/restore-first-row-bench.sh)\n");
        return 2;
    }
    if (!bench::start_toolkit()) return 1;
    write_server(state, delay_ms);
    const auto chosen = insert_profiles(profiles);
    if (!chosen) return 1;
    return run_bench(runs, profiles, delay_ms, *chosen);
}
