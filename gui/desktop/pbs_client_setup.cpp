#include "gui/desktop/pbs_client_setup.hpp"

#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pbs_client_setup {

using icons::Icon;

GtkWidget* build_placeholder() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(box, "dashboard-pbs-setup");
    gtk_widget_set_visible(box, FALSE);
    return box;
}

void update_dashboard_banner(GtkWindow* window, GtkWindow*, AdwToastOverlay*, bool client_available) {
    GtkWidget* slot = util::find_child_by_name(GTK_WIDGET(window), "dashboard-pbs-setup");
    if (slot == nullptr || !GTK_IS_BOX(slot)) return;
    if (client_available) {
        while (GtkWidget* child = gtk_widget_get_first_child(slot)) gtk_box_remove(GTK_BOX(slot), child);
        gtk_widget_set_visible(slot, FALSE);
        return;
    }
    if (gtk_widget_get_first_child(slot) != nullptr) {
        gtk_widget_set_visible(slot, TRUE);
        return;
    }
    GtkWidget* group = adw_preferences_group_new();
    GtkWidget* row = compat::plain_action_row(i18n::tr_fmt("Proxmox Backup Client not found"),
                                              i18n::tr_fmt("Backups cannot run until proxmox-backup-client is installed."));
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), util::status_prefix_widget(icons::name(Icon::Warning), "warning"));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    util::set_list_label(group, i18n::tr_fmt("Proxmox Backup Client not found"));
    gtk_box_append(GTK_BOX(slot), group);
    gtk_widget_set_visible(slot, TRUE);
}

}  // namespace corvanta::pbs_client_setup
