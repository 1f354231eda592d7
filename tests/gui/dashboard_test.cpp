// The overview under Xvfb against the real service: one fetch of seven calls on one connection, the
// error row (also while frames are drawn back to back), single-flight refresh, the 15 s timer only
// while shown, a backup start followed by the 2 s poll and exactly one finish toast (the start's
// "Backup running" toast gone with the backup), cancels through the rows' real click paths, the
// first-run card's "Configure later", and outside texts shown literally.
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/time.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/window.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/state/activity_log.hpp"
#include "gui/state/backup_actions.hpp"
#include "gui/state/status_poll.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/served_fixture.hpp"
#include "tests/integration/bus_monitor.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStalledBackup =
    R"({"command":"backup","times":1,"stderr":["Uploading chunk 1 of 3"],"ready_file":"ready","until_file":"go"})";
// With profiles the first-run card cannot show: no key listing (which lists snapshots on the server).
const std::vector<std::string> kFetchMembers{"PbsClientAvailable",    "ListStatuses",    "ListRecentActivity",
                                             "IsOnboardingCompleted", "PauseAllBackups", "ListActiveMounts"};
const char* kTrickyName = "Docs & <b>Photos</b>";

class DashboardTest : public ServedGuiTest {
protected:
    void TearDown() override {
        ServedGuiTest::TearDown();
        window::set_dashboard_options({});
    }

    // Presents the window and waits until the first overview cycles have ended with the jobs list
    // drawn.
    void present_and_settle() {
        present();
        ASSERT_TRUE(iterate_until([] { return window::DASHBOARD_POLL != 0; }));
        settle();
    }
    void settle() {
        ASSERT_TRUE(iterate_until([] { return !window::DASHBOARD_REFRESH_IN_FLIGHT && !window::DASHBOARD_REFRESH_PENDING; }));
    }
    GtkWidget* status_list() { return find("dashboard-status-list"); }
    // Stops the service (our own child, found through the bus); the fetch's start of a new one
    // finds no program and gives up quickly.
    void stop_the_service() {
        daemon_lifecycle::Options quick;
        quick.wait_tests = 2;
        quick.wait_pause = std::chrono::milliseconds(50);
        window::set_dashboard_options({15, quick});
        BusClient client(bus());
        const std::string owner = client.name_owner("ch.quillfern.corvanta.daemon");
        auto c = dbus_client::open_session_connection();
        ASSERT_TRUE(c);
        auto pid = dbus_client::get_connection_unix_process_id(c->get(), owner);
        ASSERT_TRUE(pid);
        ::kill(static_cast<pid_t>(*pid), SIGTERM);
        ASSERT_TRUE(iterate_until([] { return !daemon_lifecycle::is_daemon_reachable(); }));
    }
    // The jobs list holds only the error row of an unreachable service.
    void expect_the_error_row() {
        GtkWidget* list = status_list();
        GtkWidget* row = gtk_widget_get_first_child(list);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(gtk_widget_get_next_sibling(row), nullptr);
        GtkWidget* label = find_widget_of_type(row, GTK_TYPE_LABEL);
        ASSERT_NE(label, nullptr);
        const std::string text = gtk_label_get_text(GTK_LABEL(label));
        EXPECT_EQ(text.rfind("Daemon not reachable: ", 0), 0u) << text;
        EXPECT_NE(text.find("ServiceUnknown"), std::string::npos) << text;
        EXPECT_TRUE(gtk_widget_has_css_class(label, "error"));
        EXPECT_TRUE(gtk_widget_has_css_class(label, "dim-label"));
    }
    std::string last_run_status(std::int64_t id) {
        BusClient client(bus());
        auto statuses = dbus_client::parse_json<std::vector<profile::ProfileStatus>>(client.call_string("ListStatuses"));
        if (!statuses) return "?";
        for (auto& s : *statuses) {
            if (s.profile_id == id && s.last_run) {
                switch (s.last_run->status) {
                    case profile::RunStatus::Success: return "success";
                    case profile::RunStatus::Cancelled: return "cancelled";
                    case profile::RunStatus::Failed: return "failed";
                    case profile::RunStatus::Skipped: return "skipped";
                    default: return "active";
                }
            }
        }
        return "none";
    }
};

