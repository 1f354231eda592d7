#include "gui/overview/dashboard.hpp"

#include <adwaita.h>

#include <exception>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "core/store/update_state.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/overview/onboarding.hpp"
#include "gui/overview/pbs_client_setup.hpp"
#include "gui/state/activity_log.hpp"
#include "gui/state/activity_log_model.hpp"
#include "gui/state/backup_actions.hpp"
#include "gui/state/debug.hpp"
#include "gui/state/mount_ui.hpp"
#include "gui/state/release_notes.hpp"
#include "gui/state/updates.hpp"
#include "gui/widgets/info_callout.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::window {

using icons::Icon;

using i18n::tr_fmt;

namespace {

// The overview logs as part of the window it fills.
constexpr std::string_view kDashboardLog = "corvanta::window";

thread_local DashboardOptions OPTIONS;

// What a refresh hands to the GTK thread: the "starting" state, the early answers and the outcome.
// They go ahead of drawing, not behind it as idle work: while the status page's spinner turns, a
// loaded machine can take longer to draw a frame than the frame lasts, so the frame clock (at
// GDK_PRIORITY_REDRAW) always has work and idle sources wait until the spinner stops, which only
// these answers make it do. Posted from one worker at one priority, they arrive in order.
constexpr int kAnswerPriority = G_PRIORITY_DEFAULT;

// A strong reference that std::function can copy (the completion and idle callbacks hold the
// window until they ran).
using WindowRef = std::shared_ptr<GtkWindow>;

constexpr Icon kStopIcon = Icon::Stop;
// Row data: what a row stands for ("job:<id>:<running>", "cancel-all", "empty", "error"), and a
// job row's prefix icon ("<icon> <class>") with the widget that shows it.
constexpr const char* kRowKey = "corvanta-row-key";
constexpr const char* kPrefixKey = "corvanta-prefix-key";
constexpr const char* kPrefixWidget = "corvanta-prefix-widget";

// What the page shows now. A refresh whose answers match leaves those widgets alone, so rows keep
// their place, their keyboard focus and the scroll position; only changed texts are set. Emptied
// whenever a new page is built.
struct Shown {
    std::optional<bool> pbs_client_available;
    std::optional<std::tuple<bool, bool, std::uint32_t>> card;  // no profiles, completed, keys
    std::optional<std::optional<HealthSummary>> health;
    std::optional<std::vector<pbs_mount::ActiveMount>> mounts;
    std::optional<std::optional<std::string>> update_version;
    std::optional<std::vector<profile::ActivityLogEntry>> activity;
    std::uint32_t key_count = 0;  // the last one the service gave
};
thread_local Shown SHOWN;

void set_row_key(GtkWidget* row, const std::string& key) {
    g_object_set_data_full(G_OBJECT(row), kRowKey, g_strdup(key.c_str()), g_free);
}

std::vector<std::string> row_keys(GtkListBox* list) {
    std::vector<std::string> keys;
    for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(list)); c != nullptr;
         c = gtk_widget_get_next_sibling(c)) {
        const auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(c), kRowKey));
        keys.emplace_back(key != nullptr ? key : "");
    }
    return keys;
}

std::string job_key(const profile::ProfileStatus& status) {
    return "job:" + std::to_string(status.profile_id) + (status.backup_in_progress ? ":1" : ":0");
}

void set_margins(GtkWidget* w, int start, int end, int top, int bottom) {
    gtk_widget_set_margin_start(w, start);
    gtk_widget_set_margin_end(w, end);
    gtk_widget_set_margin_top(w, top);
    gtk_widget_set_margin_bottom(w, bottom);
}

void remove_all_rows(GtkListBox* list) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(list))) gtk_list_box_remove(list, child);
}

void remove_all_children(GtkBox* box) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(box))) gtk_box_remove(box, child);
}

