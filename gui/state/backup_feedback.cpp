/*
 * Shows the outcome of an action as a toast and passes page reloads on to the main window's host.
 */
#include "gui/state/backup_feedback.hpp"

#include <utility>

#include "gui/widgets/main_window.hpp"
#include "gui/widgets/message.hpp"

namespace corvanta::backup_actions {

namespace {

thread_local std::function<void(const std::string&)> TOAST_OBSERVER;

}  // namespace

void refresh_profile_list(GtkWidget* page) {
    if (page != nullptr) main_window::host().refresh_page(main_window::Page::Profiles);
}

// Without an overlay it returns before the observer is told, so the observer hears of titles that
// are really passed on for display.
AdwToast* show_toast_on(AdwToastOverlay* overlay, const status_poll::ToastSpec& toast) {
    if (overlay == nullptr) return nullptr;
    if (TOAST_OBSERVER) TOAST_OBSERVER(toast.title);
    return message::show_message(overlay, toast.title, toast.timeout_secs);
}

namespace detail {
// An empty function removes the observer.
void set_toast_observer(std::function<void(const std::string&)> observer) { TOAST_OBSERVER = std::move(observer); }
}  // namespace detail

}  // namespace corvanta::backup_actions
