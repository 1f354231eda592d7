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

}  // namespace corvanta::scroller
