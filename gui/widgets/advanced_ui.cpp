#include "gui/widgets/advanced_ui.hpp"

#include <memory>

#include "core/store/app_settings.hpp"
#include "glib/signal.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::advanced_ui {

bool advanced_mode_enabled() { return app_settings::load_app_settings_for_query().appearance.advanced_mode; }

void persist_advanced_mode(bool enabled) {
    auto settings = app_settings::load_app_settings();
    if (settings.appearance.advanced_mode == enabled) return;
    settings.appearance.advanced_mode = enabled;
    (void)app_settings::save_app_settings(settings);
}

void bind_advanced_mode_switch(GtkSwitch* sw, const std::vector<GtkWidget*>& widgets) {
    bool enabled = advanced_mode_enabled();
    // The widgets go with the switch's page; weak references keep a late toggle from touching a
    // widget that is already gone.
    auto weak = std::make_shared<std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>>>();
    for (GtkWidget* w : widgets) {
        gtk_widget_set_visible(w, enabled);
        auto* ref = new GWeakRef;
        g_weak_ref_init(ref, w);
        weak->emplace_back(ref, [](GWeakRef* r) {
            g_weak_ref_clear(r);
            delete r;
        });
    }
    gtk_switch_set_active(sw, enabled);
    glib::connect(sw, "notify::active", [weak](GtkSwitch* s, GParamSpec*) {
        bool on = gtk_switch_get_active(s) != FALSE;
        persist_advanced_mode(on);
        for (auto& ref : *weak) {
            if (gpointer w = g_weak_ref_get(ref.get())) {
                gtk_widget_set_visible(GTK_WIDGET(w), on);
                g_object_unref(w);
            }
        }
    });
}

GtkWidget* build_compact_advanced_toggle(GtkSwitch* sw) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    std::string text = i18n::tr_fmt("Advanced");
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_add_css_class(label, "caption");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(box), label);
    gtk_widget_set_valign(GTK_WIDGET(sw), GTK_ALIGN_CENTER);
    // The switch carries this text as its own accessible label (util::set_accessible_label): a
    // relation to the label beside it would have screen readers read it twice.
    util::set_accessible_label(GTK_WIDGET(sw), text);
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(sw));
    return box;
}

GtkWidget* build_settings_advanced_strip(GtkSwitch* sw) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(box, GTK_ALIGN_END);
    gtk_widget_set_margin_bottom(box, 8);
    gtk_box_append(GTK_BOX(box), build_compact_advanced_toggle(sw));
    return box;
}

}  // namespace corvanta::advanced_ui
