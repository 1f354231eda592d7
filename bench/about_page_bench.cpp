// The About page under a display (bench/about-page-bench.sh runs it in a throw-away home with the
// fake backup client). RUNS times the page is built into a shown window and made the visible page,
// until its first frame is drawn; the backup client's version is asked on a worker meanwhile, so
// the frame does not wait for it. For comparison, the version probe alone (the time the GTK thread
// would lose if it asked the client itself), and how long until the version line is filled in.
// Prints median and worst times. Not a test: it asserts nothing.
//
//   bench/about-page-bench.sh [BUILD] [RUNS=30]
#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/gtk_loop.hpp"
#include "bench/support/page_window.hpp"
#include "core/base/log.hpp"
#include "core/client/pbs/credentials.hpp"
#include "gui/about/about.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ms_between;
using bench::settle;

bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return bench::iterate_until(done, limit);
}

std::string version_line(GtkWidget* page) {
    GtkWidget* row = util::find_child_by_name(page, "about-version");
    const char* text = row != nullptr ? adw_action_row_get_subtitle(ADW_ACTION_ROW(row)) : nullptr;
    return text != nullptr ? text : "";
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: about_page_bench [RUNS=30]\n");
        return 2;
    }
    bench::PageWindow shown;
    bench::FrameTimes frame;
    if (!bench::open_page_window(shown, frame)) return 1;
    std::vector<double> filled_ms;
    const std::string bare = about::version_subtitle(std::nullopt);
    bench::ShownFigures figures;
    GtkWidget* page = bench::time_page_shown(
        shown, frame, runs, "about", [&] { return about::build_page(GTK_WINDOW(shown.window)); }, figures,
        [&](GtkWidget* built, Clock::time_point start) {
            if (!iterate_until([&] { return version_line(built) != bare; })) {
                std::printf("the version line was never filled in (is the backup client there?)\n");
                return false;
            }
            filled_ms.push_back(ms_between(start, Clock::now()));
            return true;
        });
    if (page == nullptr) return 1;
    std::vector<double> probe_ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        if (!pbs::pbs_client_version()) {
            std::printf("the backup client gave no version\n");
            return 1;
        }
        probe_ms.push_back(ms_between(start, Clock::now()));
    }
    std::printf("version line: %s\n", version_line(page).c_str());
    bench::print_median("shown: page built and made visible", figures.build_ms);
    bench::print_median("shown: to first frame (build, layout, drawing; work only)", figures.work_ms);
    bench::print_median("shown: to first frame drawn (wall clock; goal under 100 ms)", figures.wall_ms);
    bench::print_median("version line filled in from the worker", filled_ms);
    bench::print_median("the client's version probe alone (kept off the GTK thread)", probe_ms);
    gtk_window_destroy(GTK_WINDOW(shown.window));
    return 0;
}
