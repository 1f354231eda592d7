/*
 * Builds the overview page and keeps it current through refresh cycles. A cycle fetches one
 * DashboardData, then applies it in idle callbacks: banners, health, mounts and update hint, the
 * job list, and last the activity rows one at a time. Flags shared across the functions allow one
 * cycle at a time and remember that another was asked for meanwhile. A cycle is closed by
 * maybe_spawn_tray_after_dashboard, which clears the in-flight flag and starts the queued refresh;
 * a path that skipped it would leave later refreshes merely queued, and a second call could clear
 * the flag of a cycle just begun.
 */
#include "gui/pages/dashboard.hpp"

#include <adwaita.h>

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "core/base/log.hpp"
#include "core/store/update_state.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/app/debug.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/pbs_client_setup.hpp"
#include "gui/pages/activity_log.hpp"
#include "gui/pages/activity_log_model.hpp"
#include "gui/pages/backup_actions.hpp"
#include "gui/pages/onboarding.hpp"
#include "gui/pages/settings_apply.hpp"
#include "gui/pages/updates.hpp"
#include "gui/profiles/info_callout.hpp"
#include "gui/restore/mount_ui.hpp"
#include "gui/tray/tray.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::window {

using i18n::tr_fmt;

namespace {

// One instance per thread, so the options have to be set on the thread that starts the poll and
// the refreshes.
thread_local DashboardOptions OPTIONS;

// A strong reference that std::function can copy (the completion and idle callbacks hold the
// window until they ran).
using WindowRef = std::shared_ptr<GtkWindow>;

void set_margins(GtkWidget* w, int start, int end, int top, int bottom) {
    gtk_widget_set_margin_start(w, start);
    gtk_widget_set_margin_end(w, end);
    gtk_widget_set_margin_top(w, top);
    gtk_widget_set_margin_bottom(w, bottom);
}

// Takes the first child anew on each pass, since a removal changes the sibling chain; an empty
// list ends the loop at once.
void remove_all_rows(GtkListBox* list) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(list))) gtk_list_box_remove(list, child);
}

void remove_all_children(GtkBox* box) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(box))) gtk_box_remove(box, child);
}

// A row holding one label (the empty and error rows of the lists).
GtkWidget* label_row(const std::string& text, bool wrap, std::initializer_list<const char*> classes) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_wrap(GTK_LABEL(label), wrap);
    set_margins(label, 12, 12, 10, 10);
    for (const char* c : classes) gtk_widget_add_css_class(label, c);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), label);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    return row;
}

// The slot filled by build_dashboard_page is the quick way; the search by widget name is the
// fallback when the slot is empty. The type check makes a widget of another kind with that name
// count as not found, so callers need only test for null.
GtkListBox* list_by_name(GtkWindow* window, const glib::ObjectSlot<GtkListBox>& slot, std::string_view name) {
    if (GtkListBox* list = slot.get()) return list;
    GtkWidget* found = util::find_child_by_name(GTK_WIDGET(window), name);
    return (found != nullptr && GTK_IS_LIST_BOX(found)) ? GTK_LIST_BOX(found) : nullptr;
}

GtkBox* box_by_name(GtkWindow* window, std::string_view name) {
    GtkWidget* found = util::find_child_by_name(GTK_WIDGET(window), name);
    return (found != nullptr && GTK_IS_BOX(found)) ? GTK_BOX(found) : nullptr;
}

GtkWidget* new_boxed_list(const char* name) {
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_set_name(list, name);
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    return list;
}

// ---- the steps of the apply -----------------------------------------------------------------

void banners_step(GtkWindow* window, const DashboardData& data) {
    GtkWindow* main = MAIN_WINDOW.get();
    AdwToastOverlay* overlay = TOAST_OVERLAY.get();
    if (main == nullptr || overlay == nullptr) return;
    pbs_client_setup::update_dashboard_banner(window, main, overlay, data.pbs_client_available);
    onboarding::update_dashboard(GTK_WIDGET(window), main, data.statuses.size(), data.onboarding_completed,
                                 data.encryption_key_count);
}

