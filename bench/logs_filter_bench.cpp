// Measures the log page's filtering per keystroke over 500 entries: the filter alone (texts, the
// three tests) and, with a display, the whole "changed" handler of the search field on the real
// page (the filter, rows shown or hidden), then that plus the layout and drawing of the next frame
// (its work only, not the wait for the frame clock's tick); and once, the load that builds the
// rows. Prints median and worst times per keystroke. Not a test: it asserts nothing.
//
//   xvfb-run -a build/bench/logs_filter_bench        (bench/logs-filter-bench.sh does this)
#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/frame_times.hpp"
#include "gui/log/logs.hpp"
#include "gui/log/logs_model.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<profile::ActivityLogEntry> sample_entries() {
    std::vector<profile::ActivityLogEntry> entries;
    const time::Timestamp now = time::now();
    for (int i = 0; i < 500; ++i) {
        profile::ActivityLogEntry e;
        e.profile_id = i % 20 + 1;
        e.profile_name = "Profile " + std::to_string(i % 20) + " \u2013 Dokumente";
        e.run.id = 500 - i;
        e.run.profile_id = e.profile_id;
        e.run.started_at = time::Timestamp{now.seconds - i * 1800 - 300, 0};
        e.run.finished_at = time::Timestamp{now.seconds - i * 1800, 0};
        switch (i % 10) {
            case 0:
                e.run.status = profile::RunStatus::Failed;
                e.run.error_message = "Error: connection refused: backup-nas.example.org:8007";
                break;
            case 1: e.run.status = profile::RunStatus::Skipped; break;
            case 2:
                e.is_system = true;
                e.profile_id = 0;
                e.profile_name = "Snapshot mount";
                e.system_kind = "snapshot_mount";
                e.run.status = profile::RunStatus::Success;
                break;
            default:
                e.run.status = profile::RunStatus::Success;
                e.run.bytes_uploaded = 123456789ULL * static_cast<unsigned>(i + 1);
                e.run.snapshot_id = "host/pc/2024-05-01T10:00:00Z";
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

struct Figures {
    double median_ms = 0;
    double worst_ms = 0;
};

Figures summarize(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

// Every prefix of the typed text, then deleting it again, several times over: one keystroke each.
std::vector<std::string> keystrokes() {
    const std::string typed = "profile 1";  // matches 55 of 500 entries at its end, all at its start
    std::vector<std::string> texts;
    for (int round = 0; round < 5; ++round) {
        for (std::size_t n = 1; n <= typed.size(); ++n) texts.push_back(typed.substr(0, n));
        for (std::size_t n = typed.size(); n-- > 0;) texts.push_back(typed.substr(0, n));
    }
    return texts;
}

void print(const char* label, const Figures& f, std::size_t count) {
    std::printf("%-52s median %7.2f ms   worst %7.2f ms   (%zu keystrokes)\n", label, f.median_ms, f.worst_ms, count);
}

}  // namespace

int main() {
    const auto texts = keystrokes();
    logs::LogPageState state;
    state.entries = sample_entries();
    state.profile_names = logs::profile_names_from_entries(state.entries);

    std::vector<double> model_ms;
    std::size_t matched = 0;
    for (const std::string& text : texts) {
        state.search_text = text;
        const auto start = Clock::now();
        matched += logs::filter_entries(state).size();
        model_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    print("filter alone (500 entries)", summarize(model_ms), texts.size());

    if (!gtk_init_check()) {
        std::printf("no display: the page figures need one (run under xvfb-run)\n");
        return matched == 0 ? 1 : 0;
    }
    adw_init();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
    GtkWidget* page = logs::build_page(GTK_WINDOW(window));
    gtk_window_set_child(GTK_WINDOW(window), page);
    gtk_window_present(GTK_WINDOW(window));
    const auto load_start = Clock::now();
    logs::on_entries_loaded(state.entries);
    std::printf("%-52s %7.2f ms\n", "page: one load of 500 entries (first rows shown)",
                std::chrono::duration<double, std::milli>(Clock::now() - load_start).count());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    GtkWidget* search = nullptr;
    for (GtkWidget* w = page; w != nullptr;) {
        // The search field is found by its widget name (depth-first).
        const char* name = gtk_widget_get_name(w);
        if (name != nullptr && std::string(name) == logs::kSearchName) {
            search = w;
            break;
        }
        if (GtkWidget* child = gtk_widget_get_first_child(w)) {
            w = child;
            continue;
        }
        while (w != nullptr && gtk_widget_get_next_sibling(w) == nullptr) w = gtk_widget_get_parent(w);
        if (w != nullptr) w = gtk_widget_get_next_sibling(w);
    }
    if (search == nullptr) {
        std::printf("search field not found\n");
        return 1;
    }

    // The work of one frame: from its "before-paint" to its "after-paint" (layout and drawing),
    // without the wait for the frame clock's tick.
    bench::FrameTimes frame;
    if (!bench::watch_frames(window, frame)) {
        std::printf("no frame clock\n");
        return 1;
    }

    std::vector<double> handler_ms;
    std::vector<double> frame_ms;
    for (const std::string& text : texts) {
        const long painted_before = frame.painted;
        const auto start = Clock::now();
        gtk_editable_set_text(GTK_EDITABLE(search), text.c_str());
        const double handler = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        handler_ms.push_back(handler);
        // Until one frame has been laid out and drawn after the keystroke (or one second passed).
        const auto deadline = start + std::chrono::seconds(1);
        while (Clock::now() < deadline && frame.painted == painted_before) g_main_context_iteration(nullptr, TRUE);
        frame_ms.push_back(handler + frame.work_ms());
    }
    print("page: search handler (filter, rows shown or hidden)", summarize(handler_ms), texts.size());
    print("page: handler + layout and drawing of one frame", summarize(frame_ms), texts.size());
    gtk_window_destroy(GTK_WINDOW(window));
    return 0;
}
