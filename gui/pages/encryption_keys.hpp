// The encryption-key page's dialogs. Not part of this build yet: opening the create dialog says so
// in a toast.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

namespace corvanta::encryption_keys {

// Opens the window in which the user creates an encryption key.
void show_create_dialog(GtkWindow* main_window, AdwToastOverlay* overlay);

}  // namespace corvanta::encryption_keys
