#include "gui/log/logs.hpp"

#include <adwaita.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/base/time.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/state/activity_log.hpp"
#include "gui/widgets/label_row.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::logs {

namespace {

using i18n::tr_fmt;
using profile::ActivityLogEntry;

thread_local std::chrono::milliseconds CALL_LIMIT{20000};
thread_local std::function<void()> ANSWER_OBSERVER;

// The rows of the loaded entries, kept on the list box while it shows them. Filtering only shows
// and hides them, and a new load with the same entries changes none of them: building an action
// row (and laying it out) costs far more than a keystroke or a page visit may. Only the first rows
// are built at once; later ones follow a chunk per frame while the list is near its end
// (continue_after_frame, resume_on_scroll), so a page of 500 entries costs its first screenfuls,
// not 500 rows.
struct BuiltRows {
    std::uint64_t entries_version = 0;
    std::int64_t day = 0;                // the local day the rows were built on ("Today at ...")
    std::vector<GtkWidget*> entry_rows;  // the rows of entries[0..n), in list order; owned by the list box
    GtkWidget* empty_row = nullptr;      // shown when no entry passes; owned by the list box
    bool held = false;                   // more rows wait for the list to be scrolled near its end
};
constexpr const char* kBuiltRowsKey = "corvanta-log-rows";
// The rows built at once and per frame after: more than two screenfuls at 1280x800 (eleven entries
// shown), so that a first visit there stops after one frame of rows. Every row built before the
// first frame adds to that frame's text layout, which costs more than building the row.
constexpr std::size_t kRowsPerChunk = 24;

BuiltRows* built_rows(GtkListBox* list) {
    return static_cast<BuiltRows*>(g_object_get_data(G_OBJECT(list), kBuiltRowsKey));
}

std::int64_t local_day() {
    const auto local = time::local_from_timestamp(time::now());
    return local ? time::days_from_civil(local->year, local->month, local->day) : 0;
}

// Shows exactly the built rows that pass the filters, and the empty row when none of all the
// entries (built or not) passes.
void show_passing_rows(BuiltRows& built, const LogPageState& state) {
    const std::vector<std::size_t> kept = filter_entries(state);
    std::size_t next = 0;
    for (std::size_t i = 0; i < built.entry_rows.size(); ++i) {
        while (next < kept.size() && kept[next] < i) ++next;
        const bool shown = next < kept.size() && kept[next] == i;
        if (gtk_widget_get_visible(built.entry_rows[i]) != shown) gtk_widget_set_visible(built.entry_rows[i], shown);
    }
    if (gtk_widget_get_visible(built.empty_row) != kept.empty()) gtk_widget_set_visible(built.empty_row, kept.empty());
}

// Builds the next rows of the load `built` belongs to, in front of the empty row; true while rows
// are left.
bool build_more_rows(GtkListBox* list, GtkWindow* parent, BuiltRows& built, const LogPageState& state) {
    const std::size_t end = std::min(state.entries.size(), built.entry_rows.size() + kRowsPerChunk);
    for (std::size_t i = built.entry_rows.size(); i < end; ++i) {
        GtkWidget* row = activity_log::build_activity_row(state.entries[i], parent, true, true);
        gtk_widget_set_visible(row, FALSE);
        gtk_list_box_insert(list, row, static_cast<int>(i));
        built.entry_rows.push_back(row);
    }
    return built.entry_rows.size() < state.entries.size();
}

void continue_after_frame(GtkListBox* list, std::uint64_t version);

// Builds the next chunk of the load `version` while the page's list still shows it and is
// scrolled near its end; otherwise the rest waits for a scroll (resume_on_scroll). A new load, the
// loading or the error row, or a rebuilt page ends it.
void build_next_chunk(GtkListBox* list, std::uint64_t version) {
    if (!LOG_CTX || LOG_CTX->list.get() != list) return;
    BuiltRows* built = built_rows(list);
    const LogPageState& state = *LOG_CTX->state;
    if (built == nullptr || built->entries_version != version || state.entries_version != version) return;
    if (!scroller::near_end(GTK_WIDGET(list))) {
        built->held = true;
        return;
    }
    // The weak slot hands out a reference of its own: given back once the chunk is built, or
    // every chunk would keep the window alive after it is closed.
    GtkWindow* window = LOG_CTX->window.get();
    const bool more = build_more_rows(list, window, *built, state);
    if (window != nullptr) g_object_unref(window);
    show_passing_rows(*built, state);
    if (more) continue_after_frame(list, version);
}

// Whether the list is near its end is known only once the rows built so far are laid out: the
// next chunk is looked at after the next frame, so a list too short to fill its view goes on
// without a scroll and a long one stops at its first screenfuls.
void continue_after_frame(GtkListBox* list, std::uint64_t version) {
    scroller::after_next_frame(GTK_WIDGET(list),
                               [held = glib::share(list), version] { build_next_chunk(held.get(), version); });
}

// Lets the rows held back go on once the list is scrolled near its end, or grows short enough
// (a filter hiding rows) to be near it.
void resume_on_scroll(GtkListBox* list, GtkScrolledWindow* scrolled) {
    GtkAdjustment* range = gtk_scrolled_window_get_vadjustment(scrolled);
    for (const char* signal : {"value-changed", "changed"}) {
        glib::connect(range, signal, [list](GtkAdjustment*) {
            BuiltRows* built = built_rows(list);
            if (built == nullptr || !built->held || !scroller::near_end(GTK_WIDGET(list))) return;
            built->held = false;
            // Not while the list is being laid out: the chunk changes its size.
            glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [held = glib::share(list), version = built->entries_version] {
                build_next_chunk(held.get(), version);
            });
        });
    }
}

