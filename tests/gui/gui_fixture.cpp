#include "tests/gui/gui_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "core/client/pbs/credentials.hpp"
#include "core/store/app_settings.hpp"
#include "gui/about/about.hpp"
#include "gui/app/window.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/link/service_watch.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/state/status_poll.hpp"
#include "gui/widgets/util.hpp"

namespace corvanta::testing {

GtkWidget* find_widget(GtkWidget* root, std::string_view name) { return util::find_child_by_name(root, name); }

GtkWidget* find_widget_of_type(GtkWidget* root, GType type) {
    if (root == nullptr) return nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = find_widget_of_type(c, type)) return found;
    }
    return nullptr;
}

GtkWidget* toplevel_named(std::string_view name) {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWidget* found = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels) && found == nullptr; ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (gtk_widget_get_visible(w) && gtk_widget_get_name(w) == name) found = w;
        g_object_unref(w);
    }
    return found;
}

std::size_t signal_handler_count(gpointer instance, const char* signal) {
    const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(instance));
    const auto unblocked = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
    // Each one found is blocked, so the next search finds the next; all are unblocked again after.
    std::vector<gulong> found;
    while (gulong handler = g_signal_handler_find(instance, unblocked, id, 0, nullptr, nullptr, nullptr)) {
        g_signal_handler_block(instance, handler);
        found.push_back(handler);
    }
    for (gulong handler : found) g_signal_handler_unblock(instance, handler);
    return found.size();
}

ToolkitComplaints::ToolkitComplaints() {
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);
    for (const char* domain : {"Gtk", "Adwaita", "Gdk", "GLib-GObject", "GLib"}) {
        const guint id = g_log_set_handler(
            domain, levels,
            +[](const char* from, GLogLevelFlags level, const char* message, gpointer self) {
                auto* complaints = static_cast<ToolkitComplaints*>(self);
                {
                    const std::lock_guard<std::mutex> lock(complaints->mutex_);
                    complaints->heard_.push_back(std::string(from) + ": " + message);
                }
                g_log_default_handler(from, level, message, nullptr);
            },
            this);
        handlers_.emplace_back(domain, id);
    }
}

ToolkitComplaints::~ToolkitComplaints() {
    for (const auto& [domain, id] : handlers_) g_log_remove_handler(domain.c_str(), id);
}

std::vector<std::string> ToolkitComplaints::heard() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
}

FreedWatch::FreedWatch(std::vector<GtkWidget*> widgets) : widgets_(std::move(widgets)) {
    for (GtkWidget*& w : widgets_) g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&w));
}

FreedWatch::~FreedWatch() {
    for (GtkWidget*& w : widgets_) {
        if (w != nullptr) g_object_remove_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&w));
    }
}

std::size_t FreedWatch::alive() const {
    return static_cast<std::size_t>(
        std::count_if(widgets_.begin(), widgets_.end(), [](GtkWidget* w) { return w != nullptr; }));
}

std::vector<GtkWidget*> FreedWatch::survivors() const {
    std::vector<GtkWidget*> out;
    std::copy_if(widgets_.begin(), widgets_.end(), std::back_inserter(out), [](GtkWidget* w) { return w != nullptr; });
    return out;
}

HeldWidgets::HeldWidgets(std::vector<GtkWidget*> widgets) : widgets_(std::move(widgets)) {
    for (GtkWidget* w : widgets_) g_object_ref(w);
}

HeldWidgets::~HeldWidgets() {
    for (GtkWidget* w : widgets_) g_object_unref(w);
}

LayoutCount::LayoutCount(GtkWindow* window) : clock_(gtk_widget_get_frame_clock(GTK_WIDGET(window))) {
    handler_ = g_signal_connect(clock_, "layout",
                                G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &layouts_);
}

LayoutCount::~LayoutCount() { g_signal_handler_disconnect(clock_, handler_); }

bool draw_frame(GtkWindow* window) {
    int painted = 0;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    const gulong after = g_signal_connect(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &painted);
    gtk_widget_queue_draw(GTK_WIDGET(window));
    const bool drawn = iterate_until([&] { return painted > 0; });
    g_signal_handler_disconnect(clock, after);
    return drawn;
}

