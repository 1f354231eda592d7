#include "gui/widgets/scroller.hpp"

namespace corvanta::scroller {

GtkWidget* vertical(GtkWidget* child, bool fill_width) {
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    if (fill_width) gtk_widget_set_hexpand(scrolled, TRUE);
    gtk_widget_set_vexpand(scrolled, TRUE);
    if (child != nullptr) gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), child);
    return scrolled;
}

bool near_end(GtkWidget* inside) {
    GtkWidget* scrolled = gtk_widget_get_ancestor(inside, GTK_TYPE_SCROLLED_WINDOW);
    if (scrolled == nullptr) return true;
    GtkAdjustment* range = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    const double page = gtk_adjustment_get_page_size(range);
    return gtk_adjustment_get_upper(range) - (gtk_adjustment_get_value(range) + page) < page;
}

}  // namespace corvanta::scroller
