#include "gui/app/window.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/about/about.hpp"
#include "gui/app/app_model.hpp"
#include "gui/app/primary_menu.hpp"
#include "gui/app/shell.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/keys/encryption_keys.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/link/service_watch.hpp"
#include "gui/log/logs.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/profiles/editor.hpp"
#include "gui/profiles/page.hpp"
#include "gui/restore/page.hpp"
#include "gui/settings/settings.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/state/debug.hpp"
#include "gui/tray/host.hpp"
#include "gui/tray/tray.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::window {

using i18n::N_;
using icons::Icon;
namespace {

// Set on a window whose destroy signal ran; such a window is stale and never shown again.
constexpr const char* kDestroyedKey = "corvanta-window-destroyed";
// Marks main windows, and an application whose window removals are watched.
constexpr const char* kMainWindowKey = "corvanta-main-window";
constexpr const char* kWatchKey = "corvanta-watches-windows";
// Set on a main window whose close request waits for the tray host check.
constexpr const char* kClosingKey = "corvanta-window-closing";

std::function<void(int)>& process_exit() {
    static std::function<void(int)> fn = [](int status) { std::exit(status); };
    return fn;
}

void run_service_check() {
    daemon_lifecycle::ensure_daemon_running();
    debug::log_daemon_status(daemon_lifecycle::is_daemon_reachable());
}

int& service_checks_completed_count() {
    static int count = 0;  // GTK thread only
    return count;
}

int& service_checks_started_count() {
    static int count = 0;  // GTK thread only
    return count;
}

std::function<void()>& service_check() {
    static std::function<void()> fn = &run_service_check;
    return fn;
}

// One page built on demand. `build` is null for a page that is not part of this build: its
// placeholder stays.
struct OnDemandPage {
    std::string_view name;
    bool* ready;
    GtkWidget* (*build)(const Chrome&);
    void (*refresh)();
};

GtkWidget* build_logs(const Chrome& chrome) { return logs::build_page(chrome.window); }
GtkWidget* build_profiles(const Chrome& chrome) { return profiles::build_page(chrome.window, chrome.overlay); }
GtkWidget* build_encryption(const Chrome& chrome) { return encryption_keys::build_page(chrome.window, chrome.overlay); }
GtkWidget* build_restore(const Chrome& chrome) { return restore::build_page(chrome.window, chrome.overlay); }
GtkWidget* build_settings(const Chrome& chrome) { return settings::build_page(chrome.window); }
GtkWidget* build_about(const Chrome& chrome) { return about::build_page(chrome.window); }

const std::array<OnDemandPage, 6>& on_demand_pages() {
    static const std::array<OnDemandPage, 6> table{{
        {"profiles", &PROFILES_PAGE_READY, &build_profiles, &refresh_profiles_public},
        {"restore", &RESTORE_PAGE_READY, &build_restore, &restore::refresh},
        {"encryption", &ENCRYPTION_PAGE_READY, &build_encryption, &encryption_keys::refresh_list_internal},
        {"settings", &SETTINGS_PAGE_READY, &build_settings, nullptr},
        {"logs", &LOGS_PAGE_READY, &build_logs, &logs::refresh},
        {"about", &ABOUT_PAGE_READY, &build_about, nullptr},
    }};
    return table;
}

const OnDemandPage* find_on_demand(std::string_view name) {
    for (const auto& page : on_demand_pages()) {
        if (page.name == name) return &page;
    }
    return nullptr;
}

const PageInfo* find_page(std::string_view name) {
    for (const auto& page : pages()) {
        if (name == page.name) return &page;
    }
    return nullptr;
}

// GTK 4.8's stack sidebar trips over pages removed while it watches them (it disconnects from
// pages already freed): the main window's sidebar lets go of the stack while pages are taken out
// and put back, and takes it again (selecting the visible page) afterwards.
class SidebarDetached {
public:
    explicit SidebarDetached(GtkStack* stack) : stack_(stack) {
        GtkWindow* main = MAIN_WINDOW.get();
        if (main == nullptr) return;
        GtkWidget* found = util::find_child_by_name(GTK_WIDGET(main), "main-sidebar");
        if (found == nullptr || !GTK_IS_STACK_SIDEBAR(found)) return;
        if (gtk_stack_sidebar_get_stack(GTK_STACK_SIDEBAR(found)) != stack) return;
        sidebar_ = GTK_STACK_SIDEBAR(found);
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(main));
        had_focus_ = focus != nullptr && gtk_widget_is_ancestor(focus, found);
        gtk_stack_sidebar_set_stack(sidebar_, nullptr);
    }
    SidebarDetached(const SidebarDetached&) = delete;
    SidebarDetached& operator=(const SidebarDetached&) = delete;
    ~SidebarDetached() {
        if (sidebar_ == nullptr) return;
        gtk_stack_sidebar_set_stack(sidebar_, stack_);
        // Taking the stack again rebuilds the sidebar's rows: a keyboard user moving through it
        // (a page built on demand as they arrive) keeps the focus on the selected row.
        if (had_focus_) {
            if (GtkListBox* list = rows_of(GTK_WIDGET(sidebar_))) {
                if (GtkListBoxRow* row = gtk_list_box_get_selected_row(list)) gtk_widget_grab_focus(GTK_WIDGET(row));
            }
        }
    }

private:
    static GtkListBox* rows_of(GtkWidget* widget) {
        if (GTK_IS_LIST_BOX(widget)) return GTK_LIST_BOX(widget);
        for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            if (GtkListBox* found = rows_of(c)) return found;
        }
        return nullptr;
    }

    GtkStack* stack_;
    GtkStackSidebar* sidebar_ = nullptr;
    bool had_focus_ = false;
};

