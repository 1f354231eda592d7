/*
 * Turns an activity entry into a list row and, on demand, a window with its full text. Each row
 * owns a RowState, and its handlers read their data from there, not from the caller's entry.
 * Activation arrives through the list box that currently holds the row and either opens the detail
 * window or copies the text, while the copy button goes straight to the clipboard. The detail
 * window keeps its own text, so it does not depend on the row staying alive.
 */
#include "gui/state/activity_log.hpp"

#include <adwaita.h>

#include <memory>
#include <string>

#include "glib/object_slot.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/state/debug.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::activity_log {

using icons::Icon;

namespace {

using i18n::tr_fmt;

constexpr const char* kRowStateKey = "corvanta-activity-row";

// What a row needs when it is activated; owned by the outer row (freed with it).
struct RowState {
    // A copy, because the row can be activated long after the caller's entry is gone.
    profile::ActivityLogEntry entry;
    std::string copy_text;
    glib::WeakSlot<GtkWindow> parent;
    bool opens_detail = false;
    bool with_copy_button = false;
    // The "row-activated" handler on the list box the row currently sits in.
    glib::Connection box_activation;
};

void on_row_activated(RowState& state) {
    // Opening the detail wins: a row with both flags opens the window, and copies only through its
    // button. If the window is gone, such a row does nothing on activation rather than copying
    // instead.
    if (state.opens_detail) {
        // get() hands out a reference of its own, which keeps the window alive during the call and
        // is released below.
        GtkWindow* parent = state.parent.get();
        if (parent == nullptr) return;  // no parent: activatable, but nothing to open
        debug::log_ui("click", "activity detail");
        present_activity_detail(parent, state.entry);
        g_object_unref(parent);
    } else if (state.with_copy_button) {
        copy_activity_to_clipboard(state.copy_text);
    }
}

// Follows the row into whichever list box holds it: the box reports clicks, Enter and Space only
// for its direct rows.
void watch_parent_list_box(GtkWidget* row, RowState* state) {
    // The signal comes on insertion, removal and a move to another box. The old handler is dropped
    // first each time, so a row never answers to a box it has left, and its state is not reached
    // through a box that outlives it.
    glib::connect(row, "notify::parent", [state](GtkWidget* self, GParamSpec*) {
        state->box_activation.disconnect();
        GtkWidget* box = gtk_widget_get_parent(self);
        // The parent is null after a removal; then there is nothing to listen to until the row is
        // inserted again.
        if (box == nullptr || !GTK_IS_LIST_BOX(box)) return;
        const gulong id = glib::connect(box, "row-activated", [self, state](GtkListBox*, GtkListBoxRow* activated) {
            // The box reports every activated row to every handler, so each row lets only its own
            // activation through.
            if (GTK_WIDGET(activated) == self) on_row_activated(*state);
        });
        state->box_activation = glib::Connection(box, id);
    });
}

GtkWidget* icon_button(const char* icon_name, const std::string& tooltip, const char* widget_name) {
    GtkWidget* button = gtk_button_new_from_icon_name(icons::shown_name(icon_name));
    gtk_widget_set_tooltip_text(button, tooltip.c_str());
    // The button shows only an icon, so the tooltip also serves as its name for screen readers.
    util::set_accessible_label(button, tooltip);
    gtk_widget_set_name(button, widget_name);
    return button;
}

}  // namespace

