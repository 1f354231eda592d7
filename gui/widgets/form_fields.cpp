/*
 * Reworks the inner widgets of rows that the toolkit has already built, finding them by walking
 * the widget tree, since the buttons concerned are known only by type and icon name. For a
 * password row, align_password_entry_suffix_icons installs the style sheet and then retries
 * align_password_entry_suffix_icons_once until it reports success. That step finds the toolkit's
 * edit button, puts the program's own into the suffix box and hands both to
 * pin_suffix_edit_visibility. Signal handlers carry the later work, sharing state through shared
 * pointers that live as long as their closures. name_reveal_button and show_whole_choice stand
 * apart from this path.
 */
#include "gui/widgets/form_fields.hpp"

#include <adwaita.h>

#include <memory>
#include <string>
#include <utility>

#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/desktop/icons.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::form_fields {
namespace {

// Set only once a display was found, so a call made before there is one leaves the sheet to a
// later call.
bool LOADED = false;

// Null for a widget that is no button and for a button whose content was not set by icon name.
const char* button_icon_name(GtkWidget* widget) {
    if (!GTK_IS_BUTTON(widget)) return nullptr;  // toggle buttons are buttons too
    return gtk_button_get_icon_name(GTK_BUTTON(widget));
}

// Matches by substring, so the needle "document-edit" also accepts "document-edit-symbolic".
bool matches(GtkWidget* widget, const std::vector<std::string_view>& needles) {
    const char* icon = button_icon_name(widget);
    if (icon == nullptr) return false;
    std::string_view name(icon);
    for (auto needle : needles) {
        if (name.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// A button showing an image whose icon is one of the reveal icons (the toolkit sets the image as
// the button's child, so the button itself has no icon name).
GtkWidget* reveal_button(GtkWidget* root) {
    if (GTK_IS_BUTTON(root)) {
        GtkWidget* child = gtk_button_get_child(GTK_BUTTON(root));
        const char* icon =
            child != nullptr && GTK_IS_IMAGE(child) ? gtk_image_get_icon_name(GTK_IMAGE(child)) : nullptr;
        for (auto needle : kRevealNeedles) {
            if (icon != nullptr && std::string_view(icon).find(needle) != std::string_view::npos) return root;
        }
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = reveal_button(c)) return found;
    }
    return nullptr;
}

// Depth-first, testing `root` itself before its children; null when the subtree holds no GtkText.
GtkWidget* first_text(GtkWidget* root) {
    if (GTK_IS_TEXT(root)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = first_text(c)) return found;
    }
    return nullptr;
}

// The name tells what a click will do, not the present state: while the text is visible the button
// is called by `hide`.
void name_reveal_for(GtkWidget* button, GtkWidget* text, const std::string& show, const std::string& hide) {
    const std::string& name = gtk_text_get_visibility(GTK_TEXT(text)) ? hide : show;
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
    // Its relation to its image would add the image's type name.
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
}

// Looks at direct children only, so an outer box that merely contains the suffix box somewhere
// below is not taken for it.
bool holds_button(GtkWidget* box) {
    for (GtkWidget* c = gtk_widget_get_first_child(box); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_BUTTON(c)) return true;
    }
    return false;
}

}  // namespace

std::string TextEntryRow::text(GtkWidget* row) {
    const char* t = gtk_editable_get_text(GTK_EDITABLE(row));
    return t != nullptr ? t : "";
}

// `found` is both result and stop flag across the recursion: it must be null on entry, or the loop
// never runs. `root` itself is not tested.
void visit_descendants(GtkWidget* root, const std::vector<std::string_view>& needles, GtkWidget*& found) {
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr && found == nullptr;
         c = gtk_widget_get_next_sibling(c)) {
        if (matches(c, needles)) {
            found = c;
            return;
        }
        visit_descendants(c, needles, found);
    }
}

