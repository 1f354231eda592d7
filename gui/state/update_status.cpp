/*
 * Keeps one registered row showing the stored update state or a text handed in. The paths meet in
 * refresh_status_row_subtitle, which does nothing once the row is gone, as the row is held only
 * weakly.
 */
#include "gui/state/update_status.hpp"

#include <adwaita.h>

#include <string>

#include "core/store/update_state.hpp"
#include "glib/object_slot.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/state/updates_model.hpp"

namespace corvanta::updates {

namespace {

inline thread_local glib::WeakSlot<GtkWidget> STATUS_ROW;

void show_status_from_state(StatusOrder order) {
    const std::string text = status_text(load_update_state(), order);
    refresh_status_row_subtitle(text);
}

}  // namespace

void register_about_status_row(GtkWidget* row) {
    // Comes before the first subtitle, whose "<" or "&" would otherwise be parsed as markup.
    if (row != nullptr) compat::disable_row_markup(row);
    STATUS_ROW.set(row);
    apply_status_from_state();
}

void refresh_status_row_subtitle(std::string_view text) {
    GtkWidget* row = STATUS_ROW.get();
    if (row == nullptr) return;
    set_row_subtitle(row, text);
    // get() gave a new reference, which is returned here.
    g_object_unref(row);
}

void apply_status_from_state() { show_status_from_state(StatusOrder::ErrorFirst); }

void refresh_status_from_state() { show_status_from_state(StatusOrder::ReleaseFirst); }

void set_row_subtitle(GtkWidget* row, std::string_view text) {
    // The copy supplies the terminating zero that a string_view may lack.
    if (ADW_IS_ACTION_ROW(row)) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), std::string(text).c_str());
}

}  // namespace corvanta::updates
