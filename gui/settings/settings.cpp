/*
 * Builds the settings page from a table of row descriptions and saves each change as the user
 * makes it, without a save button. build_page loads the stored settings, fills the widgets with
 * them and connects the handlers last. From then on a changed input goes through on_input_changed
 * to persist, which saves the field, applies the result and has the defaults copied into the
 * profiles. A shared record holds the widgets by field; its suppress flag marks values set by the
 * code, so that they are not saved again. A reset or a failed save takes the other direction and
 * refills the widgets from the stored settings.
 */
#include "gui/settings/settings.hpp"

#include <string>
#include <string_view>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/store/app_settings.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/autostart.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/settings/settings_reset.hpp"
#include "gui/state/updates.hpp"
#include "gui/widgets/advanced_ui.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::settings {

namespace {

using i18n::N_;
using i18n::tr_fmt;

constexpr const char* kSettingsLog = "corvanta::settings";
// How long a spin row's value must stay put before it is saved.
constexpr unsigned kSettleMs = 400;

// Record of the page built last on this thread: build_page replaces it, and it is null before the
// first build.
inline thread_local std::shared_ptr<SettingsWidgets> CURRENT;
// The profile-defaults call in flight, across rebuilds of the page.
inline thread_local SingleFlight APPLY_DEFAULTS;

// Chooses the widget that build_row makes. The value is 0 or 1 for a switch, a whole number for a
// spin row and the position in the list for a combo row.
enum class Kind { Switch, Spin, Combo };

// Title and subtitle are untranslated message keys. build_row translates them, so a page built
// after a language change gets its texts in the new language.
struct RowSpec {
    Field field;
    Kind kind;
    const char* key;  // widget names: "settings-row-<key>" and "settings-<key>"
    const char* title;
    const char* subtitle;  // null: none
    bool advanced_only;    // shown only in advanced mode (within an always shown group)
    // The upper bound and page_step are read for spin rows only; the other kinds leave both at 0.
    double upper;          // spin rows
    double page_step;
};

// The order here does not set the layout; the add_rows calls do that. A new row needs both an
// entry here and its field in one of those calls, because reload_widgets walks this whole table.
// The advanced switch and start at login have no entry and are built by hand.
constexpr RowSpec kRows[] = {
    {Field::Language, Kind::Combo, "language", N_("Language"),
     N_("The interface and new notifications of the background service change immediately."), false, 0, 0},
    {Field::ColorScheme, Kind::Combo, "appearance", N_("Appearance"), nullptr, false, 0, 0},
    {Field::AcPower, Kind::Switch, "ac-power", N_("Only on AC power"), N_("Applies to all backup profiles."), false, 0,
     0},
    {Field::ServerReachable, Kind::Switch, "server-reachable", N_("Check backup server reachability"),
     N_("Skip backups when the backup server cannot be reached before the run starts."), false, 0, 0},
    {Field::WarnDays, Kind::Spin, "warn-days", N_("Warn after (days)"),
     N_("Show a warning when no successful backup has run for this long."), false, 365, 5},
    {Field::CriticalDays, Kind::Spin, "critical-days", N_("Critical after (days)"),
     N_("Mark backup health as critical after this many days without success."), false, 365, 5},
    {Field::RetainDays, Kind::Spin, "retain-days", N_("Keep log entries (days)"),
     N_("Backup runs and system events older than this are removed automatically. Set to 0 to keep all entries."),
     false, 3650, 30},
    {Field::Notifications, Kind::Switch, "notifications", N_("Desktop notifications"),
     N_("Show GNOME/libnotify messages from Corvanta."), false, 0, 0},
    {Field::Progress, Kind::Switch, "notify-progress", N_("Backup in progress"),
     N_("Live progress in the GNOME notification center while a backup is running."), true, 0, 0},
    {Field::Success, Kind::Switch, "notify-success", N_("Successful backups"), nullptr, true, 0, 0},
    {Field::Failure, Kind::Switch, "notify-failure", N_("Failed backups"), nullptr, true, 0, 0},
    {Field::Skipped, Kind::Switch, "notify-skipped", N_("Skipped backups"),
     N_("For example when preflight checks fail or all backups are paused."), true, 0, 0},
    {Field::Restore, Kind::Switch, "notify-restore", N_("Restore finished"), nullptr, true, 0, 0},
    {Field::Overdue, Kind::Switch, "notify-overdue", N_("Overdue backups"),
     N_("Desktop notification when backup health is warning or critical."), true, 0, 0},
    {Field::UpdateNotify, Kind::Switch, "notify-update", N_("Updates available"),
     N_("Desktop notification when a newer release is available."), true, 0, 0},
    {Field::TrayIcon, Kind::Switch, "tray-icon", N_("Show tray icon"),
     N_("Restart Corvanta to apply changes to the tray icon."), false, 0, 0},
    {Field::Pause, Kind::Switch, "pause", N_("Pause all backups"),
     N_("Scheduled and manual backups are skipped until turned off."), true, 0, 0},
    {Field::CloseToTray, Kind::Switch, "close-to-tray", N_("Close window to tray"),
     N_("Closing the main window hides it; the app keeps running in the background."), false, 0, 0},
    {Field::AutoCheck, Kind::Switch, "auto-check", N_("Check for updates automatically"),
     N_("Checked daily by the background service against Forgejo releases."), false, 0, 0},
    {Field::Channel, Kind::Combo, "channel", N_("Release channel"), nullptr, false, 0, 0},
    {Field::NotifyAvailable, Kind::Switch, "notify-available", N_("Notify when an update is available"), nullptr, false,
     0, 0},
};

// These rows are hidden, shown and disabled together. The Notifications switch that governs them
// is left out, and so is NotifyAvailable, which sits in the updates group.
constexpr Field kNotificationRows[] = {Field::Progress, Field::Success, Field::Failure,     Field::Skipped,
                                       Field::Restore,  Field::Overdue, Field::UpdateNotify};

const RowSpec* spec_of(Field field) {
    for (const auto& spec : kRows) {
        if (spec.field == field) return &spec;
    }
    // Reached for a field without a table entry, such as AdvancedMode. add_rows dereferences the
    // result, so it may be given table fields only.
    return nullptr;
}

// The position of an entry is the value passed to and from the settings: picking "Dark" yields 2.
// Reordering a list or inserting in the middle would therefore change what a stored value selects.
std::vector<const char*> combo_entries(Field field) {
    switch (field) {
        case Field::Language: return {N_("System default"), N_("German"), N_("English"), N_("French"), N_("Italian")};
        case Field::ColorScheme: return {N_("System default"), N_("Light"), N_("Dark")};
        // Channel is the one remaining combo row in the table, so the default case stands for it.
        default: return {N_("Stable"), N_("Beta (preview)")};
    }
}

// The widget's type decides how it is read, so callers need only the field: "Light" selected gives
// 1, a spin row showing 30 gives 30, a switch that is on gives 1. An input of another type, or
// null, gives 0.
std::int64_t input_value(const SettingsWidgets& w, Field field) {
    GtkWidget* input = w.inputs[static_cast<int>(field)];
    if (GTK_IS_SWITCH(input)) return gtk_switch_get_active(GTK_SWITCH(input)) ? 1 : 0;
    if (GTK_IS_SPIN_BUTTON(input)) return static_cast<std::int64_t>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(input)));
    if (ADW_IS_COMBO_ROW(input)) return adw_combo_row_get_selected(ADW_COMBO_ROW(input));
    return 0;
}

