// The Restore page under a display against the service on the current session bus
// (bench/restore-page-bench.sh sets up a private one, with the fake backup client). The program
// stores one profile whose group holds SNAPSHOTS snapshots (1,000 by default), the newest with a
// catalog whose folder "big" holds 10,000 files, builds the real page into a shown window, then
// RUNS times each:
//   - the snapshot list loaded again (ListSnapshots through the service),
//   - the folder "big" loaded again (ListCatalog; the service answers from its cache),
//   - a search typed over that folder and deleted again, keystroke by keystroke.
// Each is timed on the GTK thread from the service's answer (or the search entry's change) to the
// first frame drawn after it (the rows the user sees) and to the frame in which the last row the
// page adds without the user scrolling is in (restore::kEagerSnapshotRows snapshots,
// restore::kEagerRows rows of a folder; the rest follow on scrolling),
// as wall time and as the GTK thread's processor time. Meanwhile a high-priority timeout ticks
// every 2 ms and records the longest gap between two of its ticks: the longest time the thread was
// busy without turning its main loop (drawing included). The load average beside each figure says
// how busy the machine was. Not a test: it asserts nothing.
//
//   bench/restore-page-bench.sh [BUILD] [RUNS=10] [SNAPSHOTS=1000]
#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/catalog_dump.hpp"
#include "bench/support/frame_times.hpp"
#include "bench/support/gtk_loop.hpp"
#include "core/base/log.hpp"
#include "gui/restore/browser.hpp"
#include "gui/restore/page.hpp"
#include "i18n/i18n.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ms_between;
using bench::settle;

bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return bench::iterate_until(done, limit);
}

constexpr const char* kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
// What the search types, one keystroke at a time, before deleting it again.
constexpr std::string_view kTyped = "report 042";

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// The longest gap between two ticks of a 2 ms timeout at high priority since the last reset.
struct StallMeter {
    Clock::time_point last = Clock::now();
    double longest_ms = 0;

    void reset() {
        last = Clock::now();
        longest_ms = 0;
    }
    void tick() {
        const auto now = Clock::now();
        longest_ms = std::max(longest_ms, ms_between(last, now));
        last = now;
    }
};

// One timed load: from its start (the answer, or the keystroke) to the first frame drawn after it
// and to the frame in which `complete` first holds.
struct Load {
    bool active = false;
    Clock::time_point start{};
    double start_cpu = 0;
    std::optional<double> first_ms, first_cpu, full_ms, full_cpu;
    double stall_ms = 0;
    double load = 0;
    std::function<bool()> complete;
};

struct Figures {
    std::vector<double> first_ms, first_cpu, full_ms, full_cpu, stall_ms, load;

    void add(const Load& l) {
        first_ms.push_back(*l.first_ms);
        first_cpu.push_back(*l.first_cpu);
        full_ms.push_back(*l.full_ms);
        full_cpu.push_back(*l.full_cpu);
        stall_ms.push_back(l.stall_ms);
        load.push_back(l.load);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void print(const char* label, const Figures& f) {
    std::printf("%s  (%zu, load %.1f-%.1f)\n", label, f.first_ms.size(),
                *std::min_element(f.load.begin(), f.load.end()), worst(f.load));
    std::printf(
        "  first frame after it: wall median %7.2f worst %7.2f ms | GTK thread CPU median %7.2f worst %7.2f ms\n",
        median(f.first_ms), worst(f.first_ms), median(f.first_cpu), worst(f.first_cpu));
    std::printf(
        "  last row drawn:       wall median %7.2f worst %7.2f ms | GTK thread CPU median %7.2f worst %7.2f ms\n",
        median(f.full_ms), worst(f.full_ms), median(f.full_cpu), worst(f.full_cpu));
    std::printf("  longest GTK thread stall:                                       median %7.2f worst %7.2f ms\n",
                median(f.stall_ms), worst(f.stall_ms));
}

struct Bench {
    GtkWidget* window = nullptr;
    GtkWidget* page = nullptr;
    AdwToastOverlay* overlay = nullptr;
    StallMeter stall;
    Load current;
    long painted = 0;

    void begin(std::function<bool()> complete) {
        current = Load{};
        current.active = true;
        current.start = Clock::now();
        current.start_cpu = thread_cpu_ms();
        current.load = load_average();
        current.complete = std::move(complete);
        stall.reset();
    }

    void after_paint() {
        ++painted;
        if (!current.active) return;
        const auto now = Clock::now();
        const double cpu = thread_cpu_ms();
        if (!current.first_ms) {
            current.first_ms = ms_between(current.start, now);
            current.first_cpu = cpu - current.start_cpu;
        }
        if (current.complete && current.complete()) {
            current.full_ms = ms_between(current.start, now);
            current.full_cpu = cpu - current.start_cpu;
            current.stall_ms = stall.longest_ms;
            current.active = false;
        }
    }

    // Runs `start` (which makes `begin` be called, at once or when an answer arrives) and waits
    // until the load is complete; false after a message when it never is.
    bool run(const char* what, const std::function<void()>& start, GtkWidget* list) {
        current = Load{};
        start();
        if (!iterate_until([&] { return current.full_ms.has_value(); })) {
            int rows = 0;
            for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r))
                ++rows;
            GtkWidget* last = gtk_widget_get_last_child(list);
            std::printf("%s: never complete (%s, complete %d, %ld frames; %d rows, the last %s)\n", what,
                        current.active ? "answer arrived" : "no answer",
                        current.complete ? static_cast<int>(current.complete()) : -1, painted, rows,
                        last != nullptr ? gtk_widget_get_name(last) : "-");
            return false;
        }
        settle();
        return true;
    }
};