// A row holding one label (the empty and error rows of the lists).
GtkWidget* label_row(const std::string& text, bool wrap, std::initializer_list<const char*> classes) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_wrap(GTK_LABEL(label), wrap);
    // Breaks inside a word too: a line of outside text without blanks (a service's error) would
    // otherwise stay one line as wide as the text, which the GL renderer cannot draw dimmed (it
    // ends the program once the line is wider than its largest texture).
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    set_margins(label, 12, 12, 10, 10);
    for (const char* c : classes) gtk_widget_add_css_class(label, c);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), label);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    // Only text, nothing to act on: no focus stop; a screen reader finds it by its text.
    gtk_widget_set_focusable(row, FALSE);
    util::set_accessible_label(row, text);
    return row;
}

GtkListBox* list_by_name(GtkWindow* window, const glib::ObjectSlot<GtkListBox>& slot, std::string_view name) {
    if (GtkListBox* list = slot.get()) return list;
    GtkWidget* found = util::find_child_by_name(GTK_WIDGET(window), name);
    return (found != nullptr && GTK_IS_LIST_BOX(found)) ? GTK_LIST_BOX(found) : nullptr;
}

GtkBox* box_by_name(GtkWindow* window, std::string_view name) {
    GtkWidget* found = util::find_child_by_name(GTK_WIDGET(window), name);
    return (found != nullptr && GTK_IS_BOX(found)) ? GTK_BOX(found) : nullptr;
}

GtkWidget* new_boxed_list(const char* name, const std::string& label) {
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_set_name(list, name);
    util::set_accessible_label(list, label);
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    return list;
}

// ---- the service's state --------------------------------------------------------------------

enum class ServiceState { Answering, Starting, Unreachable };

void show_service_state(ServiceState state) {
    GtkWindow* main = main_window::host().window();
    GtkWidget* found = main != nullptr ? util::find_child_by_name(GTK_WIDGET(main), "dashboard-state") : nullptr;
    if (found == nullptr || !GTK_IS_STACK(found)) return;
    GtkStack* stack = GTK_STACK(found);
    GtkWidget* spinner = util::find_child_by_name(found, "dashboard-status-spinner");
    if (state == ServiceState::Answering) {
        // A spinner left turning goes on animating out of sight, and with it the whole window is
        // laid out again every frame for as long as it stays open.
        if (spinner != nullptr && GTK_IS_SPINNER(spinner)) gtk_spinner_set_spinning(GTK_SPINNER(spinner), FALSE);
        gtk_stack_set_visible_child_name(stack, "content");
        return;
    }
    GtkWidget* page = util::find_child_by_name(found, "dashboard-status-page");
    GtkWidget* retry = util::find_child_by_name(found, "dashboard-status-retry");
    if (page == nullptr || spinner == nullptr || retry == nullptr) return;
    const bool starting = state == ServiceState::Starting;
    const std::string title =
        starting ? tr_fmt("Starting the backup service…") : tr_fmt("The backup service does not answer");
    const std::string body =
        starting ? std::string()
                 : tr_fmt(
                       "Corvanta keeps its profiles and runs its backups in a background service, corvanta-daemon, "
                       "which could not be started or did not answer in time. Check that it is installed, then try "
                       "again.");
    adw_status_page_set_title(ADW_STATUS_PAGE(page), util::escape_pango_markup(title).c_str());
    adw_status_page_set_description(ADW_STATUS_PAGE(page), util::escape_pango_markup(body).c_str());
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(page), starting ? nullptr : icons::shown_name(Icon::Warning));
    gtk_widget_set_visible(spinner, starting);
    gtk_spinner_set_spinning(GTK_SPINNER(spinner), starting);
    gtk_widget_set_visible(retry, !starting);
    gtk_stack_set_visible_child_name(stack, "status");
}

