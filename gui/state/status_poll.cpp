/*
 * Carries out on the GTK thread what the status poll model decides. A start's answer shows a toast
 * and may start the timer; each tick asks for the statuses in the background, and the answer
 * refreshes the pages and may end the poll. Timer id, generations and held toasts are
 * thread-local, so the calls that use them must share one thread.
 */
#include "gui/state/status_poll.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/state/backup_feedback.hpp"
#include "gui/widgets/main_window.hpp"

namespace corvanta::status_poll {

namespace {

// Read when a poll starts, so a change does not alter the period of a timer already running.
thread_local Options OPTIONS;

}  // namespace

void set_options(Options options) { OPTIONS = options; }

void handle_backup_started(const profile::BackupStartResult& result, AdwToastOverlay* overlay, GtkWindow* main_window,
                           GtkWidget* page) {
    const auto reaction = after_start(result);
    AdwToast* shown = reaction.toast ? backup_actions::show_toast_on(overlay, *reaction.toast) : nullptr;
    if (result.skipped) {
        if (reaction.refresh_profiles) backup_actions::refresh_profile_list(page);
        if (reaction.switch_to_overview) main_window::host().show_page(main_window::Page::Overview);
    } else {
        if (reaction.switch_to_overview) main_window::host().show_page(main_window::Page::Overview);
        if (reaction.refresh_profiles) backup_actions::refresh_profile_list(page);
    }
    if (reaction.start_polling) {
        // Leaves the toasts of earlier starts in RUNNING_TOASTS: after two starts both are held,
        // and the newer poll dismisses them together.
        start_polling(main_window, page, overlay);
        // "Backup running" must not outlast the backup (nor hold a finished toast behind it).
        if (shown != nullptr) RUNNING_TOASTS.push_back(glib::take_ref(shown));
    }
}

void dismiss_running_toasts() {
    // Taken out first: a dismissed handler may show a toast of its own.
    auto toasts = std::move(RUNNING_TOASTS);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    RUNNING_TOASTS.clear();
    for (const auto& toast : toasts) adw_toast_dismiss(toast.get());
}

void start_polling(GtkWindow* main_window, GtkWidget* page, AdwToastOverlay* overlay) {
    // The old timer goes before its id is overwritten; otherwise it would tick on with no id left
    // to remove it by.
    glib::remove_source(POLL_SOURCE);
    POLL_SOURCE = 0;
    const std::uint64_t generation = GENERATIONS.start();
    auto w = glib::share(main_window);
    auto p = glib::share(page);
    auto o = glib::share(overlay);
    // The first question goes out one period after the start, not at once. The callback keeps
    // returning true, so the poll ends only when its source is removed.
    POLL_SOURCE = glib::timeout_seconds(OPTIONS.period_secs, [w, p, o, generation] {
        poll_once(p.get(), w.get(), o.get(), generation);
        return true;
    });
}

// A tick does not wait for the previous tick's answer, so several questions may be under way at
// once.
void poll_once(GtkWidget* page, GtkWindow* main_window, AdwToastOverlay* overlay, std::uint64_t generation) {
    auto w = glib::share(main_window);
    auto p = glib::share(page);
    auto o = glib::share(overlay);
    dbus_runtime::spawn<std::vector<profile::ProfileStatus>>(
        []() -> dbus_client::Result<std::vector<profile::ProfileStatus>> {
            // No widget may be touched in this function, as it runs off the GTK thread. A failed
            // connection ends up like a failed listing.
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return dbus_client::list_statuses(*proxy);
        },
        [w, p, o, generation](dbus_client::Result<std::vector<profile::ProfileStatus>> result) {
            // A failed answer changes nothing: the timer goes on.
            if (!result) return;
            main_window::host().refresh_page(main_window::Page::Overview);
            backup_actions::refresh_profile_list(p.get());
            const auto decision = decide_poll_answer(GENERATIONS, generation, *result, time::now());
            if (decision.stop_poll) {
                // POLL_SOURCE is this answer's own timer here, because stop_poll is set only for
                // the running generation. The running toasts go before the finished one is shown.
                glib::remove_source(POLL_SOURCE);
                POLL_SOURCE = 0;
                dismiss_running_toasts();
            }
            if (decision.toast) backup_actions::show_toast_on(o.get(), *decision.toast);
            if (decision.final_refresh) main_window::host().refresh_page(main_window::Page::Overview);
        });
}

void show_finished_toast(AdwToastOverlay* overlay, const std::string& profile_name, const profile::BackupRun& run) {
    if (auto toast = finished_toast(profile_name, run)) backup_actions::show_toast_on(overlay, *toast);
}

void stop_polling() {
    glib::remove_source(POLL_SOURCE);
    POLL_SOURCE = 0;
    // An answer still on its way can then refresh the pages, but neither stop a later poll nor
    // show a toast.
    GENERATIONS.reset();
    // Only lets go of the toasts; unlike dismiss_running_toasts(), it does not take them off the
    // screen.
    RUNNING_TOASTS.clear();
}

}  // namespace corvanta::status_poll