GtkListBox* list_named(GtkWidget* page, const char* name) {
    GtkWidget* w = restore::find_typed(page, name, GTK_TYPE_LIST_BOX);
    return w != nullptr ? GTK_LIST_BOX(w) : nullptr;
}

std::size_t row_count(GtkListBox* list) {
    std::size_t n = 0;
    for (GtkWidget* r = gtk_widget_get_first_child(GTK_WIDGET(list)); r != nullptr;
         r = gtk_widget_get_next_sibling(r)) {
        ++n;
    }
    return n;
}

// True when the file list holds every row the page adds for the state and the search without the
// user scrolling: the parent row, the matching entries (or the info row) up to kEagerRows, the
// last of them showing what it should (rows already there are given new contents in place).
bool file_rows_in(GtkListBox* list, const restore::PageState& s, std::string_view search) {
    const auto shown = restore::browser::matching(s.entries, search);
    const std::size_t parent = s.current_path.empty() ? 0 : 1;
    const std::size_t rows = std::min(parent + std::max<std::size_t>(shown.size(), 1), restore::kEagerRows);
    if (row_count(list) != rows) return false;
    std::string last_name = "catalog-parent";
    if (rows > parent) {
        last_name = shown.empty() ? "restore-info-row"
                                  : restore::browser::selection_key(s.entries.entries[shown[rows - 1 - parent]]);
    }
    GtkWidget* last = gtk_widget_get_last_child(GTK_WIDGET(list));
    return last != nullptr && last_name == gtk_widget_get_name(last);
}