TEST_F(DashboardTest, EachRefreshIsOneFetchOnOneConnectionThatNeverListsTheServer) {
    add_profile(kTrickyName);
    add_profile("Archive");
    BusMonitor monitor(bus());
    present_and_settle();

    // The names are shown as written (markup off / escaped), in byte order.
    GtkWidget* list = status_list();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(iterate_until([&] { return find_label(list, kTrickyName) != nullptr; }));
    EXPECT_NE(find_label(list, "Archive"), nullptr);
    EXPECT_NE(find_label(list, "No backup run yet"), nullptr);

    ASSERT_TRUE(iterate_until([&] { return monitor.calls_of(kFetchMembers).size() >= kFetchMembers.size(); }));
    // On a busy machine the poll's next cycle may already have come: from here on only the
    // refresh below asks, and each fetch so far is one whole cycle.
    window::stop_dashboard_poll();
    settle();
    std::map<std::string, std::vector<std::string>> by_sender;
    for (auto& c : monitor.calls_of(kFetchMembers)) by_sender[c.sender].push_back(c.member);
    ASSERT_FALSE(by_sender.empty());
    for (auto& [sender, members] : by_sender) {
        SCOPED_TRACE(sender);
        ASSERT_FALSE(members.empty());
        for (std::size_t at = 0; at < members.size(); at += kFetchMembers.size()) {
            const std::vector<std::string> cycle(
                members.begin() + static_cast<std::ptrdiff_t>(at),
                members.begin() + static_cast<std::ptrdiff_t>(std::min(members.size(), at + kFetchMembers.size())));
            EXPECT_EQ(cycle, kFetchMembers);
        }
    }
    // A second cycle on the idle overview: still no key listing, and the backup server never asked.
    const std::size_t cycles = monitor.count("PbsClientAvailable");
    window::refresh_dashboard(window());
    settle();
    EXPECT_EQ(monitor.count("ListEncryptionKeys"), 0u);
    EXPECT_EQ(monitor.count("PbsClientAvailable"), cycles + 1);
    EXPECT_TRUE(fake().calls_of("snapshot list").empty());
    save_png(GTK_WIDGET(window()), sandbox().root() / "overview.png");
}

// One refresh at start; later refreshes with the same answers keep the very rows, the focused row
// and the scroll position.
TEST_F(DashboardTest, RefreshesWithUnchangedDataKeepRowsFocusAndScrollPosition) {
    for (int i = 0; i < 14; ++i) add_profile("Profile " + std::to_string(10 + i));
    BusMonitor monitor(bus());
    present_and_settle();
    ASSERT_TRUE(iterate_until([&] { return monitor.count("ListActiveMounts") >= 1; }));
    drain_main_context();
    EXPECT_EQ(monitor.count("PbsClientAvailable"), 1u);
    window::stop_dashboard_poll();

    GtkWidget* list = status_list();
    GtkWidget* focused = find_label(list, "Profile 20");
    ASSERT_NE(focused, nullptr);
    while (focused != nullptr && gtk_widget_get_parent(focused) != list) focused = gtk_widget_get_parent(focused);
    ASSERT_NE(focused, nullptr);
    ASSERT_TRUE(gtk_widget_grab_focus(focused));
    auto* scrolled = GTK_SCROLLED_WINDOW(gtk_widget_get_ancestor(list, GTK_TYPE_SCROLLED_WINDOW));
    ASSERT_NE(scrolled, nullptr);
    GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(scrolled);
    ASSERT_TRUE(iterate_until([&] { return gtk_adjustment_get_upper(v) > gtk_adjustment_get_page_size(v) + 150; }));
    gtk_adjustment_set_value(v, 150);
    drain_main_context();
    const double scrolled_to = gtk_adjustment_get_value(v);
    ASSERT_GT(scrolled_to, 0.0);
    std::vector<GtkWidget*> rows;
    for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r))
        rows.push_back(r);
    GtkWidget* activity = find("dashboard-activity-list");
    GtkWidget* first_activity = gtk_widget_get_first_child(activity);

    for (int cycle = 0; cycle < 2; ++cycle) {
        window::refresh_dashboard(window());
        settle();
    }
    std::vector<GtkWidget*> after;
    for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r))
        after.push_back(r);
    EXPECT_EQ(after, rows);
    EXPECT_EQ(gtk_widget_get_first_child(activity), first_activity);
    EXPECT_EQ(gtk_root_get_focus(GTK_ROOT(window())), focused);
    EXPECT_DOUBLE_EQ(gtk_adjustment_get_value(v), scrolled_to);
}

