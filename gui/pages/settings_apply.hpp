// Applying the saved global settings to the running program, and the two tray settings the
// window reads at every close. The Settings page itself is not built yet.
#pragma once

#include "core/store/app_settings.hpp"

namespace corvanta::settings_apply {

// Loads the settings and applies the language and the colour scheme.
void apply_loaded();
// Applies the colour scheme to libadwaita's style manager.
void apply_color_scheme(app_settings::ColorScheme scheme);
// `tray.close_to_tray`, read from disk at every call.
[[nodiscard]] bool close_to_tray_enabled();
// `tray.show_tray_icon`, read from disk at every call.
[[nodiscard]] bool tray_icon_enabled();

}  // namespace corvanta::settings_apply
