/*
 * Makes the editor's rows from a profile's values, arranges them as a scrolled page and reads
 * single rows back. build_form creates the rows and fills the shared EditorWidgets record;
 * build_scrolled_form then places those rows in groups and connects the rules that show and hide
 * them, so it needs a form that build_form has finished. The two lookups work on the same record:
 * each asks on a worker and then replaces the choices of one combo row. Until they answer, these
 * rows hold choices that need no answer, so the page can be shown without waiting.
 */
#include "gui/profiles/editor_form.hpp"

#include <chrono>
#include <utility>

#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/jobs/network.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icon_names.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/profiles/editor_save_model.hpp"
#include "gui/profiles/post_backup_panel.hpp"
#include "gui/profiles/pre_backup_panel.hpp"
#include "gui/profiles/preflight_panel.hpp"
#include "gui/profiles/string_list_editor.hpp"
#include "gui/widgets/advanced_ui.hpp"
#include "gui/widgets/form_fields.hpp"
#include "gui/widgets/info_callout.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::editor {

namespace {

// nmcli and the host tool's version query answer within milliseconds; one that hangs is ended.
constexpr std::chrono::milliseconds kLookupLimit{3000};

// Markup is turned off before the title is set, so a title with '&' or '<' appears as written.
// `name` is the widget's internal name and is not shown; screen readers get the title.
GtkWidget* entry_row(EditorWidgets& form, const std::string& title, const std::string& text, const char* name) {
    GtkWidget* row = form.keep(compat::entry_row_new());
    compat::disable_row_markup(row);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    gtk_editable_set_text(GTK_EDITABLE(row), text.c_str());
    gtk_widget_set_name(row, name);
    util::set_accessible_label(row, title);
    return row;
}

ControlRow switch_row(EditorWidgets& form, const std::string& title, const std::string& subtitle, bool active,
                      const char* name) {
    auto [row, sw] = compat::switch_row_new(title, subtitle);
    gtk_switch_set_active(GTK_SWITCH(sw), active);
    gtk_widget_set_name(row, name);
    // Both halves are kept because they are used apart: the row is placed in a group, while
    // switch_active reads the control.
    return {form.keep(row), form.keep(sw)};
}

// A spin row offering `low`..`high`, widened to show a stored `value` outside it.
ControlRow spin_row(EditorWidgets& form, const std::string& title, std::uint32_t low, std::uint32_t high, double step,
                    double page, std::uint32_t value, const char* name) {
    // GtkSpinButton clamps a value to its range, so the range has to be widened before the value
    // is set. With 1 to 100 offered and 250 stored, the button would otherwise hold 100, and
    // spin_value would read 100 back although the user changed nothing.
    const SpinRange range = spin_range(value, low, high);
    auto [row, spin] = compat::spin_row_new(title, {}, range.min, range.max, step);
    gtk_spin_button_set_increments(GTK_SPIN_BUTTON(spin), step, page);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), value);
    gtk_widget_set_name(row, name);
    return {form.keep(row), form.keep(spin)};
}

// `labels` may be empty: build_form makes the execution row that way and fills it through
// refresh_execution_row.
GtkWidget* combo_row(EditorWidgets& form, const std::string& title, const std::string& subtitle,
                     const std::vector<std::string>& labels, std::uint32_t selected, const char* name) {
    GtkWidget* row = form.keep(adw_combo_row_new());
    compat::disable_row_markup(row);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    if (!subtitle.empty()) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
    gtk_widget_set_name(row, name);
    util::set_accessible_label(row, title);
    set_combo_choices(row, labels, selected);
    return row;
}

// The group is not kept in the form. It comes back with its floating reference, which the box it
// is appended to takes over, so a group that is never placed has to be dropped by hand, as
// place_test_groups does.
GtkWidget* group(const std::string& title, const std::string& description) {
    GtkWidget* g = adw_preferences_group_new();
    // Our own texts; escaped all the same, as the group parses markup.
    if (!title.empty())
        adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), util::escape_pango_markup(title).c_str());
    if (!description.empty()) {
        adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), util::escape_pango_markup(description).c_str());
    }
    if (!title.empty()) util::set_list_label(g, title);
    return g;
}

void add(GtkWidget* g, GtkWidget* row) { adw_preferences_group_add(ADW_PREFERENCES_GROUP(g), row); }

// Rows that follow a list block in a group: a group shows its rows above any other widget, so the
// rows after a block go into a boxed list of their own, placed after it, named `name` for screen
// readers (the group's title names the group's own list).
GtkWidget* boxed_rows(const std::string& name, std::initializer_list<GtkWidget*> rows) {
    GtkWidget* list = gtk_list_box_new();
    util::set_accessible_label(list, name);
    // The list only frames the rows. Without selection, a click on a row leaves no highlight
    // behind.
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_widget_set_margin_top(list, 12);
    for (GtkWidget* row : rows) gtk_list_box_append(GTK_LIST_BOX(list), row);
    return list;
}

