// The profile editor against the service on the current session bus (bench/editor-bench.sh sets up
// a private one): a profile with 200 folders and 20 hook steps is created, then RUNS times the
// editor is opened for it (the fresh load included) until its first frame is drawn and again until
// every folder row is in and drawn, and RUNS times Save is pressed on the unchanged editor until
// the save has come back and the editor closed. Prints median and worst times, and the processor
// time of the openings (this process's threads; it suffers less from a loaded machine than the
// wall clock). The editor is opened from a stand-in main window drawn before, as in the program.
// The first opening makes the editor's window, the later ones find it kept from the one before;
// the first is printed on its own as well. Not a test: it asserts nothing.
//
//   bench/editor-bench.sh [BUILD] [RUNS=20]
#include <adwaita.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/model/pbs_repository.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/profiles/editor.hpp"
#include "i18n/i18n.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

namespace editor = profiles::editor;

constexpr const char* kSecret = "7c4e1b2a-9d3f-4a6e-8b5c-0f1e2d3c4b5a";

// Runs the main loop until `done`, sleeping in it while nothing is due (a wake-up every few
// milliseconds checks the limit): spinning would count as the GTK thread's processor time and take
// a core from the workers and the service being measured.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = Clock::now() + limit;
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = true;
    while (!done()) {
        if (Clock::now() > end) {
            reached = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return reached;
}

std::optional<profile::BackupProfile> create_sample() {
    profile::NewProfile n;
    n.name = "Large";
    n.enabled = true;
    n.repository =
        pbs_repository::encode_repository({"alice@pbs", "127.0.0.1", std::string("nightly=") + kSecret, "store1"});
    n.backup_id = "pc1";
    for (int i = 0; i < 200; ++i) n.paths.push_back("/home/user/projects/folder-" + std::to_string(i));
    n.pre_backup.enabled = true;
    n.post_backup.enabled = true;
    for (int i = 0; i < 10; ++i) {
        n.pre_backup.steps.push_back({"step " + std::to_string(i), "echo pre " + std::to_string(i), std::nullopt});
        n.post_backup.steps.push_back({"", "echo post " + std::to_string(i), std::nullopt});
    }
    auto proxy = dbus_client::connect();
    if (!proxy) return std::nullopt;
    auto stored = dbus_client::create_profile(*proxy, n);
    if (!stored) {
        std::fprintf(stderr, "CreateProfile failed: %s\n", stored.error().display().c_str());
        return std::nullopt;
    }
    return *stored;
}

void report(const char* what, std::vector<double> ms, const char* unit = "ms") {
    if (ms.empty()) {
        std::printf("%-40s no figures\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-40s median %7.1f %-2s   worst %7.1f %-2s   (%zu runs)\n", what, ms[ms.size() / 2], unit, ms.back(),
                unit, ms.size());
}

GtkWidget* find_named(GtkWidget* at, const std::string& name) {
    if (name == gtk_widget_get_name(at)) return at;
    for (GtkWidget* c = gtk_widget_get_first_child(at); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = find_named(c, name)) return found;
    }
    return nullptr;
}

// Processor time of this process (every thread, user and system) and of the calling thread, in ms,
// and the calling thread's minor page faults (a fork of this process shows there: every page the
// thread writes afterwards faults once).
struct CpuTimes {
    double process = 0;
    double thread = 0;
    long thread_faults = 0;
};

double ms_of(const rusage& u) {
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0) +
           (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0);
}

CpuTimes cpu_now() {
    rusage self{}, thread{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_THREAD, &thread);
    return {ms_of(self), ms_of(thread), thread.ru_minflt};
}

bool wait_painted(GtkWidget* window) {
    bool painted = false;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    const gulong id =
        g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
    gtk_widget_queue_draw(window);
    const bool drawn = iterate_until([&] { return painted; });
    g_signal_handler_disconnect(clock, id);
    return drawn;
}

// The list box whose rows show `title` (the first row of the folder list), or null.
GtkWidget* list_showing(GtkWidget* at, const std::string& title) {
    if (ADW_IS_PREFERENCES_ROW(at) && title == adw_preferences_row_get_title(ADW_PREFERENCES_ROW(at))) {
        for (GtkWidget* up = gtk_widget_get_parent(at); up != nullptr; up = gtk_widget_get_parent(up)) {
            if (GTK_IS_LIST_BOX(up)) return up;
        }
    }
    for (GtkWidget* c = gtk_widget_get_first_child(at); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = list_showing(c, title)) return found;
    }
    return nullptr;
}

std::size_t rows_in(GtkWidget* list) {
    std::size_t n = 0;
    for (GtkWidget* c = gtk_widget_get_first_child(list); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_LIST_BOX_ROW(c)) ++n;
    }
    return n;
}

// One opening: until the first frame, and until every folder row is in and drawn (wall and
// processor time from the call, in ms).
struct Opening {
    double first_frame_ms = 0;
    double first_frame_cpu_ms = 0;
    double first_frame_gtk_cpu_ms = 0;
    double first_frame_gtk_faults = 0;
    double complete_ms = 0;
    double complete_cpu_ms = 0;
};