namespace {

// The spinners turning in `root`'s tree, by the names of the widgets down to them: a spinner keeps
// its animation going when its page is out of sight, and has the window laid out every frame.
std::string turning_spinners(GtkWidget* root) {
    std::string found;
    std::function<void(GtkWidget*, const std::string&)> walk = [&](GtkWidget* widget, const std::string& above) {
        const std::string path = above + "/" + gtk_widget_get_name(widget);
        if (GTK_IS_SPINNER(widget) && gtk_spinner_get_spinning(GTK_SPINNER(widget))) {
            found += "; a spinner turns at " + path;
        }
        for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            walk(c, path);
        }
    };
    walk(root, "");
    return found;
}

}  // namespace

::testing::AssertionResult draw_until_quiet(GtkWindow* window, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
            std::chrono::milliseconds(0));
    };
    for (int frame = 1;; ++frame) {
        // A frame without layout proves nothing while an answer is still on its way: another
        // page's (the About page's client version, the overview's refresh) lands when it lands,
        // seconds later on a loaded machine, and lays out its hidden page.
        if (!iterate_until([] { return dbus_runtime::calls_in_flight() == 0; }, left())) {
            return ::testing::AssertionFailure()
                   << dbus_runtime::calls_in_flight() << " service call(s) still in flight";
        }
        drain_main_context();
        const LayoutCount layouts(window);
        if (!draw_frame(window)) return ::testing::AssertionFailure() << "no frame was drawn (frame " << frame << ")";
        if (layouts.layouts() == 0) return ::testing::AssertionSuccess();
        if (left().count() == 0) {
            return ::testing::AssertionFailure()
                   << "each of " << frame << " frames was laid out" << turning_spinners(GTK_WIDGET(window));
        }
    }
}

::testing::AssertionResult accessible_text_is(GtkWidget* widget, GtkAccessibleProperty property,
                                              std::string_view expected) {
    if (widget == nullptr) return ::testing::AssertionFailure() << "no widget";
    const std::string owned(expected);
    char* mismatch = gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget), property, owned.c_str());
    if (mismatch == nullptr) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure() << mismatch;
    g_free(mismatch);
    return failure;
}

GtkWidget* find_label(GtkWidget* root, std::string_view text) {
    if (root == nullptr) return nullptr;
    if (GTK_IS_LABEL(root)) {
        const char* t = gtk_label_get_text(GTK_LABEL(root));
        if (t != nullptr && text == t) return root;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = find_label(c, text)) return found;
    }
    return nullptr;
}

bool click(GtkWidget* widget) {
    if (widget == nullptr) return false;
    if (GTK_IS_BUTTON(widget)) {
        g_signal_emit_by_name(widget, "clicked");
        return true;
    }
    if (GTK_IS_LIST_BOX_ROW(widget)) {
        GtkWidget* parent = gtk_widget_get_parent(widget);
        if (GTK_IS_LIST_BOX(parent)) {
            g_signal_emit_by_name(parent, "row-activated", widget);
            return true;
        }
    }
    return gtk_widget_activate(widget) != FALSE;
}

namespace {

// Destroys every shown toplevel window (with the main window gone: dialogs, editors). A late answer
// of a test can still open one after its window went (a failure shown in a dialog of its own); it
// would be the next test's first "message".
void close_shown_toplevels() {
    while (true) {
        GListModel* toplevels = gtk_window_get_toplevels();
        GtkWindow* shown = nullptr;
        for (guint i = 0; i < g_list_model_get_n_items(toplevels) && shown == nullptr; ++i) {
            auto* w = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
            if (gtk_widget_get_visible(GTK_WIDGET(w))) shown = w;
            g_object_unref(w);
        }
        if (shown == nullptr) return;
        gtk_window_destroy(shown);
    }
}

}  // namespace