void on_window_destroyed(GtkWindow* destroyed) {
    g_object_set_data(G_OBJECT(destroyed), kDestroyedKey, GINT_TO_POINTER(1));
    // A stale window's late destroy must not clear the slot of the window that replaced it.
    if (MAIN_WINDOW.holds(destroyed)) {
        MAIN_WINDOW.clear();
        service_watch::stop();
    }
}

void refresh_visible_page();

// Whatever page is shown says that the service is gone and that it comes back; the watch starts
// it again, and the page shown is refreshed once it answers.
void start_service_watch() {
    service_watch::Handlers handlers;
    handlers.lost = [] { util::show_toast(i18n::tr_fmt("The backup service stopped. Starting it again…")); };
    handlers.back = [] {
        util::show_toast(i18n::tr_fmt("The backup service is running again."));
        refresh_visible_page();
    };
    service_watch::start(std::move(handlers), SERVICE_WATCH_OPTIONS);
}

// Closing hides the window only where a tray icon can bring it back: with close-to-tray on and a
// tray host on the bus. Otherwise the program quits; backups go on in the service, and the next
// launch opens the window again.
void on_close_request(GtkWindow* window) {
    if (!settings_apply::close_to_tray_enabled()) {
        quit_application();
        return;
    }
    // One check per window; further close requests while it runs change nothing.
    if (g_object_get_data(G_OBJECT(window), kClosingKey) != nullptr) return;
    g_object_set_data(G_OBJECT(window), kClosingKey, GINT_TO_POINTER(1));
    tray::when_host_known([](bool host) {
        if (host) {
            hide_main_window();
        } else {
            log::info(kTarget, "no tray host, quitting instead of closing to the tray");
            quit_application();
        }
    });
}

bool window_is_drawable(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), kDestroyedKey) == nullptr; }