namespace {

// Counts the window's layouts, and what each one found in the two lists.
struct LayoutWatch {
    int layouts = 0;
    std::vector<std::pair<int, int>> rows;  // jobs, activity rows at each layout
    GtkWidget* jobs = nullptr;
    GtkWidget* activity = nullptr;
};

int count_children(GtkWidget* w) {
    int n = 0;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) ++n;
    return n;
}

gulong watch_layouts(GtkWindow* window, LayoutWatch& watch) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    return g_signal_connect(clock, "layout", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                auto* w = static_cast<LayoutWatch*>(data);
                                ++w->layouts;
                                w->rows.emplace_back(count_children(w->jobs), count_children(w->activity));
                            }),
                            &watch);
}

void set_last_run(std::int64_t profile_id, const std::string& status) {
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    auto stmt = db->connection().prepare(
        "INSERT INTO runs (profile_id, started_at, finished_at, status) VALUES (?1, ?2, ?2, ?3)");
    ASSERT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, profile_id));
    EXPECT_TRUE(stmt->bind(2, time::format_rfc3339_offset(time::now())));
    EXPECT_TRUE(stmt->bind(3, status));
    EXPECT_TRUE(stmt->execute());
}

std::vector<std::string> subtitles(GtkWidget* list) {
    std::vector<std::string> texts;
    for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r)) {
        GtkWidget* row = ADW_IS_ACTION_ROW(r) ? r : gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(r));
        const char* t =
            row != nullptr && ADW_IS_ACTION_ROW(row) ? adw_action_row_get_subtitle(ADW_ACTION_ROW(row)) : "";
        texts.emplace_back(t != nullptr ? t : "");
    }
    return texts;
}

}  // namespace

// The first answers fill both lists in one step: no layout ever sees the jobs without all of the
// activity rows (the window would grow frame by frame).
TEST_F(DashboardTest, TheFirstAnswersFillBothListsInOneStep) {
    for (int i = 0; i < 3; ++i) {
        const auto id = add_profile("Profile " + std::to_string(i));
        for (int run = 0; run < 3; ++run) set_last_run(id, "success");
    }
    LayoutWatch watch;
    window::present(gui_application());
    ASSERT_NE(window(), nullptr);
    watch.jobs = status_list();
    watch.activity = find("dashboard-activity-list");
    ASSERT_TRUE(watch.jobs != nullptr && watch.activity != nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_realized(GTK_WIDGET(window())); }));
    const gulong id = watch_layouts(window(), watch);
    settle();
    ASSERT_TRUE(iterate_until([&] { return !watch.rows.empty() && watch.rows.back() == std::make_pair(3, 6); }));
    g_signal_handler_disconnect(gtk_widget_get_frame_clock(GTK_WIDGET(window())), id);
    for (const auto& [jobs, activity] : watch.rows) {
        SCOPED_TRACE(::testing::Message() << jobs << " job rows, " << activity << " activity rows");
        EXPECT_TRUE((jobs == 0 && activity == 0) || (jobs == 3 && activity == 6));
    }
}

