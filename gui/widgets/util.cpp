/*
 * Builds and adjusts the widgets that pages share, and handles their notices, clipboard text and
 * delayed callbacks. Notices ask main_window::host() for the overlay on each call, as it can
 * vanish between calls, and pass the text on to message. Builders return new widgets that the
 * caller still has to insert. Names for screen readers run through set_accessible_label, which the
 * row, icon and list helpers share. Delayed callbacks belong to the signal handler or tick
 * callback that waits to run them.
 */
#include "gui/widgets/util.hpp"

#include <string>

#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/widgets/label_row.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/message.hpp"

namespace corvanta::util {

namespace {
// Each thread has its own observer, so one set on a test's thread hears only the toasts requested
// on that thread.
inline thread_local std::function<void(const std::string&)> TOAST_OBSERVER;
}  // namespace

namespace detail {
void set_toast_observer(std::function<void(const std::string&)> observer) { TOAST_OBSERVER = std::move(observer); }
}  // namespace detail

void show_toast(std::string_view text) {
    // Only a live window gets toasts (none while closed to the tray).
    AdwToastOverlay* overlay = main_window::host().toast_overlay();
    if (overlay == nullptr) return;
    message::show_message(overlay, text);
    // The observer is told after the text is handed over, also when a dialog shows it instead of a
    // toast. Without an overlay the early return leaves it uncalled.
    if (TOAST_OBSERVER) TOAST_OBSERVER(std::string(text));
}

void show_toast_only(std::string_view text) {
    AdwToastOverlay* overlay = main_window::host().toast_overlay();
    if (overlay == nullptr) return;
    message::show_toast(overlay, text);
    if (TOAST_OBSERVER) TOAST_OBSERVER(std::string(text));
}

// Recursion visits a child's whole subtree before its next sibling, so of two widgets with the
// same name the one in the earlier branch is returned, even if it lies deeper.
GtkWidget* find_child_by_name(GtkWidget* root, std::string_view name) {
    if (root == nullptr) return nullptr;
    const char* own = gtk_widget_get_name(root);
    // GTK reports the type name, such as GtkLabel, for a widget that was given no name, so
    // searching for a type name finds the first unnamed widget of that type.
    if (own != nullptr && name == own) return root;
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = find_child_by_name(child, name)) return found;
    }
    return nullptr;
}

GtkWidget* status_prefix_widget(const char* icon_name, const char* css_class, std::string_view label) {
    GtkWidget* image = compat::image_from_icon_name(icon_name);
    if (label.empty()) {
        set_decorative(image);
    } else {
        set_accessible_label(image, label);
    }
    gtk_image_set_pixel_size(GTK_IMAGE(image), 18);
    if (css_class != nullptr && *css_class != '\0') gtk_widget_add_css_class(image, css_class);
    gtk_widget_set_valign(image, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(image, 4);
    return image;
}

std::string format_duration_since(time::Timestamp start) { return format_duration_between(start, time::now()); }

bool copy_text_to_clipboard(std::string_view text) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    GdkClipboard* clipboard = gdk_display_get_clipboard(display);
    std::string owned(text);
    gdk_clipboard_set_text(clipboard, owned.c_str());
    // The bytes are a copy of the text, so the provider can still serve a paste after this
    // function has returned and `owned` is gone.
    GBytes* bytes = g_bytes_new(owned.data(), owned.size());
    GdkContentProvider* provider = gdk_content_provider_new_for_bytes("text/plain;charset=utf-8", bytes);
    gdk_clipboard_set_content(clipboard, provider);
    // The clipboard holds its own reference to the provider, and the provider one to the bytes, so
    // both local references are dropped.
    g_object_unref(provider);
    g_bytes_unref(bytes);
    return true;
}

std::pair<GtkWidget*, GtkWidget*> preferences_action_row_with_button(std::string_view title, std::string_view subtitle,
                                                                     std::string_view button_label) {
    GtkWidget* row = compat::plain_action_row(title, subtitle);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    std::string label(button_label);
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    gtk_widget_add_css_class(button, "flat");
    // Centring and the two expand settings keep the button at its natural size; otherwise it would
    // stretch to the height of a row with a subtitle.
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(button, FALSE);
    gtk_widget_set_vexpand(button, FALSE);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), button);
    return {row, button};
}

GtkWidget* label_row(std::string_view text, const char* row_name, int vertical_margin) {
    // The default style means no style class, wrapping on, and a row the list may select.
    return label_row(text, row_name, vertical_margin, LabelRowStyle{});
}

GtkWindow* shown_window_of(GtkWidget* widget) {
    GtkRoot* root = widget != nullptr ? gtk_widget_get_root(widget) : nullptr;
    // A hidden window is still the root of its widgets, so finding a root is not enough and
    // visibility is tested as well.
    if (root == nullptr || !GTK_IS_WINDOW(root) || !gtk_widget_get_visible(GTK_WIDGET(root))) return nullptr;
    return GTK_WINDOW(root);
}

namespace {
// Both steps belong together: with the label alone, the labelled-by relation could still add to
// the name. The -1 ends GTK's list of properties.
void set_whole_name(GtkWidget* widget, const std::string& label) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
}
}  // namespace