void ensure_page_built(const OnDemandPage& page) {
    if (*page.ready) return;
    auto chrome = deferred_stack_and_chrome();
    if (!chrome) return;
    const PageInfo* info = find_page(page.name);
    if (page.build == nullptr) {
        log::debug(kTarget, "page not part of this build, placeholder kept", {{"page", page.name}});
        return;
    }
    log::info(kTarget, info->build_log);
    GtkWidget* widget = page.build(*chrome);
    if (page.name == "profiles") PROFILES_PAGE.set(widget);
    replace_stack_page(chrome->stack, page.name, widget, i18n::tr_fmt(info->title));
    *page.ready = true;
}

// How long a page asked for waits for the window to be idle before it is built anyway.
constexpr unsigned kLatestPageBuildMs = 250;

// Builds a page asked for, then refreshes it.
void build_scheduled(const std::string& owned) {
    const OnDemandPage* page = find_on_demand(owned);
    if (page == nullptr) return;
    if (owned == "restore") {
        // A fault while building the Restore page must not end the program.
        try {
            ensure_page_built(*page);
            if (page->refresh != nullptr && *page->ready) page->refresh();
        } catch (const std::exception& e) {
            debug::report_panic(e.what());
            log::error(kTarget, "restore page build panicked", {{"err", e.what()}});
        }
        return;
    }
    ensure_page_built(*page);
    if (page->refresh != nullptr && *page->ready) page->refresh();
}

void schedule_build(std::string_view name) {
    // The build waits until the window is idle at low priority, behind drawing. An animation (the
    // service start's spinner on a slow machine) can keep drawing busy for as long as it runs, and
    // the page was asked for: after a short wait it is built all the same, once.
    auto done = std::make_shared<bool>(false);
    auto build = [owned = std::string(name), done] {
        if (*done) return;
        *done = true;
        build_scheduled(owned);
    };
    glib::idle_once(G_PRIORITY_LOW, build);
    glib::timeout_ms_once(kLatestPageBuildMs, build);
}

// Refreshes a page built on demand, or schedules its build; nothing for other names.
void refresh_or_build(std::string_view name) {
    const OnDemandPage* page = find_on_demand(name);
    if (page == nullptr) return;
    if (*page->ready) {
        if (page->refresh != nullptr) page->refresh();
    } else {
        schedule_build(name);
    }
}

void refresh_visible_page() {
    GtkStack* stack = VIEW_STACK.get();
    const char* visible = stack != nullptr ? gtk_stack_get_visible_child_name(stack) : nullptr;
    if (visible == nullptr) return;
    if (std::string_view(visible) == "dashboard") {
        if (GtkWindow* main = MAIN_WINDOW.get()) refresh_dashboard(main);
        return;
    }
    refresh_or_build(visible);
}

// Shows a page and refreshes or schedules it (switch_to_*).
void switch_to(std::string_view name) {
    if (GtkStack* stack = VIEW_STACK.get()) {
        std::string n(name);
        gtk_stack_set_visible_child_name(stack, n.c_str());
    }
    refresh_or_build(name);
}

// The window's side of the main-window interface (gui/widgets/main_window.hpp): what the pages,
// the shared state and the tray ask of the window, answered from the window's own slots.
using main_window::Page;

// The stack name of each page the interface names.
std::string_view stack_name(Page page) {
    switch (page) {
        case Page::Overview: return "dashboard";
        case Page::Profiles: return "profiles";
        case Page::Restore: return "restore";
        case Page::Logs: return "logs";
    }
    return "dashboard";
}

class WindowHost final : public main_window::Host {
public:
    GtkWindow* window() override { return MAIN_WINDOW.get(); }

    AdwToastOverlay* toast_overlay() override {
        // The overlay slot outlives a window closed to the tray; only a live window gets toasts.
        auto chrome = deferred_stack_and_chrome();
        return chrome ? chrome->overlay : nullptr;
    }

    GtkWidget* profiles_page() override { return deferred_stack_and_chrome() ? PROFILES_PAGE.get() : nullptr; }

