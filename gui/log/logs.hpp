// The Log page: up to 500 of the service's most recent activity entries (backup runs and system
// events), narrowed by status, profile and free text; each row opens the entry's detail dialog and
// can be copied.
//
// Loading is one ListRecentActivity call through the call runner (off the GTK thread); filtering
// runs on the GTK thread over the entries already loaded and never calls the service. The page has
// no timer: the window shell refreshes it when it becomes visible and after a language change.
// Overlapping refreshes are not collapsed; each result is applied as it arrives. Everything here
// runs on the GTK thread.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model/profile.hpp"
#include "glib/object_slot.hpp"
#include "gui/log/logs_model.hpp"

namespace corvanta::logs {

// GTK widget names, for lookups and tests.
inline constexpr const char* kPageName = "logs-page";
inline constexpr const char* kListName = "logs-list";
inline constexpr const char* kStatusFilterName = "logs-status-filter";
inline constexpr const char* kProfileFilterName = "logs-profile-filter";
inline constexpr const char* kSearchName = "logs-search";
inline constexpr const char* kLoadingRowName = "logs-loading-row";
inline constexpr const char* kEmptyRowName = "logs-empty-row";
inline constexpr const char* kErrorRowName = "logs-error-row";

// The built page's widgets and state. The widget slots hold strong references, so a completion
// arriving after the window went away still finds live (if unshown) widgets.
struct LogPageCtx {
    glib::ObjectSlot<GtkListBox> list;
    glib::ObjectSlot<GtkWidget> status_combo;   // AdwComboRow
    glib::ObjectSlot<GtkWidget> profile_combo;  // AdwComboRow
    std::shared_ptr<LogPageState> state;
    glib::WeakSlot<GtkWindow> window;           // parent of the detail dialogs
};

// Empty until the page is built; replaced when it is built again.
inline thread_local std::unique_ptr<LogPageCtx> LOG_CTX;
// Set only while the profile filter's model is replaced; the filter handlers then do not filter.
inline thread_local bool SUPPRESS_LOG_FILTER = false;

// Builds the page for `main_window`, stores a new context and shows the loading row; does not load.
[[nodiscard]] GtkWidget* build_page(GtkWindow* main_window);
// One ListRecentActivity(500) call, with the loading row while the list shows no entries yet;
// nothing before the page is built. A service that does not answer within the call limit gives
// the error row.
void refresh();
// The call limit of refresh() (20 s unless set, for tests).
void set_call_limit(std::chrono::milliseconds limit);

// Stores freshly loaded entries and lists them under the filters the user set (a profile no longer
// among the entries falls back to all). Rows of entries that came back unchanged stay as they are;
// the same entries again change no widget.
void on_entries_loaded(std::vector<profile::ActivityLogEntry> entries);
// Replaces the rows with the loading row.
void show_loading(GtkListBox* list);
// Replaces the rows with the error row ("Could not load log:" and the error's text).
void show_list_error(GtkListBox* list, std::string_view error);
// Shows the rows of the entries that pass the filters, in list order, or the empty row. The rows
// are built once (the first screenful at once, the rest in idle chunks while the list is scrolled
// near its end) and then only shown or hidden, so a keystroke costs the filter and no widget
// building.
void apply_filtered_list(GtkListBox* list, GtkWindow* parent, const LogPageState& state);
// Gives the profile filter the items "All profiles" and `names`, and selects item `selected`.
void rebuild_profile_combo(GtkWidget* profile_combo, const std::vector<std::string>& names, std::uint32_t selected = 0);

namespace detail {
// Called on the GTK thread with every answer of refresh(), before the page applies it; tests wait
// on it.
void set_answer_observer(std::function<void()> observer);
}  // namespace detail

}  // namespace corvanta::logs