// A refresh whose answers are the same as those shown changes no widget: the same rows with the
// same texts, and no layout of the window (a text set again, even to itself, would ask for one).
// A changed answer updates its row in place.
TEST_F(DashboardTest, AnUnchangedAnswerChangesNoWidgetAndAChangedOneUpdatesItsRowInPlace) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(add_profile("Profile " + std::to_string(i)));
        set_last_run(ids.back(), "success");
    }
    present_and_settle();
    window::stop_dashboard_poll();
    GtkWidget* jobs = status_list();
    GtkWidget* activity = find("dashboard-activity-list");
    ASSERT_TRUE(iterate_until([&] { return count_children(jobs) == 3 && count_children(activity) == 3; }));
    auto children = [](GtkWidget* list) {
        std::vector<GtkWidget*> rows;
        for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r))
            rows.push_back(r);
        return rows;
    };
    // Everything the first answers asked for is laid out and drawn before the watch starts, GTK's
    // own later work included: a tooltip set on a row under the pointer is queried again a moment
    // after, and that lays out the (hidden) tooltip window on the same frame clock.
    ASSERT_TRUE(draw_until_quiet(window()));
    const auto job_rows = children(jobs);
    const auto activity_rows = children(activity);
    const auto job_texts = subtitles(jobs);
    const auto activity_texts = subtitles(activity);

    LayoutWatch watch{0, {}, jobs, activity};
    const gulong id = watch_layouts(window(), watch);
    for (int cycle = 0; cycle < 2; ++cycle) {
        window::refresh_dashboard(window());
        settle();
    }
    // A frame drawn after the refreshes runs the layout any of them asked for.
    ASSERT_TRUE(draw_frame(window()));
    EXPECT_EQ(watch.layouts, 0);
    EXPECT_EQ(children(jobs), job_rows);
    EXPECT_EQ(children(activity), activity_rows);
    EXPECT_EQ(subtitles(jobs), job_texts);
    EXPECT_EQ(subtitles(activity), activity_texts);

    // Profile 1's last run failed: its row (the second) shows it, and every row stays.
    set_last_run(ids[1], "failed");
    window::refresh_dashboard(window());
    settle();
    EXPECT_EQ(children(jobs), job_rows);
    const auto changed = subtitles(jobs);
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0], job_texts[0]);
    EXPECT_NE(changed[1], job_texts[1]);
    EXPECT_EQ(changed[2], job_texts[2]);
    EXPECT_EQ(count_children(activity), 4);
    g_signal_handler_disconnect(gtk_widget_get_frame_clock(GTK_WIDGET(window())), id);
}

TEST_F(DashboardTest, ServiceAbsentShowsTheErrorRowInTheJobsList) {
    add_profile("Archive");
    present_and_settle();
    ASSERT_NE(find_label(status_list(), "Archive"), nullptr);
    window::stop_dashboard_poll();
    stop_the_service();

    window::refresh_dashboard(window());
    settle();
    expect_the_error_row();
}

TEST_F(DashboardTest, ServiceAbsentEndsTheRefreshWhileFramesAreDrawnWithoutPause) {
    add_profile("Archive");
    present_and_settle();
    window::stop_dashboard_poll();
    stop_the_service();

    // A loaded machine drawing the spinner's frames back to back: work at the redraw priority is
    // always ready, so idle work never runs while it lasts.
    const guint frames = g_idle_add_full(
        GDK_PRIORITY_REDRAW, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    window::refresh_dashboard(window());
    settle();
    g_source_remove(frames);
    expect_the_error_row();
    GtkWidget* state = find("dashboard-state");
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(state)), "status");
    GtkWidget* spinner = find("dashboard-status-spinner");
    ASSERT_NE(spinner, nullptr);
    EXPECT_FALSE(gtk_spinner_get_spinning(GTK_SPINNER(spinner)));
    EXPECT_TRUE(gtk_widget_get_visible(find("dashboard-status-retry")));
}

// The status page's spinner turns while the service starts; once it answers, nothing may go on
// animating out of sight (a spinner does, and lays the window out again every frame).
TEST_F(DashboardTest, TheWindowIsQuietOnceAStartedServiceAnswers) {
    present_and_settle();
    window::stop_dashboard_poll();
    stop_the_service();
    window::refresh_dashboard(window());
    settle();
    GtkWidget* retry = find("dashboard-status-retry");
    ASSERT_TRUE(retry != nullptr && gtk_widget_get_visible(retry));

    start_daemon();
    ASSERT_TRUE(click(retry));
    GtkWidget* spinner = find("dashboard-status-spinner");
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(gtk_spinner_get_spinning(GTK_SPINNER(spinner)));
    settle();
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(find("dashboard-state"))), "content");
    EXPECT_FALSE(gtk_spinner_get_spinning(GTK_SPINNER(spinner)));
    EXPECT_TRUE(draw_until_quiet(window()));
}

TEST_F(DashboardTest, RequestsWhileBusyQueueExactlyOneMoreCycle) {
    present_and_settle();
    window::stop_dashboard_poll();
    BusMonitor monitor(bus());
    for (int i = 0; i < 4; ++i) window::refresh_dashboard(window());
    EXPECT_TRUE(window::DASHBOARD_REFRESH_IN_FLIGHT);
    EXPECT_TRUE(window::DASHBOARD_REFRESH_PENDING);
    settle();
    ASSERT_TRUE(iterate_until([&] { return monitor.count("ListEncryptionKeys") >= 2; }));
    // Nothing further is under way: one more request is one more cycle.
    drain_main_context();
    EXPECT_EQ(monitor.count("PbsClientAvailable"), 2u);
    EXPECT_EQ(monitor.count("ListEncryptionKeys"), 2u);
}

