// The profile editor's two lifecycle sections: snapshot retention (keep rules, prune after backup)
// and backup verification, read back for saving, plus three actions around them: the probe of
// whether the server user may prune at all, a dry-run prune and a verification of the newest
// snapshot. The actions work on the stored profile (by its id), never on the unsaved form.
//
// Every function runs on the GTK thread. Service calls run on the worker (dbus_runtime::spawn);
// their completions hold their own references to the widgets and the prune cell, so closing the
// editor while a call is in flight is safe.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/model/profile.hpp"
#include "gui/profiles/lifecycle_panel_model.hpp"

namespace corvanta::profiles::lifecycle_panel {

// The sections' widgets. The pointers are borrowed: the widget tree owns them once the caller has
// added the two groups to its form. Switch and spin rows are action rows with a suffix switch or
// spin button (libadwaita 1.2); the row member is the row, the `_switch` / `_button` member the
// control that carries the value.
struct LifecycleWidgets {
    GtkWidget* retention_group = nullptr;           // AdwPreferencesGroup "Snapshot retention"
    GtkWidget* retention_enabled = nullptr;         // row
    GtkWidget* retention_enabled_switch = nullptr;  // GtkSwitch
    GtkWidget* prune_after_backup = nullptr;        // row
    GtkWidget* prune_after_backup_switch = nullptr;
    GtkWidget* keep_last_spin = nullptr;  // row
    GtkWidget* keep_last_spin_button = nullptr;
    GtkWidget* keep_daily_spin = nullptr;
    GtkWidget* keep_daily_spin_button = nullptr;
    GtkWidget* keep_weekly_spin = nullptr;
    GtkWidget* keep_weekly_spin_button = nullptr;
    GtkWidget* keep_monthly_spin = nullptr;
    GtkWidget* keep_monthly_spin_button = nullptr;
    GtkWidget* keep_yearly_spin = nullptr;
    GtkWidget* keep_yearly_spin_button = nullptr;
    GtkWidget* permission_banner = nullptr;   // vertical GtkBox, hidden at first
    GtkWidget* permission_title = nullptr;    // GtkLabel, the banner's title
    GtkWidget* permission_message = nullptr;  // GtkLabel, the banner's body
    // The probe's answer; shared with the probe's completion. The editor's Save refuses while
    // retention is on and this says Refused.
    std::shared_ptr<PrunePermission> prune_allowed = std::make_shared<PrunePermission>(PrunePermission::Unchecked);
    GtkWidget* verification_group = nullptr;  // AdwPreferencesGroup "Backup verification"
    GtkWidget* verify_enabled = nullptr;      // row
    GtkWidget* verify_enabled_switch = nullptr;
    GtkWidget* verify_depth = nullptr;  // AdwComboRow: 0 quick, 1 full
    GtkWidget* verify_after_backup = nullptr;
    GtkWidget* verify_after_backup_switch = nullptr;
    GtkWidget* verify_fail_on_error = nullptr;
    GtkWidget* verify_fail_on_error_switch = nullptr;
    GtkWidget* prune_test_button = nullptr;   // "Run dry-run prune"
    GtkWidget* verify_test_button = nullptr;  // "Verify latest"
};

// Builds both groups with all rows, valued from the stored profile (or a new profile's defaults),
// with `prune_allowed` Unchecked. Connects no signal. The caller adds `retention_group` and
// `verification_group` to its form.
[[nodiscard]] LifecycleWidgets build_lifecycle_sections(const std::optional<profile::BackupProfile>& profile);

// One keep-rule spin row (0..9999, step 1, subtitle "0 = not used") valued with the stored count,
// or 0; a count above 9999 shows as 9999. Returns the row and its spin button.
[[nodiscard]] std::pair<GtkWidget*, GtkWidget*> optional_keep_spin(std::string_view title,
                                                                   std::optional<std::uint32_t> stored);

// The retention the widgets describe, or the sentence the editor's Save shows when its keep rules
// are not valid.
[[nodiscard]] tl::expected<profile::RetentionPolicy, std::string> retention_from_widgets(
    const LifecycleWidgets& widgets);

// The verification settings the widgets describe; never fails.
[[nodiscard]] profile::BackupVerification verification_from_widgets(const LifecycleWidgets& widgets);

// Connects the dry-run and verify buttons for a stored profile; without an id (a profile never
// saved) both stay insensitive for the life of the editor. Dialogs appear over `editor_window`.
void wire_test_actions(std::optional<std::int64_t> profile_id, const LifecycleWidgets& widgets,
                       GtkWindow* editor_window);

// Asks the service once whether the profile's server user may prune, and applies the answer when
// it arrives; returns at once. A probe that fails (service or server unreachable, an undecodable
// reply) leaves the settings and the cell as they were and shows the failure in the banner.
void refresh_prune_permission(std::int64_t profile_id, const LifecycleWidgets& widgets);

// Applies a probe's answer: allowed hides the banner and enables the retention controls; refused
// disables them, switches retention off and shows the banner. Sets `prune_allowed`.
void apply_prune_permission_ui(const LifecycleWidgets& widgets, bool allowed);

// Shows a probe that could not be answered: the banner with "Could not check prune permission:
// {error}"; no value, sensitivity or `prune_allowed` changes.
void apply_prune_probe_failure(const LifecycleWidgets& widgets, std::string_view error_text);

// Presents an alert dialog over `parent`'s window with the heading and body (plain text) and one
// "OK" response, and returns at once.
void show_message_dialog(GtkWidget* parent, std::string_view heading, std::string_view body);

}  // namespace corvanta::profiles::lifecycle_panel
