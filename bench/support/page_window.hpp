// The start shared by the benchmarks of single pages: the toolkit, translations and the saved
// settings started as the desktop program starts them, and a shown window whose stack holds a
// placeholder page, with its frames recorded, and the rounds that show a page in it. Header only,
// like frame_times.hpp.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/support/frame_times.hpp"
#include "bench/support/gtk_loop.hpp"
#include "core/base/log.hpp"
#include "gui/settings/settings_apply.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::bench {

struct PageWindow {
    GtkWidget* window = nullptr;
    GtkWidget* stack = nullptr;  // holds the page "other" (a placeholder) until a page is added
};

// The toolkit, translations, logging and the saved settings, started as the program starts them;
// false (after saying why) when there is no display.
inline bool start_toolkit() {
    if (!gtk_init_check()) {
        std::printf("no display: run under xvfb-run\n");
        return false;
    }
    adw_init();
    i18n::init();
    log::init(log::Filter::parse("warn"));
    settings_apply::apply_loaded();
    return true;
}

// Starts everything and shows the window; false (after saying why) when there is no display or
// the window was not shown. `frame` records the window's frames from then on.
inline bool open_page_window(PageWindow& out, FrameTimes& frame) {
    if (!start_toolkit()) return false;
    out.window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(out.window), 1100, 720);
    out.stack = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(out.stack), gtk_label_new("placeholder"), "other");
    gtk_window_set_child(GTK_WINDOW(out.window), out.stack);
    gtk_window_present(GTK_WINDOW(out.window));
    settle();
    if (!watch_frames(out.window, frame)) {
        std::printf("window not shown\n");
        return false;
    }
    return true;
}

// The figures of a page shown round after round, one entry per round.
struct ShownFigures {
    std::vector<double> build_ms;  // built, put into the stack and made visible
    std::vector<double> work_ms;   // that and its first frame's layout and drawing
    std::vector<double> wall_ms;   // to its first frame drawn, on the wall clock
};

// Shows the page `build` makes, named `name` in the window's stack, `runs` times, each in place of
// the one before, and times it to its first frame drawn. `after_frame`, when given, then runs with
// the page and the round's start; false from it ends the rounds. Returns the last page, or null
// (after saying why) when no frame was drawn or `after_frame` said false.
inline GtkWidget* time_page_shown(
    PageWindow& shown, FrameTimes& frame, int runs, const char* name, const std::function<GtkWidget*()>& build,
    ShownFigures& out, const std::function<bool(GtkWidget*, std::chrono::steady_clock::time_point)>& after_frame = {}) {
    const auto next_frame = [&](long before) {
        return iterate_until([&] { return frame.painted > before; }, std::chrono::seconds(10));
    };
    GtkStack* stack = GTK_STACK(shown.stack);
    GtkWidget* page = nullptr;
    for (int r = 0; r < runs; ++r) {
        if (page != nullptr) {
            gtk_stack_set_visible_child_name(stack, "other");
            gtk_stack_remove(stack, page);
            next_frame(frame.painted);
            settle();
        }
        const long before = frame.painted;
        const auto start = std::chrono::steady_clock::now();
        page = build();
        gtk_stack_add_named(stack, page, name);
        gtk_stack_set_visible_child_name(stack, name);
        const auto built = std::chrono::steady_clock::now();
        if (!next_frame(before)) {
            std::printf("no frame drawn\n");
            return nullptr;
        }
        out.build_ms.push_back(ms_between(start, built));
        out.work_ms.push_back(ms_between(start, built) + frame.work_ms());
        out.wall_ms.push_back(ms_between(start, frame.end));
        if (after_frame && !after_frame(page, start)) return nullptr;
        settle();
    }
    return page;
}

// One line of figures: the median and the worst of `ms`.
inline void print_median(const char* label, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-62s median %7.2f ms   worst %7.2f ms   (%zu runs)\n", label, ms[ms.size() / 2], ms.back(),
                ms.size());
}

}  // namespace corvanta::bench
