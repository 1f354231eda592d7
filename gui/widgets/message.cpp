/*
 * Chooses how a message reaches the user by measuring it. Both entry points clean the text with
 * readable_message first; show_toast then adds a toast unconditionally, while show_message
 * measures the cleaned text and hands one that does not fit to a dialog, split by message_parts.
 * Escaping happens last and on the toast path alone, so measuring and splitting work on plain
 * text.
 */
#include "gui/widgets/message.hpp"

#include <string>

#include "gui/compat/adw12.hpp"
#include "gui/widgets/util_model.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::message {

namespace {

// What a toast's frame, padding and close button take of the overlay's width, and the width
// assumed while the overlay is not laid out yet.
constexpr int kToastChrome = 120;
constexpr int kUnknownOverlayWidth = 800;

// Measures the unescaped text, as escape sequences would count as extra width. An overlay 600
// pixels wide holds a line of up to 600 - 120 = 480 pixels; one not laid out yet reports 0 and is
// taken as 800, which allows 680.
bool fits_a_toast(AdwToastOverlay* overlay, const std::string& text) {
    if (text.find('\n') != std::string::npos) return false;
    GtkWidget* widget = GTK_WIDGET(overlay);
    const int overlay_width = gtk_widget_get_width(widget) > 0 ? gtk_widget_get_width(widget) : kUnknownOverlayWidth;
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
    // Toast titles are bold.
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width <= overlay_width - kToastChrome;
}

AdwToast* add_message_toast(AdwToastOverlay* overlay, const std::string& readable, std::optional<unsigned> timeout_s) {
    AdwToast* toast = adw_toast_new(util::escape_pango_markup(readable).c_str());
    // Zero counts as a given value: libadwaita then keeps the toast until it is dismissed.
    if (timeout_s) adw_toast_set_timeout(toast, *timeout_s);
    // The overlay takes over the reference to the toast, so the pointer returned is borrowed.
    adw_toast_overlay_add_toast(overlay, toast);
    return toast;
}

}  // namespace

AdwToast* show_toast(AdwToastOverlay* overlay, std::string_view text, std::optional<unsigned> timeout_s) {
    if (overlay == nullptr) return nullptr;
    return add_message_toast(overlay, readable_message(text), timeout_s);
}

AdwToast* show_message(AdwToastOverlay* overlay, std::string_view text, std::optional<unsigned> timeout_s) {
    if (overlay == nullptr) return nullptr;
    const std::string readable = readable_message(text);
    if (fits_a_toast(overlay, readable)) return add_message_toast(overlay, readable, timeout_s);
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(overlay));
    // An overlay in no window gives a null parent here.
    GtkWindow* window = root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    const MessageParts parts = message_parts(readable);
    GtkWidget* dialog = compat::alert_dialog_new(window, parts.heading, parts.body);
    gtk_widget_set_name(dialog, "message-dialog");
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "close", i18n::tr_fmt("Close").c_str());
    gtk_window_present(GTK_WINDOW(dialog));
    return nullptr;
}

}  // namespace corvanta::message
