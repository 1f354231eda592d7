// The profile editor's form: every row of a profile's settings in one long scrolled page of
// preference groups, filled from a stored profile or with a new profile's defaults, the rules that
// show and hide rows, and the two look-ups that must not hold up the window (the saved network
// names and whether the host tool corvanta-cli is available), which run on workers and update the
// form when they answer.
//
// GTK thread only. EditorWidgets keeps a reference to every widget it names, so a completion that
// arrives after the editor closed still touches live (if unshown) widgets.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/profile.hpp"
#include "gui/profiles/editor_form_model.hpp"
#include "gui/profiles/lifecycle_panel.hpp"
#include "gui/profiles/test_panel.hpp"

namespace corvanta::profiles::editor {

using SharedStrings = std::shared_ptr<std::vector<std::string>>;

// A switch row or spin row (libadwaita 1.2: an action row with the control as suffix).
struct ControlRow {
    GtkWidget* row = nullptr;
    GtkWidget* control = nullptr;  // GtkSwitch or GtkSpinButton
};

struct EditorWidgets {
    EditorWidgets() = default;
    EditorWidgets(const EditorWidgets&) = delete;
    EditorWidgets& operator=(const EditorWidgets&) = delete;
    ~EditorWidgets();

    std::optional<std::int64_t> profile_id;
    std::vector<std::vector<std::string>> network_choices;       // the network combo's, after "Any network"
    std::vector<std::optional<std::uint32_t>> bandwidth_limits;  // the upload-speed combo's
    std::optional<std::string> stored_token_id;
    std::optional<std::string> stored_token_secret;
    std::optional<std::string> stored_repository;  // the stored profile's, token name only
    std::optional<std::string> stored_fingerprint;  // the stored profile's pinned certificate

    GtkWidget* name_row = nullptr;  // AdwEntryRow
    ControlRow enabled_row;
    GtkWidget* host_row = nullptr;
    GtkWidget* username_row = nullptr;
    GtkWidget* api_token_row = nullptr;  // AdwPasswordEntryRow
    GtkWidget* datastore_row = nullptr;
    GtkWidget* namespace_row = nullptr;
    GtkWidget* fingerprint_row = nullptr;
    GtkWidget* backup_id_row = nullptr;
    SharedStrings paths = std::make_shared<std::vector<std::string>>();
    SharedStrings excludes = std::make_shared<std::vector<std::string>>();

    ControlRow pre_enabled_row;
    ControlRow pre_fail_row;
    ControlRow pre_staging_row;
    ControlRow pre_timeout_row;
    SharedStrings pre_commands = std::make_shared<std::vector<std::string>>();
    ControlRow post_enabled_row;
    GtkWidget* post_when_row = nullptr;  // AdwComboRow
    ControlRow post_fail_row;
    ControlRow post_timeout_row;
    SharedStrings post_commands = std::make_shared<std::vector<std::string>>();

    GtkWidget* schedule_row = nullptr;  // AdwComboRow
    GtkWidget* time_row = nullptr;
    GtkWidget* weekday_row = nullptr;  // AdwComboRow
    GtkWidget* cron_row = nullptr;

    ControlRow ac_power_row;
    ControlRow server_reachable_row;
    GtkWidget* network_row = nullptr;  // AdwComboRow
    ControlRow vpn_row;
    ControlRow warn_days_row;
    ControlRow critical_days_row;
    GtkWidget* bandwidth_row = nullptr;  // AdwComboRow

    GtkWidget* key_row = nullptr;  // AdwComboRow
    std::vector<std::optional<std::int64_t>> key_ids{std::nullopt};
    std::vector<bool> key_has_password{true};
    GtkWidget* key_restore_callout = nullptr;
    GtkWidget* key_password_callout = nullptr;
    GtkWidget* execution_row = nullptr;  // AdwComboRow
    bool host_cli_available = false;

    // What the stored profile holds where the form cannot show it yet or at all: its hook steps
    // (names and working folders), its key until the key list has loaded, its execution context
    // until the host tool has been asked about.
    std::vector<profile::HookStep> stored_pre_steps;
    std::vector<profile::HookStep> stored_post_steps;
    std::optional<std::int64_t> stored_key_id;
    bool stored_host_cli = false;
    bool keys_loaded = false;
    bool host_cli_known = false;

    // The "Test connection" row and its button (placed by build_scrolled_form).
    GtkWidget* test_row = nullptr;
    GtkWidget* test_button = nullptr;

    // Takes a reference to `widget` for the record's lifetime and returns it.
    GtkWidget* keep(GtkWidget* widget);

private:
    std::vector<GtkWidget*> kept_;
};

using EditorWidgetsPtr = std::shared_ptr<EditorWidgets>;

// Builds every row for `profile` (a new profile when none). The network names and the host tool
// are asked about by start_network_lookup() and start_host_cli_lookup().
[[nodiscard]] EditorWidgetsPtr build_form(const std::optional<profile::BackupProfile>& profile);

// The two look-ups, each on a worker. The saved network names: nmcli, with a short time limit.
void start_network_lookup(const EditorWidgetsPtr& form);
// The host tool: the service's HostCliAvailable, or the local check when the service cannot be
// asked. `host_cli_selected` is what the execution row selects once the tool turns out to be
// available.
void start_host_cli_lookup(const EditorWidgetsPtr& form, bool host_cli_selected);

// Replaces the execution row's choices, selection and subtitle.
void refresh_execution_row(GtkWidget* execution_row, bool host_cli_available, bool host_cli_selected);

// Shows the time, weekday and cron rows the schedule choice uses.
void apply_schedule_visibility(GtkWidget* schedule_row, GtkWidget* time_row, GtkWidget* weekday_row,
                               GtkWidget* cron_row);

// The form's groups in a scrolled window, and what the editor wires afterwards.
struct ScrolledForm {
    GtkWidget* scrolled = nullptr;
    // The groups that show only in advanced mode.
    std::vector<GtkWidget*> advanced_groups;
    lifecycle_panel::LifecycleWidgets lifecycle;
    // Built for every editor; placed (and their buttons connected) only for a stored profile.
    test_panel::TestGroup preflight;
    test_panel::TestGroup pre_backup_test;
    test_panel::TestGroup post_backup_test;
};

// Arranges the rows in their groups (the Test connection row included, see EditorWidgets) with the
// list blocks (dialogs modal to `window`), the lifecycle sections of `profile` and, when editing,
// the test groups; binds the visibility rules to `advanced_switch`.
[[nodiscard]] ScrolledForm build_scrolled_form(const EditorWidgetsPtr& form, GtkWindow* window, bool editing,
                                               const std::optional<profile::BackupProfile>& profile,
                                               GtkSwitch* advanced_switch);

// The row's text (entry rows) / value (combo rows) / state (switch) / value (spin).
[[nodiscard]] std::string row_text(GtkWidget* row);
[[nodiscard]] std::uint32_t combo_selected(GtkWidget* combo_row);
[[nodiscard]] bool switch_active(const ControlRow& row);
[[nodiscard]] double spin_value(const ControlRow& row);

// Replaces a combo row's choices and selects one (plain labels, never markup).
void set_combo_choices(GtkWidget* combo_row, const std::vector<std::string>& labels, std::uint32_t selected);

}  // namespace corvanta::profiles::editor
