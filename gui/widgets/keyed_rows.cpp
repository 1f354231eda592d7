#include "gui/widgets/keyed_rows.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"

namespace corvanta::keyed_rows {

namespace {

using Held = std::vector<glib::Ptr<GtkWidget>>;

// Takes `rows` out of `list` and lets them go at idle priority: freeing many rows' widgets in the
// same turn would delay the frame that shows the rows built instead.
void remove_later(GtkListBox* list, const std::vector<GtkWidget*>& rows) {
    if (rows.empty()) return;
    auto held = std::make_shared<Held>();
    for (GtkWidget* row : rows) {
        held->push_back(glib::take_ref(row));
        gtk_list_box_remove(list, row);
    }
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [held] { held->clear(); });
}

std::vector<GtkWidget*> children(GtkListBox* list) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(list)); c != nullptr; c = gtk_widget_get_next_sibling(c))
        out.push_back(c);
    return out;
}

}  // namespace

void update_rows(GtkListBox* list, std::size_t count, const std::function<GtkWidget*(std::size_t)>& kept,
                 const std::function<GtkWidget*(std::size_t)>& build) {
    std::vector<GtkWidget*> rows(count, nullptr);
    std::set<GtkWidget*> keep;
    for (std::size_t i = 0; i < count; ++i) {
        GtkWidget* row = kept(i);
        if (row != nullptr && gtk_widget_get_parent(row) == GTK_WIDGET(list) && keep.insert(row).second) rows[i] = row;
    }
    std::vector<GtkWidget*> gone;
    for (GtkWidget* child : children(list)) {
        if (keep.count(child) == 0) gone.push_back(child);
    }
    remove_later(list, gone);
    // `at` is the child now at position i: a kept row already there is passed, any other row is
    // put in front of it.
    GtkWidget* at = gtk_widget_get_first_child(GTK_WIDGET(list));
    for (std::size_t i = 0; i < count; ++i) {
        if (rows[i] != nullptr && rows[i] == at) {
            at = gtk_widget_get_next_sibling(at);
            continue;
        }
        if (rows[i] != nullptr) {
            // Out of order: moved, the same widget.
            const glib::Ptr<GtkWidget> moved = glib::take_ref(rows[i]);
            gtk_list_box_remove(list, rows[i]);
            gtk_list_box_insert(list, rows[i], static_cast<int>(i));
        } else {
            gtk_list_box_insert(list, build(i), static_cast<int>(i));
        }
    }
}

void show_only_label_row(GtkListBox* list, const char* name, std::string_view text,
                         const std::function<GtkWidget*()>& build) {
    const std::vector<GtkWidget*> rows = children(list);
    if (rows.size() == 1 && std::string_view(gtk_widget_get_name(rows[0])) == name) {
        GtkWidget* child = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows[0]));
        if (child != nullptr && GTK_IS_LABEL(child) && text == gtk_label_get_text(GTK_LABEL(child))) return;
    }
    remove_later(list, rows);
    gtk_list_box_append(list, build());
}

}  // namespace corvanta::keyed_rows
