/*
 * Builds a callout from plain GTK widgets and tints it through CSS classes instead of per-widget
 * styling. Each build first makes sure the style sheet is on the default display, then nests an
 * outer box, a header row and a text column beside the icon. The installed flag is the only state
 * shared between calls.
 */
#include "gui/profiles/info_callout.hpp"

#include "gui/desktop/icons.hpp"
#include "gui/widgets/util.hpp"

namespace corvanta::profiles {

using icons::Icon;

namespace {

void ensure_css() {
    static bool loaded = false;
    if (loaded) return;
    GdkDisplay* display = gdk_display_get_default();
    // Returning before the flag is set lets a later call try again once a display exists.
    if (display == nullptr) return;
    loaded = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        provider,
        ".corvanta-partner-info { padding: 12px; border-radius: 12px;"
        " background-color: alpha(@accent_bg_color, 0.08); }"
        ".corvanta-partner-info.health-warning { background-color: alpha(@warning_bg_color, 0.12); }"
        ".corvanta-partner-info.health-critical { background-color: alpha(@error_bg_color, 0.12); }",
        -1);
    // The display keeps its own reference to the provider, so the local one is dropped below.
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

}  // namespace

// The returned box has a floating reference, which the container it is added to takes over.
GtkWidget* build_info_callout_with_icon(const char* icon_name, const std::optional<std::string>& extra_class,
                                        const std::string& title, const std::string& body) {
    ensure_css();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_add_css_class(box, "corvanta-partner-info");
    // With "health-warning", for example, the two-class rule outranks the base rule and replaces
    // the accent tint.
    if (extra_class) gtk_widget_add_css_class(box, extra_class->c_str());
    gtk_widget_set_margin_top(box, 4);
    gtk_widget_set_margin_bottom(box, 4);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* icon = gtk_image_new_from_icon_name(icons::shown_name(icon_name));
    util::set_decorative(icon);  // the title beside it says the same
    gtk_box_append(GTK_BOX(header), icon);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    // Plain label text, not markup: characters such as & or < appear as written.
    GtkWidget* t = gtk_label_new(title.c_str());
    gtk_label_set_xalign(GTK_LABEL(t), 0.0f);
    gtk_label_set_wrap(GTK_LABEL(t), TRUE);
    gtk_widget_add_css_class(t, "heading");
    GtkWidget* b = gtk_label_new(body.c_str());
    gtk_label_set_xalign(GTK_LABEL(b), 0.0f);
    gtk_label_set_wrap(GTK_LABEL(b), TRUE);
    gtk_box_append(GTK_BOX(texts), t);
    gtk_box_append(GTK_BOX(texts), b);
    gtk_box_append(GTK_BOX(header), texts);
    gtk_box_append(GTK_BOX(box), header);
    return box;
}

}  // namespace corvanta::profiles