void health_summary_part(GtkWindow* window, const DashboardData& data) {
    GtkBox* box = box_by_name(window, "dashboard-health-summary");
    if (box == nullptr) return;
    // Clearing before the summary is computed keeps callouts from piling up over repeated
    // refreshes, and removes an old one when there is nothing to report.
    remove_all_children(box);
    auto summary = health_summary(data.statuses, data.pause_all_backups);
    if (!summary) {
        // Hidden rather than left empty, because a visible empty box would still cost the page its
        // 16 px spacing.
        gtk_widget_set_visible(GTK_WIDGET(box), FALSE);
        return;
    }
    gtk_box_append(box, profiles::build_info_callout_with_icon(summary->icon.c_str(), summary->extra_class,
                                                                summary->title, summary->body));
    gtk_widget_set_visible(GTK_WIDGET(box), TRUE);
}

void update_hint_part(GtkWindow* window) {
    GtkBox* box = box_by_name(window, "dashboard-update-hint");
    if (box == nullptr) return;
    remove_all_children(box);
    // The stored update state is read again in each cycle and is not part of the fetched data, so
    // the hint can appear or vanish whatever the fetch returned.
    auto version = update_hint_version(updates::load_update_state());
    if (!version) {
        gtk_widget_set_visible(GTK_WIDGET(box), FALSE);
        return;
    }
    GtkWidget* row = compat::plain_action_row(tr_fmt("Application update available"),
                                              tr_fmt("Version {version} is available.", {{"version", *version}}));
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("software-update-available-symbolic"));
    glib::connect(row, "activated", [](AdwActionRow*) {
        present_from_tray();
        updates::present_pending_update_if_any();
    });
    // The row sits in a list box of its own so that a click reaches it.
    GtkWidget* list = new_boxed_list("dashboard-update-hint-list");
    gtk_list_box_append(GTK_LIST_BOX(list), row);
    gtk_box_append(box, list);
    gtk_widget_set_visible(GTK_WIDGET(box), TRUE);
}

// Only the mount banners depend on the main window; the health summary and the update hint are
// filled without it.
void meta_step(GtkWindow* window, const DashboardData& data) {
    health_summary_part(window, data);
    if (GtkWindow* main = MAIN_WINDOW.get()) {
        if (GtkBox* box = box_by_name(window, "dashboard-mount-banner")) {
            mount_ui::apply_dashboard_mount_banners(box, data.active_mounts, main);
        }
    }
    update_hint_part(window);
}

GtkWidget* cancel_all_row() {
    GtkWidget* row = compat::plain_action_row(tr_fmt("Cancel all running backups"),
                                              tr_fmt("Stops every active backup immediately and frees network bandwidth."));
    gtk_widget_set_name(row, "dashboard-cancel-all");
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    GtkWidget* mark = gtk_label_new("\u23F9");
    gtk_label_set_xalign(GTK_LABEL(mark), 0.5f);
    gtk_widget_set_margin_end(mark, 4);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), mark);
    // The overlay is looked up at the click, not when the row is built, so the row holds no
    // pointer to it.
    glib::connect(row, "activated", [](AdwActionRow*) {
        backup_actions::cancel_all_running_backups(TOAST_OVERLAY.get());
    });
    return row;
}

