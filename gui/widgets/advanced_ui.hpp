// The global "advanced mode" switch: it shows or hides advanced widgets on every page and is kept
// as `appearance.advanced_mode` in the settings file, read from disk at every use (no copy is
// kept in memory) and written only when it changes.
#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace corvanta::advanced_ui {

// The stored setting.
[[nodiscard]] bool advanced_mode_enabled();
// Stores the value when it differs from the stored one; a failed save is dropped silently.
void persist_advanced_mode(bool enabled);
// Sets the switch to the stored setting and each widget's visibility to it; from then on every
// change of the switch is stored and applied to the widgets.
void bind_advanced_mode_switch(GtkSwitch* sw, const std::vector<GtkWidget*>& widgets);
// A label "Advanced" followed by the switch (the profile editor's header).
[[nodiscard]] GtkWidget* build_compact_advanced_toggle(GtkSwitch* sw);
// The compact toggle aligned to the end with a bottom margin of 8 (the settings page).
[[nodiscard]] GtkWidget* build_settings_advanced_strip(GtkSwitch* sw);

}  // namespace corvanta::advanced_ui