int run_bench(int runs, std::size_t snapshots) {
    Bench b;
    b.window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(b.window), 1280, 800);
    b.overlay = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
    gtk_window_set_child(GTK_WINDOW(b.window), GTK_WIDGET(b.overlay));
    b.page = restore::build_page(GTK_WINDOW(b.window), b.overlay);
    adw_toast_overlay_set_child(b.overlay, b.page);
    gtk_window_present(GTK_WINDOW(b.window));
    settle();
    GdkFrameClock* clock = gtk_widget_get_frame_clock(b.window);
    if (clock == nullptr) {
        std::printf("window not shown\n");
        return 1;
    }
    g_signal_connect(clock, "after-paint",
                     G_CALLBACK(+[](GdkFrameClock*, gpointer data) { static_cast<Bench*>(data)->after_paint(); }), &b);
    // The frame clock keeps ticking, so a change that draws nothing new still ends in a frame.
    gtk_widget_add_tick_callback(
        b.window, +[](GtkWidget*, GdkFrameClock*, gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
        nullptr);
    g_timeout_add_full(
        G_PRIORITY_HIGH, 2,
        +[](gpointer data) -> gboolean {
            static_cast<StallMeter*>(data)->tick();
            return G_SOURCE_CONTINUE;
        },
        &b.stall, nullptr);
    restore::detail::set_toast_observer([](const std::string& text) { std::printf("toast: %s\n", text.c_str()); });

    auto ctx = restore::page_ctx();
    GtkListBox* snapshot_list = list_named(b.page, "restore-snapshots-list");
    GtkListBox* files = list_named(b.page, "restore-file-list");
    GtkWidget* search = restore::find_typed(b.page, "restore-search", GTK_TYPE_SEARCH_ENTRY);
    if (!ctx || snapshot_list == nullptr || files == nullptr || search == nullptr) {
        std::printf("the page lacks its lists\n");
        return 1;
    }
    const restore::StatePtr state = ctx->state;
    const auto snapshots_in = [&] {
        return state->snapshots.size() == snapshots &&
               row_count(snapshot_list) == std::min(snapshots, restore::kEagerSnapshotRows);
    };
    const auto folder_in = [&] { return file_rows_in(files, *state, restore::search_text(b.page)); };

    // Every answer of the kind asked for starts the timing.
    std::string awaited;
    std::function<bool()> awaited_complete;
    restore::detail::set_answer_observer([&](std::string_view what) {
        if (what == awaited) b.begin(awaited_complete);
    });
    const auto on_answer = [&](const char* what, std::function<bool()> complete) {
        awaited = what;
        awaited_complete = std::move(complete);
    };

    // The profiles, then the snapshots: the first load, not counted.
    on_answer("snapshots", snapshots_in);
    if (!b.run(
            "first snapshot list", [] { restore::refresh(); }, GTK_WIDGET(snapshot_list)))
        return 1;

    Figures snapshot_figures;
    for (int r = 0; r < runs; ++r) {
        if (!b.run(
                "snapshot list", [&] { restore::load_snapshots(b.page, b.overlay, state, *state->profile_id); },
                GTK_WIDGET(snapshot_list))) {
            return 1;
        }
        snapshot_figures.add(b.current);
    }

    // The newest snapshot, its archive root.pxar, the folder "big".
    GtkWidget* newest = gtk_widget_get_first_child(GTK_WIDGET(snapshot_list));
    gtk_list_box_select_row(snapshot_list, GTK_LIST_BOX_ROW(newest));
    settle();
    const auto open_big = [&] {
        state->in_archive = true;
        state->current_archive = "root.pxar";
        state->current_path = "big";
        restore::load_catalog(b.page, b.overlay, state);
    };
    on_answer("folder", folder_in);
    if (!b.run("first folder", open_big, GTK_WIDGET(files))) return 1;
    if (state->entries.size() != bench::kBigFolderChildren) {
        std::printf("the folder holds %zu entries, not %zu\n", state->entries.size(), bench::kBigFolderChildren);
        return 1;
    }
    Figures folder_figures;
    for (int r = 0; r < runs; ++r) {
        if (!b.run("folder", open_big, GTK_WIDGET(files))) return 1;
        folder_figures.add(b.current);
    }

    // Keystrokes: each change of the text starts the timing when the entry reports it.
    awaited.clear();
    std::function<void()> keystroke = [&] { b.begin(folder_in); };
    gulong hook = g_signal_add_emission_hook(
        g_signal_lookup("search-changed", GTK_TYPE_SEARCH_ENTRY), 0,
        +[](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
            auto* run = static_cast<std::function<void()>*>(data);
            (*run)();
            return TRUE;
        },
        &keystroke, nullptr);
    Figures typed_figures, deleted_figures;
    for (int r = 0; r < runs; ++r) {
        for (std::size_t n = 1; n <= kTyped.size(); ++n) {
            const std::string text(kTyped.substr(0, n));
            if (!b.run(
                    "keystroke", [&] { gtk_editable_set_text(GTK_EDITABLE(search), text.c_str()); }, GTK_WIDGET(files)))
                return 1;
            typed_figures.add(b.current);
        }
        for (std::size_t n = kTyped.size(); n-- > 0;) {
            const std::string text(kTyped.substr(0, n));
            if (!b.run(
                    "keystroke", [&] { gtk_editable_set_text(GTK_EDITABLE(search), text.c_str()); }, GTK_WIDGET(files)))
                return 1;
            deleted_figures.add(b.current);
        }
    }
    g_signal_remove_emission_hook(g_signal_lookup("search-changed", GTK_TYPE_SEARCH_ENTRY), hook);

    std::printf("renderer: %s; timed from the answer (or the entry's search-changed) on the GTK thread\n",
                std::getenv("GSK_RENDERER") != nullptr ? std::getenv("GSK_RENDERER") : "default");
    char label[160];
    std::snprintf(label, sizeof label, "snapshot list, %zu snapshots", snapshots);
    print(label, snapshot_figures);
    std::snprintf(label, sizeof label, "folder of %zu entries", bench::kBigFolderChildren);
    print(label, folder_figures);
    std::snprintf(label, sizeof label, "search keystroke typed over it (\"%.*s\", one letter at a time)",
                  static_cast<int>(kTyped.size()), kTyped.data());
    print(label, typed_figures);
    print("search keystroke deleted (back to the whole folder)", deleted_figures);
    restore::detail::set_answer_observer(nullptr);
    restore::detail::set_toast_observer(nullptr);
    gtk_window_destroy(GTK_WINDOW(b.window));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const long snapshots = argc > 2 ? std::atol(argv[2]) : 1000;
    const char* state = std::getenv("CORVANTA_FAKE_PBS_STATE");
    if (runs <= 0 || snapshots <= 0 || state == nullptr) {
        std::fprintf(stderr, "usage: restore_page_bench [RUNS=10] [SNAPSHOTS=1000] (bench/restore-page-bench.sh)\n");
        return 2;
    }
    if (!gtk_init_check()) {
        std::printf("no display: run under xvfb-run\n");
        return 1;
    }
    adw_init();
    i18n::init();
    log::init(log::Filter::parse("warn"));
    // The big folder and a few thousand lines more, so the catalog is read quickly.
    bench::write_dump(std::filesystem::path(state) / "dump.txt", bench::kBigFolderChildren + 5000);
    bench::write_catalog_server(state, kSecret, static_cast<std::size_t>(snapshots));
    if (!bench::insert_catalog_profile(kSecret)) return 1;
    return run_bench(runs, static_cast<std::size_t>(snapshots));
}