// The key that follows an entry from one load to the next: runs and system events count apart.
std::pair<bool, std::int64_t> entry_key(const ActivityLogEntry& entry) { return {entry.is_system, entry.run.id}; }

// Brings the built rows of `old_entries` to the entries now in `state`, row by row: a row whose
// entry came back unchanged stays as it is (the same widget), a changed or new entry gets a new
// row at its place, and the rows of entries gone are removed. As many leading entries have rows as
// before. False, with nothing changed, when the kept rows would change their order or the day
// changed (their "Today" and "Yesterday" texts): the caller then builds the rows again.
bool update_rows_in_place(GtkListBox* list, GtkWindow* parent, BuiltRows& built,
                          const std::vector<ActivityLogEntry>& old_entries, const LogPageState& state) {
    if (built.day != local_day()) return false;
    std::map<std::pair<bool, std::int64_t>, std::size_t> old_position;
    for (std::size_t j = 0; j < built.entry_rows.size(); ++j) old_position.emplace(entry_key(old_entries[j]), j);
    const std::size_t count = std::min(
        state.entries.size(), std::max(built.entry_rows.size(), std::min(kRowsPerChunk, state.entries.size())));
    std::vector<GtkWidget*> rows(count, nullptr);
    std::vector<bool> kept(built.entry_rows.size(), false);
    std::size_t last_kept = 0;
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = old_position.find(entry_key(state.entries[i]));
        if (found == old_position.end() || !(old_entries[found->second] == state.entries[i])) continue;
        if (!first && found->second < last_kept) return false;
        first = false;
        last_kept = found->second;
        rows[i] = built.entry_rows[found->second];
        kept[found->second] = true;
    }
    for (std::size_t j = 0; j < built.entry_rows.size(); ++j) {
        if (!kept[j]) gtk_list_box_remove(list, built.entry_rows[j]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (rows[i] != nullptr) continue;
        rows[i] = activity_log::build_activity_row(state.entries[i], parent, true, true);
        gtk_widget_set_visible(rows[i], FALSE);
        gtk_list_box_insert(list, rows[i], static_cast<int>(i));
    }
    built.entry_rows = std::move(rows);
    built.entries_version = state.entries_version;
    built.held = false;
    // The rest as after a first load: now while the list is near its end, else on scrolling.
    if (count < state.entries.size()) continue_after_frame(list, state.entries_version);
    return true;
}

void remove_all_rows(GtkListBox* list) {
    g_object_set_data(G_OBJECT(list), kBuiltRowsKey, nullptr);
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(list))) gtk_list_box_remove(list, child);
}

// A row holding one label: the loading, empty and error rows.
GtkWidget* label_row(const std::string& text, const char* css_class, const char* name, bool wrap, int vertical_margin) {
    return util::label_row(text, name, vertical_margin, {.css_class = css_class, .wrap = wrap});
}

