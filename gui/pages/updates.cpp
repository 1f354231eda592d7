#include "gui/pages/updates.hpp"

#include <adwaita.h>

#include <string>

#include "core/jobs/updates/release_check.hpp"
#include "core/store/update_state.hpp"
#include "glib/signal.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::updates {

void refresh_status_from_state() {}
void maybe_present_pending_update() {}

void present_pending_update_if_any() {
    auto state = load_update_state();
    if (!state.available || !is_update_newer_than_installed(*state.available)) return;
    GtkWindow* parent = window::MAIN_WINDOW.get();
    GtkWidget* dialog = compat::alert_dialog_new(
        parent, i18n::tr_fmt("Application update available"),
        i18n::tr_fmt("Version {version} is available.", {{"version", state.available->version}}));
    gtk_widget_set_name(dialog, "update-dialog");
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "later", i18n::tr_fmt("Later").c_str(), "update",
                                     i18n::tr_fmt("Update").c_str(), nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "update", ADW_RESPONSE_SUGGESTED);
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "update");
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "later");
    glib::connect(dialog, "response", [](AdwMessageDialog*, const char* response) {
        if (response != nullptr && std::string(response) == "update") {
            util::show_toast(i18n::tr_fmt("Downloading update…"));
            return;
        }
        dismiss_available_update();
    });
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace corvanta::updates