// nmcli's saved connections, ended after the time limit (then none).
std::vector<std::string> saved_connections_with_limit() {
    // Terse output of the single field NAME has no header and gives one connection per line, which
    // is the text parse_saved_connections receives.
    process::Command cmd("nmcli", {"-t", "-f", "NAME", "connection", "show"});
    cmd.stdio(process::StdioPreset::OutputOnly);
    cmd.timeout = kLookupLimit;
    cmd.end_with_parent = true;
    auto out = process::run(cmd);
    // A failed start and a non-zero exit also end as an empty list. The caller therefore can't
    // tell a computer without nmcli from one without saved connections.
    if (!out || !out->success()) return {};
    return network::parse_saved_connections(out->stdout_text);
}

// `corvanta-cli --version` exiting 0 within the time limit.
bool local_cli_available() {
    process::Command cmd(paths::resolve_cli_binary().string(), {"--version"});
    cmd.stdio(process::StdioPreset::Silent);
    cmd.timeout = kLookupLimit;
    cmd.end_with_parent = true;
    auto status = process::status_only(std::move(cmd));
    // Two things must hold: the process could be run to its end, and it exited with success. A
    // missing binary thus counts as "not available" and not as an error.
    return status && status->success();
}

void apply_key_callouts(EditorWidgets& form) {
    // The combo gives just an index, which is judged against key_ids and key_has_password. Those
    // two lists have to be in step with the combo's entries when this runs, or the callouts speak
    // of another key. Both callouts are set on each call, so one shown for the key chosen before
    // is hidden again.
    const auto shown = key_callouts(combo_selected(form.key_row), form.key_ids, form.key_has_password);
    gtk_widget_set_visible(form.key_restore_callout, shown.restore);
    gtk_widget_set_visible(form.key_password_callout, shown.password);
}

// Shows `rest` (hidden until then) from the second frame of `top` on: the first frame lays out and
// draws only the groups on the first screen, and the groups below follow a frame later. Tab in
// `window` before then shows them at once, so every field is reached.
void show_after_first_frame(GtkWidget* top, GtkWidget* rest, GtkWindow* window) {
    gtk_widget_set_visible(rest, FALSE);
    // `rest` is a child of `top`, which holds the callback.
    util::on_second_frame(top, [rest] { gtk_widget_set_visible(rest, TRUE); });
    // The window outlives the form, as it is kept between uses. g_signal_connect_object ties the
    // handler to `rest`, so it is gone once `rest` is destroyed and a Tab in a later use can't
    // reach a dead widget. The swapped flag passes `rest`, not the window, as the first argument.
    // Later Tabs set a visible box visible again, which changes nothing.
    g_signal_connect_object(window, "move-focus",
                            G_CALLBACK(+[](GtkWidget* hidden) { gtk_widget_set_visible(hidden, TRUE); }), rest,
                            G_CONNECT_SWAPPED);
}

}  // namespace

// Gives back one reference for each keep() call. A widget that is still placed lives on, held by
// its parent.
EditorWidgets::~EditorWidgets() {
    for (GtkWidget* widget : kept_) g_object_unref(widget);
}

// A widget fresh from its constructor has a count of 1, and that reference is floating.
// g_object_ref makes it 2 and leaves it floating: the parent that later takes the widget claims
// the first reference, and the second stays with the form. The pointers in the record thus stay
// valid as long as the record lives, even after the page around them is gone.
GtkWidget* EditorWidgets::keep(GtkWidget* widget) {
    kept_.push_back(GTK_WIDGET(g_object_ref(widget)));
    return widget;
}

std::string row_text(GtkWidget* row) { return form_fields::TextEntryRow::text(row); }

// With nothing to select, as in an empty combo, this is GTK_INVALID_LIST_POSITION, the largest
// unsigned value. Check the index against the list before picking from it.
std::uint32_t combo_selected(GtkWidget* combo_row) { return adw_combo_row_get_selected(ADW_COMBO_ROW(combo_row)); }

bool switch_active(const ControlRow& row) { return gtk_switch_get_active(GTK_SWITCH(row.control)) != FALSE; }

double spin_value(const ControlRow& row) {
    // A value typed but not yet confirmed counts, as the user sees it.
    gtk_spin_button_update(GTK_SPIN_BUTTON(row.control));
    return gtk_spin_button_get_value(GTK_SPIN_BUTTON(row.control));
}