GtkWidget* build_activity_row(const profile::ActivityLogEntry& entry, GtkWindow* parent, bool opens_detail,
                              bool with_copy_button) {
    RowTexts texts = row_texts(entry);
    const bool activatable = opens_detail || with_copy_button;

    GtkWidget* row = gtk_list_box_row_new();
    gtk_widget_set_name(row, kRowName);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), activatable);
    util::set_accessible_label(row, texts.title);

    // Markup off: profile names, snapshot ids and error texts show as written.
    GtkWidget* action = compat::plain_action_row(texts.title, texts.subtitle);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(action), activatable);
    // Focus stays on the outer row, the one its list box activates.
    gtk_widget_set_focusable(action, FALSE);
    const StatusIcon icon = status_icon(entry.run.status);
    // The temporary strings give the helper null-terminated text and live until the whole call
    // ends, so their pointers are valid only that long.
    adw_action_row_add_prefix(ADW_ACTION_ROW(action), util::status_prefix_widget(std::string(icon.icon_name).c_str(),
                                                                                 std::string(icon.css_class).c_str(),
                                                                                 run_status_label(entry.run.status)));

    auto* state = new RowState;
    state->entry = entry;
    state->copy_text = std::move(texts.copy_text);
    state->parent.set(parent);
    state->opens_detail = opens_detail;
    state->with_copy_button = with_copy_button;
    // The state's lifetime is tied to the outer row because the handlers hold a bare pointer to
    // it. It must be attached there and not to an object that could be freed earlier.
    g_object_set_data_full(G_OBJECT(row), kRowStateKey, state, [](gpointer p) { delete static_cast<RowState*>(p); });

    if (with_copy_button) {
        GtkWidget* copy = icon_button(icons::name(Icon::Copy), tr_fmt("Copy to clipboard"), kCopyButtonName);
        gtk_widget_set_valign(copy, GTK_ALIGN_CENTER);
        gtk_widget_add_css_class(copy, "flat");
        glib::connect(copy, "clicked", [state](GtkButton*) { copy_activity_to_clipboard(state->copy_text); });
        adw_action_row_add_suffix(ADW_ACTION_ROW(action), copy);
    }

    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), action);
    // This has to happen before the caller inserts the row, since notify::parent reports only
    // later changes.
    if (activatable) watch_parent_list_box(row, state);
    return row;
}

GtkWidget* present_activity_detail(GtkWindow* parent, const profile::ActivityLogEntry& entry) {
    const std::string text = detail_text(entry);
    GtkWidget* window = compat::dialog_window_new(parent, tr_fmt("Log entry"), 560, 420);
    gtk_widget_set_name(window, kDetailWindowName);

    GtkWidget* header = adw_header_bar_new();
    GtkWidget* copy = icon_button(icons::name(Icon::Copy), tr_fmt("Copy to clipboard"), kDetailCopyName);
    // The text is captured by value because the window stays open after this function returns.
    glib::connect(copy, "clicked", [text](GtkButton*) { copy_activity_to_clipboard(text); });
    adw_header_bar_pack_start(ADW_HEADER_BAR(header), copy);
    // A plain label: the title is shown as written, never parsed as markup.
    GtkWidget* title = gtk_label_new(entry_title(entry).c_str());
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_widget_add_css_class(title, "title");
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title);
    // The header bar's own close button is the one close button (Escape and Ctrl+W work too).

    GtkWidget* view = gtk_text_view_new();
    gtk_widget_set_name(view, kDetailTextName);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    // The text cannot be edited, but a visible cursor lets the keyboard move through it and select
    // parts.
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), TRUE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
    // Lines break between words, and inside a word only when it does not fit, so a long id or path
    // wraps too.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 12);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 12);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 12);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), 12);
    // The length is in bytes, not characters, which is what GTK expects for UTF-8 text.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), static_cast<int>(text.size()));
    util::set_accessible_label(view, tr_fmt("Log entry"));

    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(scrolled, TRUE);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), view);

    adw_window_set_content(ADW_WINDOW(window), compat::toolbar_view_new(header, scrolled));
    gtk_window_present(GTK_WINDOW(window));
    return window;
}

void copy_activity_to_clipboard(std::string_view text) {
    if (util::copy_text_to_clipboard(text)) {
        util::show_toast(tr_fmt("Copied to clipboard"));
    } else {
        util::show_toast(tr_fmt("Could not copy to clipboard"));
    }
}

}  // namespace corvanta::activity_log
