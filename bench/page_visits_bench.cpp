// The desktop program's pages visited in its real window under a display, against the service on
// the current session bus (bench/page-visits-bench.sh sets up a private one with 20 profiles of
// 500 runs each, 10,000 runs, and a profile "Bench" with SNAPSHOTS snapshots on the fake backup
// client's server). The window is the program's own shell; each page is shown by switching its
// stack as the sidebar does. For every visit:
//   - the time from the switch to the last frame drawn before the window stays quiet for
//     QUIET_MS (the page's final content), and
//   - the number of frames drawn in between (redraws),
// and the Restore and Log pages' times as ratios to a floor measured in the same run: the About
// page shown again (a switch that loads nothing).
// The first round is every page's first visit, the later rounds revisits (medians of them). The
// process's resident and proportional memory (VmRSS, Pss of smaps_rollup) is read with the
// overview settled, after every page was visited once, after three rounds and after ROUNDS rounds.
// The load average is printed beside the figures. Not a test: it asserts nothing.
// BENCH_FRAME_LOG=1 also prints each first visit's frames (when each began and how long its layout
// and drawing took) and when the Restore or Log page's answer arrived: where a visit's time goes.
//
//   bench/page-visits-bench.sh [BUILD] [ROUNDS=50] [TIMED_ROUNDS=5]
#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/catalog_dump.hpp"
#include "bench/support/gtk_loop.hpp"
#include "bench/support/page_window.hpp"
#include "gui/app/app.hpp"
#include "gui/app/window.hpp"
#include "gui/log/logs.hpp"
#include "gui/restore/page.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ms_between;

constexpr const char* kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";

struct Frames {
    long painted = 0;
    Clock::time_point last{};
    Clock::time_point began{};
    // With BENCH_FRAME_LOG set: every frame's start of layout and end of drawing.
    bool logging = false;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> log;
};

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// A field of a /proc/self file in kB ("Name:   123 kB"), as MiB.
double proc_mib(const char* file, const std::string& field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
    return 0;
}

struct Memory {
    double rss = 0;
    double pss = 0;
};

Memory memory_now() { return {proc_mib("/proc/self/status", "VmRSS"), proc_mib("/proc/self/smaps_rollup", "Pss")}; }

struct Visit {
    double final_ms = 0;
    long redraws = 0;
    double built_ms = 0;   // the page in place of its "Loading…" placeholder
    double answer_ms = 0;  // the Restore page's snapshot list or the Log page's entries arrived
    struct Frame {
        double at_ms = 0;    // its layout began, from the switch
        double work_ms = 0;  // its layout and drawing
    };
    std::vector<Frame> frames;  // with BENCH_FRAME_LOG set
};

// When the Restore page's snapshot list last arrived from the service.
thread_local Clock::time_point SNAPSHOTS_ANSWERED{};
// When the Log page's entries last arrived from the service.
thread_local Clock::time_point ENTRIES_ANSWERED{};