GtkWidget* build_status_page() {
    GtkWidget* page = adw_status_page_new();
    gtk_widget_set_name(page, "dashboard-status-page");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_name(spinner, "dashboard-status-spinner");
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_box_append(GTK_BOX(box), spinner);
    GtkWidget* retry = gtk_button_new_with_label(tr_fmt("Retry").c_str());
    gtk_widget_set_name(retry, "dashboard-status-retry");
    gtk_widget_add_css_class(retry, "pill");
    gtk_widget_add_css_class(retry, "suggested-action");
    glib::connect(retry, "clicked", [](GtkButton*) {
        if (GtkWindow* main = main_window::host().window()) {
            show_service_state(ServiceState::Starting);
            refresh_dashboard(main);
        }
    });
    gtk_box_append(GTK_BOX(box), retry);
    adw_status_page_set_child(ADW_STATUS_PAGE(page), box);
    return page;
}

// ---- the steps of the apply -----------------------------------------------------------------

void banners_step(GtkWindow* window, const DashboardData& data) {
    GtkWindow* main = main_window::host().window();
    AdwToastOverlay* overlay = main_window::host().toast_overlay();
    if (main == nullptr || overlay == nullptr) return;
    if (SHOWN.pbs_client_available != data.pbs_client_available) {
        pbs_client_setup::update_dashboard_banner(window, main, overlay, data.pbs_client_available);
        SHOWN.pbs_client_available = data.pbs_client_available;
    }
    const auto card = std::make_tuple(data.statuses.empty(), data.onboarding_completed, data.encryption_key_count);
    if (SHOWN.card != card) {
        onboarding::update_dashboard(GTK_WIDGET(window), main, data.statuses.size(), data.onboarding_completed,
                                     data.encryption_key_count);
        SHOWN.card = card;
    }
}

void health_summary_part(GtkWindow* window, const DashboardData& data) {
    GtkBox* box = box_by_name(window, "dashboard-health-summary");
    if (box == nullptr) return;
    auto summary = health_summary(data.statuses, data.pause_all_backups);
    if (SHOWN.health && *SHOWN.health == summary) return;
    SHOWN.health = summary;
    remove_all_children(box);
    if (!summary) {
        gtk_widget_set_visible(GTK_WIDGET(box), FALSE);
        return;
    }
    gtk_box_append(box, profiles::build_info_callout_with_icon(summary->icon.c_str(), summary->extra_class,
                                                                summary->title, summary->body));
    gtk_widget_set_visible(GTK_WIDGET(box), TRUE);
}

void update_hint_part(GtkWindow* window) {
    GtkBox* box = box_by_name(window, "dashboard-update-hint");
    if (box == nullptr) return;
    auto version = update_hint_version(updates::load_update_state());
    if (SHOWN.update_version && *SHOWN.update_version == version) return;
    SHOWN.update_version = version;
    remove_all_children(box);
    if (!version) {
        gtk_widget_set_visible(GTK_WIDGET(box), FALSE);
        return;
    }
    GtkWidget* row = compat::plain_action_row(tr_fmt("Application update available"),
                                              tr_fmt("Version {version} is available.", {{"version", *version}}));
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    GtkWidget* image = compat::image_from_icon_name(icons::name(Icon::UpdateAvailable));
    util::set_decorative(image);
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), image);
    glib::connect(row, "activated", [](AdwActionRow*) {
        main_window::host().present();
        updates::present_pending_update_if_any();
    });
    // The row sits in a list box of its own so that a click reaches it.
    GtkWidget* list = new_boxed_list("dashboard-update-hint-list", tr_fmt("Application update available"));
    gtk_list_box_append(GTK_LIST_BOX(list), row);
    gtk_box_append(box, list);
    gtk_widget_set_visible(GTK_WIDGET(box), TRUE);
}

void meta_step(GtkWindow* window, const DashboardData& data) {
    health_summary_part(window, data);
    if (GtkWindow* main = main_window::host().window()) {
        GtkBox* box = box_by_name(window, "dashboard-mount-banner");
        if (box != nullptr && SHOWN.mounts != data.active_mounts) {
            mount_ui::apply_dashboard_mount_banners(box, data.active_mounts, main);
            SHOWN.mounts = data.active_mounts;
        }
    }
    update_hint_part(window);
}

