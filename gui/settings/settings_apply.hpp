// Bringing the saved global settings into effect in the running program (language and colour
// scheme), saving them, and the two tray settings the window reads at every close. GTK thread only:
// the language change touches the process environment (see i18n::set_language()).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/store/app_settings.hpp"

namespace corvanta::settings_apply {

// Called after each apply() with the scheme in effect: the About page's logo, which the window
// installs (a page never reaches another page).
void set_scheme_listener(std::function<void()> listener);
// Applies the language (translations fetched afterwards, and children started afterwards) and the
// colour scheme (when a display exists). Cannot fail.
void apply(const app_settings::AppSettings& settings);
// Loads the settings and applies them.
void apply_loaded();
// Applies the colour scheme to libadwaita's style manager; nothing without a default display.
void apply_color_scheme(app_settings::ColorScheme scheme);
// Saves the whole record; the display text of the failure, none on success.
[[nodiscard]] std::optional<std::string> save(const app_settings::AppSettings& settings);
// `tray.close_to_tray`, read from disk at every call.
[[nodiscard]] bool close_to_tray_enabled();
// `tray.show_tray_icon`, read from disk at every call.
[[nodiscard]] bool tray_icon_enabled();

}  // namespace corvanta::settings_apply
