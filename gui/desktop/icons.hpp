// The program's window icons. The application icon is used when the icon theme has it, otherwise
// a generic fallback icon.
#pragma once

#include <gtk/gtk.h>

#include "gui/desktop/icon_names.hpp"

namespace corvanta::icons {

inline constexpr const char* kAppIcon = "ch.quillfern.corvanta";
inline constexpr const char* kFallbackIcon = name(Icon::WindowFallback);

// Adds the program's icon folders to the display's icon theme, warns when the application icon is
// missing, then sets the default window icon.
void init();
// The icon name windows get: the application icon when the theme has it, else the fallback.
[[nodiscard]] const char* window_icon_name();
void apply_default_window_icon();
void apply_window_icon(GtkWindow* window);
// The name to show for an icon: the table's name when the display's icon theme has it, else the
// entry's fallback when the theme has that; the name itself without a display or a table entry.
[[nodiscard]] const char* shown_name(const char* icon_name);
[[nodiscard]] inline const char* shown_name(Icon icon) { return shown_name(name(icon)); }
// Loads the tray pixmaps once per process (nothing to load while the tray is not built).
void init_tray_pixmaps();

}  // namespace corvanta::icons