GtkWidget* cancel_all_row() {
    GtkWidget* row = compat::plain_action_row(tr_fmt("Cancel all running backups"),
                                              tr_fmt("Stops every active backup immediately and frees network bandwidth."));
    gtk_widget_set_name(row, "dashboard-cancel-all");
    set_row_key(row, "cancel-all");
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    // A symbolic icon, not a text glyph: the default fonts have no glyph for a stop sign.
    GtkWidget* mark = compat::image_from_icon_name(icons::name(kStopIcon));
    gtk_widget_set_valign(mark, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(mark, 4);
    gtk_accessible_update_property(GTK_ACCESSIBLE(mark), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   tr_fmt("Cancel all running backups").c_str(), -1);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), mark);
    glib::connect(row, "activated", [](AdwActionRow*) {
        backup_actions::cancel_all_running_backups(main_window::host().toast_overlay());
    });
    return row;
}

// A job row's texts and icon.
struct JobView {
    std::string title;
    std::string subtitle;
    StatusIcon icon;
    std::string icon_label;  // what the icon says, for screen readers
};

JobView job_view(const profile::ProfileStatus& status) {
    std::optional<std::string> duration;
    if (status.last_run) duration = util::format_duration_since(status.last_run->started_at);
    std::optional<std::string> summary;
    if (status.last_run) summary = activity_log::run_summary_subtitle(*status.last_run);
    std::string icon_label;
    if (status.backup_in_progress) {
        icon_label = activity_log::run_status_label(profile::RunStatus::Running);
    } else if (status.last_run) {
        icon_label = activity_log::run_status_label(status.last_run->status);
    }
    return {status.profile_name, job_subtitle(status, duration, summary), job_prefix(status), std::move(icon_label)};
}

void set_job_prefix(GtkWidget* row, const StatusIcon& icon, const std::string& label) {
    const std::string key = icon.icon + " " + icon.css_class + " " + label;
    const auto* shown = static_cast<const char*>(g_object_get_data(G_OBJECT(row), kPrefixKey));
    if (shown != nullptr && key == shown) return;
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(row), kPrefixWidget))) {
        adw_action_row_remove(ADW_ACTION_ROW(row), old);
    }
    GtkWidget* prefix = util::status_prefix_widget(icon.icon.c_str(), icon.css_class.c_str(), label);
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), prefix);
    g_object_set_data(G_OBJECT(row), kPrefixWidget, prefix);
    g_object_set_data_full(G_OBJECT(row), kPrefixKey, g_strdup(key.c_str()), g_free);
}

// A long skip or error message would make the row grow by many lines: the subtitle keeps one
// line, ellipsized, and the row's tooltip has the whole text.
void set_job_subtitle(GtkWidget* row, const std::string& subtitle) {
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(row), 1);
    gtk_widget_set_tooltip_text(row, subtitle.empty() ? nullptr : subtitle.c_str());
}

// Sets only what changed, so the row keeps its focus and place.
void update_job_row(GtkWidget* row, const profile::ProfileStatus& status) {
    const JobView view = job_view(status);
    const char* title = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
    if (title == nullptr || view.title != title)
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), view.title.c_str());
    const char* subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
    if (subtitle == nullptr || view.subtitle != subtitle) set_job_subtitle(row, view.subtitle);
    set_job_prefix(row, view.icon, view.icon_label);
}