    bool is_shown(Page page) override {
        GtkStack* stack = VIEW_STACK.get();
        const char* visible = stack != nullptr ? gtk_stack_get_visible_child_name(stack) : nullptr;
        return visible != nullptr && std::string_view(visible) == stack_name(page);
    }

    void present() override { present_from_tray(); }

    void show_page(Page page) override {
        switch (page) {
            case Page::Overview: switch_to_overview(); return;
            case Page::Profiles: switch_to_profiles(); return;
            case Page::Restore: switch_to_restore(); return;
            case Page::Logs: switch_to_logs(); return;
        }
    }

    void refresh_page(Page page) override {
        if (page == Page::Overview) refresh_dashboard_public();
        if (page == Page::Profiles) refresh_profiles_public();
    }

    void set_page_subtitle(Page page, std::string_view subtitle) override {
        AdwWindowTitle* title = WINDOW_TITLE.get();
        if (title == nullptr || !is_shown(page)) return;
        adw_window_title_set_subtitle(title, std::string(subtitle).c_str());
    }

    void overview_cycle_ended() override {
        if (!TRAY_SPAWN_PENDING) return;
        TRAY_SPAWN_PENDING = false;
        if (settings_apply::tray_icon_enabled()) tray::spawn();
    }

    void open_new_profile(GtkWindow* parent) override {
        profiles::editor::present(parent, std::nullopt, [] { refresh_profiles_public(); });
    }

    void open_new_key(GtkWindow* parent) override {
        if (AdwToastOverlay* overlay = TOAST_OVERLAY.get()) encryption_keys::show_create_dialog(parent, overlay);
    }

    void close_profile_editor() override {
        if (GtkWindow* editor = profiles::editor::EDITOR_WINDOW.take()) {
            gtk_window_destroy(editor);
            g_object_unref(editor);
        }
    }

    void reload_language() override { reload_ui_language(); }
    void restart() override { restart_application(); }
    void quit() override { quit_application(); }
};

// The window answers the interface from program start (before any window exists it answers
// empty), so pages and tests built before a first window see the same host. The About page's logo
// follows the colour scheme the settings apply; a page never reaches another page itself.
WindowHost HOST;
[[maybe_unused]] const bool kHostInstalled = [] {
    main_window::install(&HOST);
    settings_apply::set_scheme_listener([] { about::refresh_logo_picture(about::LOGO_SLOT); });
    return true;
}();

}  // namespace

ApplicationHold::ApplicationHold(GApplication* app) {
    app_.set(app);
    g_application_hold(app);
    held_ = true;
}

ApplicationHold::~ApplicationHold() { release(); }

void ApplicationHold::release() {
    if (!held_) return;
    held_ = false;
    if (GApplication* app = app_.get()) {
        g_application_release(app);
        g_object_unref(app);
    }
}

const std::array<PageInfo, 7>& pages() {
    static const std::array<PageInfo, 7> table{{
        {"dashboard", N_("Overview"), icons::name(Icon::OverviewPage), nullptr},
        {"profiles", N_("Profiles"), icons::name(Icon::ProfilesPage), "main window: profiles (on demand)"},
        {"restore", N_("Restore"), icons::name(Icon::RestorePage), "main window: restore (on demand)"},
        {"encryption", N_("Encryption"), icons::name(Icon::EncryptionPage), "main window: encryption (on demand)"},
        {"settings", N_("Settings"), icons::name(Icon::SettingsPage), "main window: settings (on demand)"},
        {"logs", N_("Log"), icons::name(Icon::LogPage), "main window: logs (on demand)"},
        {"about", N_("About"), icons::name(Icon::AboutPage), "main window: about (on demand)"},
    }};
    return table;
}

void clear_built_flags() {
    for (const auto& page : on_demand_pages()) *page.ready = false;
}