void set_combo_choices(GtkWidget* combo_row, const std::vector<std::string>& labels, std::uint32_t selected) {
    // gtk_string_list_new reads up to a null pointer, hence the extra slot. It copies the strings,
    // so the pointers into `labels` need to hold only during this call.
    std::vector<const char*> strv;
    strv.reserve(labels.size() + 1);
    for (const auto& label : labels) strv.push_back(label.c_str());
    strv.push_back(nullptr);
    GtkStringList* model = gtk_string_list_new(strv.data());
    adw_combo_row_set_model(ADW_COMBO_ROW(combo_row), G_LIST_MODEL(model));
    // The row holds its own reference to the model by now, so ours can go.
    g_object_unref(model);
    // The index counts in the new model and a new model resets the selection, so this has to come
    // last. Handlers of notify::selected may run while the choices are being replaced and must
    // cope with that.
    adw_combo_row_set_selected(ADW_COMBO_ROW(combo_row), selected);
}

void refresh_execution_row(GtkWidget* execution_row, bool host_cli_available, bool host_cli_selected) {
    // Labels, selection and subtitle come from one call, so they agree with each other. A form
    // gets this first from build_form, without a host CLI, and again when start_host_cli_lookup
    // has its answer.
    const auto choices = execution_choices(host_cli_available, host_cli_selected);
    set_combo_choices(execution_row, choices.labels, choices.selected);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(execution_row), choices.subtitle.c_str());
}

void apply_schedule_visibility(GtkWidget* schedule_row, GtkWidget* time_row, GtkWidget* weekday_row,
                               GtkWidget* cron_row) {
    // The cases are positions in the combo, which build_schedule_rows fills in
    // schedule_combo_order(); a change to that order has to be made here too. Index 0 shows the
    // time alone, 2 the time and the weekday, 1 and 3 none of the three rows.
    const std::uint32_t index = combo_selected(schedule_row);
    bool time = true, weekday = false, cron = false;
    switch (index) {
        case 0: break;
        case 1:
        case 3: time = false; break;
        case 2: weekday = true; break;
        case 4:
            time = false;
            // Index 4 shows the cron row in advanced mode and nothing otherwise. The result thus
            // depends on two inputs, and connect_form_rules runs this function when either one
            // changes.
            cron = advanced_ui::advanced_mode_enabled();
            break;
        // An index outside the list, such as that of an empty combo, is treated like 0: the time
        // row shows.
        default: break;
    }
    gtk_widget_set_visible(time_row, time);
    gtk_widget_set_visible(weekday_row, weekday);
    gtk_widget_set_visible(cron_row, cron);
}

namespace {

// What Save compares with and falls back on: the stored token, steps, execution and key.
void keep_stored_values(EditorWidgets& f, const FormValues& v, const std::optional<profile::BackupProfile>& profile) {
    f.profile_id = v.profile_id;
    f.stored_token_id = v.stored_token_id;
    // A new profile skips this block: no token is looked up for it, and these stored fields keep
    // their initial values.
    if (profile) {
        // Read as the service reads it: through the reference the profile's row holds.
        f.stored_token_secret = db::load_stored_api_token(profile->id);
        f.stored_repository = profile->repository;
        f.stored_fingerprint = profile->server_fingerprint;
        f.stored_pre_steps = profile->pre_backup.steps;
        f.stored_post_steps = profile->post_backup.steps;
        f.stored_host_cli = v.host_cli_selected;
    }
    // Taken from the form's values and not from the profile, so it is set for a new profile as
    // well.
    f.stored_key_id = v.encryption_key_id;
}

GtkWidget* api_token_row(EditorWidgets& f) {
    form_fields::ensure_password_entry_css();
    // The field starts empty even when the profile has a token. The stored secret goes into
    // stored_token_secret and is not put into the row, so an empty field does not mean that there
    // is no token.
    GtkWidget* row = f.keep(compat::password_entry_row_new());
    compat::disable_row_markup(row);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), i18n::tr_fmt("API token").c_str());
    gtk_widget_set_name(row, "profile-api-token");
    util::set_accessible_label(row, i18n::tr_fmt("API token"));
    gtk_widget_add_css_class(row, "corvanta-password-entry");
    form_fields::align_password_entry_suffix_icons(row);
    form_fields::name_reveal_button(row);
    return row;
}

