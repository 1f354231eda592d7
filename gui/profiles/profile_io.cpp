#include "gui/profiles/profile_io.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "glib/glib_ptr.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/profiles/profile_io_model.hpp"
#include "gui/state/backup_actions.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::profile_io {

namespace {

// Escaped by show_toast_on: names and errors in these toasts are never read as markup.
void toast(const std::shared_ptr<AdwToastOverlay>& overlay, std::string text) {
    backup_actions::show_toast_on(overlay.get(), status_poll::ToastSpec{std::move(text), std::nullopt});
}

}  // namespace

void export_profile_yaml(GtkWindow* window, AdwToastOverlay* overlay, std::int64_t profile_id,
                         std::string_view profile_name) {
    auto shared_overlay = glib::share(overlay);
    compat::choose_save_file(
        window, i18n::tr_fmt("Export profile"), suggested_file_name(profile_name),
        [shared_overlay, profile_id](std::optional<std::filesystem::path> path) {
            if (!path) return;
            dbus_runtime::spawn<bool>(
                [path = *path, profile_id] { return export_job(path, profile_id); },
                [shared_overlay](dbus_client::Result<bool> outcome) { toast(shared_overlay, export_toast(outcome)); });
        });
}

void show_import_result(AdwToastOverlay* overlay, const dbus_client::Result<ImportReport>& outcome) {
    const std::optional<std::string> heading = import_heading(outcome);
    GtkRoot* root = overlay != nullptr && heading ? gtk_widget_get_root(GTK_WIDGET(overlay)) : nullptr;
    if (root == nullptr || !GTK_IS_WINDOW(root)) {
        toast(glib::share(overlay), import_toast(outcome));
        return;
    }
    // A line for each profile, as many as the file held: a dialog, whose heading says what became
    // of them all, rather than a toast cut short.
    GtkWidget* dialog = compat::alert_dialog_new(GTK_WINDOW(root), *heading, import_toast(outcome));
    gtk_widget_set_name(dialog, "import-result-dialog");
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "close", i18n::tr_fmt("Close").c_str());
    gtk_window_present(GTK_WINDOW(dialog));
}

void import_profile_yaml(GtkWindow* window, AdwToastOverlay* overlay, std::function<void()> on_imported) {
    auto shared_overlay = glib::share(overlay);
    compat::choose_file(
        window, i18n::tr_fmt("Import profile"),
        [shared_overlay, on_imported = std::move(on_imported)](std::optional<std::filesystem::path> path) {
            if (!path) return;
            // The file is read and parsed on the worker too: the GTK thread never waits for a disk.
            dbus_runtime::spawn<ImportReport>([path = *path] { return import_file(path); },
                                              [shared_overlay, on_imported](dbus_client::Result<ImportReport> outcome) {
                                                  show_import_result(shared_overlay.get(), outcome);
                                                  if (import_changed_profiles(outcome) && on_imported) {
                                                      on_imported();
                                                  }
                                              });
        });
}

}  // namespace corvanta::profiles::profile_io