void present(GtkApplication* app) {
    if (GtkWindow* existing = MAIN_WINDOW.get()) {
        if (window_is_drawable(existing)) {
            log::info(kTarget, "show existing main window");
            gtk_widget_set_visible(GTK_WIDGET(existing), TRUE);
            gtk_window_present(existing);
            return;
        }
        log::info(kTarget, "main window slot stale, rebuilding");
        clear_built_flags();
        MAIN_WINDOW.clear();
    }
    log::info(kTarget, "building main window (shell)");
    GtkWindow* window = build_main_window_shell(app);
    MAIN_WINDOW.set(window);
    // The overview asks the service before the window is drawn: the fetch runs on a thread of its
    // own while GTK draws the first frame (which alone can take half a second), so the window
    // appears filled instead of filling up afterwards. Starting the timer refreshes once; a
    // missing service is started by the fetch itself, which says so at once.
    // The end of that first refresh starts the tray icon.
    if (settings_apply::tray_icon_enabled()) {
        icons::init_tray_pixmaps();
        TRAY_SPAWN_PENDING = true;
    }
    if (DASHBOARD_PAGE) start_dashboard_poll();
    start_service_watch();
    gtk_widget_set_visible(GTK_WIDGET(window), TRUE);
    gtk_window_present(window);
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [] { begin_after_shell_visible(); });
    log::info(kTarget, "main window shell visible");
}

GtkWindow* build_main_window_shell(GtkApplication* app) {
    GtkWidget* window = adw_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), i18n::tr_fmt("Corvanta").c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    icons::apply_window_icon(GTK_WINDOW(window));
    glib::connect(window, "close-request", [](GtkWindow* w) -> gboolean {
        on_close_request(w);
        return TRUE;
    });
    // GTK 4.8 runs a window's "destroy" only when its last reference goes, and the slot holds one;
    // gtk_window_destroy() removes the window from its application first, so that is where the
    // window is known to be destroyed.
    g_object_set_data(G_OBJECT(window), kMainWindowKey, GINT_TO_POINTER(1));
    if (g_object_get_data(G_OBJECT(app), kWatchKey) == nullptr) {
        g_object_set_data(G_OBJECT(app), kWatchKey, GINT_TO_POINTER(1));
        glib::connect(app, "window-removed", [](GtkApplication*, GtkWindow* w) {
            if (g_object_get_data(G_OBJECT(w), kMainWindowKey) != nullptr) on_window_destroyed(w);
        });
    }
    glib::connect(window, "destroy", [](GtkWidget* w) { on_window_destroyed(GTK_WINDOW(w)); });
    // Ctrl+W closes the window (to the tray or quitting, as the close button does); the
    // application's Ctrl+Q quits, Ctrl+? shows the keyboard shortcuts.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_GLOBAL);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>w"), gtk_named_action_new("window.close")));
    gtk_widget_add_controller(window, keys);
    primary_menu::install_actions(app, &quit_application);
    primary_menu::attach_shortcuts_window(GTK_APPLICATION_WINDOW(window));
    // The start-up benchmark measures up to this event.
    glib::connect(window, "map", [](GtkWidget*) { log::info(kTarget, "main window mapped"); });

    shell::load_styles();

    GtkWidget* overlay = adw_toast_overlay_new();
    compat::name_toast_buttons(ADW_TOAST_OVERLAY(overlay), [] { return i18n::tr_fmt("Close"); });
    GtkWidget* stack = gtk_stack_new();
    gtk_widget_set_hexpand(stack, TRUE);
    gtk_widget_set_vexpand(stack, TRUE);
    gtk_widget_set_name(stack, "main-stack");
    VIEW_STACK.set(GTK_STACK(stack));
    TOAST_OVERLAY.set(ADW_TOAST_OVERLAY(overlay));

    log::info(kTarget, "main window: dashboard");
    GtkWidget* dashboard = build_dashboard_page();
    DASHBOARD_PAGE.set(dashboard);
    gtk_stack_add_titled(GTK_STACK(stack), dashboard, "dashboard", i18n::tr_fmt("Overview").c_str());
    for (const auto& page : pages()) {
        if (std::string_view(page.name) == "dashboard") continue;
        add_stack_placeholder(GTK_STACK(stack), page.name, i18n::tr_fmt(page.title));
    }
    for (const auto& page : pages()) shell::set_stack_page_icon(GTK_STACK(stack), page.name, page.icon);

    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(overlay), stack);
    auto layout = shell::build_main_layout(GTK_STACK(stack), ADW_TOAST_OVERLAY(overlay));
    WINDOW_TITLE.set(layout.window_title);
    shell::bind_page_titles(GTK_STACK(stack), layout.window_title);
    glib::connect(stack, "notify::visible-child-name", [](GtkStack* s, GParamSpec*) { on_stack_page_changed(s); });
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), layout.split_view);
    gtk_stack_set_visible_child_name(GTK_STACK(stack), "dashboard");
    return GTK_WINDOW(window);
}

