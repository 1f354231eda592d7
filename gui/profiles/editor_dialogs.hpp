// The profile editor's one-button message dialogs. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "gui/profiles/editor_dialogs_model.hpp"

namespace corvanta::profiles::editor {

// An alert dialog on the window of `parent` with the heading and the message (an invalid-namespace
// message becomes the namespace hint, see error_dialog_body) and one "OK" button; returns at once.
void show_error_dialog(GtkWidget* parent, std::string_view message, std::string_view heading);
// The same with the message shown unchanged.
void show_info_dialog(GtkWidget* parent, std::string_view message, std::string_view heading);

}  // namespace corvanta::profiles::editor
