// The 2 s status poll after a backup start from the desktop program: ListStatuses every 2 s until
// no profile has a backup in progress, refreshing the overview and the profile list with every
// answer, then dismisses the start's "Backup running" toast and shows one toast for the run that
// just finished (none for a cancelled one).
//
// At most one poll timer exists (POLL_SOURCE). Each poll has a generation (status_poll_model): a
// tick's task carries the generation it was started for, and only an answer of the running
// generation may stop the poll and show the toast, so a late answer of an old poll never stops a
// newer one and no toast is shown twice.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/profile.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "gui/state/status_poll_model.hpp"

namespace corvanta::status_poll {

// The poll timer's source id; 0 when no poll runs.
inline thread_local glib::SourceId POLL_SOURCE = 0;
// The poll's generations.
inline thread_local PollGenerations GENERATIONS;
// The toasts that said a backup this poll follows is running (held, as the overlay lets go of a
// toast once it is gone): dismissed when the poll sees no backup in progress any more.
inline thread_local std::vector<glib::Ptr<AdwToast>> RUNNING_TOASTS;

struct Options {
    unsigned period_secs = 2;
};
// Replaces the options (GTK thread; tests).
void set_options(Options options);

// The reaction to a backup start's answer (toast, overview, profile list, poll).
void handle_backup_started(const profile::BackupStartResult& result, AdwToastOverlay* overlay, GtkWindow* main_window,
                           GtkWidget* page);
// Replaces any running poll with a new one of a new generation.
void start_polling(GtkWindow* main_window, GtkWidget* page, AdwToastOverlay* overlay);
// One tick: ListStatuses off the GTK thread, its answer handled for `generation`.
void poll_once(GtkWidget* page, GtkWindow* main_window, AdwToastOverlay* overlay, std::uint64_t generation);
// The finished run's toast (none for a cancelled or unfinished run).
void show_finished_toast(AdwToastOverlay* overlay, const std::string& profile_name, const profile::BackupRun& run);
// Dismisses every toast in RUNNING_TOASTS (one already gone is passed over) and forgets them.
void dismiss_running_toasts();
// Removes the timer, ends the running generation and forgets the running toasts (program end, tests).
void stop_polling();

}  // namespace corvanta::status_poll