void begin_after_shell_visible() {
    std::function<void()> check = service_check();
    ++service_checks_started_count();
    try {
        std::thread([check] {
            check();
            glib::invoke_on_default(G_PRIORITY_DEFAULT_IDLE, [] { ++service_checks_completed_count(); });
        }).detach();
    } catch (const std::exception& e) {
        // Without the thread the dashboard still refreshes on its timer once shown again.
        --service_checks_started_count();
        log::warn(kTarget, "service check thread could not start", {{"err", e.what()}});
    }
}

void on_stack_page_changed(GtkStack* stack) {
    if (SUPPRESS_STACK_PAGE_NOTIFY) return;
    const char* visible = gtk_stack_get_visible_child_name(stack);
    std::string name = visible != nullptr ? visible : "";
    debug::log_ui("stack page", name);
    if (name == "dashboard") {
        if (DASHBOARD_PAGE) start_dashboard_poll();
        return;
    }
    stop_dashboard_poll();
    refresh_or_build(name);
}

void ensure_profiles_page_built() { ensure_page_built(*find_on_demand("profiles")); }
void ensure_restore_page_built() { ensure_page_built(*find_on_demand("restore")); }
void ensure_encryption_page_built() { ensure_page_built(*find_on_demand("encryption")); }
void ensure_settings_page_built() { ensure_page_built(*find_on_demand("settings")); }
void ensure_logs_page_built() { ensure_page_built(*find_on_demand("logs")); }
void ensure_about_page_built() { ensure_page_built(*find_on_demand("about")); }

void schedule_profiles_page() { schedule_build("profiles"); }
void schedule_restore_page() { schedule_build("restore"); }
void schedule_encryption_page() { schedule_build("encryption"); }
void schedule_logs_page() { schedule_build("logs"); }
void idle_build_low_priority(std::string_view name) { schedule_build(name); }

std::optional<Chrome> deferred_stack_and_chrome() {
    GtkStack* stack = VIEW_STACK.get();
    GtkWindow* window = MAIN_WINDOW.get();
    AdwToastOverlay* overlay = TOAST_OVERLAY.get();
    if (stack == nullptr || window == nullptr || overlay == nullptr) return std::nullopt;
    return Chrome{stack, window, overlay};
}

void add_stack_placeholder(GtkStack* stack, std::string_view name, std::string_view title) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(box, TRUE);
    std::string widget_name = std::string(name) + "-placeholder";
    gtk_widget_set_name(box, widget_name.c_str());
    GtkWidget* label = gtk_label_new(i18n::tr_fmt("Loading…").c_str());
    gtk_widget_add_css_class(label, "dim-label");
    gtk_box_append(GTK_BOX(box), label);
    std::string n(name), t(title);
    gtk_stack_add_titled(stack, box, n.c_str(), t.c_str());
}