// Builds one row from a status. Duration and summary stay empty for a profile that never ran, and
// job_subtitle receives them as optionals. The row itself cannot be activated; its one control is
// the cancel button, present only while a backup runs.
GtkWidget* job_row(const profile::ProfileStatus& status) {
    std::optional<std::string> duration;
    if (status.last_run) duration = util::format_duration_since(status.last_run->started_at);
    std::optional<std::string> summary;
    if (status.last_run) summary = activity_log::run_summary_subtitle(*status.last_run);
    GtkWidget* row = compat::plain_action_row(status.profile_name, job_subtitle(status, duration, summary));
    gtk_widget_set_name(row, "dashboard-job-row");
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    auto icon = job_prefix(status);
    adw_action_row_add_prefix(ADW_ACTION_ROW(row),
                              util::status_prefix_widget(icon.icon.c_str(), icon.css_class.c_str()));
    if (status.backup_in_progress) {
        GtkWidget* button = gtk_button_new_with_label("\u23F9");
        gtk_widget_set_name(button, "dashboard-job-cancel");
        const std::string tip = tr_fmt("Cancel backup");
        gtk_widget_set_tooltip_text(button, tip.c_str());
        // The button shows only a symbol, so the tooltip text doubles as its name for screen
        // readers.
        util::set_accessible_label(button, tip);
        gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
        gtk_widget_add_css_class(button, "flat");
        gtk_widget_add_css_class(button, "destructive-action");
        // Copied out because the status belongs to the DashboardData of this cycle, which can be
        // gone by the time the button is clicked.
        const std::int64_t id = status.profile_id;
        glib::connect(button, "clicked", [id](GtkButton*) { backup_actions::cancel_backup(id, nullptr, nullptr); });
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), button);
    }
    return row;
}

// Rebuilds the whole job list. A missing list is logged and the function returns normally, so the
// activity step still follows and ends the cycle.
void jobs_step(GtkWindow* window, const DashboardData& data) {
    GtkListBox* list = list_by_name(window, DASHBOARD_STATUS_LIST, "dashboard-status-list");
    if (list == nullptr) {
        log::warn(kTarget, "dashboard status list not found");
        return;
    }
    debug::log_ui("apply dashboard", "step lists clear jobs");
    remove_all_rows(list);
    if (data.statuses.empty()) {
        gtk_list_box_append(list, label_row(tr_fmt("No backup profiles configured yet."), false, {}));
    } else {
        // The cancel-all row comes first, above the jobs, and only while at least one backup is
        // running.
        if (any_in_progress(data.statuses)) gtk_list_box_append(list, cancel_all_row());
        std::size_t index = 0;
        // The order is given as indexes into statuses, which stays unsorted: an order of 2, 0, 1
        // shows statuses[2] at the top. The separate counter numbers the rows in the log by
        // position, so that row is logged as 0.
        for (std::size_t i : job_row_order(data.statuses)) {
            debug::log_ui("apply dashboard", "step lists job row " + std::to_string(index++));
            gtk_list_box_append(list, job_row(data.statuses[i]));
        }
        debug::log_ui("apply dashboard", "step lists jobs built");
    }
    debug::log_ui("apply dashboard", "step lists jobs done");
}

// Runs one apply step; false (after the error event and the end of the cycle) when it faulted.
bool run_step(const char* fault_message, const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        log::error(kTarget, fault_message, {{"err", e.what()}});
    } catch (...) {
        log::error(kTarget, fault_message);
    }
    maybe_spawn_tray_after_dashboard();
    return false;
}

// Clears the list once and hands over to the row-by-row filling, which ends the cycle itself.
// Without entries a hint row is added and the cycle ends here, also when the list is missing.
void apply_activity_to_dashboard_widget(GtkWindow* window, std::shared_ptr<const DashboardData> data) {
    GtkListBox* list = list_by_name(window, DASHBOARD_ACTIVITY_LIST, "dashboard-activity-list");
    if (!data->recent_activity.empty()) {
        if (list != nullptr) remove_all_rows(list);
        // Runs even if the list was not found: each append then does nothing, and the chain still
        // reaches its end and closes the cycle.
        apply_activity_rows_incremental(window, std::move(data), 0);
        return;
    }
    if (list != nullptr) {
        remove_all_rows(list);
        gtk_list_box_append(
            list, label_row(tr_fmt("No backup activity yet. Once a backup runs, you will see a short summary here."),
                            true, {"dim-label"}));
    } else {
        log::warn(kTarget, "dashboard activity list not found");
    }
    debug::log_ui("apply dashboard", "step lists done");
    maybe_spawn_tray_after_dashboard();
}

}  // namespace

