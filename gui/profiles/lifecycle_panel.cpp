/*
 * Builds the editor's retention and verification sections, reads them back for Save and runs three
 * service actions around them. build_lifecycle_sections fills a LifecycleWidgets first; the
 * functions that read, wire or update the sections then work on that struct. Each service action
 * pairs a body, which connects, calls and returns an Outcome, with a completion that passes the
 * Outcome through the model's functions and puts the result on screen. Copies of the struct share
 * one prune_allowed cell, which is how a probe's answer reaches the editor.
 */
#include "gui/profiles/lifecycle_panel.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/widgets/form_fields.hpp"
#include "gui/widgets/info_callout.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::lifecycle_panel {

using i18n::tr_fmt;

namespace {

constexpr const char* kLogTarget = "corvanta::profiles::lifecycle_panel";

// A copy of the widgets together with a reference to each, for a completion that may run after
// the editor has closed.
struct HeldWidgets {
    // Copying the struct copies the shared pointer to the prune cell, not the cell, so what a
    // completion writes here is what Save reads.
    LifecycleWidgets widgets;
    // One reference for each non-null pointer in `widgets`; the raw pointers above stay valid as
    // long as this vector lives.
    std::vector<std::shared_ptr<GtkWidget>> refs;
};

// Lists every widget pointer of the struct for hold(). A pointer added to LifecycleWidgets has to
// be added here too, or a completion could touch that widget after the closed editor has freed it.
// The order carries no meaning.
std::vector<GtkWidget*> all_widgets(const LifecycleWidgets& w) {
    return {w.retention_group,           w.retention_enabled,
            w.retention_enabled_switch,  w.prune_after_backup,
            w.prune_after_backup_switch, w.keep_last_spin,
            w.keep_last_spin_button,     w.keep_daily_spin,
            w.keep_daily_spin_button,    w.keep_weekly_spin,
            w.keep_weekly_spin_button,   w.keep_monthly_spin,
            w.keep_monthly_spin_button,  w.keep_yearly_spin,
            w.keep_yearly_spin_button,   w.permission_banner,
            w.permission_title,          w.permission_message,
            w.verification_group,        w.verify_enabled,
            w.verify_enabled_switch,     w.verify_depth,
            w.verify_after_backup,       w.verify_after_backup_switch,
            w.verify_fail_on_error,      w.verify_fail_on_error_switch,
            w.prune_test_button,         w.verify_test_button};
}

// Has to run while the widgets still exist, so before the call is handed to the worker. The
// references are dropped when the last copy of the returned pointer goes.
std::shared_ptr<HeldWidgets> hold(const LifecycleWidgets& widgets) {
    auto held = std::make_shared<HeldWidgets>();
    held->widgets = widgets;
    for (GtkWidget* widget : all_widgets(widgets)) {
        if (widget == nullptr) continue;
        // Sinks a still floating widget (sections not placed yet), so the parent's sink later
        // takes a reference of its own instead of ours.
        g_object_ref_sink(widget);
        // The deleter gives back the one reference taken just above; a GObject must be released by
        // unref, not by the shared_ptr's default delete.
        held->refs.emplace_back(widget, [](GtkWidget* w) { g_object_unref(w); });
    }
    return held;
}

// The rows rather than the spin buttons: GTK passes insensitivity down to children, so disabling a
// row also disables the control inside it.
std::array<GtkWidget*, 5> keep_rows(const LifecycleWidgets& w) {
    return {w.keep_last_spin, w.keep_daily_spin, w.keep_weekly_spin, w.keep_monthly_spin, w.keep_yearly_spin};
}

// The order last, daily, weekly, monthly, yearly is a contract: retention_from_widgets copies
// entry i to inputs.keep[i], and retention_from_inputs reads index 0 as keep_last through index 4
// as keep_yearly. Swapping two entries would silently swap two rules on Save.
std::array<GtkWidget*, 5> keep_buttons(const LifecycleWidgets& w) {
    return {w.keep_last_spin_button, w.keep_daily_spin_button, w.keep_weekly_spin_button, w.keep_monthly_spin_button,
            w.keep_yearly_spin_button};
}

// A missing switch reads as off, so the callers need no null check of their own.
bool switch_on(GtkWidget* sw) { return sw != nullptr && gtk_switch_get_active(GTK_SWITCH(sw)); }

// `title` is a message id and is translated here, which is why callers wrap it in N_; `subtitle`
// has to arrive already translated. The pair is row first, control second, the order the callers'
// std::tie relies on.
std::pair<GtkWidget*, GtkWidget*> switch_row(const char* title, const std::string& subtitle, bool active) {
    auto [row, sw] = compat::switch_row_new(tr_fmt(title), subtitle);
    gtk_switch_set_active(GTK_SWITCH(sw), active ? TRUE : FALSE);
    return {row, sw};
}

// Both texts are message ids, translated here. The translated title serves twice, as the visible
// heading and as the label handed to set_list_label.
GtkWidget* preferences_group(const char* title, const char* description) {
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), tr_fmt(title).c_str());
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group), tr_fmt(description).c_str());
    util::set_list_label(group, tr_fmt(title));
    return group;
}