TEST_F(DashboardTest, TheRefreshTimerRunsOnlyWhileTheOverviewIsShown) {
    present_and_settle();
    EXPECT_NE(window::DASHBOARD_POLL, 0u);
    gtk_stack_set_visible_child_name(stack(), "logs");
    EXPECT_EQ(window::DASHBOARD_POLL, 0u);
    gtk_stack_set_visible_child_name(stack(), "about");
    EXPECT_EQ(window::DASHBOARD_POLL, 0u);
    gtk_stack_set_visible_child_name(stack(), "dashboard");
    EXPECT_NE(window::DASHBOARD_POLL, 0u);
    GSource* source = g_main_context_find_source_by_id(nullptr, window::DASHBOARD_POLL);
    ASSERT_NE(source, nullptr);
    settle();
}

TEST_F(DashboardTest, AStartedBackupIsPolledUntilItEndsWithExactlyOneToast) {
    const auto id = add_profile(kTrickyName);
    present_and_settle();
    backup_actions::start_backup(id, window::TOAST_OVERLAY.get(), window(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return status_poll::POLL_SOURCE != 0; }));
    EXPECT_EQ(count_toasts("Backup running — see Overview for progress. Large backups can take a while."), 1);
    const std::string done = std::string("Backup completed: ") + kTrickyName;
    ASSERT_TRUE(iterate_until([&] { return status_poll::POLL_SOURCE == 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(iterate_until([&] { return count_toasts(done) >= 1; }));
    EXPECT_EQ(last_run_status(id), "success");
    // Later answers (a tick still under way) neither toast again nor restart anything.
    iterate_until([&] { return count_toasts(done) > 1; }, std::chrono::seconds(3));
    EXPECT_EQ(count_toasts(done), 1);
    EXPECT_EQ(toasts.size(), 2u);
    settle();
    ASSERT_TRUE(iterate_until([&] { return find_label(status_list(), kTrickyName) != nullptr; }));
}

TEST_F(DashboardTest, TheRunningToastGoesWhenItsBackupEndsSoTheFinishToastComesNext) {
    const auto id = add_profile("Archive");
    present_and_settle();
    AdwToastOverlay* overlay = window::TOAST_OVERLAY.get();
    // A toast without a time-out holds the overlay: the start's toast waits behind it, so whether
    // that toast is still there when the holder goes depends on the poll alone, not on its 6 s.
    AdwToast* holder = adw_toast_new("holder");
    adw_toast_set_timeout(holder, 0);
    g_object_ref(holder);
    adw_toast_overlay_add_toast(overlay, holder);
    backup_actions::start_backup(id, overlay, window(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return status_poll::POLL_SOURCE != 0; }));
    EXPECT_EQ(status_poll::RUNNING_TOASTS.size(), 1u);
    ASSERT_TRUE(iterate_until([&] { return status_poll::POLL_SOURCE == 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(status_poll::RUNNING_TOASTS.empty());
    adw_toast_dismiss(holder);
    g_object_unref(holder);
    const char* running = "Backup running — see Overview for progress. Large backups can take a while.";
    GtkWidget* shown = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        shown = find_label(GTK_WIDGET(overlay), "Backup completed: Archive");
        return shown != nullptr || find_label(GTK_WIDGET(overlay), running) != nullptr;
    }));
    EXPECT_NE(shown, nullptr);
    EXPECT_EQ(find_label(GTK_WIDGET(overlay), running), nullptr);
    EXPECT_EQ(count_toasts(running), 1);
}

TEST_F(DashboardTest, TheJobRowsCancelButtonStopsTheBackupWithoutAToast) {
    const auto id = add_profile("Archive");
    fake().add_rule(kStalledBackup);
    present_and_settle();
    backup_actions::start_backup(id, window::TOAST_OVERLAY.get(), window(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return fs::exists(fake().state_dir() / "ready"); }, std::chrono::seconds(30)));
    // The poll refreshes the overview; the running job gets its cancel button.
    GtkWidget* button = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (button = find("dashboard-job-cancel")) != nullptr; }, std::chrono::seconds(30)));
    EXPECT_NE(find("dashboard-cancel-all"), nullptr);
    const auto before = toasts.size();
    ASSERT_TRUE(click(button));
    ASSERT_TRUE(iterate_until([&] { return last_run_status(id) == "cancelled"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(iterate_until([&] { return status_poll::POLL_SOURCE == 0; }, std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(toasts.size(), before);  // the row's cancel has no overlay; a cancelled run has no toast
    ASSERT_TRUE(iterate_until([&] { return find("dashboard-job-cancel") == nullptr; }));
}

// The stop button of a running job is drawn in a colour of its own in light and dark style: a
// flat circular button with a symbolic icon whose darkest or lightest pixels stand out from the
// row's background by at least the 3:1 that non-text controls need.
TEST_F(DashboardTest, TheStopButtonIsVisibleInLightAndDarkStyle) {
    const auto id = add_profile("Archive");
    fake().add_rule(kStalledBackup);
    present_and_settle();
    backup_actions::start_backup(id, window::TOAST_OVERLAY.get(), window(), nullptr);
    GtkWidget* button = nullptr;
    ASSERT_TRUE(
        iterate_until([&] { return (button = find("dashboard-job-cancel")) != nullptr; }, std::chrono::seconds(30)));
    settle();
    button = find("dashboard-job-cancel");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(gtk_widget_has_css_class(button, "flat"));
    EXPECT_TRUE(gtk_widget_has_css_class(button, "circular"));
    EXPECT_FALSE(gtk_widget_has_css_class(button, "destructive-action"));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(button)), nullptr);  // no text glyph
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(button)), "media-playback-stop-symbolic");
    EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL));
    GtkWidget* all = find("dashboard-cancel-all");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(find_label(all, "\u23F9"), nullptr);

    AdwStyleManager* style = adw_style_manager_get_default();
    for (AdwColorScheme scheme : {ADW_COLOR_SCHEME_FORCE_LIGHT, ADW_COLOR_SCHEME_FORCE_DARK}) {
        SCOPED_TRACE(scheme == ADW_COLOR_SCHEME_FORCE_DARK ? "dark" : "light");
        adw_style_manager_set_color_scheme(style, scheme);
        const bool dark = scheme == ADW_COLOR_SCHEME_FORCE_DARK;
        // The whole window: the list's own background is translucent in dark style.
        GtkWidget* list = GTK_WIDGET(window());
        graphene_rect_t b;
        ASSERT_TRUE(gtk_widget_compute_bounds(button, list, &b));
        const int x0 = static_cast<int>(b.origin.x);
        const int y0 = static_cast<int>(b.origin.y);
        ASSERT_GT(x0, 4);
        // The row's background just left of the button, at the button's middle; the style change
        // reaches the drawing a few frames later.
        std::optional<Pixels> pixels;
        std::array<double, 3> background{};
        ASSERT_TRUE(iterate_until([&] {
            pixels = render_pixels(list);
            if (!pixels) return false;
            background = pixels->rgb(x0 - 3, y0 + static_cast<int>(b.size.height) / 2);
            return dark == (background[0] + background[1] + background[2] < 3 * 128);
        }));
        const int x1 = std::min(pixels->width, static_cast<int>(b.origin.x + b.size.width));
        const int y1 = std::min(pixels->height, static_cast<int>(b.origin.y + b.size.height));
        double best = 1.0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) best = std::max(best, contrast_ratio(pixels->rgb(x, y), background));
        }
        EXPECT_GE(best, 3.0);
        save_png(list, sandbox().root() / (dark ? "overview-dark.png" : "overview-light.png"));
    }
    adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_DEFAULT);
    ASSERT_TRUE(click(button));
    ASSERT_TRUE(iterate_until([&] { return last_run_status(id) == "cancelled"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(iterate_until([&] { return status_poll::POLL_SOURCE == 0; }, std::chrono::seconds(30)));
}

TEST_F(DashboardTest, TheCancelAllRowActsOnAClick) {
    const auto id = add_profile("Archive");
    fake().add_rule(kStalledBackup);
    present_and_settle();
    backup_actions::start_backup(id, window::TOAST_OVERLAY.get(), window(), nullptr);
    GtkWidget* row = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (row = find("dashboard-cancel-all")) != nullptr; }, std::chrono::seconds(30)));
    // A click on a row is the list box's row-activated for its direct row.
    ASSERT_EQ(gtk_widget_get_parent(row), status_list());
    ASSERT_TRUE(click(row));
    ASSERT_TRUE(iterate_until([&] { return count_toasts("Stopping 1 backup…") == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(iterate_until([&] { return last_run_status(id) == "cancelled"; }, std::chrono::seconds(30)));
}

TEST_F(DashboardTest, AnActivityRowOpensItsDetailOnAClick) {
    const auto id = add_profile("Archive");
    present_and_settle();
    backup_actions::start_backup(id, window::TOAST_OVERLAY.get(), window(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return status_poll::POLL_SOURCE == 0 && toasts.size() >= 2; }, std::chrono::seconds(60)));
    window::refresh_dashboard(window());
    settle();
    GtkWidget* activity = find("dashboard-activity-list");
    GtkWidget* row = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (row = find_widget(activity, "activity-row")) != nullptr; }));
    ASSERT_TRUE(click(row));
    auto detail_open = [] {
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
            const bool match = find_widget(w, "activity-detail") != nullptr;
            g_object_unref(w);
            if (match) return true;
        }
        return false;
    };
    ASSERT_TRUE(iterate_until(detail_open));
}