// Filters the current page's list again, from the entries it holds.
void refilter_current() {
    if (!LOG_CTX || !LOG_CTX->list) return;
    GtkWindow* window = LOG_CTX->window.get();
    apply_filtered_list(LOG_CTX->list.get(), window, *LOG_CTX->state);
    if (window != nullptr) g_object_unref(window);
}

GtkWidget* combo_row(const std::string& title, const std::vector<std::string>& items, const char* name) {
    GtkWidget* row = adw_combo_row_new();
    compat::disable_row_markup(row);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    GtkStringList* model = gtk_string_list_new(nullptr);
    for (const std::string& item : items) gtk_string_list_append(model, item.c_str());
    adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(model));
    g_object_unref(model);
    adw_combo_row_set_selected(ADW_COMBO_ROW(row), 0);
    gtk_widget_set_name(row, name);
    return row;
}

GtkWidget* preferences_group(const std::string& title) {
    GtkWidget* group = adw_preferences_group_new();
    // Group titles and descriptions are markup in libadwaita 1.2; translations may hold "&".
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), util::escape_pango_markup(title).c_str());
    util::set_list_label(group, title);
    return group;
}

// The filter rows side by side, each in a card of its own, so that they take one row's height and
// leave the page's height to the list (three stacked rows left room for four entries at 800x600).
GtkWidget* filter_strip(std::initializer_list<GtkWidget*> rows) {
    GtkWidget* strip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_set_homogeneous(GTK_BOX(strip), TRUE);
    for (GtkWidget* row : rows) {
        GtkWidget* card = gtk_list_box_new();
        gtk_list_box_set_selection_mode(GTK_LIST_BOX(card), GTK_SELECTION_NONE);
        gtk_widget_add_css_class(card, "boxed-list");
        gtk_widget_set_valign(card, GTK_ALIGN_START);
        // Named for the filter it holds, as its row's title (plain text) shows it.
        util::set_accessible_label(card, adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)));
        gtk_list_box_append(GTK_LIST_BOX(card), row);
        gtk_box_append(GTK_BOX(strip), card);
    }
    return strip;
}

// Below this page height the "Filter" heading gives its line to the list (the three cards are
// labelled themselves); at 800x600 that makes room for seven entries instead of six.
constexpr int kFilterHeadingMinPageHeight = 620;

// Shows the filter group's heading only on a tall page. The page's own height does not change with
// the heading, so following it cannot flip back and forth; the list's scroll range changes with
// every allocation of the page, which makes it the point to look again.
void fold_heading_on_short_pages(GtkWidget* page, GtkWidget* group, GtkScrolledWindow* scrolled,
                                 const std::string& title) {
    const std::string markup = util::escape_pango_markup(title);
    GtkAdjustment* range = gtk_scrolled_window_get_vadjustment(scrolled);
    glib::connect(range, "notify::page-size", [page, group, markup](GtkAdjustment*, GParamSpec*) {
        const bool show = gtk_widget_get_height(page) >= kFilterHeadingMinPageHeight;
        if (show == (adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(group))[0] != '\0')) return;
        // Not while the page is being laid out: the heading changes its size.
        glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [held = glib::share(group), show, markup] {
            adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(held.get()), show ? markup.c_str() : "");
        });
    });
}

}  // namespace

namespace {
// The header's subtitle names the profile the list is narrowed to ("All profiles" when none), while
// the Log page is the one shown.
void show_profile_in_header(const LogPageState& state) {
    const bool one_profile = state.profile_index != 0 && state.profile_index - 1 < state.profile_names.size();
    const std::string subtitle = one_profile ? state.profile_names[state.profile_index - 1] : tr_fmt("All profiles");
    main_window::host().set_page_subtitle(main_window::Page::Logs, subtitle);
}
}  // namespace

