// The program's window icons. The application icon is used when the icon theme has it, otherwise
// a generic fallback icon. The icon theme searches the icon roots that hold a "hicolor" folder
// (icon_roots_model.hpp), so a developer build shows the repository's icon.
#pragma once

#include <gtk/gtk.h>

#include "gui/desktop/icon_names.hpp"
#include "gui/desktop/icon_roots_model.hpp"
#include "gui/desktop/tray_pixmaps.hpp"

namespace corvanta::icons {

inline constexpr const char* kAppIcon = kAppId;
inline constexpr const char* kFallbackIcon = name(Icon::WindowFallback);

// Points the display's icon theme at the icon search paths (replacing its own list when there are
// any), warns when none holds the application icon, then sets the default window icon.
void init();
// The icon name windows get: the application icon when the theme has it, else the fallback.
[[nodiscard]] const char* window_icon_name();
void apply_default_window_icon();
void apply_window_icon(GtkWindow* window);
// The name to show for an icon: the table's name when the display's icon theme has it, else the
// entry's fallback when the theme has that; the name itself without a display or a table entry.
[[nodiscard]] const char* shown_name(const char* icon_name);
[[nodiscard]] inline const char* shown_name(Icon icon) { return shown_name(name(icon)); }

}  // namespace corvanta::icons
