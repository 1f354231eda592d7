#include "gui/pages/dashboard.hpp"

#include "core/base/log.hpp"
#include "gui/app/debug.hpp"
#include "gui/app/window.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::window {

GtkWidget* build_dashboard_page() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_name(page, "dashboard-page");
    for (auto set : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom, gtk_widget_set_margin_start,
                     gtk_widget_set_margin_end}) {
        set(page, 24);
    }
    gtk_widget_set_hexpand(page, TRUE);
    gtk_widget_set_vexpand(page, TRUE);
    GtkWidget* label = gtk_label_new(i18n::tr_fmt("Overview").c_str());
    gtk_widget_add_css_class(label, "title-2");
    gtk_box_append(GTK_BOX(page), label);
    return page;
}

void refresh_dashboard(GtkWindow*) { debug::log_ui("refresh", "dashboard"); }

void refresh_dashboard_public() {
    GtkStack* stack = VIEW_STACK.get();
    const char* visible = stack != nullptr ? gtk_stack_get_visible_child_name(stack) : nullptr;
    if (visible != nullptr && std::string_view(visible) == "dashboard") {
        if (GtkWindow* main = MAIN_WINDOW.get()) refresh_dashboard(main);
        return;
    }
    debug::log_ui("refresh", "dashboard skipped (not visible)");
}

void start_dashboard_poll() {
    GtkWindow* main = MAIN_WINDOW.get();
    if (main == nullptr) return;
    stop_dashboard_poll();
    DASHBOARD_POLL = glib::timeout_seconds(15, [] {
        refresh_dashboard_public();
        return true;
    });
    refresh_dashboard(main);
}

void stop_dashboard_poll() {
    glib::remove_source(DASHBOARD_POLL);
    DASHBOARD_POLL = 0;
}

}  // namespace corvanta::window
