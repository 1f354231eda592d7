// The Restore page's restore: the destination controls, the two restore buttons and their
// sensitivity, the request to the service, the running-restore status area and the conflict
// dialog that offers to overwrite.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include "gui/restore/page_shared.hpp"

namespace corvanta::restore {

// Sets the sensitivity of "Restore entire archive" and "Restore selected", and the latter's count.
void update_action_buttons(GtkWidget* page, const StatePtr& state);

// Connects the target entry, the folder button, the original-location switch and the two restore
// buttons.
void connect_restore_handlers(GtkWidget* page, GtkWindow* main_window, AdwToastOverlay* overlay, const StatePtr& state);

}  // namespace corvanta::restore