// A stand-in for the program's main window, from which the editor is opened: shown and drawn once
// before the first opening, as the program's is. The first window a process draws pays for
// setting up its drawing (with software GL, hundreds of milliseconds of shader compiling); in the
// program that is the main window's start, not the editor's.
GtkWindow* shown_main_window() {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    GtkWidget* page = adw_preferences_page_new();
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), "Backup jobs");
    for (int i = 0; i < 6; ++i) {
        GtkWidget* row = adw_action_row_new();
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), "Documents");
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row), "Last backup: yesterday");
        GtkWidget* button = gtk_button_new_with_label("Back up now");
        gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), button);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    }
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
    gtk_window_set_child(GTK_WINDOW(window), page);
    gtk_window_present(GTK_WINDOW(window));
    if (!iterate_until([&] { return gtk_widget_get_mapped(window); }) || !wait_painted(window)) return nullptr;
    return GTK_WINDOW(window);
}

// Opens the editor for `p` from `main_window` and waits for its first drawn frame, then for all
// its folder rows.
std::optional<Opening> open_and_draw(GtkWindow* main_window, const profile::BackupProfile& p) {
    Opening o;
    const CpuTimes cpu_start = cpu_now();
    const auto start = Clock::now();
    editor::open(main_window, p, [] {});
    if (!iterate_until([] { return editor::EDITOR_WINDOW.get() != nullptr; })) return std::nullopt;
    GtkWidget* window = GTK_WIDGET(editor::EDITOR_WINDOW.get());
    if (!iterate_until([&] { return gtk_widget_get_mapped(window); })) return std::nullopt;
    if (!wait_painted(window)) return std::nullopt;
    o.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    CpuTimes cpu = cpu_now();
    o.first_frame_cpu_ms = cpu.process - cpu_start.process;
    o.first_frame_gtk_cpu_ms = cpu.thread - cpu_start.thread;
    o.first_frame_gtk_faults = static_cast<double>(cpu.thread_faults - cpu_start.thread_faults);
    GtkWidget* folders = list_showing(window, p.paths.front());
    if (folders == nullptr) return std::nullopt;
    if (!iterate_until([&] { return rows_in(folders) == p.paths.size() && gtk_widget_get_mapped(folders); })) {
        return std::nullopt;
    }
    if (!wait_painted(window)) return std::nullopt;
    o.complete_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    o.complete_cpu_ms = cpu_now().process - cpu_start.process;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display (run under xvfb-run -a)\n");
        return 1;
    }
    adw_init();
    i18n::init();
    log::init(log::Filter::parse("warn"));
    auto sample = create_sample();
    if (!sample) return 1;
    GtkWindow* main_window = shown_main_window();
    if (main_window == nullptr) {
        std::fprintf(stderr, "the main window was not drawn\n");
        return 1;
    }

    std::vector<double> open_ms, open_cpu_ms, open_gtk_cpu_ms, open_gtk_faults, complete_ms, complete_cpu_ms, save_ms;
    for (int i = 0; i < runs; ++i) {
        auto opened = open_and_draw(main_window, *sample);
        if (!opened) {
            std::fprintf(stderr, "the editor did not open\n");
            return 1;
        }
        open_ms.push_back(opened->first_frame_ms);
        open_cpu_ms.push_back(opened->first_frame_cpu_ms);
        open_gtk_cpu_ms.push_back(opened->first_frame_gtk_cpu_ms);
        open_gtk_faults.push_back(opened->first_frame_gtk_faults);
        complete_ms.push_back(opened->complete_ms);
        complete_cpu_ms.push_back(opened->complete_cpu_ms);
        // Let the editor's own look-ups (keys, host tool, networks) answer before saving.
        const auto settle = Clock::now() + std::chrono::milliseconds(300);
        iterate_until([&] { return Clock::now() > settle; });
        GtkWidget* button = find_named(GTK_WIDGET(editor::EDITOR_WINDOW.get()), "profile-save");
        const auto start = Clock::now();
        if (button == nullptr) return 1;
        g_signal_emit_by_name(button, "clicked");
        if (!iterate_until([] { return editor::EDITOR_WINDOW.get() == nullptr; })) {
            std::fprintf(stderr, "the save did not come back\n");
            return 1;
        }
        save_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("profile with 200 folders and 20 hook steps\n");
    std::printf("%-40s %7.1f ms   processor time, GTK thread %7.1f ms\n", "first open (the window made)",
                open_ms.front(), open_gtk_cpu_ms.front());
    report("open (GetProfile, build, first frame)", open_ms);
    report("  processor time, all threads", open_cpu_ms);
    report("  processor time, GTK thread", open_gtk_cpu_ms);
    report("  minor page faults, GTK thread", open_gtk_faults, "");
    report("open until all folder rows are drawn", complete_ms);
    report("  processor time, all threads", complete_cpu_ms);
    report("Save round trip (until the editor closed)", save_ms);
    return 0;
}