void replace_stack_page(GtkStack* stack, std::string_view name, GtkWidget* widget, std::string_view title) {
    SidebarDetached detached(stack);
    SUPPRESS_STACK_PAGE_NOTIFY = true;
    std::string n(name), t(title);
    std::string icon;
    if (GtkWidget* old = gtk_stack_get_child_by_name(stack, n.c_str())) {
        char* old_icon = nullptr;
        g_object_get(gtk_stack_get_page(stack, old), "icon-name", &old_icon, nullptr);
        if (old_icon != nullptr) {
            icon = old_icon;
            g_free(old_icon);
        }
        gtk_stack_remove(stack, old);
    }
    gtk_stack_add_titled(stack, widget, n.c_str(), t.c_str());
    if (!icon.empty()) shell::set_stack_page_icon(stack, n, icon.c_str());
    restore_nav_stack_order(stack);
    SUPPRESS_STACK_PAGE_NOTIFY = false;
}

void restore_nav_stack_order(GtkStack* stack) {
    SidebarDetached detached(stack);
    const char* visible_now = gtk_stack_get_visible_child_name(stack);
    std::string visible = visible_now != nullptr ? visible_now : "";
    struct Held {
        std::string name, title, icon;
        GtkWidget* widget;  // a reference of our own while it is out of the stack
    };
    std::vector<Held> held;
    for (const auto& page : pages()) {
        GtkWidget* child = gtk_stack_get_child_by_name(stack, page.name);
        if (child == nullptr) continue;
        GtkStackPage* stack_page = gtk_stack_get_page(stack, child);
        char* title = nullptr;
        char* icon = nullptr;
        g_object_get(stack_page, "title", &title, "icon-name", &icon, nullptr);
        held.push_back({page.name, title != nullptr ? title : "", icon != nullptr ? icon : "",
                        GTK_WIDGET(g_object_ref(child))});
        g_free(title);
        g_free(icon);
        gtk_stack_remove(stack, child);
    }
    for (auto& h : held) {
        gtk_stack_add_titled(stack, h.widget, h.name.c_str(), h.title.c_str());
        if (!h.icon.empty()) shell::set_stack_page_icon(stack, h.name, h.icon.c_str());
        g_object_unref(h.widget);
    }
    if (!visible.empty() && gtk_stack_get_child_by_name(stack, visible.c_str()) != nullptr) {
        gtk_stack_set_visible_child_name(stack, visible.c_str());
    }
}

void switch_to_overview() {
    if (GtkStack* stack = VIEW_STACK.get()) gtk_stack_set_visible_child_name(stack, "dashboard");
    start_dashboard_poll();
    if (GtkWindow* main = MAIN_WINDOW.get(); main != nullptr && DASHBOARD_PAGE) refresh_dashboard(main);
}

void switch_to_profiles() { switch_to("profiles"); }
void switch_to_restore() { switch_to("restore"); }
void switch_to_logs() { switch_to("logs"); }

void refresh_profiles_public() {
    GtkWidget* page = PROFILES_PAGE.get();
    GtkWindow* window = MAIN_WINDOW.get();
    AdwToastOverlay* overlay = TOAST_OVERLAY.get();
    if (page == nullptr || window == nullptr || overlay == nullptr) return;
    profiles::refresh_list(page, window, overlay);
}

void present_from_tray() {
    if (!glib::on_default_context()) {
        glib::invoke_on_default(G_PRIORITY_DEFAULT_IDLE, [] { present_from_tray(); });
        return;
    }
    GApplication* app = APP.get();
    if (app == nullptr) {
        log::warn(kTarget, "tray: cannot open window — application not registered");
        return;
    }
    debug::log_ui("present", "from tray");
    present(GTK_APPLICATION(app));
    g_object_unref(app);
}

void hide_main_window() {
    clear_built_flags();
    if (GtkWindow* window = MAIN_WINDOW.take()) {
        gtk_window_destroy(window);
        g_object_unref(window);
    }
}