GtkWidget* build_page(GtkWindow* main_window) {
    // Narrow top and bottom margins: the height belongs to the list.
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_name(page, kPageName);
    gtk_widget_set_margin_start(page, 24);
    gtk_widget_set_margin_end(page, 24);
    gtk_widget_set_margin_top(page, 12);
    gtk_widget_set_margin_bottom(page, 12);
    gtk_widget_set_hexpand(page, TRUE);
    gtk_widget_set_vexpand(page, TRUE);

    auto state = std::make_shared<LogPageState>();

    GtkWidget* filters = preferences_group(tr_fmt("Filter"));
    GtkWidget* status = combo_row(tr_fmt("Status"), status_filter_labels(), kStatusFilterName);
    GtkWidget* profile = combo_row(tr_fmt("Profile"), {tr_fmt("All profiles")}, kProfileFilterName);
    GtkWidget* search = compat::entry_row_new();
    compat::disable_row_markup(search);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(search), tr_fmt("Search").c_str());
    adw_entry_row_set_show_apply_button(ADW_ENTRY_ROW(search), FALSE);
    gtk_editable_set_text(GTK_EDITABLE(search), "");
    gtk_widget_set_name(search, kSearchName);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(filters), filter_strip({status, profile, search}));
    gtk_box_append(GTK_BOX(page), filters);

    GtkWidget* log_group = preferences_group(tr_fmt("Backup log"));
    adw_preferences_group_set_description(
        ADW_PREFERENCES_GROUP(log_group),
        util::escape_pango_markup(tr_fmt("Click an entry for full details (timestamps, snapshot id, error text).")).c_str());
    gtk_widget_set_hexpand(log_group, TRUE);
    gtk_widget_set_vexpand(log_group, TRUE);
    GtkWidget* scrolled = scroller::vertical(nullptr);
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_set_name(list, kListName);
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    // Only as tall as its rows: the card must not fill the whole page under a single error row.
    gtk_widget_set_valign(list, GTK_ALIGN_START);
    util::set_accessible_label(list, tr_fmt("Backup log"));
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(log_group), scrolled);
    gtk_box_append(GTK_BOX(page), log_group);
    fold_heading_on_short_pages(page, filters, GTK_SCROLLED_WINDOW(scrolled), tr_fmt("Filter"));
    resume_on_scroll(GTK_LIST_BOX(list), GTK_SCROLLED_WINDOW(scrolled));

    auto ctx = std::make_unique<LogPageCtx>();
    ctx->list.set(GTK_LIST_BOX(list));
    ctx->status_combo.set(status);
    ctx->profile_combo.set(profile);
    ctx->state = state;
    ctx->window.set(main_window);
    LOG_CTX = std::move(ctx);

    // Each handler updates its own page's state and filters the current page through LOG_CTX.
    glib::connect(status, "notify::selected", [state](AdwComboRow* row, GParamSpec*) {
        state->status_filter = status_filter_from_selected(adw_combo_row_get_selected(row));
        if (!SUPPRESS_LOG_FILTER) refilter_current();
    });
    glib::connect(profile, "notify::selected", [state](AdwComboRow* row, GParamSpec*) {
        state->profile_index = adw_combo_row_get_selected(row);
        show_profile_in_header(*state);
        if (!SUPPRESS_LOG_FILTER) refilter_current();
    });
    glib::connect(search, "changed", [state](GtkEditable* editable) {
        const char* text = gtk_editable_get_text(editable);
        state->search_text = text != nullptr ? text : "";
        if (!SUPPRESS_LOG_FILTER) refilter_current();
    });

    show_loading(GTK_LIST_BOX(list));
    return page;
}

void set_call_limit(std::chrono::milliseconds limit) { CALL_LIMIT = limit; }

void refresh() {
    if (!LOG_CTX || !LOG_CTX->list) return;
    GtkListBox* list = LOG_CTX->list.get();
    // Shown again, the page keeps its rows until the answer, which changes only what differs.
    if (built_rows(list) == nullptr) show_loading(list);
    // The completion keeps the list it was started for alive, for the error row.
    std::shared_ptr<GtkListBox> target = glib::share(list);
    const auto limit = CALL_LIMIT;
    dbus_runtime::spawn<std::vector<ActivityLogEntry>>(
        [limit]() -> dbus_runtime::Outcome<std::vector<ActivityLogEntry>> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            // A service that never answers must not leave the page loading for ever.
            proxy->set_call_timeout(limit);
            return dbus_client::list_recent_activity(*proxy, kEntryLimit);
        },
        [target](dbus_runtime::Outcome<std::vector<ActivityLogEntry>> outcome) {
            if (ANSWER_OBSERVER) ANSWER_OBSERVER();
            if (outcome) {
                on_entries_loaded(std::move(*outcome));
            } else {
                show_list_error(target.get(), outcome.error().display());
            }
        });
}