void GuiTest::SetUp() {
    // Whatever an earlier test left, this one starts without a main window: present() builds a
    // fresh one on the overview, whichever tests ran before and in whichever order.
    window::hide_main_window();
    close_shown_toplevels();
    // Nor with an earlier test's service watch: its retries (and their back-off) would start or
    // stop a service on this test's bus, which is the session bus once this test has set it.
    service_watch::stop();
    DaemonTest::SetUp();
    daemon_lifecycle::detail::reset_restart_memory();
    if (with_daemon_) {
        start_daemon();
        ASSERT_TRUE(eventually([] { return daemon_lifecycle::is_daemon_reachable(); }));
    }
    window::detail::set_service_check([] { daemon_lifecycle::ensure_daemon_running(); });
    window::detail::set_process_exit([this](int status) { exits.push_back(status); });
    // The About page asks the (Python) fake client for its version, which on a machine busy with
    // other builds takes longer to start than a person would wait for it.
    about::detail::set_client_version_limit(std::chrono::seconds(120));
}

void GuiTest::TearDown() {
    window::hide_main_window();
    window::stop_dashboard_poll();
    status_poll::stop_polling();
    // An overview cycle under way talks to this test's bus and ends on its main loop.
    iterate_until([] { return !window::DASHBOARD_REFRESH_IN_FLIGHT; }, std::chrono::seconds(30));
    // The shell's service checks talk to this test's bus: let them end before it goes (after
    // any check still queued behind the window has started).
    drain_main_context();
    iterate_until([] { return window::detail::service_checks_completed() == window::detail::service_checks_started(); },
                  std::chrono::seconds(30));
    drain_main_context();
    // Work of this test that ran in the drains above may have shown the window again (a page
    // switch presents it): each test starts without one, on a window it builds itself.
    window::hide_main_window();
    // Hiding the window leaves the service watch running (the tray may still want the service);
    // a test ends it, so that a service this test stopped is not restarted in the next one.
    service_watch::stop();
    drain_main_context();
    // Work still on a worker (a watch's start attempt, a page's late call) talks to this test's
    // bus and would end on the next test's: let it end here.
    iterate_until([] { return dbus_runtime::calls_in_flight() == 0; }, std::chrono::seconds(30));
    drain_main_context();
    window::hide_main_window();
    close_shown_toplevels();
    drain_main_context();
    window::VIEW_STACK.clear();
    window::TOAST_OVERLAY.clear();
    window::WINDOW_TITLE.clear();
    window::DASHBOARD_PAGE.clear();
    window::PROFILES_PAGE.clear();
    window::TRAY_SPAWN_PENDING = false;
    window::detail::set_process_exit([](int status) { std::exit(status); });
    about::detail::set_client_version_limit(pbs::kVersionTextLimit);
    DaemonTest::TearDown();
}

void GuiTest::present() {
    window::present(gui_application());
    ASSERT_TRUE(iterate_until([&] { return window() != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window())); }));
}

GtkWindow* GuiTest::window() const { return window::MAIN_WINDOW.get(); }

bool GuiTest::resize(int width, int height) {
    gtk_window_set_default_size(window(), width, height);
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window()));
    return iterate_until(
        [&] { return gdk_surface_get_width(surface) == width && gdk_surface_get_height(surface) == height; });
}
GtkStack* GuiTest::stack() const { return window::VIEW_STACK.get(); }
GtkWidget* GuiTest::find(std::string_view name) const { return find_widget(GTK_WIDGET(window()), name); }

std::string GuiTest::visible_page() const {
    if (stack() == nullptr) return "";
    const char* name = gtk_stack_get_visible_child_name(stack());
    return name != nullptr ? name : "";
}

int GuiTest::service_checks_done() const { return window::detail::service_checks_completed(); }

void GuiTest::write_tray_settings(bool close_to_tray, bool show_tray_icon) {
    auto saved = app_settings::update_app_settings([&](app_settings::AppSettings& s) {
        s.tray.close_to_tray = close_to_tray;
        s.tray.show_tray_icon = show_tray_icon;
    });
    ASSERT_TRUE(saved.has_value());
}

}  // namespace corvanta::testing
