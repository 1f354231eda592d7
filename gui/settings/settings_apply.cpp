/*
 * Pushes a settings record into process-wide state: the translation language first, then
 * libadwaita's colour scheme, then the one registered listener, which therefore runs with both
 * already set. Nothing is cached here: apply_loaded() and the two tray readers load the settings
 * again at each call. save() only writes the record and applies nothing.
 */
#include "gui/settings/settings_apply.hpp"

#include <adwaita.h>

#include <utility>

#include "i18n/i18n.hpp"

namespace corvanta::settings_apply {

namespace {
// A function-local static is built on first use, so a listener can be installed without depending
// on the order of static initialisation.
std::function<void()>& scheme_listener() {
    static std::function<void()> listener;
    return listener;
}
}  // namespace

// Replaces the previous listener; an empty function removes it, since apply() tests before it
// calls.
void set_scheme_listener(std::function<void()> listener) { scheme_listener() = std::move(listener); }

void apply(const app_settings::AppSettings& settings) {
    i18n::set_language(settings.appearance.language);
    apply_color_scheme(settings.appearance.color_scheme);
    // The About page's logo follows the scheme at once (the file names the light or dark one).
    if (scheme_listener()) scheme_listener()();
}

void apply_loaded() { apply(app_settings::load_app_settings_for_query()); }

void apply_color_scheme(app_settings::ColorScheme scheme) {
    if (gdk_display_get_default() == nullptr) return;
    AdwColorScheme adw = ADW_COLOR_SCHEME_DEFAULT;
    switch (scheme) {
        case app_settings::ColorScheme::System: adw = ADW_COLOR_SCHEME_DEFAULT; break;
        case app_settings::ColorScheme::Light: adw = ADW_COLOR_SCHEME_FORCE_LIGHT; break;
        case app_settings::ColorScheme::Dark: adw = ADW_COLOR_SCHEME_FORCE_DARK; break;
    }
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), adw);
}

std::optional<std::string> save(const app_settings::AppSettings& settings) {
    auto saved = app_settings::save_app_settings(settings);
    if (!saved) return saved.error().display();
    return std::nullopt;
}

bool close_to_tray_enabled() { return app_settings::load_app_settings_for_query().tray.close_to_tray; }

bool tray_icon_enabled() { return app_settings::load_app_settings_for_query().tray.show_tray_icon; }

}  // namespace corvanta::settings_apply