// The overview refreshes every 15 s while shown and the activity changes with every backup: each
// new list frees the rows it replaces (not only takes them out), and the list keeps one
// "row-activated" handler per row, not one more per refresh.
TEST_F(DashboardTest, NewActivityFreesTheRowsItReplacesAndTheirHandlers) {
    const auto id = add_profile("Archive");
    present_and_settle();
    window::stop_dashboard_poll();
    GtkWidget* activity = find("dashboard-activity-list");
    ASSERT_NE(activity, nullptr);
    auto children = [&] {
        std::vector<GtkWidget*> out;
        for (GtkWidget* c = gtk_widget_get_first_child(activity); c != nullptr; c = gtk_widget_get_next_sibling(c))
            out.push_back(c);
        return out;
    };
    auto activity_rows = [&] {
        std::size_t n = 0;
        for (GtkWidget* c : children()) n += std::string(gtk_widget_get_name(c)) == activity_log::kRowName ? 1 : 0;
        return n;
    };
    const std::int64_t now = time::now().seconds;
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("refresh " + std::to_string(round));
        const FreedWatch before(children());
        {
            auto db = db::Database::open();
            ASSERT_TRUE(db);
            auto stmt = db->connection().prepare(
                "INSERT INTO runs (profile_id, started_at, finished_at, status) VALUES (?1, ?2, ?3, 'success')");
            ASSERT_TRUE(stmt);
            const auto at = now - 600 + static_cast<std::int64_t>(round) * 60;
            EXPECT_TRUE(stmt->bind(1, id));
            EXPECT_TRUE(stmt->bind(2, time::format_rfc3339_offset({at - 30, 0})));
            EXPECT_TRUE(stmt->bind(3, std::optional<std::string>(time::format_rfc3339_offset({at, 0}))));
            EXPECT_TRUE(stmt->execute());
        }
        window::refresh_dashboard(window());
        settle();
        ASSERT_TRUE(iterate_until([&] { return activity_rows() == round; })) << activity_rows();
        drain_main_context();
        EXPECT_EQ(before.alive(), 0u);
        EXPECT_EQ(children().size(), round);
        EXPECT_EQ(signal_handler_count(activity, "row-activated"), round);
    }
}

