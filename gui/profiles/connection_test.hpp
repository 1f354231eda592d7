// The editor's connection test: the server fields collected by the editor's rules, sent to the
// service (which tries to log in), the answer shown in a dialog; a passing test of a stored profile
// with a token secret also writes the tested credentials into the stored profile at once.
//
// GTK thread only; the service calls run on workers, and their completions hold their own
// references to the row and the window, so closing the editor during a test is safe.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/model/profile.hpp"
#include "gui/profiles/editor_form.hpp"
#include "gui/profiles/editor_save_model.hpp"

namespace corvanta::profiles::editor {

// The six server fields as the form holds them now.
[[nodiscard]] CredentialFields credential_fields(const EditorWidgets& form);
// What the form's profile has stored (all none for a new profile).
[[nodiscard]] StoredCredentials stored_credentials(const EditorWidgets& form);
// collect_credentials() of the form: the input, or the first missing field's sentence.
[[nodiscard]] tl::expected<profile::CredentialVerifyInput, std::string> collect_pbs_credentials(
    const EditorWidgets& form);

// Keeps the API token row's title saying why the secret must be entered again while the server,
// user or token fields name another target than the stored secret was saved for.
void bind_token_row_reason(const EditorWidgetsPtr& form);

// The "Test…" button's handler: does nothing while a test runs (the row is insensitive).
void run_connection_test(GtkWindow* window, const EditorWidgetsPtr& form);

// A one-button message over the editor window; when the editor has been closed meanwhile, a toast
// in the main window instead (heading and message, plain text).
void show_editor_message(GtkWindow* window, std::string_view message, std::string_view heading, bool error);

}  // namespace corvanta::profiles::editor