GtkWidget* job_row(const profile::ProfileStatus& status) {
    const JobView view = job_view(status);
    GtkWidget* row = compat::plain_action_row(view.title);
    set_job_subtitle(row, view.subtitle);
    gtk_widget_set_name(row, "dashboard-job-row");
    set_row_key(row, job_key(status));
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    set_job_prefix(row, view.icon, view.icon_label);
    if (status.backup_in_progress) {
        // Flat and circular in the theme's foreground colour: a flat destructive-action button
        // draws its label in white on the row's own white (light style).
        GtkWidget* button = gtk_button_new_from_icon_name(icons::shown_name(kStopIcon));
        gtk_widget_set_name(button, "dashboard-job-cancel");
        const std::string tip = tr_fmt("Cancel backup");
        gtk_widget_set_tooltip_text(button, tip.c_str());
        util::set_accessible_label(button, tip);
        gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
        gtk_widget_add_css_class(button, "flat");
        gtk_widget_add_css_class(button, "circular");
        const std::int64_t id = status.profile_id;
        glib::connect(button, "clicked", [id](GtkButton*) { backup_actions::cancel_backup(id, nullptr, nullptr); });
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), button);
    }
    return row;
}

void jobs_step(GtkWindow* window, const DashboardData& data) {
    GtkListBox* list = list_by_name(window, DASHBOARD_STATUS_LIST, "dashboard-status-list");
    if (list == nullptr) {
        log::warn(kDashboardLog, "dashboard status list not found");
        return;
    }
    const std::vector<std::size_t> order = job_row_order(data.statuses);
    std::vector<std::string> keys;
    if (data.statuses.empty()) keys.emplace_back("empty");
    if (any_in_progress(data.statuses)) keys.emplace_back("cancel-all");
    for (std::size_t i : order) keys.push_back(job_key(data.statuses[i]));
    if (row_keys(list) == keys) {
        // The same rows in the same order: only their texts and icons can have changed.
        GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(list));
        if (any_in_progress(data.statuses)) row = gtk_widget_get_next_sibling(row);
        for (std::size_t i : order) {
            update_job_row(row, data.statuses[i]);
            row = gtk_widget_get_next_sibling(row);
        }
        debug::log_ui("apply dashboard", "step lists jobs updated in place");
        return;
    }
    debug::log_ui("apply dashboard", "step lists clear jobs");
    remove_all_rows(list);
    if (data.statuses.empty()) {
        GtkWidget* row = label_row(tr_fmt("No backup profiles configured yet."), false, {});
        set_row_key(row, "empty");
        gtk_list_box_append(list, row);
    } else {
        if (any_in_progress(data.statuses)) gtk_list_box_append(list, cancel_all_row());
        std::size_t index = 0;
        for (std::size_t i : order) {
            debug::log_ui("apply dashboard", "step lists job row " + std::to_string(index++));
            gtk_list_box_append(list, job_row(data.statuses[i]));
        }
        debug::log_ui("apply dashboard", "step lists jobs built");
    }
    debug::log_ui("apply dashboard", "step lists jobs done");
}

// Runs one apply step; false (after the error event and the end of the cycle) when it faulted.
bool run_step(const char* fault_message, const std::function<void()>& step, bool ends_cycle) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        log::error(kDashboardLog, fault_message, {{"err", e.what()}});
    } catch (...) {
        log::error(kDashboardLog, fault_message);
    }
    if (ends_cycle) maybe_spawn_tray_after_dashboard();
    return false;
}

// Ends the refresh cycle when this apply is the cycle's last (not for the early answers).
void end_of_lists(bool ends_cycle) {
    debug::log_ui("apply dashboard", "step lists done");
    if (ends_cycle) maybe_spawn_tray_after_dashboard();
}

// Same entries as shown: only the texts that depend on the time of day ("Today at …") can change.
void update_activity_in_place(GtkListBox* list, const std::vector<profile::ActivityLogEntry>& entries) {
    GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(list));
    for (const auto& entry : entries) {
        if (row == nullptr) return;
        GtkWidget* child = GTK_IS_LIST_BOX_ROW(row) ? gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)) : nullptr;
        if (child != nullptr && ADW_IS_ACTION_ROW(child)) {
            const std::string subtitle = activity_log::row_texts(entry).subtitle;
            const char* shown = adw_action_row_get_subtitle(ADW_ACTION_ROW(child));
            if (shown == nullptr || subtitle != shown)
                adw_action_row_set_subtitle(ADW_ACTION_ROW(child), subtitle.c_str());
        }
        row = gtk_widget_get_next_sibling(row);
    }
}

