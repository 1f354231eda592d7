// The start shared by the benchmarks of single pages: the toolkit, translations and the saved
// settings started as the desktop program starts them, and a shown window whose stack holds a
// placeholder page, with its frames recorded. Header only, like frame_times.hpp.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/support/frame_times.hpp"
#include "bench/support/gtk_loop.hpp"
#include "core/base/log.hpp"
#include "gui/pages/settings_apply.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::bench {

struct PageWindow {
    GtkWidget* window = nullptr;
    GtkWidget* stack = nullptr;  // holds the page "other" (a placeholder) until a page is added
};

// Starts everything and shows the window; false (after saying why) when there is no display or
// the window was not shown. `frame` records the window's frames from then on.
inline bool open_page_window(PageWindow& out, FrameTimes& frame) {
    if (!gtk_init_check()) {
        std::printf("no display: run under xvfb-run\n");
        return false;
    }
    adw_init();
    i18n::init();
    log::init(log::Filter::parse("warn"));
    settings_apply::apply_loaded();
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

// One line of figures: the median and the worst of `ms`.
inline void print_median(const char* label, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-62s median %7.2f ms   worst %7.2f ms   (%zu runs)\n", label, ms[ms.size() / 2], ms.back(),
                ms.size());
}

}  // namespace corvanta::bench
