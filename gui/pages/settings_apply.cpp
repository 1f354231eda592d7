#include "gui/pages/settings_apply.hpp"

#include <adwaita.h>

#include "i18n/i18n.hpp"

namespace corvanta::settings_apply {

void apply_loaded() {
    auto settings = app_settings::load_app_settings_for_query();
    i18n::set_language(settings.appearance.language);
    apply_color_scheme(settings.appearance.color_scheme);
}

void apply_color_scheme(app_settings::ColorScheme scheme) {
    AdwColorScheme adw = ADW_COLOR_SCHEME_DEFAULT;
    switch (scheme) {
        case app_settings::ColorScheme::System: adw = ADW_COLOR_SCHEME_DEFAULT; break;
        case app_settings::ColorScheme::Light: adw = ADW_COLOR_SCHEME_FORCE_LIGHT; break;
        case app_settings::ColorScheme::Dark: adw = ADW_COLOR_SCHEME_FORCE_DARK; break;
    }
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), adw);
}

bool close_to_tray_enabled() { return app_settings::load_app_settings_for_query().tray.close_to_tray; }

bool tray_icon_enabled() { return app_settings::load_app_settings_for_query().tray.show_tray_icon; }

}  // namespace corvanta::settings_apply