// Setting a value that differs from the current one emits the same signal as a user's change. Once
// the handlers are connected, suppress must be set around calls to this, or every call would lead
// to a save.
void set_input_value(SettingsWidgets& w, Field field, std::int64_t value) {
    GtkWidget* input = w.inputs[static_cast<int>(field)];
    if (GTK_IS_SWITCH(input)) gtk_switch_set_active(GTK_SWITCH(input), value != 0);
    if (GTK_IS_SPIN_BUTTON(input)) gtk_spin_button_set_value(GTK_SPIN_BUTTON(input), static_cast<double>(value));
    if (ADW_IS_COMBO_ROW(input)) adw_combo_row_set_selected(ADW_COMBO_ROW(input), static_cast<guint>(value));
}

// Reads the switch on the page rather than the stored setting, so the answer follows a click at
// once, whether or not it has been saved yet.
bool advanced_on(const SettingsWidgets& w) { return input_value(w, Field::AdvancedMode) != 0; }

// The seven notification rows are usable when notifications are on and advanced mode shows them.
void update_notification_rows(SettingsWidgets& w) {
    const bool usable = input_value(w, Field::Notifications) != 0 && advanced_on(w);
    for (Field f : kNotificationRows) gtk_widget_set_sensitive(w.rows[static_cast<int>(f)], usable);
}

