#include "gui/settings/settings_reset.hpp"

#include <adwaita.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "core/base/log.hpp"
#include "core/store/app_settings.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::settings {

namespace {

using i18n::tr_fmt;

constexpr const char* kSettingsResetLog = "corvanta::settings";

// The language the texts are translated into, as the language setting leaves it in LANGUAGE (not
// set while the system's language is followed).
std::optional<std::string> language_variable() {
    const char* value = std::getenv("LANGUAGE");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

void confirm_reset_all_data(GtkWindow* window, ReloadPage reload_page) {
    GtkWidget* dialog = compat::confirmation_dialog_new(
        window, "reset-dialog", tr_fmt("Reset Corvanta?"),
        tr_fmt("All profiles, backup history, settings and cached data on this computer will be permanently deleted."),
        {"cancel", tr_fmt("Cancel")}, {"reset", tr_fmt("Reset everything")}, ADW_RESPONSE_DESTRUCTIVE,
        compat::DefaultAnswer::Dismiss, [window, reload_page = std::move(reload_page)](bool affirmed) {
            if (affirmed) run_reset_all_data(window, reload_page);
        });
    gtk_window_present(GTK_WINDOW(dialog));
}

void run_reset_all_data(GtkWindow* window, ReloadPage reload_page) {
    auto parent = glib::share(window);
    dbus_runtime::spawn<bool>(
        []() -> dbus_client::Result<bool> {
            auto done = dbus_client::reset_all_data_or_wipe();
            if (!done) return tl::unexpected(std::move(done.error()));
            return true;
        },
        [parent, reload_page = std::move(reload_page)](dbus_client::Result<bool> result) {
            if (!result) {
                log::warn(kSettingsResetLog, "reset failed", {{"err", result.error().display()}});
                show_reset_error(parent.get(), result.error().display());
                return;
            }
            on_reset_succeeded(reload_page);
        });
}

void show_reset_error(GtkWindow* window, std::string_view detail) {
    // The detail is outside text: the dialog's body is plain text, never markup.
    GtkWidget* dialog = compat::alert_dialog_new(window, tr_fmt("Reset failed"),
                                                 tr_fmt("Could not reset: {detail}", {{"detail", detail}}));
    gtk_widget_set_name(dialog, "reset-failed-dialog");
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", tr_fmt("OK").c_str());
    gtk_window_present(GTK_WINDOW(dialog));
}

void on_reset_succeeded(const ReloadPage& reload_page) {
    main_window::host().close_profile_editor();
    // One save of the defaults and one apply, whatever the rows did before.
    const app_settings::AppSettings defaults = app_settings::load_app_settings();
    if (auto failed = settings_apply::save(defaults)) {
        log::warn(kSettingsResetLog, "could not save the default settings after the reset", {{"err", *failed}});
    }
    const std::optional<std::string> language_before = language_variable();
    settings_apply::apply(defaults);
    // Back to the system language: every built page is built again in it, not only the rows below.
    if (language_variable() != language_before) main_window::host().reload_language();
    reload_page();
    main_window::host().refresh_page(main_window::Page::Overview);
    main_window::host().refresh_page(main_window::Page::Profiles);
    util::show_toast(tr_fmt("All local data was reset."));
}

}  // namespace corvanta::settings