void apply_activity_to_dashboard_widget(GtkWindow* window, const std::shared_ptr<const DashboardData>& data,
                                        bool ends_cycle) {
    GtkListBox* list = list_by_name(window, DASHBOARD_ACTIVITY_LIST, "dashboard-activity-list");
    if (list == nullptr) {
        log::warn(kDashboardLog, "dashboard activity list not found");
        end_of_lists(ends_cycle);
        return;
    }
    if (SHOWN.activity == data->recent_activity) {
        update_activity_in_place(list, data->recent_activity);
        end_of_lists(ends_cycle);
        return;
    }
    SHOWN.activity = data->recent_activity;
    // All rows in one go, in the same turn as the rest of the page: the window lays itself out once
    // for the new list instead of growing by a row per frame.
    remove_all_rows(list);
    if (data->recent_activity.empty()) {
        gtk_list_box_append(
            list, label_row(tr_fmt("No backup activity yet. Once a backup runs, you will see a short summary here."),
                            true, {"dim-label"}));
    }
    for (const auto& entry : data->recent_activity) append_one_activity_row(window, entry);
    end_of_lists(ends_cycle);
}

// The apply steps in order; false when one faulted (the cycle has ended then, if this apply was to
// end it).
bool apply_steps(GtkWindow* window, const std::shared_ptr<const DashboardData>& data, bool ends_cycle) {
    auto step = [ends_cycle](const char* fault_message, const std::function<void()>& body) {
        return run_step(fault_message, body, ends_cycle);
    };
    if (!step("dashboard apply step banners panicked", [&] { banners_step(window, *data); })) return false;
    debug::log_ui("apply dashboard", "step banners done");
    if (!step("dashboard apply step meta panicked", [&] { meta_step(window, *data); })) return false;
    debug::log_ui("apply dashboard", "step meta done");
    debug::log_ui("apply dashboard", "step lists begin");
    if (!step("dashboard apply step lists (jobs) panicked", [&] { jobs_step(window, *data); })) return false;
    apply_activity_to_dashboard_widget(window, data, ends_cycle);
    return true;
}

// The five required answers, shown while the fetch still waits for the mounts and the key count
// (which keep their last values until then).
void apply_required_answers(GtkWindow* window, DashboardData data) {
    show_service_state(ServiceState::Answering);
    if (SHOWN.mounts) data.active_mounts = *SHOWN.mounts;
    data.encryption_key_count = SHOWN.key_count;
    debug::log_ui("apply dashboard", "early " + apply_detail(data));
    apply_steps(window, std::make_shared<const DashboardData>(std::move(data)), false);
}

}  // namespace

void set_dashboard_options(DashboardOptions options) { OPTIONS = std::move(options); }