// Changes visibility only. The notification rows also depend on the Notifications switch, so
// callers follow this with update_notification_rows; the Pause row depends on advanced mode alone.
void show_advanced_rows(SettingsWidgets& w, bool shown) {
    for (Field f : kNotificationRows) gtk_widget_set_visible(w.rows[static_cast<int>(f)], shown);
    gtk_widget_set_visible(w.rows[static_cast<int>(Field::Pause)], shown);
}

// The one path by which a field edited on the page is stored. Nothing is applied or copied to the
// profiles unless the save succeeded.
void persist(const std::shared_ptr<SettingsWidgets>& w, Field field, std::int64_t value) {
    auto change = save_field(field, value);
    if (!change) {
        util::show_toast(change.error());
        // Puts the stored values back into the widgets, so the page does not go on showing a value
        // that was refused. The reload holds the handlers off, so this does not start another
        // save.
        reload_widgets(*w);
        return;
    }
    settings_apply::apply(change->saved);
    if (change->saved.appearance.language != change->previous.appearance.language) {
        // This runs inside the signal handler of the language row. Waiting for the main loop lets
        // that handler return, and the steps below finish, before the interface is reloaded.
        glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [] { main_window::host().reload_language(); });
    }
    // Done after every successful save, whichever field it was; calls that come close together are
    // merged by the flight object.
    copy_defaults_to_profiles();
    // The saved field may have been the Notifications switch, which decides whether the rows below
    // it can be used.
    update_notification_rows(*w);
}

// What one signal connection needs to know. Each connection has its own copy on the heap, deleted
// when the handler is disconnected or the widget is destroyed.
struct ChangeData {
    std::weak_ptr<SettingsWidgets> widgets;
    Field field;
};

// Common handler for all table inputs and the advanced switch. Switches and combo rows are saved
// at once, while day counts wait until they settle.
void on_input_changed(GtkWidget*, GParamSpec*, gpointer data) {
    auto* change = static_cast<ChangeData*>(data);
    auto w = change->widgets.lock();
    if (!w || w->suppress) return;
    const Field field = change->field;
    if (!is_days_field(field)) {
        persist(w, field, input_value(*w, field));
        return;
    }
    // Holding an arrow steps the value many times a second: save the value it settles on.
    unsigned& timer = w->settle_timers[static_cast<int>(field)];
    // Each change drops the pending timer and starts a new one. Stepping quickly from 7 to 10 thus
    // gives a single save of 10, 400 ms after the last step. Timers are kept per field, so editing
    // one day count does not cancel the save of another.
    glib::remove_source(timer);
    std::weak_ptr<SettingsWidgets> weak = w;
    timer = glib::timeout_ms_once(kSettleMs, [weak, field] {
        auto widgets = weak.lock();
        if (!widgets) return;
        // The source is gone once it has fired. Without clearing its id, the next change would try
        // to remove a source that no longer exists.
        widgets->settle_timers[static_cast<int>(field)] = 0;
        // The value is read now and not when the timer was started, so it is the one the row has
        // settled on.
        persist(widgets, field, input_value(*widgets, field));
    });
}