// The profile's name and switch, the server's login and where the backup goes.
void build_connection_rows(EditorWidgets& f, const FormValues& v) {
    // The order in which rows are made here has no effect on the page; the group_ functions
    // further down decide where each one stands.
    f.name_row = entry_row(f, i18n::tr_fmt("Name"), v.name, "profile-name");
    f.enabled_row = switch_row(f, i18n::tr_fmt("Profile active"),
                               i18n::tr_fmt("When off, scheduled backups and starting a backup from the profile list "
                                            "are disabled."),
                               v.enabled, "profile-enabled");
    f.host_row = entry_row(f, i18n::tr_fmt("Server address"), v.host, "profile-host");
    f.username_row = entry_row(f, i18n::tr_fmt("Username"), v.username, "profile-username");
    f.api_token_row = api_token_row(f);
    f.datastore_row = entry_row(f, i18n::tr_fmt("Datastore"), v.datastore, "profile-datastore");
    f.namespace_row = entry_row(f, i18n::tr_fmt("Namespace (optional)"), v.namespace_, "profile-namespace");
    f.fingerprint_row =
        entry_row(f, i18n::tr_fmt("Server TLS fingerprint (optional)"), v.fingerprint, "profile-fingerprint");
    f.backup_id_row = entry_row(f, i18n::tr_fmt("Name on the backup server"), v.backup_id, "profile-backup-id");
    *f.paths = v.paths;
    *f.excludes = v.excludes;
}

// The commands before and after each backup, with their switches and time limits.
void build_command_rows(EditorWidgets& f, const FormValues& v) {
    f.pre_enabled_row = switch_row(f, i18n::tr_fmt("Run commands before each backup"),
                                   i18n::tr_fmt("Execute scripts or commands first (e.g. database dumps), then upload "
                                                "files to PBS."),
                                   v.pre_enabled, "profile-pre-enabled");
    f.pre_fail_row =
        switch_row(f, i18n::tr_fmt("Abort backup when a command fails"), {}, v.pre_fail, "profile-pre-fail");
    f.pre_staging_row = switch_row(f, i18n::tr_fmt("Include staging folder in backup"),
                                   i18n::tr_fmt("Uploads ~/.local/share/corvanta/profiles/<id>/staging as a separate "
                                                "PBS archive (staging.pxar) after commands run."),
                                   v.pre_staging, "profile-pre-staging");
    // 60 is the step of the arrows and 600 that of Page Up and Page Down: from 300, an arrow goes
    // to 360 and Page Up to 900, as far as the range allows.
    f.pre_timeout_row = spin_row(f, i18n::tr_fmt("Command timeout (seconds)"), kTimeoutMin, kTimeoutMax, 60, 600,
                                 v.pre_timeout, "profile-pre-timeout");
    *f.pre_commands = v.pre_commands;
    f.post_enabled_row =
        switch_row(f, i18n::tr_fmt("Run commands after each backup"),
                   i18n::tr_fmt("Cleanup, notifications, or verification after the file upload to PBS."),
                   v.post_enabled, "profile-post-enabled");
    f.post_when_row =
        combo_row(f, i18n::tr_fmt("When to run"), {}, post_when_labels(), v.post_when, "profile-post-when");
    f.post_fail_row = switch_row(f, i18n::tr_fmt("Mark backup as failed when a post-backup command fails"),
                                 i18n::tr_fmt("Off by default — the PBS upload already succeeded."), v.post_fail,
                                 "profile-post-fail");
    f.post_timeout_row = spin_row(f, i18n::tr_fmt("Post-backup command timeout (seconds)"), kTimeoutMin, kTimeoutMax,
                                  60, 600, v.post_timeout, "profile-post-timeout");
    *f.post_commands = v.post_commands;
}

void build_schedule_rows(EditorWidgets& f, const FormValues& v) {
    // `v.schedule` is a position in this same order, so the labels must be neither sorted nor
    // filtered.
    std::vector<std::string> schedule_labels;
    for (auto type : schedule_combo_order()) schedule_labels.push_back(schedule_type_label(type));
    f.schedule_row = combo_row(f, i18n::tr_fmt("How often"), {}, schedule_labels, v.schedule, "profile-schedule");
    f.time_row = entry_row(f, i18n::tr_fmt("Time of day"), v.time, "profile-time");
    f.weekday_row = combo_row(f, i18n::tr_fmt("Day of week"), {}, weekday_labels(), v.weekday, "profile-weekday");
    f.cron_row = entry_row(f, i18n::tr_fmt("Cron schedule"), v.cron, "profile-cron");
}