void set_accessible_label(GtkWidget* widget, std::string_view label) {
    const std::string owned(label);
    set_whole_name(widget, owned);
    // A menu button takes focus through its inner toggle button, which is what a screen reader
    // announces; its name is given to the toggle too (and GTK's relation of the toggle to the menu
    // button, which would repeat it, dropped).
    if (GTK_IS_MENU_BUTTON(widget)) {
        // Looks at direct children only, which is where the menu button keeps its toggle.
        for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            if (GTK_IS_TOGGLE_BUTTON(c)) set_whole_name(c, owned);
        }
    }
}

void set_accessible_description(GtkWidget* widget, std::string_view description) {
    const std::string owned(description);
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, owned.c_str(), -1);
}

void name_wrapping_row(GtkWidget* row, std::string_view name, std::string_view description) {
    set_accessible_label(row, name);
    set_accessible_description(row, description);
    if (GtkWidget* inner = GTK_IS_LIST_BOX_ROW(row) ? gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)) : nullptr) {
        // Focusable concerns this one widget. Turning off can-focus instead would also shut out
        // the buttons inside it.
        gtk_widget_set_focusable(inner, FALSE);
    }
}

void set_label_row_text(GtkWidget* row, std::string_view text) {
    GtkWidget* label = GTK_IS_LIST_BOX_ROW(row) ? gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)) : nullptr;
    // A row whose direct child is not a label is left untouched, its accessible name included.
    if (label == nullptr || !GTK_IS_LABEL(label)) return;
    const std::string owned(text);
    // Setting an equal text again would make the label redo its layout for nothing. The accessible
    // name is set either way.
    if (owned != gtk_label_get_text(GTK_LABEL(label))) gtk_label_set_text(GTK_LABEL(label), owned.c_str());
    set_accessible_label(row, owned);
}

void set_decorative(GtkWidget* widget) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

bool after_dialog_closes(std::string_view name, std::function<void()> then) {
    GtkWidget* shown = nullptr;
    GListModel* toplevels = gtk_window_get_toplevels();
    // The search stops at the first match, so with two shown windows of the same name only the
    // first is waited for.
    for (guint i = 0; shown == nullptr && i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (gtk_widget_get_visible(window) && name == gtk_widget_get_name(window)) shown = window;
        // The model hands out a new reference for each item. After this line `shown` is borrowed,
        // which holds because GTK's toplevel list keeps the window alive and nothing in between
        // can close it.
        g_object_unref(window);
    }
    if (shown == nullptr) return false;
    // Waits for destruction, not hiding: a dialog that is merely hidden does not trigger `then`.
    // The extra idle step lets the teardown finish first, so `then` can open a dialog of the same
    // name.
    glib::connect(shown, "destroy",
                  [then = std::move(then)](GtkWidget*) { glib::idle_once(G_PRIORITY_DEFAULT_IDLE, then); });
    return true;
}

void on_second_frame(GtkWidget* widget, std::function<void()> fn) {
    struct Waiting {
        std::function<void()> fn;
        int frames = 0;
    };
    // The first tick raises the count to 1 and continues; the second raises it to 2, runs `fn` and
    // removes the callback. GTK calls the last argument in both endings, after removal and when
    // the widget is destroyed early, so the waiting data is freed even if `fn` never ran.
    gtk_widget_add_tick_callback(
        widget,
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            auto* waiting = static_cast<Waiting*>(data);
            if (++waiting->frames < 2) return G_SOURCE_CONTINUE;
            waiting->fn();
            return G_SOURCE_REMOVE;
        },
        new Waiting{std::move(fn)}, [](gpointer data) { delete static_cast<Waiting*>(data); });
}

void set_tooltip_of_new_widget(GtkWidget* widget, std::string_view text) {
    // Only a visible widget's new tooltip makes GTK look for the pointer; a widget in no window
    // has no pointer over it to look for. One in a window is left shown.
    const bool visible = gtk_widget_get_visible(widget) != FALSE && gtk_widget_get_root(widget) == nullptr;
    // A widget the caller had already hidden makes `visible` false and so stays hidden at the end;
    // only one hidden here is shown again.
    if (visible) gtk_widget_set_visible(widget, FALSE);
    const std::string owned(text);
    gtk_widget_set_tooltip_text(widget, owned.c_str());
    if (visible) gtk_widget_set_visible(widget, TRUE);
}

namespace {
// Tests the root before its children and goes down each branch in turn, so an outer list box wins
// over one nested in its rows.
GtkWidget* first_list_box(GtkWidget* root) {
    if (GTK_IS_LIST_BOX(root)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = first_list_box(c)) return found;
    }
    return nullptr;
}
}  // namespace

// Does nothing when `list` is null or holds no list box.
void set_list_label(GtkWidget* list, std::string_view label) {
    if (GtkWidget* found = list != nullptr ? first_list_box(list) : nullptr) set_accessible_label(found, label);
}

GtkWidget* wrapping_label(std::string_view text, const char* css_class) {
    // The view need not end in a null byte, so a temporary string supplies one; the label copies
    // it before the temporary goes.
    GtkWidget* label = gtk_label_new(std::string(text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    if (css_class != nullptr) gtk_widget_add_css_class(label, css_class);
    return label;
}

// Setting the text does not reveal the label: the caller must also make it visible. Until then it
// takes no space in the layout.
GtkWidget* hidden_message_label(const char* name, const char* css_class, bool selectable) {
    GtkWidget* label = wrapping_label({}, css_class);
    gtk_widget_set_name(label, name);
    gtk_label_set_selectable(GTK_LABEL(label), selectable ? TRUE : FALSE);
    gtk_widget_set_visible(label, FALSE);
    return label;
}

}  // namespace corvanta::util