// "value-changed" passes no GParamSpec, so its handler has one argument fewer than a notify
// handler. This adapter lines the arguments up.
void on_spin_changed(GtkSpinButton* spin, gpointer data) { on_input_changed(GTK_WIDGET(spin), nullptr, data); }

// Call it after the input exists and holds its stored value; connected earlier, filling in that
// value would itself count as a change and be saved.
void connect_change(const std::shared_ptr<SettingsWidgets>& w, Field field) {
    GtkWidget* input = w->inputs[static_cast<int>(field)];
    auto* data = new ChangeData{w, field};
    auto free_data = [](gpointer d, GClosure*) { delete static_cast<ChangeData*>(d); };
    if (GTK_IS_SPIN_BUTTON(input)) {
        g_signal_connect_data(input, "value-changed", G_CALLBACK(on_spin_changed), data, free_data, GConnectFlags{});
    } else {
        // Whatever is neither a spin button nor a combo row is taken to be a switch and watched
        // through its "active" property.
        const char* signal = ADW_IS_COMBO_ROW(input) ? "notify::selected" : "notify::active";
        g_signal_connect_data(input, signal, G_CALLBACK(on_input_changed), data, free_data, GConnectFlags{});
    }
}

// Start at login is not one of the stored fields: it goes straight to the autostart code and never
// through persist.
void on_login_changed(GtkSwitch* sw, GParamSpec*, gpointer data) {
    auto w = static_cast<std::weak_ptr<SettingsWidgets>*>(data)->lock();
    if (!w || w->suppress) return;
    const bool on = gtk_switch_get_active(sw) != FALSE;
    if (auto failed = autostart::set_start_at_login(on)) {
        // Flipping the switch back emits "notify::active" again, from within this handler. The
        // flag makes that nested call return early instead of changing autostart a second time.
        w->suppress = true;
        gtk_switch_set_active(sw, !on);
        w->suppress = false;
        util::show_toast(*failed);
    }
}

// The group parses its title and description as markup, so the translated text is escaped first:
// the ampersand in "Tray & behavior" would otherwise make it invalid. The list label below gets
// the plain text.
GtkWidget* new_group(const char* title, const char* description = nullptr) {
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), util::escape_pango_markup(tr_fmt(title)).c_str());
    if (description != nullptr) {
        adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group),
                                              util::escape_pango_markup(tr_fmt(description)).c_str());
    }
    util::set_list_label(group, tr_fmt(title));
    return group;
}

// Creates the row with its stored value and enters it in the record under its field, which is how
// the rest of the code finds it. No handler is connected yet, so setting the value here saves
// nothing.
GtkWidget* build_row(SettingsWidgets& w, const RowSpec& spec, const app_settings::AppSettings& stored) {
    const std::string title = tr_fmt(spec.title);
    const std::string subtitle = spec.subtitle != nullptr ? tr_fmt(spec.subtitle) : std::string();
    GtkWidget* row = nullptr;
    GtkWidget* input = nullptr;
    const std::int64_t value = field_value(stored, spec.field);
    if (spec.kind == Kind::Switch) {
        std::tie(row, input) = compat::switch_row_new(title, subtitle);
        gtk_switch_set_active(GTK_SWITCH(input), value != 0);
    } else if (spec.kind == Kind::Spin) {
        // Only log retention may be 0, where it means that all entries are kept. The warning and
        // critical thresholds start at one day.
        const double lower = spec.field == Field::RetainDays ? 0 : 1;
        std::tie(row, input) = compat::spin_row_new(title, subtitle, lower, spec.upper, 1);
        gtk_spin_button_set_increments(GTK_SPIN_BUTTON(input), 1, spec.page_step);
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(input), static_cast<double>(value));
    } else {
        GtkStringList* list = gtk_string_list_new(nullptr);
        for (const char* entry : combo_entries(spec.field)) gtk_string_list_append(list, tr_fmt(entry).c_str());
        row = adw_combo_row_new();
        adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(list));
        // The combo row holds its own reference to the model, so the one from creating the list is
        // given up here.
        g_object_unref(list);
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
        if (!subtitle.empty()) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
        compat::disable_row_markup(row);
        // Comes after the model is set, since the value is a position in that list.
        adw_combo_row_set_selected(ADW_COMBO_ROW(row), static_cast<guint>(value));
        // A combo row is its own input, unlike the other two kinds, where the control sits inside
        // the row.
        input = row;
    }
    gtk_widget_set_name(row, (std::string("settings-row-") + spec.key).c_str());
    // Skipped for combo rows, where it would overwrite the "settings-row-" name just given to the
    // same widget.
    if (input != row) gtk_widget_set_name(input, (std::string("settings-") + spec.key).c_str());
    w.rows[static_cast<int>(spec.field)] = row;
    w.inputs[static_cast<int>(spec.field)] = input;
    return row;
}