// Call it before start_dashboard_poll: the period is read when the timer is created, so a later
// change waits for the next start, while the lifecycle options are read at each refresh.
void set_dashboard_options(DashboardOptions options) { OPTIONS = std::move(options); }

// Creates the page once with its parts in display order; later refreshes only fill them. The
// widget names set here are the keys the apply steps search for, so a renamed widget must be
// renamed there as well. The caller gets the scrolled window, not the "dashboard-page" box inside
// it.
GtkWidget* build_dashboard_page() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_name(page, "dashboard-page");
    set_margins(page, 24, 24, 24, 24);
    gtk_widget_set_hexpand(page, TRUE);
    gtk_widget_set_vexpand(page, TRUE);

    gtk_box_append(GTK_BOX(page), pbs_client_setup::build_placeholder());
    gtk_box_append(GTK_BOX(page), onboarding::build_placeholder());

    GtkWidget* health = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(health, "dashboard-health-summary");
    gtk_widget_set_margin_bottom(health, 4);
    // This box and the next two start hidden and are filled by the meta step, so nothing flashes
    // up before the first data arrives.
    gtk_widget_set_visible(health, FALSE);
    gtk_box_append(GTK_BOX(page), health);

    GtkWidget* mounts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_name(mounts, "dashboard-mount-banner");
    gtk_widget_set_visible(mounts, FALSE);
    gtk_box_append(GTK_BOX(page), mounts);

    GtkWidget* update = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(update, "dashboard-update-hint");
    gtk_widget_set_visible(update, FALSE);
    gtk_box_append(GTK_BOX(page), update);

    GtkWidget* jobs_group = adw_preferences_group_new();
    // The temporary string lives until the end of the full expression, and the setter keeps its
    // own copy, so passing c_str() here is fine.
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(jobs_group), tr_fmt("Backup jobs").c_str());
    GtkWidget* jobs = new_boxed_list("dashboard-status-list");
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(jobs_group), jobs);
    gtk_box_append(GTK_BOX(page), jobs_group);

    GtkWidget* activity_group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(activity_group), tr_fmt("Recent activity").c_str());
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(activity_group),
                                          tr_fmt("Latest backup events. Click a row for details.").c_str());
    GtkWidget* view_all = gtk_button_new_with_label(tr_fmt("View all").c_str());
    gtk_widget_set_name(view_all, "dashboard-view-all");
    gtk_widget_add_css_class(view_all, "flat");
    gtk_widget_set_valign(view_all, GTK_ALIGN_CENTER);
    glib::connect(view_all, "clicked", [](GtkButton*) { switch_to_logs(); });
    adw_preferences_group_set_header_suffix(ADW_PREFERENCES_GROUP(activity_group), view_all);
    GtkWidget* activity = new_boxed_list("dashboard-activity-list");
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(activity_group), activity);
    gtk_box_append(GTK_BOX(page), activity_group);

    // Stored so that the apply steps find both lists without searching the widget tree each time.
    DASHBOARD_STATUS_LIST.set(GTK_LIST_BOX(jobs));
    DASHBOARD_ACTIVITY_LIST.set(GTK_LIST_BOX(activity));

    // The page grows with its lists; the stack shows it in a scrolled window.
    GtkWidget* scrolled = gtk_scrolled_window_new();
    // No horizontal scrolling, so the page has to fit the window's width; only the height scrolls,
    // when the lists need it.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), page);
    gtk_widget_set_hexpand(scrolled, TRUE);
    gtk_widget_set_vexpand(scrolled, TRUE);
    return scrolled;
}