// When a backup may run, when its age turns to a warning, and how fast it uploads.
void build_condition_rows(EditorWidgets& f, const FormValues& v) {
    f.ac_power_row = switch_row(f, i18n::tr_fmt("Only on AC power"), i18n::tr_fmt("Skip backup on battery power."),
                                v.ac_power, "profile-ac-power");
    f.server_reachable_row = switch_row(f, i18n::tr_fmt("PBS must be reachable"),
                                        i18n::tr_fmt("DNS, port, and login are checked before each backup."),
                                        v.server_reachable, "profile-server-reachable");
    // Until nmcli has answered, the combo offers the required network alone.
    const auto networks = network_choices({}, v.require_network);
    // The combo knows only labels and an index. network_at_index finds the network behind an index
    // in this list, so the list and the combo's model have to be replaced together, as
    // start_network_lookup does.
    f.network_choices = networks.choices;
    f.network_row =
        combo_row(f, i18n::tr_fmt("Network"), i18n::tr_fmt("Only run backups on this Wi-Fi or wired connection."),
                  network_labels(networks), networks.selected, "profile-network");
    f.vpn_row = switch_row(f, i18n::tr_fmt("Only when VPN is active"),
                           i18n::tr_fmt("Requires an active VPN connection in NetworkManager."), v.vpn, "profile-vpn");
    f.warn_days_row =
        spin_row(f, i18n::tr_fmt("Warning after (days)"), kDaysMin, kDaysMax, 1, 5, v.warn_days, "profile-warn-days");
    f.critical_days_row = spin_row(f, i18n::tr_fmt("Critical after (days)"), kDaysMin, kDaysMax, 1, 5, v.critical_days,
                                   "profile-critical-days");
    const BandwidthChoices bandwidth = bandwidth_choices(v.bandwidth_limit);
    // Kept for the same reason as the networks: the selected index stands for a limit in this
    // list, not for the label's text.
    f.bandwidth_limits = bandwidth.limits;
    f.bandwidth_row =
        combo_row(f, i18n::tr_fmt("Upload speed"), i18n::tr_fmt("Limits how fast data is sent to the backup server."),
                  bandwidth.labels, bandwidth.selected, "profile-bandwidth");
}

// The key chooser (its keys arrive later) and the two callouts below it.
void build_encryption_rows(EditorWidgets& f, const FormValues& v) {
    f.key_row =
        combo_row(f, i18n::tr_fmt("Encryption key"), i18n::tr_fmt("Manage keys under Encryption in the sidebar"),
                  {i18n::tr_fmt("(No encryption)")}, 0, "profile-key");
    f.key_restore_callout = f.keep(build_info_callout_with_icon(
        icons::name(icons::Icon::Information), std::nullopt, i18n::tr_fmt("Encryption key required for restore"),
        i18n::tr_fmt("Without this key and its password, encrypted backups cannot be restored — not even by server "
                     "administrators. Store a backup copy under Encryption in the sidebar.")));
    // Set from the form's values, because the combo has the single entry "(No encryption)" until
    // the keys arrive. Judged by the combo, a profile with a key would open without this callout.
    gtk_widget_set_visible(f.key_restore_callout, v.key_restore_callout);
    f.key_password_callout = f.keep(build_info_callout_with_icon(
        icons::name(icons::Icon::Information), std::nullopt, i18n::tr_fmt("Encryption password missing"),
        i18n::tr_fmt("This key has no stored password. Open Encryption in the sidebar and tap Store password, or "
                     "choose another key.")));
    // Whether the chosen key lacks a password can't be told before the keys are there, so this
    // starts hidden and is left to apply_key_callouts.
    gtk_widget_set_visible(f.key_password_callout, FALSE);
}

}  // namespace

EditorWidgetsPtr build_form(const std::optional<profile::BackupProfile>& profile) {
    auto form_ptr = std::make_shared<EditorWidgets>();
    EditorWidgets& f = *form_ptr;
    // Stored values and defaults are settled here once, and all the builders below read the same
    // result. The rows get their values before connect_form_rules adds its handlers, so filling
    // the form sets off none of those rules.
    const FormValues v = form_values(profile, app_settings::load_app_settings(), profile::default_backup_id());
    keep_stored_values(f, v, profile);
    build_connection_rows(f, v);
    build_command_rows(f, v);
    build_schedule_rows(f, v);
    build_condition_rows(f, v);
    build_encryption_rows(f, v);
    f.execution_row = combo_row(f, i18n::tr_fmt("Execution"), {}, {}, 0, "profile-execution");
    form_fields::show_whole_choice(f.execution_row);
    // Starts as if there were no host CLI and none had been chosen, which needs no lookup. The
    // stored execution is held in stored_host_cli meanwhile.
    refresh_execution_row(f.execution_row, false, false);
    return form_ptr;
}