// A long skip message keeps its job row one line tall; the row's tooltip has the whole text.
TEST_F(DashboardTest, ALongSkipMessageTakesOneLineInItsJobRow) {
    const auto id = add_profile("Archive");
    std::string message = "Not started: the network connection required by this profile is not active";
    for (int i = 0; i < 6; ++i) message += "; and a further reason that makes this message long";
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto stmt = db->connection().prepare(
            "INSERT INTO runs (profile_id, started_at, finished_at, status, error_message) "
            "VALUES (?1, ?2, ?2, 'skipped', ?3)");
        ASSERT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, id));
        EXPECT_TRUE(stmt->bind(2, time::format_rfc3339_offset(time::now())));
        EXPECT_TRUE(stmt->bind(3, std::optional<std::string>(message)));
        EXPECT_TRUE(stmt->execute());
    }
    present_and_settle();
    GtkWidget* row = find("dashboard-job-row");
    ASSERT_NE(row, nullptr);
    const std::string subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
    EXPECT_TRUE(subtitle.ends_with(message)) << subtitle;
    EXPECT_EQ(adw_action_row_get_subtitle_lines(ADW_ACTION_ROW(row)), 1);
    const char* tooltip = gtk_widget_get_tooltip_text(row);
    EXPECT_EQ(tooltip != nullptr ? std::string(tooltip) : "", subtitle);
    // Laid out: about as tall as a row with a one-line subtitle, not the six lines the text wraps to.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_height(row) > 0; }));
    EXPECT_LT(gtk_widget_get_height(row), 90) << gtk_widget_get_height(row);
}