// Opens a cycle, or only notes the wish if one is running. Any number of requests during a cycle
// merge into one follow-up: three calls set the same pending flag and lead to one more refresh.
// The guard also keeps a second cycle from clearing the activity list while the first still adds
// rows to it.
void refresh_dashboard(GtkWindow* main_window) {
    if (DASHBOARD_REFRESH_IN_FLIGHT) {
        DASHBOARD_REFRESH_PENDING = true;
        debug::log_ui("refresh", "dashboard deferred (apply in progress)");
        return;
    }
    DASHBOARD_REFRESH_IN_FLIGHT = true;
    DASHBOARD_REFRESH_PENDING = false;
    debug::log_ui("refresh", "dashboard");
    // Copied into the closure, since OPTIONS is thread-local and would be a different, default
    // instance if the closure ran on another thread.
    const daemon_lifecycle::Options lifecycle = OPTIONS.lifecycle;
    FetchLink link{[] { return dbus_client::connect(); },
                   [lifecycle] { daemon_lifecycle::ensure_daemon_running(lifecycle); }};
    // The strong reference travels through the completion and the idle callback, so the window
    // outlives the fetch even if it is closed meanwhile.
    WindowRef window = glib::share(main_window);
    dbus_runtime::spawn<DashboardData>([link] { return fetch_dashboard_data(link); },
                                       [window](dbus_client::Result<DashboardData> result) {
                                           // Held through a shared pointer so that the idle
                                           // closure can be copied and can still move the result
                                           // out, although its captures are const.
                                           auto shared = std::make_shared<dbus_client::Result<DashboardData>>(
                                               std::move(result));
                                           glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [window, shared] {
                                               apply_dashboard_refresh_result(window.get(), std::move(*shared));
                                           });
                                       });
}

// The poll timer calls this, so it keeps ticking on other pages but fetches nothing there. A
// missing stack or one without a named visible child counts as not visible.
void refresh_dashboard_public() {
    GtkStack* stack = VIEW_STACK.get();
    const char* visible = stack != nullptr ? gtk_stack_get_visible_child_name(stack) : nullptr;
    if (visible != nullptr && std::string_view(visible) == "dashboard") {
        if (GtkWindow* main = MAIN_WINDOW.get()) refresh_dashboard(main);
        return;
    }
    debug::log_ui("refresh", "dashboard skipped (not visible)");
}

// Safe to call repeatedly in the sense that the old timer is removed before the new one is stored,
// so no two run side by side. Without a main window it returns first and leaves an existing timer
// as it was.
void start_dashboard_poll() {
    GtkWindow* main = MAIN_WINDOW.get();
    if (main == nullptr) return;
    stop_dashboard_poll();
    DASHBOARD_POLL = glib::timeout_seconds(OPTIONS.refresh_period_secs, [] {
        refresh_dashboard_public();
        // True keeps the timer repeating.
        return true;
    });
    // The timer first fires after a full period, so this call brings the first data. It goes
    // straight to refresh_dashboard and does not ask which page is visible.
    refresh_dashboard(main);
}

void stop_dashboard_poll() {
    glib::remove_source(DASHBOARD_POLL);
    // Reset so that a later call does not pass on the id of a source already removed.
    DASHBOARD_POLL = 0;
}

// On an error one message row replaces the job rows, while banners and recent activity keep what
// the last good cycle showed, and the cycle ends. On success the data becomes shared and constant,
// and the apply starts in a further idle callback.
void apply_dashboard_refresh_result(GtkWindow* window, dbus_client::Result<DashboardData> result) {
    if (!result) {
        const std::string err = result.error().display();
        log::warn(kTarget, "dashboard refresh failed", {{"err", err}});
        // Goes by widget name alone and does not use the slot; if the list is not found, the error
        // stays in the log only.
        GtkWidget* found = util::find_child_by_name(GTK_WIDGET(window), "dashboard-status-list");
        if (found != nullptr && GTK_IS_LIST_BOX(found)) {
            remove_all_rows(GTK_LIST_BOX(found));
            gtk_list_box_append(GTK_LIST_BOX(found), label_row(error_row_text(err), true, {"dim-label", "error"}));
        }
        // Needed on the failed path too: it reopens the way for the next refresh and lets a
        // waiting tray start although no data came.
        maybe_spawn_tray_after_dashboard();
        return;
    }
    auto data = std::make_shared<const DashboardData>(std::move(*result));
    debug::log_ui("apply dashboard", apply_detail(*data));
    WindowRef ref = glib::share(window);
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [ref, data] { apply_dashboard_apply_data(ref.get(), data); });
}