void start_network_lookup(const EditorWidgetsPtr& form) {
    dbus_runtime::spawn<std::vector<std::string>>(
        []() -> dbus_client::Result<std::vector<std::string>> { return saved_connections_with_limit(); },
        [form](dbus_client::Result<std::vector<std::string>> names) {
            // On an error the combo keeps its current choices. A failing nmcli does not end here,
            // as it yields an empty list: the choices are then rebuilt around the current network
            // alone.
            if (!names) return;
            // Keep the network the user sees chosen now.
            const auto now = network_at_index(form->network_choices, combo_selected(form->network_row));
            // An index is good only in the list it came from: "Office" at 1 may stand at 3 once
            // the other names are in. The network is therefore read through the old list first,
            // and only then are the list and the combo replaced.
            const auto choices = network_choices(std::move(*names), now);
            form->network_choices = choices.choices;
            set_combo_choices(form->network_row, network_labels(choices), choices.selected);
        });
}

void start_host_cli_lookup(const EditorWidgetsPtr& form, bool host_cli_selected) {
    dbus_runtime::spawn<bool>(
        []() -> dbus_client::Result<bool> {
            // The service's answer counts; the local check (a child process) only stands in for
            // a service that cannot be asked.
            auto proxy = dbus_client::connect();
            // The local check can take up to kLookupLimit, 3 seconds, so it belongs in this worker
            // part. No widget may be touched here.
            if (!proxy) return local_cli_available();
            auto answer = proxy->host_cli_available();
            return answer ? *answer : local_cli_available();
        },
        [form, host_cli_selected](dbus_client::Result<bool> available) {
            if (available) form->host_cli_available = *available;
            // Set even after an error, when host_cli_available keeps its former value: the flag
            // says that the lookup has ended, not that it succeeded.
            form->host_cli_known = true;
            refresh_execution_row(form->execution_row, form->host_cli_available, host_cli_selected);
        });
}