// The banner stays hidden until a refusal or a failed probe; both of those paths replace the title
// and the message before they show it.
void build_banner(LifecycleWidgets& w) {
    ensure_partner_info_styles();
    w.permission_title = gtk_label_new(tr_fmt("Prune permission required").c_str());
    gtk_label_set_xalign(GTK_LABEL(w.permission_title), 0.0F);
    gtk_widget_add_css_class(w.permission_title, "title-4");
    w.permission_message = gtk_label_new(tr_fmt("Checking whether the PBS API user may prune this datastore…").c_str());
    gtk_label_set_wrap(GTK_LABEL(w.permission_message), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(w.permission_message),
                            PANGO_WRAP_WORD_CHAR);  // a client error may have no blanks
    gtk_label_set_xalign(GTK_LABEL(w.permission_message), 0.0F);
    w.permission_banner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_add_css_class(w.permission_banner, "corvanta-partner-info");
    gtk_widget_set_margin_top(w.permission_banner, 4);
    gtk_widget_set_margin_bottom(w.permission_banner, 4);
    gtk_widget_set_visible(w.permission_banner, FALSE);
    gtk_box_append(GTK_BOX(w.permission_banner), w.permission_title);
    gtk_box_append(GTK_BOX(w.permission_banner), w.permission_message);
}

// Creates the rows first and adds them to the group afterwards, so the order on screen is set by
// the loop below and not by the order of creation.
void build_retention_group(LifecycleWidgets& w, const InitialValues& values,
                           const std::optional<profile::BackupProfile>& profile) {
    // Has to come before the loop that fills the group, which adds permission_banner as its first
    // child.
    build_banner(w);
    std::tie(w.retention_enabled, w.retention_enabled_switch) = switch_row(
        i18n::N_("Apply retention (prune old snapshots)"),
        tr_fmt("Uses proxmox-backup-client prune after successful backups when enabled."), values.retention_enabled);
    std::tie(w.prune_after_backup, w.prune_after_backup_switch) =
        switch_row(i18n::N_("Prune automatically after backup"), {}, values.prune_after_backup);
    // The keep rows need the stored optional counts, since optional_keep_spin does the step from
    // "absent" to 0 itself. A new profile uses the default policy.
    const profile::RetentionPolicy stored = profile ? profile->retention : profile::RetentionPolicy{};
    std::tie(w.keep_last_spin, w.keep_last_spin_button) =
        optional_keep_spin(tr_fmt("Keep last (snapshots)"), stored.keep_last);
    std::tie(w.keep_daily_spin, w.keep_daily_spin_button) = optional_keep_spin(tr_fmt("Keep daily"), stored.keep_daily);
    std::tie(w.keep_weekly_spin, w.keep_weekly_spin_button) =
        optional_keep_spin(tr_fmt("Keep weekly"), stored.keep_weekly);
    std::tie(w.keep_monthly_spin, w.keep_monthly_spin_button) =
        optional_keep_spin(tr_fmt("Keep monthly"), stored.keep_monthly);
    std::tie(w.keep_yearly_spin, w.keep_yearly_spin_button) =
        optional_keep_spin(tr_fmt("Keep yearly"), stored.keep_yearly);

    w.retention_group = preferences_group(
        i18n::N_("Snapshot retention"),
        i18n::N_("Remove old PBS snapshots according to keep rules. Requires prune permission on the datastore."));
    auto* group = ADW_PREFERENCES_GROUP(w.retention_group);
    // Puts the automatic-prune switch below the keep rules although it was created before them.
    for (GtkWidget* child : {w.permission_banner, w.retention_enabled, w.keep_last_spin, w.keep_daily_spin,
                             w.keep_weekly_spin, w.keep_monthly_spin, w.keep_yearly_spin, w.prune_after_backup}) {
        adw_preferences_group_add(group, child);
    }
    auto [row, button] = util::preferences_action_row_with_button(
        tr_fmt("Test prune (dry-run)"), tr_fmt("Shows which snapshots would be removed with the current keep rules."),
        tr_fmt("Run dry-run prune"));
    // Only the button is kept, not its row: the button is what gets connected and what is made
    // insensitive.
    w.prune_test_button = button;
    adw_preferences_group_add(group, row);
}