GtkWidget* build_dashboard_page() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_name(page, "dashboard-page");
    set_margins(page, 24, 24, 24, 24);
    gtk_widget_set_hexpand(page, TRUE);
    gtk_widget_set_vexpand(page, TRUE);

    gtk_box_append(GTK_BOX(page), pbs_client_setup::build_placeholder());
    gtk_box_append(GTK_BOX(page), onboarding::build_placeholder());

    GtkWidget* health = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(health, "dashboard-health-summary");
    gtk_widget_set_margin_bottom(health, 4);
    gtk_widget_set_visible(health, FALSE);
    gtk_box_append(GTK_BOX(page), health);

    GtkWidget* mounts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_name(mounts, "dashboard-mount-banner");
    gtk_widget_set_visible(mounts, FALSE);
    gtk_box_append(GTK_BOX(page), mounts);

    GtkWidget* update = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(update, "dashboard-update-hint");
    gtk_widget_set_visible(update, FALSE);
    gtk_box_append(GTK_BOX(page), update);

    GtkWidget* jobs_group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(jobs_group), tr_fmt("Backup jobs").c_str());
    GtkWidget* jobs = new_boxed_list("dashboard-status-list", tr_fmt("Backup jobs"));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(jobs_group), jobs);
    gtk_box_append(GTK_BOX(page), jobs_group);

    GtkWidget* activity_group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(activity_group), tr_fmt("Recent activity").c_str());
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(activity_group),
                                          tr_fmt("Latest backup events. Click a row for details.").c_str());
    GtkWidget* view_all = gtk_button_new_with_label(tr_fmt("View all").c_str());
    gtk_widget_set_name(view_all, "dashboard-view-all");
    gtk_widget_add_css_class(view_all, "flat");
    gtk_widget_set_valign(view_all, GTK_ALIGN_CENTER);
    glib::connect(view_all, "clicked", [](GtkButton*) { main_window::host().show_page(main_window::Page::Logs); });
    adw_preferences_group_set_header_suffix(ADW_PREFERENCES_GROUP(activity_group), view_all);
    GtkWidget* activity = new_boxed_list("dashboard-activity-list", tr_fmt("Recent activity"));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(activity_group), activity);
    gtk_box_append(GTK_BOX(page), activity_group);

    SHOWN = Shown{};
    DASHBOARD_STATUS_LIST.set(GTK_LIST_BOX(jobs));
    DASHBOARD_ACTIVITY_LIST.set(GTK_LIST_BOX(activity));

    // The page grows with its lists; the stack shows it in a scrolled window.
    GtkWidget* scrolled = scroller::vertical(page);

    GtkWidget* state = gtk_stack_new();
    gtk_widget_set_name(state, "dashboard-state");
    gtk_stack_add_named(GTK_STACK(state), scrolled, "content");
    gtk_stack_add_named(GTK_STACK(state), build_status_page(), "status");
    gtk_stack_set_visible_child_name(GTK_STACK(state), "content");
    return state;
}

void refresh_dashboard(GtkWindow* main_window) {
    if (DASHBOARD_REFRESH_IN_FLIGHT) {
        DASHBOARD_REFRESH_PENDING = true;
        debug::log_ui("refresh", "dashboard deferred (apply in progress)");
        return;
    }
    DASHBOARD_REFRESH_IN_FLIGHT = true;
    DASHBOARD_REFRESH_PENDING = false;
    debug::log_ui("refresh", "dashboard");
    const daemon_lifecycle::Options lifecycle = OPTIONS.lifecycle;
    const auto limit = OPTIONS.call_timeout;
    FetchLink link{[limit] {
                       auto proxy = dbus_client::connect();
                       if (proxy) proxy->set_call_timeout(limit);
                       return proxy;
                   },
                   [lifecycle] {
                       // The service is missing: say so at once, the start can take seconds.
                       glib::invoke_on_default(kAnswerPriority, [] { show_service_state(ServiceState::Starting); });
                       daemon_lifecycle::ensure_daemon_running(lifecycle);
                   }};
    WindowRef window = glib::share(main_window);
    // The required answers go to the GTK thread at once (the mounts and the key count can be slow).
    RequiredAnswers early = [window](const DashboardData& data) {
        glib::invoke_on_default(kAnswerPriority, [window, data] { apply_required_answers(window.get(), data); });
    };
    dbus_runtime::spawn<DashboardData>([link, early] { return fetch_dashboard_data(link, early); },
                                       [window](dbus_client::Result<DashboardData> result) {
                                           auto shared = std::make_shared<dbus_client::Result<DashboardData>>(
                                               std::move(result));
                                           glib::idle_once(kAnswerPriority, [window, shared] {
                                               apply_dashboard_refresh_result(window.get(), std::move(*shared));
                                           });
                                       });
}

