// The Settings page against the service on the current session bus (bench/settings-page-bench.sh
// sets up a private one with 50 profiles). RUNS times the page is built into a shown window and
// made the visible page, until its first frame is drawn; RUNS times a switch row is changed, until
// the change is saved and applied (the row's handler: load, check, save, apply) and until the
// service has copied the global defaults into every profile and its answer is back on the GTK
// thread. Prints median and worst times. Not a test: it asserts nothing.
//
//   bench/settings-page-bench.sh [BUILD] [RUNS=30]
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
#include "core/store/app_settings.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/settings/settings.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: settings_page_bench [RUNS=30]\n");
        return 2;
    }
    bench::PageWindow shown;
    bench::FrameTimes frame;
    if (!bench::open_page_window(shown, frame)) return 1;
    // Shown: built, put into the stack and made visible, then its first frame.
    bench::ShownFigures figures;
    GtkWidget* page = bench::time_page_shown(
        shown, frame, runs, "settings", [&] { return settings::build_page(GTK_WINDOW(shown.window)); }, figures);
    if (page == nullptr) return 1;

    // A change: one switch row turned, saved, applied and copied into the profiles.
    GtkWidget* row_switch = util::find_child_by_name(page, "settings-ac-power");
    if (row_switch == nullptr) {
        std::printf("no AC power row\n");
        return 1;
    }
    std::vector<double> handler_ms, copied_ms;
    for (int r = 0; r < runs; ++r) {
        const bool on = gtk_switch_get_active(GTK_SWITCH(row_switch)) == FALSE;
        const auto start = Clock::now();
        gtk_switch_set_active(GTK_SWITCH(row_switch), on);
        handler_ms.push_back(ms_between(start, Clock::now()));
        if (!iterate_until([] { return !settings::copy_defaults_in_flight(); })) {
            std::printf("the service did not answer\n");
            return 1;
        }
        copied_ms.push_back(ms_between(start, Clock::now()));
        if (app_settings::load_app_settings().conditions.require_ac_power != on) {
            std::printf("the change was not saved\n");
            return 1;
        }
        settle();
    }
    // Where a change's time goes: its parts one by one, outside the page.
    std::vector<double> save_ms, apply_ms, call_ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        auto change = settings::save_field(settings::Field::ServerReachable, r % 2);
        const auto saved = Clock::now();
        if (!change) {
            std::printf("could not save: %s\n", change.error().c_str());
            return 1;
        }
        settings_apply::apply(change->saved);
        const auto applied = Clock::now();
        auto proxy = dbus_client::connect();
        auto copied = proxy ? proxy->apply_global_defaults_to_profiles() : tl::unexpected(proxy.error());
        if (!copied) {
            std::printf("the service call failed: %s\n", copied.error().display().c_str());
            return 1;
        }
        save_ms.push_back(ms_between(start, saved));
        apply_ms.push_back(ms_between(saved, applied));
        call_ms.push_back(ms_between(applied, Clock::now()));
    }
    bench::print_median("shown: page built and made visible", figures.build_ms);
    bench::print_median("shown: to first frame (build, layout, drawing; work only)", figures.work_ms);
    bench::print_median("shown: to first frame drawn (wall clock)", figures.wall_ms);
    bench::print_median("change: saved and applied (the row's handler)", handler_ms);
    bench::print_median("change: and copied into every profile by the service", copied_ms);
    bench::print_median("  part: load, check and save the settings file", save_ms);
    bench::print_median("  part: apply (language, colour scheme)", apply_ms);
    bench::print_median("  part: connect and ApplyGlobalDefaultsToProfiles (blocking)", call_ms);
    gtk_window_destroy(GTK_WINDOW(shown.window));
    return 0;
}
