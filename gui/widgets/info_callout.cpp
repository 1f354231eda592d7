/*
 * Builds the callout boxes and the style sheet that frames them. build_info_callout_with_icon is
 * the full path: it makes sure the sheet is installed, creates the framed box and fills it with
 * the result of build_callout_header. The look depends on CSS class names that the builders and
 * the sheet must spell alike, so a renamed class has to change in both.
 */
#include "gui/widgets/info_callout.hpp"

#include "gui/desktop/icons.hpp"
#include "gui/widgets/util.hpp"

namespace corvanta::profiles {

void ensure_partner_info_styles() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    GdkDisplay* display = gdk_display_get_default();
    // Without a display the callouts show without their frame; the sheet is not tried again.
    if (display == nullptr) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    // The health rules need both classes on the box itself. They are more specific than the plain
    // icon rule, so a "health-warning" icon gets opacity 1 instead of 0.55.
    gtk_css_provider_load_from_data(
        provider,
        ".corvanta-partner-info { background-color: alpha(@window_fg_color, 0.05);"
        " border: 1px solid alpha(@borders, 0.65); border-radius: 10px; padding: 10px 6px 4px 6px; }"
        ".corvanta-partner-info .partner-info-icon { opacity: 0.55; }"
        ".corvanta-partner-info.health-warning { border-color: alpha(@warning_color, 0.4); }"
        ".corvanta-partner-info.health-warning .partner-info-icon { color: @warning_color; opacity: 1; }"
        ".corvanta-partner-info.health-critical { border-color: alpha(@error_color, 0.4); }"
        ".corvanta-partner-info.health-critical .partner-info-icon { color: @error_color; opacity: 1; }",
        -1);
    // Application priority ranks above the theme, so these rules win over the theme's own for the
    // same widgets.
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// Does not install the sheet. Used outside a corvanta-partner-info box, the header gets none of
// the icon rules, as they all select through that class.
GtkWidget* build_callout_header(const char* icon_name, const std::string& title, const std::string& body) {
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(header, 12);
    gtk_widget_set_margin_end(header, 12);
    gtk_widget_set_margin_top(header, 10);
    gtk_widget_set_margin_bottom(header, 10);
    GtkWidget* icon = gtk_image_new_from_icon_name(icons::shown_name(icon_name));
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 22);
    gtk_widget_add_css_class(icon, "partner-info-icon");
    gtk_widget_add_css_class(icon, "dim-label");
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    util::set_decorative(icon);  // the title beside it says the same
    gtk_box_append(GTK_BOX(header), icon);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    // The text column takes the width the icon leaves, which gives the wrapping labels their room.
    gtk_widget_set_hexpand(texts, TRUE);
    gtk_box_append(GTK_BOX(texts), util::wrapping_label(title, "title-4"));
    gtk_box_append(GTK_BOX(texts), util::wrapping_label(body, "dim-label"));
    gtk_box_append(GTK_BOX(header), texts);
    return header;
}

GtkWidget* build_info_callout_with_icon(const char* icon_name, const std::optional<std::string>& extra_class,
                                        const std::string& title, const std::string& body) {
    ensure_partner_info_styles();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(box, "corvanta-partner-info");
    // Expects a single class name: "health-critical" colours border and icon as an error, while no
    // value leaves the neutral frame.
    if (extra_class) gtk_widget_add_css_class(box, extra_class->c_str());
    gtk_widget_set_margin_top(box, 4);
    gtk_widget_set_margin_bottom(box, 4);
    gtk_box_append(GTK_BOX(box), build_callout_header(icon_name, title, body));
    return box;
}

}  // namespace corvanta::profiles