namespace {

// The form's groups of rows, top to bottom (the lifecycle sections and the test groups aside).
struct FormGroups {
    // The groups are null until the group_ functions below have run. build_scrolled_form calls all
    // three before it appends a group to a box.
    GtkWidget* general = nullptr;
    GtkWidget* how = nullptr;
    GtkWidget* server = nullptr;
    GtkWidget* computer = nullptr;
    GtkWidget* folders = nullptr;
    GtkWidget* encryption = nullptr;
    GtkWidget* before = nullptr;
    GtkWidget* after = nullptr;
    GtkWidget* when = nullptr;
    GtkWidget* skip = nullptr;
    GtkWidget* conditions = nullptr;
    GtkWidget* health = nullptr;
};

// The Test connection row, kept in the form.
GtkWidget* test_connection_row(EditorWidgets& f) {
    // This row is made while the page is put together, not in build_form, so test_row and
    // test_button are set only once build_scrolled_form has run.
    auto [test_row, test_button] = util::preferences_action_row_with_button(
        i18n::tr_fmt("Test connection"), i18n::tr_fmt("Check whether login details work."), i18n::tr_fmt("Test…"));
    gtk_widget_set_name(test_row, "profile-test-connection");
    gtk_widget_set_name(test_button, "profile-test-connection-button");
    // The button's text "Test…" says too little when read aloud on its own, so it is named after
    // its row.
    util::set_accessible_label(test_button, i18n::tr_fmt("Test connection"));
    f.test_row = f.keep(test_row);
    f.test_button = f.keep(test_button);
    return test_row;
}

// General, How backups run, Backup server, This computer, Folders to back up, Backup encryption.
void group_connection_rows(FormGroups& g, EditorWidgets& f, GtkWindow* window) {
    g.general = group(i18n::tr_fmt("General"), {});
    add(g.general, f.name_row);
    add(g.general, f.enabled_row.row);
    g.how = group(i18n::tr_fmt("How backups run"),
                  i18n::tr_fmt("Desktop uses the Corvanta background service. Host CLI runs via corvanta-cli "
                               "on the system (for root paths or scheduled jobs without a logged-in session)."));
    add(g.how, f.execution_row);
    g.server = group(i18n::tr_fmt("Backup server"),
                     i18n::tr_fmt("Connection to PBS. For self-signed TLS, enter the fingerprint from "
                                  "proxmox-backup-manager cert info on the server."));
    for (GtkWidget* row :
         {f.host_row, f.username_row, f.api_token_row, f.datastore_row, f.namespace_row, f.fingerprint_row}) {
        add(g.server, row);
    }
    add(g.server, test_connection_row(f));
    g.computer = group(i18n::tr_fmt("This computer"),
                       i18n::tr_fmt("How this PC appears in the backup. Leave empty to use the computer name."));
    add(g.computer, f.backup_id_row);
    g.folders =
        group(i18n::tr_fmt("Folders to back up"), i18n::tr_fmt("Directories on this computer that are sent to PBS."));
    // The block is handed the form's own list, which build_form has already filled from the
    // profile, and not a copy of the values.
    add(g.folders, string_list_editor::build_backup_paths_block(window, f.paths));
    g.encryption = group(i18n::tr_fmt("Backup encryption"),
                         i18n::tr_fmt("Encrypt new backups with a PBS key. Existing snapshots stay as they are."));
    add(g.encryption, f.key_row);
    add(g.encryption, f.key_password_callout);
    add(g.encryption, f.key_restore_callout);
}

// Before backup and After backup.
void group_command_rows(FormGroups& g, EditorWidgets& f, GtkWindow* window) {
    namespace lists = string_list_editor;
    g.before = group(i18n::tr_fmt("Before backup"),
                     i18n::tr_fmt("Optional preparation before files are uploaded. Keeps dumps consistent and "
                                  "works for databases, caches, or custom steps."));
    add(g.before, f.pre_enabled_row.row);
    // The command lists' groups show only in advanced mode: their rows are made when first shown.
    add(g.before, lists::build_backup_commands_block(window, f.pre_commands, f.pre_enabled_row.control, false, true));
    // Added straight to the group, these rows would move up next to the switch, above the commands
    // they belong to. The list of their own keeps the order switch, commands, options.
    add(g.before, boxed_rows(i18n::tr_fmt("Options before backup"),
                             {f.pre_staging_row.row, f.pre_fail_row.row, f.pre_timeout_row.row}));
    g.after = group(i18n::tr_fmt("After backup"),
                    i18n::tr_fmt("Optional steps after the file upload. Use for cleanup, alerts, or checks. "
                                 "Commands receive CORVANTA_RUN_STATUS and CORVANTA_SNAPSHOT_ID when the "
                                 "backup succeeded."));
    add(g.after, f.post_enabled_row.row);
    add(g.after, f.post_when_row);
    add(g.after, lists::build_backup_commands_block(window, f.post_commands, f.post_enabled_row.control, true, true));
    add(g.after, boxed_rows(i18n::tr_fmt("Options after backup"), {f.post_fail_row.row, f.post_timeout_row.row}));
}

// When to back up, Skip these files, Backup conditions, Backup health.
void group_rule_rows(FormGroups& g, EditorWidgets& f, GtkWindow* window) {
    g.when = group(i18n::tr_fmt("When to back up"), {});
    // All four are placed whatever the schedule is. apply_schedule_visibility hides the ones it
    // doesn't use, and a hidden row keeps its text, so switching back and forth loses nothing.
    for (GtkWidget* row : {f.schedule_row, f.time_row, f.weekday_row, f.cron_row}) add(g.when, row);
    g.skip = group(i18n::tr_fmt("Skip these files"),
                   i18n::tr_fmt("Files matching these patterns are not included in the backup."));
    add(g.skip, string_list_editor::build_excludes_block(window, f.excludes));
    g.conditions = group(i18n::tr_fmt("Backup conditions"), i18n::tr_fmt("When this profile may run automatically."));
    for (GtkWidget* row :
         {f.ac_power_row.row, f.server_reachable_row.row, f.network_row, f.vpn_row.row, f.bandwidth_row}) {
        add(g.conditions, row);
    }
    g.health =
        group(i18n::tr_fmt("Backup health"), i18n::tr_fmt("When to show warning or critical status on the dashboard."));
    add(g.health, f.warn_days_row.row);
    add(g.health, f.critical_days_row.row);
}

// The test groups: below the rest when editing (advanced mode only); otherwise never placed.
void place_test_groups(ScrolledForm& out, GtkWidget* rest, bool editing) {
    out.preflight = preflight_panel::build_group();
    out.pre_backup_test = pre_backup_panel::build_group();
    out.post_backup_test = post_backup_panel::build_group();
    if (editing) {
        for (GtkWidget* g : {out.preflight.group, out.pre_backup_test.group, out.post_backup_test.group}) {
            gtk_box_append(GTK_BOX(rest), g);
            // The list is bound to the advanced switch in connect_form_rules, so the test groups
            // have to be added before that call.
            out.advanced_groups.push_back(g);
        }
    } else {
        // Never placed: dropped with the form.
        for (GtkWidget* g : {out.preflight.group, out.pre_backup_test.group, out.post_backup_test.group}) {
            // A new widget's first reference is floating and belongs to nobody. Sinking it makes
            // it ours, and the unref then destroys the group.
            g_object_ref_sink(g);
            g_object_unref(g);
        }
        // The groups are destroyed by now, so the handles are reset; otherwise the returned form
        // would carry dangling pointers.
        out.preflight = out.pre_backup_test = out.post_backup_test = test_panel::TestGroup{};
    }
}

// The key callouts follow the key chosen; the schedule's rows follow the schedule and advanced mode.
void connect_form_rules(const EditorWidgetsPtr& form_ptr, GtkSwitch* advanced_switch,
                        const std::vector<GtkWidget*>& advanced_groups) {
    EditorWidgets& f = *form_ptr;
    // Handlers on the form's own widgets hold the record weakly: it holds the widgets.
    std::weak_ptr<EditorWidgets> weak = form_ptr;
    // This reacts to later changes only. The first state of the callouts comes from
    // build_encryption_rows.
    glib::connect(f.key_row, "notify::selected", [weak](GObject*, GParamSpec*) {
        if (auto form = weak.lock()) apply_key_callouts(*form);
    });
    auto schedule = [weak] {
        if (auto form = weak.lock()) {
            apply_schedule_visibility(form->schedule_row, form->time_row, form->weekday_row, form->cron_row);
        }
    };
    schedule();
    glib::connect(f.schedule_row, "notify::selected", [schedule](GObject*, GParamSpec*) { schedule(); });
    advanced_ui::bind_advanced_mode_switch(advanced_switch, advanced_groups);
    // Run again because the cron row also depends on the advanced mode, which the binding above
    // may have changed since the first call.
    schedule();
    // GObject runs handlers in the order they were connected, so this one comes after any that
    // bind_advanced_mode_switch has added and reads the mode last. The switch is not part of the
    // form: should it change after the form is gone, the weak pointer is empty and nothing
    // happens.
    glib::connect(advanced_switch, "notify::active", [schedule](GObject*, GParamSpec*) { schedule(); });
}

}  // namespace