// Rows appear in the order of the given fields.
void add_rows(GtkWidget* group, SettingsWidgets& w, const app_settings::AppSettings& stored,
              std::initializer_list<Field> fields) {
    for (Field f : fields) adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), build_row(w, *spec_of(f), stored));
}

// The initial state comes from the autostart code, not from the stored settings. The switch is
// kept in the record because build_page connects its handler later and a reset turns it off.
GtkWidget* build_startup_group(SettingsWidgets& w) {
    GtkWidget* group = new_group(N_("Startup"));
    auto [row, sw] = compat::switch_row_new(
        tr_fmt("Start at login"), tr_fmt("Show the tray icon and run scheduled backups after you sign in. The main "
                                         "window stays closed until you open it from the tray."));
    gtk_switch_set_active(GTK_SWITCH(sw), autostart::start_at_login_active());
    gtk_widget_set_name(row, "settings-row-start-at-login");
    gtk_widget_set_name(sw, "settings-start-at-login");
    w.start_at_login_row = row;
    w.start_at_login_switch = sw;
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    return group;
}

// The last row starts a check instead of holding a setting, so it has no field and is made outside
// the table.
GtkWidget* build_updates_group(SettingsWidgets& w, const app_settings::AppSettings& stored) {
    const char* description =
        paths::is_flatpak_runtime()
            ? N_("Checks Forgejo once per day for new releases. When an update is available, you can open the release "
                 "page to download a Flatpak bundle (no automatic install).")
            : N_("Checks Forgejo once per day for new stable or beta releases. When an update is available, you are "
                 "asked before .deb or .rpm packages are downloaded and installed.");
    GtkWidget* group = new_group(N_("Updates"), description);
    add_rows(group, w, stored, {Field::AutoCheck, Field::Channel, Field::NotifyAvailable});
    GtkWidget* check = compat::plain_action_row(tr_fmt("Check for updates now"),
                                                tr_fmt("Uses Forgejo releases for this application."));
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(check), TRUE);
    GtkWidget* icon = compat::image_from_icon_name(icons::name(icons::Icon::CheckUpdates));
    util::set_decorative(icon);
    adw_action_row_add_suffix(ADW_ACTION_ROW(check), icon);
    gtk_widget_set_name(check, "settings-check-now");
    w.check_now_row = check;
    updates::connect_check_button(check);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), check);
    return group;
}

// The page's part of a reset, with the defaults saved and applied: the rows follow them with their
// handlers held off (no save per row, no check of a half-changed pair of thresholds), start at
// login is off, and the defaults go into the profiles once.
void reload_after_reset() {
    // Looked up at the time of the reset, because the page may have been rebuilt since the button
    // was connected. Without a page only the copy into the profiles remains to be done.
    if (auto widgets = current_widgets()) {
        reload_widgets(*widgets);
        if (widgets->start_at_login_switch != nullptr) {
            // reload_widgets has already cleared the flag, and it does not cover this switch.
            // Without setting it again, on_login_changed would run and call the autostart code.
            widgets->suppress = true;
            gtk_switch_set_active(GTK_SWITCH(widgets->start_at_login_switch), FALSE);
            widgets->suppress = false;
        }
    }
    copy_defaults_to_profiles();
}

