/*
 * Shows a message as an alert dialog on the window that holds a given widget. Both public
 * functions end in present_message and differ in the body alone: the error one passes its text
 * through error_dialog_body first.
 */
#include "gui/profiles/editor_dialogs.hpp"

#include <adwaita.h>

#include <string>

#include "gui/compat/adw12.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::editor {
namespace {

void present_message(GtkWidget* parent, std::string_view heading, std::string_view body) {
    GtkWindow* window = nullptr;
    if (parent != nullptr) {
        GtkRoot* root = gtk_widget_get_root(parent);
        // With a null parent, or one not placed in a window, `window` stays null.
        if (root != nullptr && GTK_IS_WINDOW(root)) window = GTK_WINDOW(root);
    }
    GtkWidget* dialog = compat::alert_dialog_new(window, heading, body);
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", i18n::tr_fmt("OK").c_str());
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void show_error_dialog(GtkWidget* parent, std::string_view message, std::string_view heading) {
    present_message(parent, heading, error_dialog_body(message));
}

void show_info_dialog(GtkWidget* parent, std::string_view message, std::string_view heading) {
    present_message(parent, heading, message);
}

}  // namespace corvanta::profiles::editor
