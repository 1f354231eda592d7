#include "gui/pages/logs.hpp"

#include "i18n/i18n.hpp"

namespace corvanta::logs {

GtkWidget* build_page(GtkWindow*) {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_name(page, "logs-page");
    gtk_box_append(GTK_BOX(page), gtk_label_new(i18n::tr_fmt("Log").c_str()));
    return page;
}

void refresh() {}

}  // namespace corvanta::logs
