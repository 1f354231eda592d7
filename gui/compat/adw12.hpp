// The one place that maps newer toolkit widgets onto what GTK 4.8 and libadwaita 1.2 (Debian 12)
// offer. Pages name the widget they mean and get its 1.2 stand-in here:
//
//   split view (AdwOverlaySplitView)  -> AdwFlap with the sidebar as its flap, folding below a
//                                        window width (a breakpoint on newer libadwaita)
//   toolbar view (AdwToolbarView)     -> vertical GtkBox: top bar above the content
//   alert dialog (AdwAlertDialog)     -> AdwMessageDialog (and yes-or-no confirmations built on it)
//   dialog (AdwDialog)                -> modal AdwWindow
//   switch row / spin row             -> AdwActionRow with a GtkSwitch / GtkSpinButton suffix
//   file dialog (GtkFileDialog)       -> GtkFileChooserNative (open, folder, save)
//   URI launcher (GtkUriLauncher)     -> gtk_show_uri_full
//   newer icon names                  -> an image of the icon table's fallback Adwaita 43 has
//
// libadwaita 1.2 parses row titles and subtitles as Pango markup; the rows made here have markup
// turned off, so outside texts show as written.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanta::compat {

// The split view's "sidebar shown" property, for bindings ("show-sidebar" on newer libadwaita).
inline constexpr const char* kShowSidebarProperty = "reveal-flap";

struct SplitViewOptions {
    int min_sidebar_width = 56;
    int max_sidebar_width = 260;
    double sidebar_width_fraction = 0.18;
    // The window width the fraction is taken of (AdwFlap sizes its flap by the flap's request).
    int reference_width = 1100;
    bool show_sidebar = true;
    // Below this width the sidebar folds: it is hidden, and shown over the content on demand.
    int fold_below_width = 960;
};

// A split view with `sidebar` at the start and `content` beside it.
[[nodiscard]] GtkWidget* split_view_new(GtkWidget* sidebar, GtkWidget* content, const SplitViewOptions& options = {});
void split_view_set_show_sidebar(GtkWidget* split_view, bool shown);
[[nodiscard]] bool split_view_get_show_sidebar(GtkWidget* split_view);
// Whether the sidebar is folded (the split view is narrower than its fold width).
[[nodiscard]] bool split_view_get_collapsed(GtkWidget* split_view);

// A toolbar view: `top_bar` above `content` (which expands vertically).
[[nodiscard]] GtkWidget* toolbar_view_new(GtkWidget* top_bar, GtkWidget* content);

// The toast overlay's close buttons show only an icon and carry no accessible name in
// libadwaita 1.2: from now on every toast widget shown in `overlay` gets `close_label()` as the
// name of its icon-only buttons (asked each time, so a language change applies to later toasts).
void name_toast_buttons(AdwToastOverlay* overlay, std::function<std::string()> close_label);

// An action row with markup off on title and subtitle. Placed where no list holds it (inside
// another row, or in a plain box) it takes no focus itself; its buttons do.
[[nodiscard]] GtkWidget* plain_action_row(std::string_view title, std::string_view subtitle = {});

// Entry rows whose text part a screen reader meets. libadwaita 1.2 gives an entry row's text part
// no accessible role, and tells no other object of its focus: the focus stop where the user types
// would be announced as nothing. Here the text part is a text box named by the row, and the row is
// named by its title, in step with every later change of the title.
[[nodiscard]] GtkWidget* entry_row_new();
[[nodiscard]] GtkWidget* password_entry_row_new();
// Turns markup off on any preferences row (action rows, expander rows, entry rows).
void disable_row_markup(GtkWidget* row);
// Lets an action row's wrapping title get no narrower than `chars` characters. Measuring a
// wrapping label's least width otherwise lays its text out one character per line, which costs as
// much as the rest of the row's layout; in a row as wide as a window the title never gets that
// narrow anyway.
void set_title_min_chars(GtkWidget* action_row, int chars);

// A switch row: the row and its switch.
[[nodiscard]] std::pair<GtkWidget*, GtkWidget*> switch_row_new(std::string_view title, std::string_view subtitle = {});
// A spin row: the row and its spin button.
[[nodiscard]] std::pair<GtkWidget*, GtkWidget*> spin_row_new(std::string_view title, std::string_view subtitle,
                                                             double min, double max, double step);

// An alert dialog transient for `parent` with the heading and body (both plain text). Screen
// readers read it by its heading, and each response button by its text once.
[[nodiscard]] GtkWidget* alert_dialog_new(GtkWindow* parent, std::string_view heading, std::string_view body);

// One answer of an alert dialog: its response id and the label its button shows.
struct DialogAnswer {
    const char* id = nullptr;
    std::string label;
};

// Which answer of a confirmation Enter chooses.
enum class DefaultAnswer { Dismiss, Affirm };

// An alert dialog named `name` (its widget name), transient for `parent`, that asks a yes or no
// (heading and body plain text), not yet presented. `dismiss` (its button first) does nothing and
// is also the answer when the dialog is closed unanswered (Escape); `affirm` acts, its button shown
// in `appearance`. `answered` gets whether `affirm` was chosen, each time the dialog answers.
[[nodiscard]] GtkWidget* confirmation_dialog_new(GtkWindow* parent, const char* name, std::string_view heading,
                                                 std::string_view body, const DialogAnswer& dismiss,
                                                 const DialogAnswer& affirm, AdwResponseAppearance appearance,
                                                 DefaultAnswer default_answer,
                                                 std::function<void(bool affirmed)> answered);

// A modal dialog window transient for `parent`; Escape and Ctrl+W close it.
[[nodiscard]] GtkWidget* dialog_window_new(GtkWindow* parent, std::string_view title, int width, int height);

// Asks for a folder; `done` gets the chosen one or none (cancelled), on the GTK thread.
void choose_folder(GtkWindow* parent, std::string_view title,
                   std::function<void(std::optional<std::filesystem::path>)> done);

// Removes every row of a list box (gtk_list_box_remove_all on GTK 4.12).
void list_box_remove_all(GtkListBox* list);

// Asks for one existing file to open (no filters); `done` gets its local path or none (cancelled,
// or a file without a local path), on the GTK thread.
void choose_file(GtkWindow* parent, std::string_view title,
                 std::function<void(std::optional<std::filesystem::path>)> done);

// Asks where to save a file, offering `initial_name` (no folder, no filters); `done` gets the local
// path or none (cancelled, or a place without a local path), on the GTK thread.
void choose_save_file(GtkWindow* parent, std::string_view title, std::string_view initial_name,
                      std::function<void(std::optional<std::filesystem::path>)> done);

namespace detail {
// What a file chooser was asked for.
struct ChooserRequest {
    std::string title;
    std::string initial_name;
    bool save = false;
};
// Tests answer the file choosers themselves (a path, or none for "cancelled") instead of showing a
// dialog; an empty function brings the dialogs back.
void set_chooser_stand_in(std::function<std::optional<std::filesystem::path>(const ChooserRequest&)> answer);
}  // namespace detail

// Opens a URI (a web page, a folder) with the desktop's handler.
void show_uri(GtkWindow* parent, std::string_view uri);
// The same; a failure to open it goes to `on_error` (with the error's text) on the GTK thread.
void show_uri(GtkWindow* parent, std::string_view uri, std::function<void(const std::string&)> on_error);

// An image of the named icon; a name that Debian 12's icon theme lacks ("globe-symbolic") shows
// the icon table's fallback instead (icons::shown_name), so no broken-image icon shows.
[[nodiscard]] GtkWidget* image_from_icon_name(const char* icon_name);

}  // namespace corvanta::compat
