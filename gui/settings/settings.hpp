// The Settings page: every global setting as preference rows in groups, each change checked,
// saved (that row's field only, see settings_model) and applied at once, then copied into the
// profiles by the service. GTK thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <array>
#include <memory>
#include <vector>

#include "gui/settings/settings_model.hpp"

namespace corvanta::settings {

// The widgets the page reads and writes. `inputs` holds, per field, the widget that carries the
// value (a GtkSwitch, a GtkSpinButton or an AdwComboRow); `rows` the row that shows it (the
// advanced switch is its own row).
struct SettingsWidgets {
    GtkWidget* start_at_login_row = nullptr;
    GtkWidget* start_at_login_switch = nullptr;
    std::array<GtkWidget*, kFieldCount> rows{};
    std::array<GtkWidget*, kFieldCount> inputs{};
    GtkWidget* check_now_row = nullptr;
    // Set around the page's own changes of row values, so they are not saved again.
    bool suppress = false;
    // A spin row's change waits for the value to settle (holding an arrow): per field, the
    // pending timer.
    std::array<unsigned, kFieldCount> settle_timers{};
};

// The most recently built page's widgets; null until the page is built.
[[nodiscard]] std::shared_ptr<SettingsWidgets> current_widgets();

// Builds the page; its root is a scrolled window named "settings-page".
[[nodiscard]] GtkWidget* build_page(GtkWindow* window);

// Sets every row but start at login and "Check for updates now" from the settings file, with the
// rows' change handlers held off (nothing is saved meanwhile).
void reload_widgets(SettingsWidgets& widgets);

// Asks the service to copy the global conditions and thresholds into every profile. One call at a
// time: what is asked while one runs becomes one more call after it. A failure is only logged.
void copy_defaults_to_profiles();
// Whether that call (or the one more after it) has not come back yet.
[[nodiscard]] bool copy_defaults_in_flight();

}  // namespace corvanta::settings