TEST_F(DashboardTest, ConfigureLaterHidesTheCardAndTheServiceRemembers) {
    present_and_settle();
    GtkWidget* card = find("dashboard-onboarding");
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_visible(card); }));
    EXPECT_NE(find_label(card, "Set up your first backup"), nullptr);
    GtkWidget* later = find("onboarding-configure-later");
    ASSERT_NE(later, nullptr);
    // The row sits directly in the group's list box, so the list box's activation reaches it.
    ASSERT_TRUE(click(later));
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_visible(card); }));
    EXPECT_EQ(gtk_widget_get_first_child(card), nullptr);
    BusClient client(bus());
    EXPECT_TRUE(client.call_bool("IsOnboardingCompleted"));
}

TEST_F(DashboardTest, TheCardDisappearsOnceAProfileExists) {
    present_and_settle();
    GtkWidget* card = find("dashboard-onboarding");
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_visible(card); }));
    GtkWidget* key_row = find("onboarding-create-key");
    ASSERT_NE(key_row, nullptr);
    EXPECT_TRUE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(key_row)));
    add_profile("Archive");
    window::refresh_dashboard(window());
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_visible(card); }));
    BusClient client(bus());
    EXPECT_FALSE(client.call_bool("IsOnboardingCompleted"));
}

// What a screen reader cannot name on the overview: a list without a label, an icon-only button
// without one, an icon that is neither named nor hidden as decoration (buttons name their own).
void collect_unnamed_on_screen(GtkWidget* w, bool in_button, std::vector<std::string>& out) {
    // A toast's own close button is libadwaita 1.2's, unnamed there.
    if (!gtk_widget_get_mapped(w) || std::string_view(G_OBJECT_TYPE_NAME(w)) == "AdwToastWidget") return;
    const bool labelled = gtk_test_accessible_has_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL);
    const std::string name = std::string(G_OBJECT_TYPE_NAME(w)) + " " + gtk_widget_get_name(w);
    const bool button = GTK_IS_BUTTON(w) || GTK_IS_MENU_BUTTON(w);
    if (GTK_IS_LIST_BOX(w) && !labelled) out.push_back("list " + name);
    if (button && !in_button && find_widget_of_type(w, GTK_TYPE_LABEL) == nullptr && !labelled) {
        out.push_back("icon-only button " + name);
    }
    if (GTK_IS_IMAGE(w) && !in_button && !labelled &&
        !gtk_test_accessible_has_state(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_STATE_HIDDEN)) {
        const char* icon = gtk_image_get_icon_name(GTK_IMAGE(w));
        out.push_back("icon " + std::string(icon != nullptr ? icon : "?"));
    }
    for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        collect_unnamed_on_screen(c, in_button || button, out);
    }
}

TEST_F(DashboardTest, EveryListIconOnlyButtonAndStatusIconOfTheOverviewHasAnAccessibleName) {
    const auto done = add_profile("Documents");
    const auto running = add_profile("Archive");
    present_and_settle();
    backup_actions::start_backup(done, window::TOAST_OVERLAY.get(), window(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return last_run_status(done) == "success"; }, std::chrono::seconds(30)));
    fake().add_rule(kStalledBackup);
    backup_actions::start_backup(running, window::TOAST_OVERLAY.get(), window(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return find("dashboard-job-cancel") != nullptr; }, std::chrono::seconds(30)));
    window::refresh_dashboard(window());
    settle();
    ASSERT_NE(find_widget(find("dashboard-activity-list"), activity_log::kRowName), nullptr);
    std::vector<std::string> unnamed;
    collect_unnamed_on_screen(GTK_WIDGET(window()), false, unnamed);
    EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
}

}  // namespace
}  // namespace corvanta::testing
