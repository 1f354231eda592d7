// The Settings page: every global setting as preference rows in groups, each change checked,
// saved (that row's field only, see settings_model) and applied at once, then copied into the
// profiles by the service. GTK thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <array>
#include <memory>
#include <vector>

#include "gui/pages/settings_model.hpp"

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
    // The service call that copies the defaults into the profiles: one at a time.
    SingleFlight apply_defaults;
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

}  // namespace corvanta::settings
