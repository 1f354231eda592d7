#include "gui/profiles/connection_test.hpp"

#include <memory>
#include <utility>

#include "core/secrets/secrets.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/profiles/editor_dialogs.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::editor {

namespace {

using Widget = std::shared_ptr<GtkWidget>;

// Late answers go to the window the test row is in while it shows that row: not to a closed editor,
// nor to the next profile's form in the same window (those get a toast).
void show_info(GtkWindow* window, const std::string& message) {
    show_editor_message(window, message, i18n::tr_fmt("Connection successful"), false);
}

void show_failure(GtkWindow* window, const std::string& message) {
    show_editor_message(window, message, i18n::tr_fmt("Could not test connection"), true);
}

void start_save_back(const Widget& row, std::int64_t profile_id, const profile::CredentialVerifyInput& tested) {
    dbus_runtime::spawn<bool>(
        [profile_id, tested]() -> dbus_client::Result<bool> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            auto stored = dbus_client::get_profile(*proxy, profile_id);
            if (!stored) return tl::unexpected(std::move(stored.error()));
            auto updated = dbus_client::update_profile(*proxy, profile_id, save_back_profile(*stored, tested));
            if (!updated) return tl::unexpected(std::move(updated.error()));
            return true;
        },
        [row](dbus_client::Result<bool> saved) {
            GtkWindow* window = util::shown_window_of(row.get());
            if (saved) {
                show_info(window, i18n::tr_fmt("PBS accepted the credentials and saved them for scheduled backups."));
            } else {
                show_info(window, i18n::tr_fmt("PBS accepted the credentials, but saving them for scheduled backups "
                                               "failed: {err}",
                                               {{"err", saved.error().display()}}));
            }
        });
}

}  // namespace

CredentialFields credential_fields(const EditorWidgets& form) {
    CredentialFields fields;
    fields.host = row_text(form.host_row);
    fields.username = row_text(form.username_row);
    fields.api_token = row_text(form.api_token_row);
    fields.datastore = row_text(form.datastore_row);
    fields.namespace_ = row_text(form.namespace_row);
    fields.fingerprint = row_text(form.fingerprint_row);
    return fields;
}

StoredCredentials stored_credentials(const EditorWidgets& form) {
    return StoredCredentials{form.stored_token_id, form.stored_token_secret, form.stored_repository,
                             form.stored_fingerprint};
}

tl::expected<profile::CredentialVerifyInput, std::string> collect_pbs_credentials(const EditorWidgets& form) {
    return collect_credentials(credential_fields(form), stored_credentials(form));
}

void bind_token_row_reason(const EditorWidgetsPtr& form) {
    std::weak_ptr<EditorWidgets> weak = form;
    auto update = [weak](GtkEditable*) {
        auto f = weak.lock();
        if (!f) return;
        const bool again = stored_secret_change(credential_fields(*f), stored_credentials(*f)).has_value();
        // The title stays one short line in every language (a row's title never wraps); the
        // reason is the row's description, and Save's refusal names the change.
        const std::string title = again ? i18n::tr_fmt("API token: enter its secret again") : i18n::tr_fmt("API token");
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(f->api_token_row), title.c_str());
        util::set_accessible_label(f->api_token_row, title);
        if (again) {
            util::set_accessible_description(
                f->api_token_row, i18n::tr_fmt("Enter the API token's secret again: a stored secret is only ever sent "
                                               "to the server, user and token it was saved for."));
        } else {
            gtk_accessible_reset_property(GTK_ACCESSIBLE(f->api_token_row), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
        }
    };
    for (GtkWidget* row : {form->host_row, form->username_row, form->api_token_row, form->fingerprint_row}) {
        glib::connect(row, "changed", update);
    }
}

void show_editor_message(GtkWindow* window, std::string_view message, std::string_view heading, bool error) {
    if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) {
        util::show_toast(std::string(heading) + ": " + std::string(message));
        return;
    }
    if (error) {
        show_error_dialog(GTK_WIDGET(window), message, heading);
    } else {
        show_info_dialog(GTK_WIDGET(window), message, heading);
    }
}

void run_connection_test(GtkWindow* window, const EditorWidgetsPtr& form) {
    GtkWidget* row_raw = form->test_row;
    if (!gtk_widget_get_sensitive(row_raw)) return;
    auto input = collect_pbs_credentials(*form);
    if (!input) {
        show_failure(window, input.error());
        return;
    }
    const bool save_back = save_back_wanted(form->profile_id, *input);
    const char* subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(row_raw));
    std::string before = (subtitle != nullptr && *subtitle != '\0') ? std::string(subtitle)
                                                                    : i18n::tr_fmt("Check whether login details work.");
    gtk_widget_set_sensitive(row_raw, FALSE);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row_raw), i18n::tr_fmt("Testing…").c_str());
    Widget row = glib::share(row_raw);
    const auto profile_id = form->profile_id;
    auto tested = *input;
    dbus_runtime::spawn<profile::CredentialVerifyResult>(
        [input = std::move(*input)]() mutable -> dbus_client::Result<profile::CredentialVerifyResult> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            auto result = dbus_client::verify_profile_credentials(*proxy, input);
            secrets::wipe_text(input.repository);
            return result;
        },
        [row, before, profile_id, save_back, tested](dbus_client::Result<profile::CredentialVerifyResult> result) {
            gtk_widget_set_sensitive(row.get(), TRUE);
            adw_action_row_set_subtitle(ADW_ACTION_ROW(row.get()), before.c_str());
            GtkWindow* window = util::shown_window_of(row.get());
            if (!result) {
                show_failure(window, i18n::tr_fmt("Daemon error: {err}", {{"err", result.error().display()}}));
            } else if (!result->ok) {
                show_failure(window, result->message.value_or(i18n::tr_fmt("PBS rejected the credentials.")));
            } else if (save_back && profile_id) {
                start_save_back(row, *profile_id, tested);
            } else {
                show_info(window, i18n::tr_fmt("PBS accepted the credentials."));
            }
        });
}

}  // namespace corvanta::profiles::editor