void refresh_dashboard_public() {
    if (main_window::host().is_shown(main_window::Page::Overview)) {
        if (GtkWindow* main = main_window::host().window()) refresh_dashboard(main);
        return;
    }
    debug::log_ui("refresh", "dashboard skipped (not visible)");
}

void start_dashboard_poll() {
    GtkWindow* main = main_window::host().window();
    if (main == nullptr) return;
    stop_dashboard_poll();
    DASHBOARD_POLL = glib::timeout_seconds(OPTIONS.refresh_period_secs, [] {
        refresh_dashboard_public();
        return true;
    });
    refresh_dashboard(main);
}

void stop_dashboard_poll() {
    glib::remove_source(DASHBOARD_POLL);
    DASHBOARD_POLL = 0;
}

void apply_dashboard_refresh_result(GtkWindow* window, dbus_client::Result<DashboardData> result) {
    if (!result) {
        const std::string err = result.error().display();
        log::warn(kDashboardLog, "dashboard refresh failed", {{"err", err}});
        GtkWidget* found = util::find_child_by_name(GTK_WIDGET(window), "dashboard-status-list");
        if (found != nullptr && GTK_IS_LIST_BOX(found)) {
            remove_all_rows(GTK_LIST_BOX(found));
            GtkWidget* row = label_row(error_row_text(err), true, {"dim-label", "error"});
            set_row_key(row, "error");
            gtk_list_box_append(GTK_LIST_BOX(found), row);
        }
        // No service, or none that answers in time: a readable message with a Retry button
        // rather than a bus error in the jobs list.
        if (dbus_client::is_service_unreachable(result.error())) show_service_state(ServiceState::Unreachable);
        maybe_spawn_tray_after_dashboard();
        return;
    }
    show_service_state(ServiceState::Answering);
    auto data = std::make_shared<const DashboardData>(std::move(*result));
    debug::log_ui("apply dashboard", apply_detail(*data));
    WindowRef ref = glib::share(window);
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [ref, data] { apply_dashboard_apply_data(ref.get(), data); });
}

void apply_dashboard_apply_data(GtkWindow* window, std::shared_ptr<const DashboardData> data) {
    DASHBOARD_ONBOARDING_DONE = data->onboarding_completed;
    if (needs_key_count(*data)) SHOWN.key_count = data->encryption_key_count;
    apply_steps(window, data, true);
}

void append_one_activity_row(GtkWindow* window, const profile::ActivityLogEntry& entry) {
    GtkListBox* list = list_by_name(window, DASHBOARD_ACTIVITY_LIST, "dashboard-activity-list");
    if (list == nullptr) return;
    gtk_list_box_append(list, activity_log::build_activity_row(entry, main_window::host().window(), true, false));
}

void maybe_spawn_tray_after_dashboard() {
    // A tray waiting for the first overview of a foreground start is started now.
    main_window::host().overview_cycle_ended();
    // The release notes after an upgrade, once the first-run guide is completed (once per process).
    if (DASHBOARD_ONBOARDING_DONE) {
        if (GtkWindow* main = main_window::host().window()) release_notes::maybe_present_after_upgrade(main);
    }
    const bool queued = DASHBOARD_REFRESH_PENDING;
    DASHBOARD_REFRESH_IN_FLIGHT = false;
    // The start-up benchmark measures the time until the first of these.
    log::debug(kDashboardLog, "dashboard refresh cycle ended");
    if (queued) {
        DASHBOARD_REFRESH_PENDING = false;
        if (GtkWindow* main = main_window::host().window()) refresh_dashboard(main);
    }
}

std::string in_progress_status_text(const profile::ProfileStatus& status) {
    std::optional<std::string> duration;
    if (status.last_run) duration = util::format_duration_since(status.last_run->started_at);
    return in_progress_status_text(status, duration);
}

std::string run_status_label(const profile::BackupRun& run) { return activity_log::run_status_label(run.status); }

}  // namespace corvanta::window
