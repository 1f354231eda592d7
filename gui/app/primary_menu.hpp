// The primary menu of the main window's header bar and the application actions behind it and the
// program's key shortcuts: app.quit (Ctrl+Q), app.about, and the window's own
// win.show-help-overlay (Ctrl+?), the keyboard shortcuts window.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

namespace corvanta::primary_menu {

// The menu button's widget name.
inline constexpr const char* kButtonName = "primary-menu-button";

// Adds app.quit and app.about to the application and their keys, once per application; app.quit
// calls `quit`. Later calls change nothing.
void install_actions(GtkApplication* app, void (*quit)());

// The header bar's menu button ("open-menu-symbolic", F10 opens it): "Keyboard Shortcuts" and
// "About Corvanta".
[[nodiscard]] GtkWidget* menu_button();
// Gives the menu button its menu, tooltip and name again in the language of the moment.
void retranslate(GtkWidget* button);

// Gives the window its keyboard shortcuts window, which win.show-help-overlay shows.
void attach_shortcuts_window(GtkApplicationWindow* window);

// Shows the About window, transient for `parent` (may be null); returns it.
GtkWidget* present_about(GtkWindow* parent);

}  // namespace corvanta::primary_menu