GtkWidget* build_reset_group(GtkWindow* window) {
    GtkWidget* group = new_group(N_("Reset"), N_("Remove all local Corvanta data from this computer."));
    auto [row, button] = util::preferences_action_row_with_button(
        tr_fmt("Reset all data"),
        tr_fmt(
            "Deletes settings, profiles, backup history, caches and autostart configuration. This cannot be undone."),
        tr_fmt("Reset…"));
    // A flat destructive button is white on the white card under libadwaita 1.2: a filled one.
    gtk_widget_remove_css_class(button, "flat");
    gtk_widget_add_css_class(button, "destructive-action");
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(button, FALSE);
    gtk_widget_set_name(button, "settings-reset");
    // The button lives inside the window, so the window outlives every click.
    glib::connect(button, "clicked", [window](GtkButton*) { confirm_reset_all_data(window, reload_after_reset); });
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    return group;
}

}  // namespace

std::shared_ptr<SettingsWidgets> current_widgets() { return CURRENT; }

bool copy_defaults_in_flight() { return APPLY_DEFAULTS.in_flight(); }

// Asks the service to copy the defaults into the profiles, one call at a time: if request()
// returns false, nothing is started here. The second function touches the thread-local flight
// object, so it has to run on the thread that made the request.
void copy_defaults_to_profiles() {
    if (!APPLY_DEFAULTS.request()) return;
    dbus_runtime::spawn<std::uint32_t>(
        []() -> dbus_client::Result<std::uint32_t> {
            auto proxy = dbus_client::connect();
            // A failed connection is returned like a failed call, so both end in the same warning
            // below.
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return proxy->apply_global_defaults_to_profiles();
        },
        [](dbus_client::Result<std::uint32_t> result) {
            // A failure is logged without a message to the user, and the settings stay saved. The
            // code goes on, as the flight must be ended after an error too.
            if (!result) {
                log::warn(kSettingsLog, "could not apply global defaults to profiles",
                          {{"err", result.error().display()}});
            }
            // True means that another copy is wanted. The flight object is then replaced by a
            // fresh one, so the request() in the new call starts from its initial state.
            if (!APPLY_DEFAULTS.finished()) return;
            APPLY_DEFAULTS = SingleFlight{};
            copy_defaults_to_profiles();
        });
}

// Refills every input from the stored settings, dropping what the page showed. Visibility and
// sensitivity come last, because update_notification_rows reads the inputs that were just set.
void reload_widgets(SettingsWidgets& w) {
    const app_settings::AppSettings stored = app_settings::load_app_settings();
    w.suppress = true;
    for (const auto& spec : kRows) set_input_value(w, spec.field, field_value(stored, spec.field));
    set_input_value(w, Field::AdvancedMode, stored.appearance.advanced_mode ? 1 : 0);
    w.suppress = false;
    show_advanced_rows(w, stored.appearance.advanced_mode);
    update_notification_rows(w);
}

