#include "gui/restore/restore_start.hpp"

#include <string>

#include "core/base/text.hpp"
#include "glib/signal.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::restore {

using i18n::tr_fmt;

namespace {

bool has_target(GtkWidget* page) {
    GtkWidget* entry = find_typed(page, "restore-target-entry", ADW_TYPE_ENTRY_ROW);
    return entry != nullptr && !text::trim_whitespace(gtk_editable_get_text(GTK_EDITABLE(entry))).empty();
}

}  // namespace

void update_action_buttons(GtkWidget* page, const StatePtr& state) {
    const PageState& s = *state;
    const bool target = has_target(page);
    const bool chosen = s.profile_id && s.selected_snapshot;
    const bool idle = !s.catalog_loading && !s.restore_in_progress;
    if (GtkWidget* selected = find_typed(page, "restore-selected-btn", GTK_TYPE_BUTTON)) {
        gtk_widget_set_sensitive(selected, target && chosen && !s.selected_entries.empty() && idle);
        gtk_button_set_label(
            GTK_BUTTON(selected),
            tr_fmt("Restore selected ({count})", {{"count", std::to_string(s.selected_entries.size())}}).c_str());
    }
    if (GtkWidget* full = find_typed(page, "restore-full-btn", GTK_TYPE_BUTTON)) {
        gtk_widget_set_sensitive(full, s.in_archive && s.current_archive && chosen && target && idle);
    }
}

void connect_restore_handlers(GtkWidget* page, GtkWindow* main_window, AdwToastOverlay* overlay,
                              const StatePtr& state) {
    (void)main_window;
    (void)overlay;
    if (GtkWidget* entry = find_typed(page, "restore-target-entry", ADW_TYPE_ENTRY_ROW)) {
        glib::connect(entry, "changed", [page, state](GtkEditable*) { update_action_buttons(page, state); });
    }
}

}  // namespace corvanta::restore