void on_entries_loaded(std::vector<ActivityLogEntry> entries) {
    if (!LOG_CTX) return;
    LogPageCtx& ctx = *LOG_CTX;
    LogPageState& state = *ctx.state;
    BuiltRows* built = ctx.list ? built_rows(ctx.list.get()) : nullptr;
    const bool shown = built != nullptr && built->entries_version == state.entries_version;
    // The same answer again changes no widget.
    if (shown && entries == state.entries) return;
    std::vector<std::string> names = profile_names_from_entries(entries);
    std::vector<ActivityLogEntry> old_entries = std::move(state.entries);
    state.entries = std::move(entries);
    ++state.entries_version;
    // The filters stay as the user set them; a profile gone from the entries falls back to all.
    if (names != state.profile_names) {
        const bool one_profile = state.profile_index != 0 && state.profile_index - 1 < state.profile_names.size();
        const auto chosen = one_profile
                                ? std::find(names.begin(), names.end(), state.profile_names[state.profile_index - 1])
                                : names.end();
        const auto index = chosen == names.end() ? 0U : static_cast<std::uint32_t>(chosen - names.begin()) + 1;
        state.profile_names = names;
        state.profile_index = index;
        if (ctx.profile_combo) rebuild_profile_combo(ctx.profile_combo.get(), names, index);
    }
    if (shown) {
        GtkWindow* window = ctx.window.get();
        if (!update_rows_in_place(ctx.list.get(), window, *built, old_entries, state)) remove_all_rows(ctx.list.get());
        if (window != nullptr) g_object_unref(window);
    }
    refilter_current();
}

void show_loading(GtkListBox* list) {
    remove_all_rows(list);
    gtk_list_box_append(list, label_row(loading_text(), "dim-label", kLoadingRowName, false, 10));
}

void show_list_error(GtkListBox* list, std::string_view error) {
    remove_all_rows(list);
    gtk_list_box_append(list, label_row(load_error_text(error), "error", kErrorRowName, true, 0));
}

void apply_filtered_list(GtkListBox* list, GtkWindow* parent, const LogPageState& state) {
    auto* built = static_cast<BuiltRows*>(g_object_get_data(G_OBJECT(list), kBuiltRowsKey));
    if (built == nullptr || built->entries_version != state.entries_version) {
        remove_all_rows(list);
        auto rows = std::make_unique<BuiltRows>();
        rows->entries_version = state.entries_version;
        rows->day = local_day();
        rows->empty_row = label_row(empty_list_text(state), "dim-label", kEmptyRowName, true, 10);
        gtk_widget_set_visible(rows->empty_row, FALSE);
        gtk_list_box_append(list, rows->empty_row);
        built = rows.release();
        g_object_set_data_full(G_OBJECT(list), kBuiltRowsKey, built, [](gpointer p) { delete static_cast<BuiltRows*>(p); });
        if (build_more_rows(list, parent, *built, state)) continue_after_frame(list, state.entries_version);
    }
    show_passing_rows(*built, state);
    // The empty row's text tells "nothing loaded" from "nothing passes".
    const std::string empty_text = empty_list_text(state);
    util::set_label_row_text(built->empty_row, empty_text);
}

void rebuild_profile_combo(GtkWidget* profile_combo, const std::vector<std::string>& names, std::uint32_t selected) {
    SUPPRESS_LOG_FILTER = true;
    GtkStringList* model = gtk_string_list_new(nullptr);
    gtk_string_list_append(model, tr_fmt("All profiles").c_str());
    for (const std::string& name : names) gtk_string_list_append(model, name.c_str());
    adw_combo_row_set_model(ADW_COMBO_ROW(profile_combo), G_LIST_MODEL(model));
    g_object_unref(model);
    adw_combo_row_set_selected(ADW_COMBO_ROW(profile_combo), selected);
    SUPPRESS_LOG_FILTER = false;
}

void detail::set_answer_observer(std::function<void()> observer) { ANSWER_OBSERVER = std::move(observer); }

}  // namespace corvanta::logs