// A box is tested before its own descendants; one that holds no button directly is still searched
// inside.
GtkWidget* find_suffix_box(GtkWidget* row) {
    for (GtkWidget* c = gtk_widget_get_first_child(row); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_BOX(c) && holds_button(c)) return c;
        if (GtkWidget* found = find_suffix_box(c)) return found;
    }
    return nullptr;
}

void ensure_password_entry_css() {
    if (LOADED) return;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    LOADED = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    "row.entry.corvanta-password-entry .corvanta-password-entry-builtin-edit {"
                                    " opacity: 0; min-width: 0; min-height: 0; margin: 0; padding: 0;"
                                    " border-width: 0; }",
                                    -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps its own reference to the provider, so the sheet stays in force after this
    // one is dropped.
    g_object_unref(provider);
}

void name_reveal_button(GtkWidget* row) {
    GtkWidget* button = reveal_button(row);
    GtkWidget* text = first_text(row);
    if (button == nullptr || text == nullptr) return;
    // Both texts now, in the language the row is built in (a language switch builds it again).
    auto names =
        std::make_shared<std::pair<std::string, std::string>>(i18n::tr_fmt("Show text"), i18n::tr_fmt("Hide text"));
    // The signal below reports changes only, so the name for the present state has to be set here.
    name_reveal_for(button, text, names->first, names->second);
    // The button lives in the same row as the text, so the handler goes with both.
    glib::connect(text, "notify::visibility", [button, names](GtkWidget* t, GParamSpec*) {
        name_reveal_for(button, t, names->first, names->second);
    });
}

void pin_suffix_edit_visibility(GtkWidget* builtin, GtkWidget* ours) {
    struct State {
        // `wanted_visible` is what the program's button shows. `guard` is true while apply hides
        // the toolkit's button, so that the child-visible handler does not record that hiding as
        // the toolkit's wish.
        bool wanted_visible = true;
        bool guard = false;
    };
    auto state = std::make_shared<State>();
    // `ours` lives in the same row as `builtin`; both go together.
    auto apply = [state, ours](GtkWidget* b) {
        gtk_widget_set_visible(ours, state->wanted_visible);
        // Reads the button's own flag, not the effective state; an insensitive ancestor reaches
        // `ours` through its own parents.
        gtk_widget_set_sensitive(ours, gtk_widget_get_sensitive(b));
        state->guard = true;
        gtk_widget_set_child_visible(b, FALSE);
        gtk_widget_set_visible(b, FALSE);
        state->guard = false;
    };
    glib::connect(builtin, "notify::child-visible", [state, apply](GtkWidget* b, GParamSpec*) {
        if (state->guard) return;
        state->wanted_visible = gtk_widget_get_child_visible(b) != FALSE;
        apply(b);
    });
    // Running apply whole also hides the toolkit's button again, with `wanted_visible` unchanged.
    glib::connect(builtin, "notify::sensitive", [apply](GtkWidget* b, GParamSpec*) { apply(b); });
    // The starting state: `wanted_visible` is still true here, so `ours` begins shown.
    apply(builtin);
}