ScrolledForm build_scrolled_form(const EditorWidgetsPtr& form_ptr, GtkWindow* window, bool editing,
                                 const std::optional<profile::BackupProfile>& profile, GtkSwitch* advanced_switch) {
    // Call this once for a form, since a widget can have only one parent and the rows are placed
    // for good here.
    EditorWidgets& f = *form_ptr;
    ScrolledForm out;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(box, 12);
    gtk_widget_set_margin_bottom(box, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    gtk_widget_set_vexpand(box, TRUE);

    FormGroups g;
    group_connection_rows(g, f, window);
    group_command_rows(g, f, window);
    group_rule_rows(g, f, window);
    out.lifecycle = lifecycle_panel::build_lifecycle_sections(profile);
    GtkWidget* retention = out.lifecycle.retention_group;
    GtkWidget* verification = out.lifecycle.verification_group;
    for (GtkWidget* group : {g.general, g.how, g.server}) gtk_box_append(GTK_BOX(box), group);
    // The groups below the first screen: in the tree at once (Save reads them), shown from the
    // second frame on.
    GtkWidget* rest = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    // The order of this list is the order on the page.
    for (GtkWidget* group : {g.computer, g.folders, g.encryption, g.before, g.after, retention, verification, g.when,
                             g.skip, g.conditions, g.health}) {
        gtk_box_append(GTK_BOX(rest), group);
    }
    gtk_box_append(GTK_BOX(box), rest);
    // These groups follow the advanced switch; General, How backups run, Backup server, This
    // computer, Folders, Encryption and When to back up are left out and so stay in simple mode.
    // This assignment replaces the whole vector, so it has to come before place_test_groups
    // appends to it.
    out.advanced_groups = {g.before, g.after, retention, verification, g.skip, g.conditions, g.health};
    place_test_groups(out, rest, editing);
    connect_form_rules(form_ptr, advanced_switch, out.advanced_groups);

    // This hides the box around the groups and not the groups themselves. Each group keeps the
    // visibility that the advanced mode gave it, so showing the box later doesn't bring up groups
    // that simple mode hides.
    show_after_first_frame(box, rest, window);

    out.scrolled = gtk_scrolled_window_new();
    // Without sideways scrolling the pane asks for the full width its content needs; only the
    // height scrolls.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(out.scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // The form scrolls to whatever field takes the focus; the pane itself is nothing to act on,
    // and a screen reader would meet it as a nameless stop.
    gtk_widget_set_focusable(out.scrolled, FALSE);
    gtk_widget_set_vexpand(out.scrolled, TRUE);
    // A GtkBox can't scroll by itself, so GTK wraps it in a GtkViewport, and asking the pane for
    // its child gives that viewport. The pane is returned with its floating reference: the
    // container that takes it owns the whole page, while the rows are also held by the form.
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(out.scrolled), box);
    return out;
}

}  // namespace corvanta::profiles::editor
