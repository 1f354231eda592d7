// The overview page (the dashboard half of the window module): its widget tree, the single-flight
// refresh that fetches seven service calls on one connection off the GTK thread, the step-wise
// apply in idle callbacks, and the 15 s timer that runs while the overview is shown. Its decisions
// (texts, order, icons) live in dashboard_model.
//
// All state below is GTK-thread state (thread-local). A refresh cycle: a request while idle sets
// DASHBOARD_REFRESH_IN_FLIGHT and starts the fetch; requests while busy only set
// DASHBOARD_REFRESH_PENDING (any number of them leave one queued refresh); the result is applied
// in one step, the activity rows with the rest, so the page changes in one frame; the end of the
// cycle starts the tray of a foreground start, clears the in-flight flag and runs the queued
// refresh. An answer the same as the one shown changes no widget.
//
// Rows: the jobs list holds AdwActionRows directly (an action row nested inside another list-box
// row would never hear of a click, which the list box reports only for its own rows).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/model/profile.hpp"
#include "glib/main_context.hpp"
#include "glib/object_slot.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/overview/dashboard_model.hpp"

namespace corvanta::window {

// The 15 s refresh timer while the overview is shown; 0 when there is none.
inline thread_local glib::SourceId DASHBOARD_POLL = 0;
inline thread_local glib::ObjectSlot<GtkListBox> DASHBOARD_STATUS_LIST;
inline thread_local glib::ObjectSlot<GtkListBox> DASHBOARD_ACTIVITY_LIST;
inline thread_local bool DASHBOARD_REFRESH_IN_FLIGHT = false;
inline thread_local bool DASHBOARD_REFRESH_PENDING = false;
inline thread_local bool DASHBOARD_ONBOARDING_DONE = false;

// Test-tunable parts of the overview; the defaults are the program's.
struct DashboardOptions {
    unsigned refresh_period_secs = 15;
    // How the fetch starts a missing service (its wait for the bus name).
    daemon_lifecycle::Options lifecycle;
    // The time limit of each call of a fetch: a service that never answers ends in the message.
    std::chrono::milliseconds call_timeout{20000};
};
// Replaces the options (GTK thread; tests).
void set_dashboard_options(DashboardOptions options);

// The overview: a stack (`dashboard-state`) of the `dashboard-page` box in a scrolled window
// ("content") and a status page (`dashboard-status-page`, "status") shown while the service is
// being started ("Starting the backup service…" with a spinner) and when it cannot be reached (a
// readable message with a Retry button).
[[nodiscard]] GtkWidget* build_dashboard_page();
// Refreshes the overview now (or queues one refresh behind a running one).
void refresh_dashboard(GtkWindow* main_window);
// Refreshes the overview when it is the visible page.
void refresh_dashboard_public();
// Replaces the 15 s timer with a new one and refreshes at once (when a main window exists).
void start_dashboard_poll();
// Removes the 15 s timer.
void stop_dashboard_poll();

// The steps of one cycle (GTK thread).
void apply_dashboard_refresh_result(GtkWindow* window, dbus_client::Result<DashboardData> result);
void apply_dashboard_apply_data(GtkWindow* window, std::shared_ptr<const DashboardData> data);
void append_one_activity_row(GtkWindow* window, const profile::ActivityLogEntry& entry);
void maybe_spawn_tray_after_dashboard();

// The subtitle of a running job, and a run's status label (also for the profiles pages).
[[nodiscard]] std::string in_progress_status_text(const profile::ProfileStatus& status);
[[nodiscard]] std::string run_status_label(const profile::BackupRun& run);

}  // namespace corvanta::window
