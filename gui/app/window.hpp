// The main window's shell: one AdwApplicationWindow whose sidebar lists seven pages held in a
// GtkStack. Only the overview is built with the window; the other pages start as "Loading…"
// placeholders, are built on demand at low idle priority when first shown and refreshed each time
// they are shown again.
//
// Every slot below is GTK-thread state (thread-local): it starts empty and is replaced when the
// window or a page is rebuilt. Read and write them only on the GTK thread. The widget slots hold a
// strong reference; closing to the tray clears only MAIN_WINDOW and the built flags, so the other
// slots may hold a destroyed window's widgets until the next build: reach them through
// deferred_stack_and_chrome(), which answers only while a window exists.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "glib/object_slot.hpp"
#include "gui/link/service_watch.hpp"

namespace corvanta::window {

inline constexpr std::string_view kTarget = "corvanta::window";

// The application hold: while it exists the process stays alive with no window. It watches the
// held application weakly, so releasing it after the application is gone is harmless.
class ApplicationHold {
public:
    explicit ApplicationHold(GApplication* app);
    ApplicationHold(const ApplicationHold&) = delete;
    ApplicationHold& operator=(const ApplicationHold&) = delete;
    ~ApplicationHold();
    void release();

private:
    glib::WeakSlot<GApplication> app_;
    bool held_ = false;
};

inline thread_local glib::ObjectSlot<GtkWindow> MAIN_WINDOW;
inline thread_local glib::ObjectSlot<GtkStack> VIEW_STACK;
inline thread_local glib::ObjectSlot<AdwToastOverlay> TOAST_OVERLAY;
inline thread_local glib::ObjectSlot<AdwWindowTitle> WINDOW_TITLE;
inline thread_local glib::ObjectSlot<GtkWidget> DASHBOARD_PAGE;
inline thread_local glib::ObjectSlot<GtkWidget> PROFILES_PAGE;

inline thread_local bool PROFILES_PAGE_READY = false;
inline thread_local bool RESTORE_PAGE_READY = false;
inline thread_local bool ENCRYPTION_PAGE_READY = false;
inline thread_local bool SETTINGS_PAGE_READY = false;
inline thread_local bool LOGS_PAGE_READY = false;
inline thread_local bool ABOUT_PAGE_READY = false;

inline thread_local bool SUPPRESS_STACK_PAGE_NOTIFY = false;
// Start the tray after the next dashboard update (consumed by the dashboard).
inline thread_local bool TRAY_SPAWN_PENDING = false;
// How the watch of the service brings a lost service back (tests shorten the pauses).
inline thread_local service_watch::Options SERVICE_WATCH_OPTIONS;

inline thread_local glib::WeakSlot<GApplication> APP;
inline thread_local std::optional<ApplicationHold> APP_HOLD;

// One page of the sidebar, in canonical order.
struct PageInfo {
    const char* name;         // stack name
    const char* title;        // sidebar title (message id)
    const char* icon;         // icon name
    const char* build_log;    // info event when built on demand; null for the dashboard
};
// The seven pages in the order the sidebar lists them.
[[nodiscard]] const std::array<PageInfo, 7>& pages();

// The three widgets pages are built into, when a window exists.
struct Chrome {
    GtkStack* stack;
    GtkWindow* window;
    AdwToastOverlay* overlay;
};

void present(GtkApplication* app);
[[nodiscard]] GtkWindow* build_main_window_shell(GtkApplication* app);
void begin_after_shell_visible();
void on_stack_page_changed(GtkStack* stack);

void ensure_profiles_page_built();
void ensure_restore_page_built();
void ensure_encryption_page_built();
void ensure_settings_page_built();
void ensure_logs_page_built();
void ensure_about_page_built();

void schedule_profiles_page();
void schedule_restore_page();
void schedule_encryption_page();
void schedule_logs_page();
// Settings and about: build only.
void idle_build_low_priority(std::string_view name);

[[nodiscard]] std::optional<Chrome> deferred_stack_and_chrome();
void replace_stack_page(GtkStack* stack, std::string_view name, GtkWidget* widget, std::string_view title);
void add_stack_placeholder(GtkStack* stack, std::string_view name, std::string_view title);
void restore_nav_stack_order(GtkStack* stack);

void switch_to_overview();
void switch_to_profiles();
void switch_to_restore();
void switch_to_logs();
void refresh_profiles_public();

// May be called from any thread.
void present_from_tray();
void hide_main_window();
void quit_application();
void restart_application();
void reload_ui_language();

// Clears the six built flags.
void clear_built_flags();

namespace detail {
// What quit_application() ends the process with; tests replace it so the test process lives on.
void set_process_exit(std::function<void(int)> exit_fn);
// The service check that runs on its own thread after the shell is visible; tests replace it.
void set_service_check(std::function<void()> check);
// How many service checks the shell started, and how many have handed their result back to the
// GTK thread.
[[nodiscard]] int service_checks_started();
[[nodiscard]] int service_checks_completed();
}  // namespace detail

}  // namespace corvanta::window