// Runs the steps in order within one callback. The first one that faults stops the rest, so after
// a fault in the banners the old job list stays on screen. The closures may capture by reference
// because run_step calls them before it returns.
void apply_dashboard_apply_data(GtkWindow* window, std::shared_ptr<const DashboardData> data) {
    DASHBOARD_ONBOARDING_DONE = data->onboarding_completed;
    if (!run_step("dashboard apply step banners panicked", [&] { banners_step(window, *data); })) return;
    debug::log_ui("apply dashboard", "step banners done");
    if (!run_step("dashboard apply step meta panicked", [&] { meta_step(window, *data); })) return;
    debug::log_ui("apply dashboard", "step meta done");
    debug::log_ui("apply dashboard", "step lists begin");
    if (!run_step("dashboard apply step lists (jobs) panicked", [&] { jobs_step(window, *data); })) return;
    // Last, because it takes over the data and the duty of ending the cycle.
    apply_activity_to_dashboard_widget(window, std::move(data));
}

// Adds one row per idle callback, so the main loop can handle input between rows. With three
// entries the callbacks append 0, 1 and 2, and the call with index 3 ends the cycle. The nested
// call only schedules the next callback, so the stack does not grow with the number of rows.
void apply_activity_rows_incremental(GtkWindow* window, std::shared_ptr<const DashboardData> data, std::size_t index) {
    if (index >= data->recent_activity.size()) {
        debug::log_ui("apply dashboard", "step lists done");
        maybe_spawn_tray_after_dashboard();
        return;
    }
    // The window and the data are both held by the closure until its row is added; the caller's
    // own references may be gone by then.
    WindowRef ref = glib::share(window);
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [ref, data, index] {
        append_one_activity_row(ref.get(), data->recent_activity[index]);
        apply_activity_rows_incremental(ref.get(), data, index + 1);
    });
}

// Looks the list up again for each row, since time passes between the callbacks; if it is gone the
// entry is dropped silently.
void append_one_activity_row(GtkWindow* window, const profile::ActivityLogEntry& entry) {
    GtkListBox* list = list_by_name(window, DASHBOARD_ACTIVITY_LIST, "dashboard-activity-list");
    if (list == nullptr) return;
    gtk_list_box_append(list, activity_log::build_activity_row(entry, MAIN_WINDOW.get(), true, false));
}

// Closes a refresh cycle, after success as well as failure. The first cycle to end also settles
// the waiting tray start.
void maybe_spawn_tray_after_dashboard() {
    if (TRAY_SPAWN_PENDING) {
        // Cleared before the setting is checked, so the start is decided once: with the icon
        // switched off, later cycles do not try again.
        TRAY_SPAWN_PENDING = false;
        if (settings_apply::tray_icon_enabled()) tray::spawn();
    }
    // The release notes after an upgrade are asked for here once the first-run guide is completed;
    // that dialog is not part of this build yet.
    const bool queued = DASHBOARD_REFRESH_PENDING;
    // Must be cleared before the queued refresh below, which would otherwise find the flag set and
    // only queue itself again.
    DASHBOARD_REFRESH_IN_FLIGHT = false;
    // The start-up benchmark measures the time until the first of these.
    log::debug(kTarget, "dashboard refresh cycle ended");
    if (queued) {
        // Cleared here too, so the request does not linger when there is no main window to
        // refresh.
        DASHBOARD_REFRESH_PENDING = false;
        if (GtkWindow* main = MAIN_WINDOW.get()) refresh_dashboard(main);
    }
}

// Works out the time since the last run started, if there was one, and passes it to the overload
// with two arguments, which writes the text.
std::string in_progress_status_text(const profile::ProfileStatus& status) {
    std::optional<std::string> duration;
    if (status.last_run) duration = util::format_duration_since(status.last_run->started_at);
    return in_progress_status_text(status, duration);
}

std::string run_status_label(const profile::BackupRun& run) { return activity_log::run_status_label(run.status); }

}  // namespace corvanta::window