// Same pattern as the retention group: create and value the rows, then add them in display order,
// with the test action last.
void build_verification_group(LifecycleWidgets& w, const InitialValues& values) {
    std::tie(w.verify_enabled, w.verify_enabled_switch) = switch_row(
        i18n::N_("Verify backup after upload"),
        tr_fmt("Checks that the new snapshot is readable on PBS (manifest or full catalog)."), values.verify_enabled);
    const std::string quick = tr_fmt("Quick (snapshot manifest)");
    const std::string full = tr_fmt("Full (catalog dump per archive)");
    // The positions are the stored meaning of the choice: 0 is quick and 1 is full, in
    // initial_values as well as in depth_from_selected. Reordering the items means changing both.
    // The trailing nullptr ends the list for GTK, which copies the strings, so the locals may go
    // out of scope.
    const char* const items[] = {quick.c_str(), full.c_str(), nullptr};
    w.verify_depth = adw_combo_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(w.verify_depth), tr_fmt("Verification depth").c_str());
    compat::disable_row_markup(w.verify_depth);
    GtkStringList* model = gtk_string_list_new(items);
    adw_combo_row_set_model(ADW_COMBO_ROW(w.verify_depth), G_LIST_MODEL(model));
    // The row holds its own reference to the model, so the one from the constructor is released
    // here.
    g_object_unref(model);
    // The selection is an index into the model, so it can only be set once the model is in place.
    adw_combo_row_set_selected(ADW_COMBO_ROW(w.verify_depth), values.verify_depth);
    // "Full (catalog dump per archive)" is longer than the row's own item shows in a narrow editor.
    form_fields::show_whole_choice(w.verify_depth);
    std::tie(w.verify_after_backup, w.verify_after_backup_switch) =
        switch_row(i18n::N_("Verify automatically after backup"), {}, values.verify_after_backup);
    std::tie(w.verify_fail_on_error, w.verify_fail_on_error_switch) =
        switch_row(i18n::N_("Mark backup as failed when verification fails"), {}, values.verify_fail_on_error);

    w.verification_group = preferences_group(
        i18n::N_("Backup verification"),
        i18n::N_("No dedicated PBS verify command: Corvanta reads the snapshot manifest or dumps the file catalog."));
    auto* group = ADW_PREFERENCES_GROUP(w.verification_group);
    for (GtkWidget* child : {w.verify_enabled, w.verify_depth, w.verify_after_backup, w.verify_fail_on_error}) {
        adw_preferences_group_add(group, child);
    }
    auto [row, button] = util::preferences_action_row_with_button(
        tr_fmt("Verify latest snapshot"), tr_fmt("Runs verification on the newest snapshot for this profile."),
        tr_fmt("Verify latest"));
    w.verify_test_button = button;
    adw_preferences_group_add(group, row);
}

// One test button: insensitive while its call runs, the dialog over the editor when it is done.
template <class T>
void connect_test(GtkWidget* button, GtkWindow* editor_window, std::function<dbus_runtime::Outcome<T>()> body,
                  std::function<DialogText(const dbus_runtime::Outcome<T>&)> texts) {
    // Shared with the completion, which may run after the editor has closed. If there is no
    // window, the check for a closed editor below is skipped and the dialog opens without a
    // parent.
    auto window = glib::share(GTK_WIDGET(editor_window));
    // The closures copy `body` and `texts` because they outlive this call. `body` runs on the
    // worker and must not touch widgets; `texts` runs in the completion on the GTK thread.
    glib::connect(button, "clicked", [body, texts, window](GtkButton* clicked) {
        // Done before the spawn, so a second click cannot start a second run while the first is in
        // flight.
        gtk_widget_set_sensitive(GTK_WIDGET(clicked), FALSE);
        auto held_button = glib::share(GTK_WIDGET(clicked));
        dbus_runtime::spawn<T>(body, [held_button, window, texts](dbus_runtime::Outcome<T> outcome) {
            // Comes before the early return below, so the button is usable again even when the
            // answer itself is dropped.
            gtk_widget_set_sensitive(held_button.get(), TRUE);
            // The editor was closed meanwhile, or shows another profile's form by now: nobody waits
            // for the answer any more.
            if (window && util::shown_window_of(held_button.get()) != GTK_WINDOW(window.get())) return;
            const DialogText text = texts(outcome);
            show_message_dialog(window.get(), text.heading, text.body);
        });
    });
}