void quit_application() {
    clear_built_flags();
    if (GtkWindow* window = MAIN_WINDOW.take()) {
        gtk_window_destroy(window);
        g_object_unref(window);
    }
    APP_HOLD.reset();
    if (GApplication* app = APP.get()) {
        g_application_quit(app);
        g_object_unref(app);
    }
    process_exit()(0);
}

void restart_application() {
    daemon_lifecycle::try_restart_session_daemon();
    std::optional<std::string> target;
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) target = std::string(buffer, static_cast<std::size_t>(n));
    auto program = app::executable_for_restart(
        target, [](const std::filesystem::path& p) { return paths::is_file(p); },
        [] { return paths::find_executable("corvanta"); });
    if (!program) return;
    auto restart = app::restart_command(*program, app::process_arguments(), [](const char* v) { return std::getenv(v); });
    process::Command cmd(restart.program.string(), restart.args);
    cmd.stdin_mode = process::Stdio::Null;
    cmd.stdout_mode = process::Stdio::Inherit;
    cmd.stderr_mode = process::Stdio::Inherit;
    cmd.keep_output = false;
    for (auto& [name, value] : restart.env) cmd.set_env(name, value);
    auto child = process::Child::spawn(std::move(cmd));
    if (!child) {
        log::warn(kTarget, "failed to spawn Corvanta for restart", {{"err", child.error()}});
        return;
    }
    child->detach();
    quit_application();
}

void reload_ui_language() {
    settings_apply::apply_loaded();
    auto chrome = deferred_stack_and_chrome();
    if (!chrome) return;
    GtkStack* stack = chrome->stack;
    const char* visible_now = gtk_stack_get_visible_child_name(stack);
    std::string visible = visible_now != nullptr ? visible_now : "";
    for (const auto& page : pages()) {
        if (GtkWidget* child = gtk_stack_get_child_by_name(stack, page.name)) {
            g_object_set(gtk_stack_get_page(stack, child), "title", i18n::tr_fmt(page.title).c_str(), nullptr);
        }
    }
    gtk_window_set_title(chrome->window, i18n::tr_fmt("Corvanta").c_str());
    shell::retranslate_chrome(GTK_WIDGET(chrome->window));
    if (GTK_IS_APPLICATION_WINDOW(chrome->window)) {
        primary_menu::attach_shortcuts_window(GTK_APPLICATION_WINDOW(chrome->window));
    }
    if (AdwWindowTitle* title = WINDOW_TITLE.get()) {
        std::string name = visible.empty() ? "dashboard" : visible;
        adw_window_title_set_title(title, shell::page_title(name).c_str());
        adw_window_title_set_subtitle(title, shell::page_subtitle(name).c_str());
    }
    bool dashboard_visible = visible == "dashboard";
    if (dashboard_visible) stop_dashboard_poll();
    GtkWidget* dashboard = build_dashboard_page();
    DASHBOARD_PAGE.set(dashboard);
    replace_stack_page(stack, "dashboard", dashboard, i18n::tr_fmt("Overview"));
    if (dashboard_visible) {
        start_dashboard_poll();
        refresh_dashboard(chrome->window);
    }
    for (const auto& page : on_demand_pages()) {
        if (!*page.ready) continue;
        if (page.name == "profiles") PROFILES_PAGE.clear();
        *page.ready = false;
        ensure_page_built(page);
        if (page.refresh != nullptr && *page.ready) page.refresh();
    }
    if (!visible.empty()) gtk_stack_set_visible_child_name(stack, visible.c_str());
}

namespace detail {
void set_process_exit(std::function<void(int)> exit_fn) { process_exit() = std::move(exit_fn); }
void set_service_check(std::function<void()> check) { service_check() = std::move(check); }
int service_checks_completed() { return service_checks_completed_count(); }
int service_checks_started() { return service_checks_started_count(); }
}  // namespace detail

}  // namespace corvanta::window