// Every return of false comes before anything is changed, so a failed attempt can simply be
// repeated. After a true return it must not run again on the row, as it would add another button;
// the caller's `done` flag sees to that.
bool align_password_entry_suffix_icons_once(GtkWidget* row) {
    GtkWidget* builtin = nullptr;
    visit_descendants(row, {kEditNeedle}, builtin);
    if (builtin == nullptr) return false;
    GtkWidget* parent = gtk_widget_get_parent(builtin);
    if (parent != nullptr && GTK_IS_BOX(parent) && ADW_IS_ENTRY_ROW(gtk_widget_get_parent(parent))) return false;
    GtkWidget* suffix = find_suffix_box(row);
    if (suffix == nullptr) return false;
    GtkWidget* reveal = nullptr;
    visit_descendants(row, kRevealNeedles, reveal);
    GtkWidget* anchor = nullptr;
    // The reveal toggle serves as anchor only as a direct child of the suffix box, because
    // reordering needs a sibling from the same box. Otherwise the new button goes after the box's
    // first child.
    if (reveal != nullptr && gtk_widget_get_parent(reveal) == suffix) {
        anchor = reveal;
    } else {
        anchor = gtk_widget_get_first_child(suffix);
        if (anchor == nullptr) return false;
    }
    gtk_widget_add_css_class(builtin, "corvanta-password-entry-builtin-edit");
    GtkWidget* ours = gtk_button_new_from_icon_name(icons::shown_name(icons::Icon::Edit));
    gtk_widget_add_css_class(ours, "flat");
    gtk_widget_set_valign(ours, GTK_ALIGN_CENTER);
    // A mouse click on the button leaves the keyboard focus where it was.
    gtk_widget_set_focus_on_click(ours, FALSE);
    std::string label = i18n::tr_fmt("Edit");
    gtk_accessible_update_property(GTK_ACCESSIBLE(ours), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
    gtk_box_append(GTK_BOX(suffix), ours);
    gtk_box_reorder_child_after(GTK_BOX(suffix), ours, anchor);
    pin_suffix_edit_visibility(builtin, ours);
    if (GTK_IS_BUTTON(builtin) && !GTK_IS_TOGGLE_BUTTON(builtin)) {
        // A weak reference: the toolkit may rebuild its button while ours stays.
        auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* r) {
            g_weak_ref_clear(r);
            delete r;
        });
        g_weak_ref_init(weak.get(), builtin);
        glib::connect(ours, "clicked", [weak](GtkButton*) {
            // Yields a strong reference, or null once the button is gone; it keeps the button
            // alive during the emission and is released after it.
            if (gpointer b = g_weak_ref_get(weak.get())) {
                // gtk_widget_activate() does nothing on a button that is not realized, and the
                // toolkit's button is hidden: send the click it would have sent.
                g_signal_emit_by_name(b, "clicked");
                g_object_unref(b);
            }
        });
    }
    return true;
}

void align_password_entry_suffix_icons(GtkWidget* row) {
    ensure_password_entry_css();
    gtk_widget_add_css_class(row, "corvanta-password-entry");
    // Shared by the copies of `attempt` in all three triggers, so the first success turns the
    // others into no-ops.
    auto done = std::make_shared<bool>(false);
    auto attempt = [done](GtkWidget* r) {
        if (*done || !gtk_widget_get_realized(r)) return;
        if (align_password_entry_suffix_icons_once(r)) *done = true;
    };
    glib::connect(row, "realize", [attempt](GtkWidget* r) { attempt(r); });
    glib::connect(row, "map", [attempt](GtkWidget* r) { attempt(r); });
    // The idle attempt serves a row that was already realized when passed in, whose "realize"
    // signal will not come again. The row may be destroyed before the idle runs, hence the weak
    // reference, which the callback frees in either case.
    GWeakRef* weak = new GWeakRef;
    g_weak_ref_init(weak, row);
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [attempt, weak] {
        if (gpointer r = g_weak_ref_get(weak)) {
            attempt(GTK_WIDGET(r));
            g_object_unref(r);
        }
        g_weak_ref_clear(weak);
        delete weak;
    });
}

void show_whole_choice(GtkWidget* combo_row) {
    AdwComboRow* combo = ADW_COMBO_ROW(combo_row);
    // Must come before the new factory is set: without a list factory of its own the popup would
    // use the new one too.
    adw_combo_row_set_list_factory(combo, adw_combo_row_get_factory(combo));
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    glib::connect(factory, "setup", [](GtkSignalListItemFactory*, GtkListItem* item) {
        GtkWidget* label = gtk_label_new(nullptr);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
        gtk_list_item_set_child(item, label);
    });
    glib::connect(factory, "bind", [](GtkSignalListItemFactory*, GtkListItem* item) {
        // The row's model must hold GtkStringObject items, as a GtkStringList does.
        auto* choice = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
        gtk_label_set_text(GTK_LABEL(gtk_list_item_get_child(item)), gtk_string_object_get_string(choice));
    });
    adw_combo_row_set_factory(combo, factory);
    g_object_unref(factory);
}

}  // namespace corvanta::form_fields