// Connects anew for each run. A failed connection comes back as the Outcome's error and ends up as
// the dialog's body, like an error of the call itself.
dbus_runtime::Outcome<profile::PruneResult> dry_run_body(std::int64_t profile_id) {
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(proxy.error());
    return dbus_client::run_prune(*proxy, profile_id, true);
}

// Lists the snapshots, picks one and verifies it, all in one worker run; the first step that fails
// ends the run with its error.
dbus_runtime::Outcome<profile::VerifySnapshotResult> verify_body(std::int64_t profile_id) {
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(proxy.error());
    auto snapshots = dbus_client::list_snapshots(*proxy, profile_id);
    if (!snapshots) return tl::unexpected(snapshots.error());
    const auto path = snapshot_to_verify(*snapshots);
    // An empty list is turned into an error, so it takes the same way as a failed call and shows
    // under "Verification failed".
    if (!path) return tl::unexpected(dbus_client::DbusClientError::failure(no_snapshots_text()));
    auto reply = proxy->verify_snapshot(profile_id, *path);
    if (!reply) return tl::unexpected(reply.error());
    return dbus_client::parse_json<profile::VerifySnapshotResult>(*reply);
}

// A reply that cannot be decoded becomes an error here, which probe_decision later treats as a
// failed probe and not as a refusal.
dbus_runtime::Outcome<profile::PrunePermissionResult> probe_body(std::int64_t profile_id) {
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(proxy.error());
    auto reply = proxy->check_prune_permission(profile_id);
    if (!reply) return tl::unexpected(reply.error());
    return dbus_client::parse_json<profile::PrunePermissionResult>(*reply);
}

}  // namespace

// Both groups are valued from the same InitialValues, so a new profile and a stored one take the
// same path. The widgets are not in any window yet when this returns.
LifecycleWidgets build_lifecycle_sections(const std::optional<profile::BackupProfile>& profile) {
    LifecycleWidgets widgets;
    const InitialValues values = initial_values(profile);
    build_retention_group(widgets, values, profile);
    build_verification_group(widgets, values);
    return widgets;
}

std::pair<GtkWidget*, GtkWidget*> optional_keep_spin(std::string_view title, std::optional<std::uint32_t> stored) {
    const std::uint32_t shown = shown_keep_value(stored);
    // The range grows to hold a larger stored count. No count or 7 gives 0..9999, while 12000
    // gives 0..12000; with a fixed limit GTK would clamp 12000 to 9999 and Save would change the
    // rule.
    auto [row, spin] = compat::spin_row_new(title, tr_fmt("0 = not used"), 0, std::max(shown, kKeepMax), 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), shown);
    return {row, spin};
}

// Needs widgets from build_lifecycle_sections: the keep buttons are used without a null check. The
// reading happens here, while the meaning of 0 and the validation are left to
// retention_from_inputs.
tl::expected<profile::RetentionPolicy, std::string> retention_from_widgets(const LifecycleWidgets& widgets) {
    RetentionInputs inputs;
    inputs.enabled = switch_on(widgets.retention_enabled_switch);
    inputs.run_after_backup = switch_on(widgets.prune_after_backup_switch);
    const auto buttons = keep_buttons(widgets);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // A number typed but not yet confirmed counts as entered.
        gtk_spin_button_update(GTK_SPIN_BUTTON(buttons[i]));
        inputs.keep[i] = gtk_spin_button_get_value(GTK_SPIN_BUTTON(buttons[i]));
    }
    return retention_from_inputs(inputs);
}

profile::BackupVerification verification_from_widgets(const LifecycleWidgets& widgets) {
    profile::BackupVerification verification;
    verification.enabled = switch_on(widgets.verify_enabled_switch);
    const guint selected = adw_combo_row_get_selected(ADW_COMBO_ROW(widgets.verify_depth));
    // With nothing selected the combo row reports GTK_INVALID_LIST_POSITION; it is read as item 0,
    // so the depth becomes Quick.
    verification.depth = depth_from_selected(selected == GTK_INVALID_LIST_POSITION ? 0U : selected);
    verification.run_after_backup = switch_on(widgets.verify_after_backup_switch);
    verification.fail_on_error = switch_on(widgets.verify_fail_on_error_switch);
    return verification;
}

