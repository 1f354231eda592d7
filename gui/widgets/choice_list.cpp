#include "gui/widgets/choice_list.hpp"

namespace corvanta::choice_list {

namespace {

struct _CorvantaChoiceListHolder {
    GtkWidget parent_instance;
};
G_DECLARE_FINAL_TYPE(CorvantaChoiceListHolder, corvanta_choice_list_holder, CORVANTA, CHOICE_LIST_HOLDER, GtkWidget)
G_DEFINE_FINAL_TYPE(CorvantaChoiceListHolder, corvanta_choice_list_holder, GTK_TYPE_WIDGET)

bool takes_focus(GtkWidget* row) {
    return GTK_IS_LIST_BOX_ROW(row) && gtk_widget_get_visible(row) && gtk_widget_get_child_visible(row) &&
           gtk_widget_is_sensitive(row);
}

// The row Tab enters on: the chosen one, else the first (forward) or last (backward) one.
GtkWidget* entry_row(GtkListBox* list, GtkDirectionType direction) {
    GtkListBoxRow* chosen = gtk_list_box_get_selected_row(list);
    if (chosen != nullptr && takes_focus(GTK_WIDGET(chosen))) return GTK_WIDGET(chosen);
    const bool forward = direction != GTK_DIR_TAB_BACKWARD && direction != GTK_DIR_UP;
    GtkWidget* row =
        forward ? gtk_widget_get_first_child(GTK_WIDGET(list)) : gtk_widget_get_last_child(GTK_WIDGET(list));
    while (row != nullptr && !takes_focus(row)) {
        row = forward ? gtk_widget_get_next_sibling(row) : gtk_widget_get_prev_sibling(row);
    }
    return row;
}

gboolean holder_focus(GtkWidget* holder, GtkDirectionType direction) {
    GtkWidget* list = gtk_widget_get_first_child(holder);
    if (list == nullptr || !GTK_IS_LIST_BOX(list)) return FALSE;
    const bool tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
    if (!tab) return gtk_widget_child_focus(list, direction);
    // Tab leaves the list from any of its rows.
    if (gtk_widget_get_focus_child(holder) != nullptr) return FALSE;
    // Entering: the row takes the focus without being selected (the list's own way of entering
    // would select the row it lands on).
    GtkWidget* row = entry_row(GTK_LIST_BOX(list), direction);
    return row != nullptr && gtk_widget_grab_focus(row);
}

void holder_dispose(GObject* object) {
    if (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(object))) gtk_widget_unparent(child);
    G_OBJECT_CLASS(corvanta_choice_list_holder_parent_class)->dispose(object);
}

void corvanta_choice_list_holder_class_init(CorvantaChoiceListHolderClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = holder_dispose;
    GTK_WIDGET_CLASS(klass)->focus = holder_focus;
    gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(klass), GTK_TYPE_BIN_LAYOUT);
    gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), GTK_ACCESSIBLE_ROLE_GENERIC);
}

void corvanta_choice_list_holder_init(CorvantaChoiceListHolder*) {}

// The arrow, Home, End and page keys: the same move with the list's "modify" flag, which moves the
// cursor (and the focus) and leaves the selection alone.
void move_without_choosing(GtkListBox* list, GtkMovementStep step, int count, gboolean extend, gboolean modify,
                           gpointer) {
    if (modify) return;
    g_signal_stop_emission_by_name(list, "move-cursor");
    g_signal_emit_by_name(list, "move-cursor", step, count, extend, TRUE);
}

}  // namespace

GtkWidget* hold(GtkWidget* list) {
    GtkWidget* holder = GTK_WIDGET(g_object_new(corvanta_choice_list_holder_get_type(), nullptr));
    gtk_widget_set_parent(list, holder);
    gtk_widget_set_hexpand(holder, gtk_widget_get_hexpand(list));
    gtk_widget_set_vexpand(holder, gtk_widget_get_vexpand(list));
    gtk_widget_set_valign(holder, gtk_widget_get_valign(list));
    g_signal_connect(list, "move-cursor", G_CALLBACK(move_without_choosing), nullptr);
    return holder;
}

}  // namespace corvanta::choice_list