// Order matters here: the rows are created with their values, then the advanced mode state is
// applied, and only then are the saving handlers connected.
GtkWidget* build_page(GtkWindow* window) {
    const app_settings::AppSettings stored = app_settings::load_app_settings();
    auto w = std::make_shared<SettingsWidgets>();
    CURRENT = w;

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    for (auto side : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom, &gtk_widget_set_margin_start,
                      &gtk_widget_set_margin_end}) {
        side(box, 24);
    }
    GtkWidget* advanced = gtk_switch_new();
    gtk_widget_set_valign(advanced, GTK_ALIGN_CENTER);
    gtk_widget_set_name(advanced, "settings-advanced");
    util::set_accessible_label(advanced, tr_fmt("Advanced"));
    // The same widget serves as row and input, so that input_value and set_input_value work for
    // advanced mode as for any table field.
    w->rows[static_cast<int>(Field::AdvancedMode)] = advanced;
    w->inputs[static_cast<int>(Field::AdvancedMode)] = advanced;
    gtk_box_append(GTK_BOX(box), advanced_ui::build_settings_advanced_strip(GTK_SWITCH(advanced)));
    gtk_box_append(GTK_BOX(box), build_startup_group(*w));

    GtkWidget* look = new_group(N_("Language & appearance"));
    add_rows(look, *w, stored, {Field::Language, Field::ColorScheme});
    GtkWidget* conditions =
        new_group(N_("Backup conditions"),
                  N_("Default conditions and health thresholds for all profiles (applied when you save settings)."));
    add_rows(conditions, *w, stored, {Field::AcPower, Field::ServerReachable});
    GtkWidget* health =
        new_group(N_("Health checks"), N_("When to warn about missing successful backups across all profiles."));
    add_rows(health, *w, stored, {Field::WarnDays, Field::CriticalDays});
    GtkWidget* log_group = new_group(N_("Activity log"), N_("Limits how much backup history is stored locally. The "
                                                            "background service removes older entries once per day."));
    add_rows(log_group, *w, stored, {Field::RetainDays});
    GtkWidget* notifications = new_group(N_("Notifications"));
    add_rows(notifications, *w, stored,
             {Field::Notifications, Field::Progress, Field::Success, Field::Failure, Field::Skipped, Field::Restore,
              Field::Overdue, Field::UpdateNotify});
    GtkWidget* tray = new_group(N_("Tray & behavior"));
    add_rows(tray, *w, stored, {Field::TrayIcon, Field::Pause, Field::CloseToTray});
    GtkWidget* updates = build_updates_group(*w, stored);
    GtkWidget* reset = build_reset_group(window);
    // This is the order on the page, below the advanced strip and the startup group.
    for (GtkWidget* g : {look, conditions, health, log_group, notifications, tray, updates, reset}) {
        gtk_box_append(GTK_BOX(box), g);
    }

    // These groups are tied to advanced mode as a whole. Notifications and tray are not in the
    // list because they keep some rows in both modes; show_advanced_rows handles their individual
    // rows.
    advanced_ui::bind_advanced_mode_switch(GTK_SWITCH(advanced), {conditions, health, log_group, updates, reset});
    show_advanced_rows(*w, advanced_ui::advanced_mode_enabled());
    update_notification_rows(*w);
    std::weak_ptr<SettingsWidgets> weak = w;
    // Does not look at suppress, so the rows also follow the switch when a reload sets it. Saving
    // the new mode is left to the handler from connect_change.
    auto on_advanced = +[](GtkSwitch* sw, GParamSpec*, gpointer data) {
        auto widgets = static_cast<std::weak_ptr<SettingsWidgets>*>(data)->lock();
        if (!widgets) return;
        show_advanced_rows(*widgets, gtk_switch_get_active(sw) != FALSE);
        update_notification_rows(*widgets);
    };
    // Serves both connections below; each owns a separate weak pointer on the heap, so each frees
    // its own.
    auto free_weak = [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<SettingsWidgets>*>(d); };
    g_signal_connect_data(advanced, "notify::active", G_CALLBACK(on_advanced), new std::weak_ptr(weak), free_weak,
                          GConnectFlags{});
    g_signal_connect_data(w->start_at_login_switch, "notify::active", G_CALLBACK(on_login_changed),
                          new std::weak_ptr(weak), free_weak, GConnectFlags{});
    // Covers every field number below kFieldCount, the advanced switch included, so all inputs
    // must be in the record by now.
    for (int i = 0; i < kFieldCount; ++i) connect_change(w, static_cast<Field>(i));

    GtkWidget* scrolled = scroller::vertical(box, false);
    gtk_widget_set_name(scrolled, "settings-page");
    // The widgets record lives as long as the page.
    g_object_set_data_full(G_OBJECT(scrolled), "settings-widgets", new std::shared_ptr<SettingsWidgets>(w),
                           [](gpointer d) { delete static_cast<std::shared_ptr<SettingsWidgets>*>(d); });
    return scrolled;
}

}  // namespace corvanta::settings