// Shows the page `name` and waits until no frame was drawn for `quiet_ms`: the time from the
// switch to the last frame, and the frames drawn.
Visit visit(Frames& frames, const char* name, int quiet_ms) {
    const long before = frames.painted;
    frames.log.clear();
    const auto start = Clock::now();
    GtkStack* stack = window::VIEW_STACK.get();
    gtk_stack_set_visible_child_name(stack, name);
    const auto limit = start + std::chrono::seconds(20);
    const std::string placeholder = std::string(name) + "-placeholder";
    std::optional<Clock::time_point> built;
    for (;;) {
        if (!built) {
            GtkWidget* child = gtk_stack_get_child_by_name(stack, name);
            if (child != nullptr && placeholder != gtk_widget_get_name(child)) built = Clock::now();
        }
        // Wake up at least every few milliseconds to look at the clock.
        guint tick = g_timeout_add(
            5, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (g_main_context_find_source_by_id(nullptr, tick) != nullptr) g_source_remove(tick);
        const auto now = Clock::now();
        auto last_change = frames.painted > before ? frames.last : start;
        // An answer is a change too: its rows are drawn in the frames after it.
        if (std::string_view(name) == "restore" && SNAPSHOTS_ANSWERED > last_change) last_change = SNAPSHOTS_ANSWERED;
        // The Restore page is complete only once its snapshot list is back, however long the
        // backup client takes to list it.
        const bool waiting = std::string_view(name) == "restore" && SNAPSHOTS_ANSWERED <= start;
        if ((!waiting && ms_between(last_change, now) >= quiet_ms) || now > limit) break;
    }
    Visit v;
    v.redraws = frames.painted - before;
    v.final_ms = v.redraws > 0 ? ms_between(start, frames.last) : 0;
    v.built_ms = built ? ms_between(start, *built) : 0;
    v.answer_ms = SNAPSHOTS_ANSWERED > start ? ms_between(start, SNAPSHOTS_ANSWERED) : 0;
    if (std::string_view(name) == "logs")
        v.answer_ms = ENTRIES_ANSWERED > start ? ms_between(start, ENTRIES_ANSWERED) : 0;
    v.frames.reserve(frames.log.size());
    for (const auto& [began, ended] : frames.log)
        v.frames.push_back({ms_between(start, began), ms_between(began, ended)});
    return v;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run(int rounds, int timed_rounds, int quiet_ms) {
    AdwApplication* app = adw_application_new("ch.quillfern.corvanta.bench", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app), nullptr, nullptr);
    window::APP.set(G_APPLICATION(app));
    window::APP_HOLD.emplace(G_APPLICATION(app));
    window::present(GTK_APPLICATION(app));
    if (!bench::iterate_until(
            [] {
                return window::MAIN_WINDOW.get() != nullptr &&
                       gtk_widget_get_mapped(GTK_WIDGET(window::MAIN_WINDOW.get()));
            },
            std::chrono::seconds(30))) {
        std::printf("window not shown\n");
        return 1;
    }
    Frames frames;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window::MAIN_WINDOW.get()));
    frames.logging = std::getenv("BENCH_FRAME_LOG") != nullptr;
    // A frame's first phase signal marks its start: the clock emits only the phases asked for.
    for (const char* phase : {"before-paint", "update", "layout", "paint"}) {
        g_signal_connect(clock, phase, G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                             auto* f = static_cast<Frames*>(data);
                             if (f->began <= f->last) f->began = Clock::now();
                         }),
                         &frames);
    }
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                         auto* f = static_cast<Frames*>(data);
                         f->last = Clock::now();
                         ++f->painted;
                         if (f->logging) f->log.emplace_back(f->began, f->last);
                     }),
                     &frames);
    restore::detail::set_answer_observer([](std::string_view what) {
        if (what == "snapshots") SNAPSHOTS_ANSWERED = Clock::now();
    });
    logs::detail::set_answer_observer([] { ENTRIES_ANSWERED = Clock::now(); });
    // The overview settles first (its first answers, the tray).
    Visit start = visit(frames, "dashboard", 2000);
    std::printf("overview settled: %.0f ms, %ld frames\n", start.final_ms, start.redraws);
    const Memory base = memory_now();

    std::vector<std::string> names;
    for (const auto& page : window::pages()) names.emplace_back(page.name);
    // The overview last, so each round starts and ends on it.
    std::rotate(names.begin(), names.begin() + 1, names.end());
    // BENCH_PAGES=restore,logs visits only those pages (and the overview), to find what a page keeps.
    if (const char* only = std::getenv("BENCH_PAGES")) {
        const std::string wanted = std::string(",") + only + ",dashboard,";
        std::erase_if(names, [&](const std::string& n) { return wanted.find("," + n + ",") == std::string::npos; });
    }

    std::map<std::string, Visit> first;
    std::map<std::string, std::vector<double>> again_ms, again_redraws;
    Memory after_one{}, after_three{};
    const double load_start = load_average();
    for (int r = 0; r < rounds; ++r) {
        const bool timed = r < timed_rounds;
        for (const std::string& name : names) {
            const Visit v = visit(frames, name.c_str(), timed ? quiet_ms : 150);
            if (r == 0) {
                first[name] = v;
                const Memory now = memory_now();
                std::printf("first visit of %-10s RSS %7.1f MiB, PSS %7.1f MiB\n", name.c_str(), now.rss, now.pss);
                if (frames.logging && v.answer_ms > 0) std::printf("  answered at %7.1f ms\n", v.answer_ms);
                for (const Visit::Frame& f : v.frames) {
                    std::printf("  frame at %7.1f ms: %6.1f ms of layout and drawing\n", f.at_ms, f.work_ms);
                }
            } else if (timed) {
                again_ms[name].push_back(v.final_ms);
                again_redraws[name].push_back(static_cast<double>(v.redraws));
            }
        }
        if (r == 0) after_one = memory_now();
        if (r == 2) after_three = memory_now();
    }
    const Memory end = memory_now();

    std::printf("\nload average %.2f at the start, %.2f at the end; quiet %d ms\n", load_start, load_average(),
                quiet_ms);
    std::printf("%-12s %16s %12s %12s %20s %16s\n", "page", "first visit ms", "built at ms", "redraws",
                "revisit ms (median)", "redraws (median)");
    for (const std::string& name : names) {
        std::printf("%-12s %16.1f %12.1f %12ld %20.1f %16.0f\n", name.c_str(), first[name].final_ms,
                    first[name].built_ms, first[name].redraws, median(again_ms[name]), median(again_redraws[name]));
    }
    if (first.count("restore") != 0) {
        std::printf("restore, first visit: the snapshot list answered at %.1f ms, final content %.1f ms after it\n",
                    first["restore"].answer_ms, first["restore"].final_ms - first["restore"].answer_ms);
    }
    // The floor: showing the About page again, a switch that loads nothing.
    const double floor_ms = median(again_ms["about"]);
    for (const char* name : {"restore", "logs"}) {
        if (first.count(name) == 0 || floor_ms <= 0) continue;
        std::printf("%s: first visit %.2f x, revisit %.2f x the floor (the About page shown again, %.1f ms)\n", name,
                    first[name].final_ms / floor_ms, median(again_ms[name]) / floor_ms, floor_ms);
    }
    std::printf("\nmemory (MiB)        RSS      PSS\n");
    std::printf("overview settled  %7.1f  %7.1f\n", base.rss, base.pss);
    std::printf("every page once   %7.1f  %7.1f   (+%.1f RSS, +%.1f PSS)\n", after_one.rss, after_one.pss,
                after_one.rss - base.rss, after_one.pss - base.pss);
    if (rounds >= 3) {
        std::printf("after 3 rounds    %7.1f  %7.1f\n", after_three.rss, after_three.pss);
        std::printf("after %d rounds   %7.1f  %7.1f   (+%.1f RSS, +%.1f PSS after the third)\n", rounds, end.rss,
                    end.pss, end.rss - after_three.rss, end.pss - after_three.pss);
    }
    std::fflush(stdout);
    window::hide_main_window();
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    const int timed_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int quiet_ms = argc > 3 ? std::atoi(argv[3]) : 500;
    if (rounds <= 0 || timed_rounds <= 0 || quiet_ms <= 0) {
        std::printf("usage: page_visits_bench [ROUNDS=50] [TIMED_ROUNDS=5] [QUIET_MS=500]\n");
        return 2;
    }
    // As the program's start does (BENCH_ARENAS=0 leaves glibc's default, as before it did).
    if (std::getenv("BENCH_ARENAS") == nullptr || std::string(std::getenv("BENCH_ARENAS")) != "0") {
        app::share_heap_arenas();
    }
    if (!bench::start_toolkit()) return 1;
    // The Restore page's first profile: "Bench" sorts before the seeded "Profile N".
    const char* state = std::getenv("CORVANTA_FAKE_PBS_STATE");
    if (state == nullptr) {
        std::printf("CORVANTA_FAKE_PBS_STATE is not set: run bench/page-visits-bench.sh\n");
        return 1;
    }
    const long snapshots = std::getenv("BENCH_SNAPSHOTS") != nullptr ? std::atol(std::getenv("BENCH_SNAPSHOTS")) : 200;
    bench::write_dump(std::filesystem::path(state) / "dump.txt", 20'000);
    bench::write_catalog_server(state, kSecret, static_cast<std::size_t>(std::max(1L, snapshots)));
    if (!bench::insert_catalog_profile(kSecret)) return 1;
    return run(rounds, timed_rounds, quiet_ms);
}