// Call it once for a set of widgets: each call connects further handlers, and one click would then
// start several runs.
void wire_test_actions(std::optional<std::int64_t> profile_id, const LifecycleWidgets& widgets,
                       GtkWindow* editor_window) {
    if (!profile_id) {
        gtk_widget_set_sensitive(widgets.prune_test_button, FALSE);
        gtk_widget_set_sensitive(widgets.verify_test_button, FALSE);
        return;
    }
    const std::int64_t id = *profile_id;
    // The result type is spelled out because it cannot be deduced from a lambda passed as a
    // std::function. The id is captured by value, since the handlers outlive this function.
    connect_test<profile::PruneResult>(
        widgets.prune_test_button, editor_window, [id] { return dry_run_body(id); }, prune_dialog_text);
    connect_test<profile::VerifySnapshotResult>(
        widgets.verify_test_button, editor_window, [id] { return verify_body(id); }, verify_dialog_text);
}

void refresh_prune_permission(std::int64_t profile_id, const LifecycleWidgets& widgets) {
    // Taken before the spawn, so the widgets outlast the call even if the editor closes right
    // after it.
    auto held = hold(widgets);
    dbus_runtime::spawn<profile::PrunePermissionResult>(
        [profile_id] { return probe_body(profile_id); },
        [held](dbus_runtime::Outcome<profile::PrunePermissionResult> outcome) {
            const ProbeDecision decision = probe_decision(outcome);
            // Tests whether there is an answer, not whether it is yes: a refusal holds false and
            // takes this branch too. Only a probe without an answer goes on to the failure below.
            if (decision.allowed) {
                apply_prune_permission_ui(held->widgets, *decision.allowed);
                return;
            }
            // A probe that got no answer leaves the settings alone: only a refusal switches retention off.
            const std::string error = decision.failure.value_or("");
            log::warn(kLogTarget, "prune permission check failed", {{"err", error}});
            apply_prune_probe_failure(held->widgets, error);
        });
}

// Sets the cell before any widget changes, so a handler that reacts to the switch going off
// already reads the new answer. The verification controls are not touched. A later "allowed"
// enables the controls again but does not turn retention back on.
void apply_prune_permission_ui(const LifecycleWidgets& widgets, bool allowed) {
    *widgets.prune_allowed = allowed ? PrunePermission::Allowed : PrunePermission::Refused;
    const gboolean sensitive = allowed ? TRUE : FALSE;
    gtk_widget_set_sensitive(widgets.retention_enabled, sensitive);
    for (GtkWidget* row : keep_rows(widgets)) gtk_widget_set_sensitive(row, sensitive);
    gtk_widget_set_sensitive(widgets.prune_after_backup, sensitive);
    gtk_widget_set_sensitive(widgets.prune_test_button, sensitive);
    if (allowed) {
        gtk_widget_set_visible(widgets.permission_banner, FALSE);
        return;
    }
    gtk_label_set_text(GTK_LABEL(widgets.permission_title), tr_fmt("Prune permission required").c_str());
    gtk_label_set_text(GTK_LABEL(widgets.permission_message),
                       tr_fmt("The PBS API user does not have permission to prune this datastore.").c_str());
    gtk_widget_set_visible(widgets.permission_banner, TRUE);
    // Save refuses while retention is on and the cell says Refused. The row is insensitive by now,
    // so without this line a profile stored with retention on would leave the user no way to
    // switch it off and save.
    gtk_switch_set_active(GTK_SWITCH(widgets.retention_enabled_switch), FALSE);
}

// Replaces both banner texts, since an earlier answer may have left the refusal there. The labels
// are set as plain text, so markup characters in the error appear as they are.
void apply_prune_probe_failure(const LifecycleWidgets& widgets, std::string_view error_text) {
    const std::string body = tr_fmt("Could not check prune permission: {error}", {{"error", error_text}});
    gtk_label_set_text(GTK_LABEL(widgets.permission_title), tr_fmt("Prune permission not checked").c_str());
    gtk_label_set_text(GTK_LABEL(widgets.permission_message), body.c_str());
    gtk_widget_set_visible(widgets.permission_banner, TRUE);
}

void show_message_dialog(GtkWidget* parent, std::string_view heading, std::string_view body) {
    // `parent` may be the window itself, which is its own root. A null parent, or one no longer in
    // a window, gives a dialog without a parent window.
    GtkRoot* root = parent != nullptr ? gtk_widget_get_root(parent) : nullptr;
    GtkWindow* window = root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    GtkWidget* dialog = compat::alert_dialog_new(window, heading, body);
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", tr_fmt("OK").c_str());
    // No response handler is needed: the message dialog closes itself once "OK" is chosen.
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace corvanta::profiles::lifecycle_panel
