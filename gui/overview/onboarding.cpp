/*
 * Fills the overview's first-run slot with a card of rows and carries out what each row does.
 * update_dashboard finds by name the box that build_placeholder made, empties it, and asks
 * card_state for the card's contents. Each row it builds passes its action to on_row, which acts
 * through the main window's host or calls mark_completed. That call stores the completion over
 * D-Bus and then refreshes the overview.
 */
#include "gui/overview/onboarding.hpp"

#include <adwaita.h>

#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/overview/onboarding_model.hpp"
#include "gui/state/debug.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/util.hpp"

namespace corvanta::onboarding {

namespace {

// Creating a key leaves the completion untouched, whereas connecting a server and configuring
// later both store it. `parent` is null when the main window is already gone.
void on_row(RowAction action, GtkWindow* parent) {
    switch (action) {
        case RowAction::CreateKey: main_window::host().open_new_key(parent); return;
        case RowAction::ConnectOwnServer:
            // The completion is stored by a spawned task, so the page switch and the editor below
            // do not depend on its result.
            mark_completed();
            main_window::host().show_page(main_window::Page::Profiles);
            open_new_profile(parent);
            return;
        case RowAction::DiscoverCloud:
            if (gdk_display_get_default() != nullptr) compat::show_uri(nullptr, kPartnerUrl);
            return;
        case RowAction::ConfigureLater: mark_completed(); return;
    }
}

const char* row_name(RowAction action) {
    switch (action) {
        case RowAction::CreateKey: return "onboarding-create-key";
        case RowAction::ConnectOwnServer: return "onboarding-connect-pbs";
        case RowAction::DiscoverCloud: return "onboarding-discover-cloud";
        case RowAction::ConfigureLater: return "onboarding-configure-later";
    }
    // The switch covers all four actions, so only a value outside the enum gets here.
    return "";
}

}  // namespace

GtkWidget* build_placeholder() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_name(box, "dashboard-onboarding");
    gtk_widget_set_visible(box, FALSE);
    return box;
}

void update_dashboard(GtkWidget* page, GtkWindow* main_window, std::size_t profile_count, bool completed,
                      std::uint32_t key_count) {
    // The name must stay the one build_placeholder sets; with no match the update does nothing.
    GtkWidget* slot = util::find_child_by_name(page, "dashboard-onboarding");
    if (slot == nullptr || !GTK_IS_BOX(slot)) return;
    while (GtkWidget* child = gtk_widget_get_first_child(slot)) gtk_box_remove(GTK_BOX(slot), child);
    const auto card = card_state(profile_count, completed, key_count);
    if (!card.visible) {
        gtk_widget_set_visible(slot, FALSE);
        return;
    }
    GtkWidget* group = adw_preferences_group_new();
    // The group's title and description are plain texts of ours; markup stays off anyway.
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), util::escape_pango_markup(card.title).c_str());
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group),
                                          util::escape_pango_markup(card.description).c_str());
    util::set_list_label(group, card.title);
    // The main window is held weakly by the rows: the card outlives no window it was built for.
    GWeakRef* weak = g_new0(GWeakRef, 1);
    g_weak_ref_init(weak, main_window);
    // The group owns the weak reference. It must be cleared before its memory is freed, because
    // GObject keeps track of its address.
    g_object_set_data_full(G_OBJECT(group), "corvanta-main-window", weak, [](gpointer p) {
        g_weak_ref_clear(static_cast<GWeakRef*>(p));
        g_free(p);
    });
    for (const auto& row_state : card.rows) {
        GtkWidget* row = compat::plain_action_row(row_state.title, row_state.subtitle);
        gtk_widget_set_name(row, row_name(row_state.action));
        // The key row stops reacting once a key exists, as the model then sets activatable to
        // false.
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), row_state.activatable);
        adw_action_row_add_prefix(ADW_ACTION_ROW(row), util::status_prefix_widget(row_state.icon.c_str(),
                                                                                  row_state.css_class.c_str()));
        const RowAction action = row_state.action;
        // The action is copied because `row_state` belongs to the local card, which is gone when
        // the user activates the row.
        glib::connect(row, "activated", [action, weak](AdwActionRow*) {
            // g_weak_ref_get returns a strong reference or null, so the window stays alive during
            // on_row and the reference must be dropped afterwards.
            auto* main = static_cast<GtkWindow*>(g_weak_ref_get(weak));
            on_row(action, main);
            if (main != nullptr) g_object_unref(main);
        });
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    }
    gtk_box_append(GTK_BOX(slot), group);
    gtk_widget_set_visible(slot, TRUE);
}

void mark_completed() {
    dbus_runtime::spawn<bool>(
        []() -> dbus_client::Result<bool> {
            auto proxy = dbus_client::connect();
            // A failed connection and a failed call travel in the same Result, so the second
            // lambda logs both in one place.
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            auto done = proxy->complete_onboarding();
            if (!done) return tl::unexpected(std::move(done.error()));
            return true;
        },
        [](dbus_client::Result<bool> result) {
            if (!result) debug::log_dbus("done", "CompleteOnboarding failed: " + result.error().display());
            main_window::host().refresh_page(main_window::Page::Overview);
        });
}

void open_new_profile(GtkWindow* parent) { main_window::host().open_new_profile(parent); }

}  // namespace corvanta::onboarding
