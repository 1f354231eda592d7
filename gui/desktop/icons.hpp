// The program's window icons. The application icon is used when the icon theme has it, otherwise
// a generic fallback icon.
#pragma once

#include <gtk/gtk.h>

namespace corvanta::icons {

inline constexpr const char* kAppIcon = "ch.quillfern.corvanta";
inline constexpr const char* kFallbackIcon = "drive-harddisk-symbolic";

// Adds the program's icon folders to the display's icon theme, warns when the application icon is
// missing, then sets the default window icon.
void init();
// The icon name windows get: the application icon when the theme has it, else the fallback.
[[nodiscard]] const char* window_icon_name();
void apply_default_window_icon();
void apply_window_icon(GtkWindow* window);
// Loads the tray pixmaps once per process (nothing to load while the tray is not built).
void init_tray_pixmaps();

}  // namespace corvanta::icons
