// Measures one refresh of the Profiles page with 200 profiles, from the service's two answers (the
// ListProfiles and ListStatuses reply texts) to the rows drawn: decoding the replies, building the
// rows of an emptied list as on a first showing (the first ones at once), then the layout and
// drawing of the next frame (its work only, not the wait for the frame clock's tick); and until
// every row is built and drawn (the rest come in idle chunks, so this includes the main loop's
// turns between them). The bus round trip is left out. Prints median and worst times over repeated
// refreshes. Not a test: it asserts nothing.
//
//   xvfb-run -a build/bench/profiles_page_bench [PROFILES=200] [REFRESHES=30]
//   (bench/profiles-page-bench.sh does this)
#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/frame_times.hpp"
#include "bench/support/timing.hpp"
#include "core/base/json/json.hpp"
#include "core/model/pbs_repository.hpp"
#include "gui/profiles/page.hpp"
#include "gui/widgets/util.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

using corvanta::bench::ms_since;

// The two reply texts: profiles of every state the rows tell apart (paused, encrypted, running,
// never run, failed with a message), in the service's order.
std::pair<std::string, std::string> sample_replies(int count) {
    std::vector<profile::BackupProfile> profiles;
    std::vector<profile::ProfileStatus> statuses;
    const time::Timestamp now = time::now();
    for (int i = 0; i < count; ++i) {
        profile::BackupProfile p;
        p.id = i + 1;
        char name[64];
        std::snprintf(name, sizeof name, "Profile %03d \u2013 Dokumente", i);
        p.name = name;
        p.enabled = i % 7 != 3;
        p.repository =
            pbs_repository::encode_repository({"alice@pbs", "backup-nas.example.org:8007", "nightly", "store1"});
        p.backup_id = "host-" + std::to_string(i);
        if (i % 3 == 0) p.encryption_key_id = 1;
        profiles.push_back(p);
        profile::ProfileStatus s;
        s.profile_id = p.id;
        s.profile_name = p.name;
        s.enabled = p.enabled;
        if (i % 5 != 4) {
            profile::BackupRun run;
            run.id = 1000 + i;
            run.profile_id = p.id;
            run.started_at = {now.seconds - 3600, 0};
            run.finished_at = time::Timestamp{now.seconds - 3300, 0};
            run.status = i % 4 == 1 ? profile::RunStatus::Failed : profile::RunStatus::Success;
            if (run.status == profile::RunStatus::Failed) run.error_message = "connection refused: backup-nas:8007";
            s.last_run = run;
        }
        if (i % 50 == 10) {
            s.backup_in_progress = true;
            s.progress_message = "Uploading chunk 12 of 40";
        }
        statuses.push_back(s);
    }
    return {json::to_json(profiles), json::to_json(statuses)};
}

struct Figures {
    double median_ms = 0;
    double worst_ms = 0;
};

Figures summarize(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

void print(const char* label, const Figures& f, std::size_t count) {
    std::printf("%-58s median %7.2f ms   worst %7.2f ms   (%zu refreshes)\n", label, f.median_ms, f.worst_ms, count);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int refreshes = argc > 2 ? std::atoi(argv[2]) : 30;
    if (count <= 0 || refreshes <= 0) {
        std::fprintf(stderr, "usage: profiles_page_bench [PROFILES=200] [REFRESHES=30]\n");
        return 2;
    }
    if (!gtk_init_check()) {
        std::printf("no display: run under xvfb-run\n");
        return 1;
    }
    adw_init();
    const auto [profiles_reply, statuses_reply] = sample_replies(count);

    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    GtkWidget* overlay = adw_toast_overlay_new();
    GtkWidget* page = profiles::build_page(GTK_WINDOW(window), ADW_TOAST_OVERLAY(overlay));
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(overlay), page);
    gtk_window_set_child(GTK_WINDOW(window), overlay);
    gtk_window_present(GTK_WINDOW(window));
    while (g_main_context_iteration(nullptr, FALSE)) {}
    GtkWidget* list = util::find_child_by_name(page, profiles::kListName);
    const profiles::PageContext context{glib::share(page), glib::share(GTK_WINDOW(window)),
                                        glib::share(ADW_TOAST_OVERLAY(overlay))};

    bench::FrameTimes frame;
    if (list == nullptr || !bench::watch_frames(window, frame)) {
        std::printf("page not built\n");
        return 1;
    }

    std::vector<double> decode_ms, fill_ms, total_ms, all_ms;
    for (int r = 0; r < refreshes; ++r) {
        const long painted_before = frame.painted;
        const auto start = Clock::now();
        auto profiles = dbus_client::parse_json<std::vector<profile::BackupProfile>>(profiles_reply);
        auto statuses = dbus_client::parse_json<std::vector<profile::ProfileStatus>>(statuses_reply);
        if (!profiles || !statuses) {
            std::printf("the sample replies do not decode\n");
            return 1;
        }
        const dbus_client::Result<profiles::ProfilesAndStatuses> answer =
            profiles::ProfilesAndStatuses{std::move(*profiles), std::move(*statuses)};
        decode_ms.push_back(ms_since(start));
        // An emptied list, as on the page's first showing: the same answer again would keep every row.
        while (GtkWidget* child = gtk_widget_get_first_child(list)) gtk_list_box_remove(GTK_LIST_BOX(list), child);
        const auto fill_start = Clock::now();
        profiles::fill_list(GTK_LIST_BOX(list), context, answer);
        fill_ms.push_back(ms_since(fill_start));
        const double handler = ms_since(start);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && frame.painted == painted_before) g_main_context_iteration(nullptr, TRUE);
        total_ms.push_back(handler + frame.work_ms());
        // Every row built, then one more frame drawn.
        auto rows = [&] {
            int n = 0;
            for (GtkWidget* c = gtk_widget_get_first_child(list); c != nullptr; c = gtk_widget_get_next_sibling(c)) ++n;
            return n;
        };
        while (Clock::now() < deadline && rows() < count) g_main_context_iteration(nullptr, TRUE);
        const long painted_after_rows = frame.painted;
        while (Clock::now() < deadline && frame.painted == painted_after_rows) g_main_context_iteration(nullptr, TRUE);
        all_ms.push_back(std::chrono::duration<double, std::milli>(frame.end - start).count());
    }
    std::printf("%d profiles\n", count);
    print("decode the two replies", summarize(decode_ms), decode_ms.size());
    print("replace the rows (the first ones built)", summarize(fill_ms), fill_ms.size());
    print("answer to first rows drawn (decode, rows, layout, drawing)", summarize(total_ms), total_ms.size());
    print("answer to every row built and drawn (wall clock)", summarize(all_ms), all_ms.size());
    gtk_window_destroy(GTK_WINDOW(window));
    return 0;
}
