// Small widget functions every page shares. All run on the GTK thread.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/time.hpp"
#include "gui/widgets/util_model.hpp"

namespace corvanta::util {

// Adds a toast with the (escaped) text to the main window's toast overlay, with libadwaita's
// default time-out, or a dialog when one line of the overlay cannot hold the text (message.hpp);
// nothing when no main window exists.
void show_toast(std::string_view text);
// A toast however long the text: for an outcome whose whole text stays on screen elsewhere (a
// row's subtitle), which no dialog should interrupt. Nothing when no main window exists.
void show_toast_only(std::string_view text);

namespace detail {
// Tests see every toast show_toast() and show_toast_only() add (its text as written, before escaping): the overlay
// shows one at a time, so a later toast may wait behind an earlier one. Empty: nobody is told.
void set_toast_observer(std::function<void(const std::string&)> observer);
}  // namespace detail

// Depth-first, pre-order search of `root` and its descendants (children first to last) for the
// first widget whose GTK widget name is exactly `name`; the root itself is tested first. Null when
// there is none (or `root` is null).
[[nodiscard]] GtkWidget* find_child_by_name(GtkWidget* root, std::string_view name);

// An 18 px GtkImage of the icon with the one CSS class given, vertically centred, end margin 4;
// the caller adds it as a row prefix. `label` is what the icon says (a status) for screen readers;
// without one the icon only repeats the row's text and screen readers skip it.
[[nodiscard]] GtkWidget* status_prefix_widget(const char* icon_name, const char* css_class,
                                              std::string_view label = {});

// The elapsed time from `start` to now ("42s", "5 min", "2 h 5 min").
[[nodiscard]] std::string format_duration_since(time::Timestamp start);

// Puts the text on the default display's clipboard as "text/plain;charset=utf-8"; false when
// there is no display.
bool copy_text_to_clipboard(std::string_view text);

// An AdwActionRow (not activatable) with a flat GtkButton suffix carrying `button_label`; the
// caller connects the button. Title and subtitle are shown as written (escaped).
[[nodiscard]] std::pair<GtkWidget*, GtkWidget*> preferences_action_row_with_button(std::string_view title,
                                                                                   std::string_view subtitle,
                                                                                   std::string_view button_label);

// A list row that is not activatable, named `row_name`, holding one start-aligned wrapping label
// with `text` (plain text), margins 12 at the sides and `vertical_margin` above and below.
[[nodiscard]] GtkWidget* label_row(std::string_view text, const char* row_name, int vertical_margin);

// The window `widget` is in while that window is shown; null when it is in none or the window is
// hidden (a late completion then knows its window has moved on: closed, or showing other rows).
[[nodiscard]] GtkWindow* shown_window_of(GtkWidget* widget);

// Sets the accessible label of a widget that shows no text of its own (icon buttons, switches), or
// whose name should be other than the text it shows. The label is the whole name a screen reader
// reads: GTK 4.8 reads the labels of the widgets it is labelled by after it (a row's title, a
// button's text, a group's title: "Name Name"), so that relation, which the toolkit set when it
// built the widget, is dropped.
void set_accessible_label(GtkWidget* widget, std::string_view label);
// Sets the longer text a screen reader reads after `widget`'s name (its accessible description).
void set_accessible_description(GtkWidget* widget, std::string_view description);
// Names a list row that wraps an inner row (an action row inside a plain one): the outer row is
// what the list moves the focus to, so it gets the name and the description (empty for none) a
// screen reader reads, and the inner row no longer takes the focus itself (its buttons still do),
// so a row is one stop with a name rather than a nameless one and a named one.
void name_wrapping_row(GtkWidget* row, std::string_view name, std::string_view description = {});
// Gives a row of label_row() a new text: the label's and the name a screen reader reads.
void set_label_row_text(GtkWidget* row, std::string_view text);
// Hides an icon that only repeats the text beside it from screen readers.
void set_decorative(GtkWidget* widget);
// Runs `fn` once, at the start of `widget`'s second frame: after its first frame has been drawn.
// Never when the widget is never shown.
void on_second_frame(GtkWidget* widget, std::function<void()> fn);
// One dialog at a time: when a shown toplevel window is named `name`, runs `then` at idle once
// that window is gone and returns true; otherwise runs nothing and returns false.
bool after_dialog_closes(std::string_view name, std::function<void()> then);
// Sets the tooltip of a widget that is in no window yet (a row being built). GTK asks the display
// where the pointer is whenever a visible widget's tooltip changes: three round trips to the X
// server per call, which a list of hundreds of rows would wait for.
void set_tooltip_of_new_widget(GtkWidget* widget, std::string_view text);
// Names a list for screen readers: `list` itself when it is a list box, else the first list box
// below it (the rows' list of a preferences group).
void set_list_label(GtkWidget* list, std::string_view label);
// A label of plain text (never markup) that starts at the left and wraps, inside a word too (a
// client's error or a folder may have no blanks), with the style class `css_class` when one is
// given.
[[nodiscard]] GtkWidget* wrapping_label(std::string_view text, const char* css_class = nullptr);
// A wrapping label, hidden until a message is set, for why something went wrong (style "warning"
// or "error"), named `name`; `selectable` lets the reader copy it.
[[nodiscard]] GtkWidget* hidden_message_label(const char* name, const char* css_class, bool selectable);

}  // namespace corvanta::util
