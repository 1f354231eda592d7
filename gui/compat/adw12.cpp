#include "gui/compat/adw12.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/log.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/desktop/icons.hpp"

namespace corvanta::compat {
namespace {
constexpr std::string_view kTarget = "corvanta::compat";
constexpr const char* kNaturalWidthKey = "corvanta-natural-width";

// A single-child layout whose natural width is fixed (the child keeps its minimum). AdwFlap folds
// when its sidebar's and content's natural widths no longer fit, so a fixed natural width of the
// content makes it fold at one window width, whatever the pages' own natural widths are.
void fixed_natural_measure(GtkWidget* widget, GtkOrientation orientation, int for_size, int* minimum, int* natural,
                           int* minimum_baseline, int* natural_baseline) {
    *minimum = *natural = 0;
    *minimum_baseline = *natural_baseline = -1;
    GtkWidget* child = gtk_widget_get_first_child(widget);
    if (child == nullptr || !gtk_widget_should_layout(child)) return;
    gtk_widget_measure(child, orientation, for_size, minimum, natural, nullptr, nullptr);
    if (orientation == GTK_ORIENTATION_HORIZONTAL) {
        const int fixed = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kNaturalWidthKey));
        *natural = std::max(*minimum, fixed);
    }
}

void fixed_natural_allocate(GtkWidget* widget, int width, int height, int baseline) {
    GtkWidget* child = gtk_widget_get_first_child(widget);
    if (child != nullptr && gtk_widget_should_layout(child))
        gtk_widget_allocate(child, width, height, baseline, nullptr);
}

GtkWidget* with_natural_width(GtkWidget* child, int natural_width) {
    GtkWidget* bin = adw_bin_new();
    gtk_widget_set_layout_manager(bin, gtk_custom_layout_new(nullptr, fixed_natural_measure, fixed_natural_allocate));
    g_object_set_data(G_OBJECT(bin), kNaturalWidthKey, GINT_TO_POINTER(natural_width));
    adw_bin_set_child(ADW_BIN(bin), child);
    gtk_widget_set_hexpand(bin, TRUE);
    gtk_widget_set_vexpand(bin, TRUE);
    return bin;
}
}  // namespace

GtkWidget* split_view_new(GtkWidget* sidebar, GtkWidget* content, const SplitViewOptions& options) {
    GtkWidget* flap = adw_flap_new();
    int width = static_cast<int>(std::lround(options.reference_width * options.sidebar_width_fraction));
    width = std::clamp(width, options.min_sidebar_width, options.max_sidebar_width);
    gtk_widget_set_size_request(sidebar, width, -1);
    adw_flap_set_flap(ADW_FLAP(flap), sidebar);
    adw_flap_set_content(ADW_FLAP(flap), with_natural_width(content, std::max(0, options.fold_below_width - width)));
    adw_flap_set_fold_policy(ADW_FLAP(flap), ADW_FLAP_FOLD_POLICY_AUTO);
    adw_flap_set_fold_threshold_policy(ADW_FLAP(flap), ADW_FOLD_THRESHOLD_POLICY_NATURAL);
    adw_flap_set_separator(ADW_FLAP(flap), gtk_separator_new(GTK_ORIENTATION_VERTICAL));
    adw_flap_set_swipe_to_open(ADW_FLAP(flap), TRUE);
    adw_flap_set_swipe_to_close(ADW_FLAP(flap), TRUE);
    adw_flap_set_reveal_flap(ADW_FLAP(flap), options.show_sidebar);
    return flap;
}

void split_view_set_show_sidebar(GtkWidget* split_view, bool shown) {
    adw_flap_set_reveal_flap(ADW_FLAP(split_view), shown);
}

bool split_view_get_show_sidebar(GtkWidget* split_view) { return adw_flap_get_reveal_flap(ADW_FLAP(split_view)) != FALSE; }

bool split_view_get_collapsed(GtkWidget* split_view) { return adw_flap_get_folded(ADW_FLAP(split_view)) != FALSE; }

GtkWidget* toolbar_view_new(GtkWidget* top_bar, GtkWidget* content) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), top_bar);
    gtk_widget_set_vexpand(content, TRUE);
    gtk_box_append(GTK_BOX(box), content);
    return box;
}

namespace {

// GtkListBoxRow asks its list for the focus whenever the focus reaches it, and a row that is in no
// list (the content of another row, or a row in a plain box) has none to ask: the toolkit
// complains at every Tab that passes it. This action row takes no focus of its own there; its
// buttons and check boxes take the focus as before, and in a list it is a row like any other.
struct _CorvantaActionRow {
    AdwActionRow parent_instance;
};
G_DECLARE_FINAL_TYPE(CorvantaActionRow, corvanta_action_row, CORVANTA, ACTION_ROW, AdwActionRow)
G_DEFINE_FINAL_TYPE(CorvantaActionRow, corvanta_action_row, ADW_TYPE_ACTION_ROW)

gboolean action_row_grab_focus(GtkWidget* row) {
    GtkWidget* parent = gtk_widget_get_parent(row);
    if (parent == nullptr || !GTK_IS_LIST_BOX(parent)) return FALSE;
    return GTK_WIDGET_CLASS(corvanta_action_row_parent_class)->grab_focus(row);
}

void corvanta_action_row_class_init(CorvantaActionRowClass* klass) {
    GTK_WIDGET_CLASS(klass)->grab_focus = action_row_grab_focus;
}

void corvanta_action_row_init(CorvantaActionRow*) {}

}  // namespace

GtkWidget* plain_action_row(std::string_view title, std::string_view subtitle) {
    GtkWidget* row = GTK_WIDGET(g_object_new(corvanta_action_row_get_type(), nullptr));
    disable_row_markup(row);
    std::string t(title);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), t.c_str());
    if (!subtitle.empty()) {
        std::string s(subtitle);
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row), s.c_str());
    }
    return row;
}

namespace {

// The row's title as a screen reader should hear it: the text shown, without markup.
std::string shown_title(GtkWidget* row) {
    const char* title = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
    if (title == nullptr) return {};
    if (!adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row))) return title;
    char* text = nullptr;
    if (!pango_parse_markup(title, -1, 0, nullptr, &text, nullptr, nullptr)) return title;
    std::string shown(text);
    g_free(text);
    return shown;
}

// The row is named by its title, and renamed whenever the title or its markup changes: the text
// part is labelled by the row, and GTK reads only the row's own name for it (a row without one is
// read by its type name). The row's relation to its title label would repeat the name; it goes.
void name_by_title(GtkWidget* row) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, shown_title(row).c_str(), -1);
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
}

// Must run before the row is shown: a role is fixed once the text part is presented.
GtkWidget* with_announced_text(GtkWidget* row) {
    GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(row));
    if (text == nullptr) return row;
    g_object_set(text, "accessible-role", GTK_ACCESSIBLE_ROLE_TEXT_BOX, nullptr);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(text), GTK_ACCESSIBLE_RELATION_LABELLED_BY, row, nullptr, -1);
    name_by_title(row);
    for (const char* change : {"notify::title", "notify::use-markup"}) {
        glib::connect(row, change, [](GtkWidget* named, GParamSpec*) { name_by_title(named); });
    }
    return row;
}

}  // namespace

GtkWidget* entry_row_new() { return with_announced_text(adw_entry_row_new()); }

GtkWidget* password_entry_row_new() { return with_announced_text(adw_password_entry_row_new()); }

void disable_row_markup(GtkWidget* row) { adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE); }

namespace {

// The row's title label: libadwaita 1.2 gives it the style class "title" (its box has it too).
GtkWidget* title_label(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget) && gtk_widget_has_css_class(widget, "title")) return widget;
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = title_label(c)) return found;
    }
    return nullptr;
}

}  // namespace

void set_title_min_chars(GtkWidget* action_row, int chars) {
    if (GtkWidget* title = title_label(action_row)) gtk_label_set_width_chars(GTK_LABEL(title), chars);
}

namespace {

// Names the icon-only buttons below `widget` that have no accessible name yet.
void name_icon_buttons(GtkWidget* widget, const std::string& label) {
    if (GTK_IS_BUTTON(widget) && gtk_button_get_icon_name(GTK_BUTTON(widget)) != nullptr &&
        !gtk_test_accessible_has_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL)) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
    }
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        name_icon_buttons(c, label);
    }
}

struct ToastNaming {
    GListModel* children = nullptr;
    std::function<std::string()> close_label;
    ~ToastNaming() {
        if (children != nullptr) g_object_unref(children);
    }
};

}  // namespace

void name_toast_buttons(AdwToastOverlay* overlay, std::function<std::string()> close_label) {
    // The overlay's children are its content and one widget per toast on screen; the list model
    // announces each toast widget as it is added, with its buttons already built.
    auto* naming = new ToastNaming{gtk_widget_observe_children(GTK_WIDGET(overlay)), std::move(close_label)};
    g_signal_connect(naming->children, "items-changed",
                     G_CALLBACK(+[](GListModel* model, guint position, guint, guint added, gpointer data) {
                         auto* n = static_cast<ToastNaming*>(data);
                         const std::string label = n->close_label();
                         for (guint i = position; i < position + added; ++i) {
                             auto* child = static_cast<GtkWidget*>(g_list_model_get_item(model, i));
                             if (child == nullptr) continue;
                             // Only toast widgets: the content's own icon buttons have names of their own.
                             if (g_str_equal(G_OBJECT_TYPE_NAME(child), "AdwToastWidget"))
                                 name_icon_buttons(child, label);
                             g_object_unref(child);
                         }
                     }),
                     naming);
    g_object_set_data_full(
        G_OBJECT(overlay), "corvanta-toast-naming", naming,
        +[](gpointer data) { delete static_cast<ToastNaming*>(data); });
}

std::pair<GtkWidget*, GtkWidget*> switch_row_new(std::string_view title, std::string_view subtitle) {
    GtkWidget* row = plain_action_row(title, subtitle);
    GtkWidget* sw = gtk_switch_new();
    gtk_widget_set_valign(sw, GTK_ALIGN_CENTER);
    std::string t(title);
    gtk_accessible_update_property(GTK_ACCESSIBLE(sw), GTK_ACCESSIBLE_PROPERTY_LABEL, t.c_str(), -1);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), sw);
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), sw);
    // The label above is its whole name: libadwaita's relation to the row's title would repeat it.
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(sw), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
    return {row, sw};
}

std::pair<GtkWidget*, GtkWidget*> spin_row_new(std::string_view title, std::string_view subtitle, double min,
                                               double max, double step) {
    GtkWidget* row = plain_action_row(title, subtitle);
    GtkWidget* spin = gtk_spin_button_new_with_range(min, max, step);
    gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
    std::string t(title);
    gtk_accessible_update_property(GTK_ACCESSIBLE(spin), GTK_ACCESSIBLE_PROPERTY_LABEL, t.c_str(), -1);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), spin);
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), spin);
    // The label above is its whole name: libadwaita's relation to the row's title would repeat it.
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(spin), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
    return {row, spin};
}

namespace {
// A response button is read by its text once: GTK joins the button's own label and the label
// widget it is labelled by ("OK OK").
void name_response_buttons(GtkWidget* root) {
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        GtkWidget* label = GTK_IS_BUTTON(c) ? gtk_button_get_child(GTK_BUTTON(c)) : nullptr;
        if (label != nullptr && GTK_IS_LABEL(label)) {
            gtk_accessible_update_property(GTK_ACCESSIBLE(c), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           gtk_label_get_text(GTK_LABEL(label)), -1);
            gtk_accessible_reset_relation(GTK_ACCESSIBLE(c), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
        }
        name_response_buttons(c);
    }
}
}  // namespace

GtkWidget* alert_dialog_new(GtkWindow* parent, std::string_view heading, std::string_view body) {
    std::string h(heading), b(body);
    // The heading and body are plain text here (markup is off by default on AdwMessageDialog).
    GtkWidget* dialog = adw_message_dialog_new(parent, h.c_str(), b.empty() ? nullptr : b.c_str());
    // A screen reader names the dialog by its heading.
    if (!h.empty())
        gtk_accessible_update_property(GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_LABEL, h.c_str(), -1);
    // The responses are added after this; their buttons are named once the dialog is shown.
    glib::connect(dialog, "show", [](GtkWidget* shown) { name_response_buttons(shown); });
    return dialog;
}

GtkWidget* confirmation_dialog_new(GtkWindow* parent, const char* name, std::string_view heading, std::string_view body,
                                   const DialogAnswer& dismiss, const DialogAnswer& affirm,
                                   AdwResponseAppearance appearance, DefaultAnswer default_answer,
                                   std::function<void(bool affirmed)> answered) {
    GtkWidget* dialog = alert_dialog_new(parent, heading, body);
    gtk_widget_set_name(dialog, name);
    auto* message = ADW_MESSAGE_DIALOG(dialog);
    adw_message_dialog_add_response(message, dismiss.id, dismiss.label.c_str());
    adw_message_dialog_add_response(message, affirm.id, affirm.label.c_str());
    adw_message_dialog_set_response_appearance(message, affirm.id, appearance);
    adw_message_dialog_set_default_response(message, default_answer == DefaultAnswer::Affirm ? affirm.id : dismiss.id);
    adw_message_dialog_set_close_response(message, dismiss.id);
    glib::connect(dialog, "response",
                  [answered = std::move(answered), id = std::string(affirm.id)](
                      AdwMessageDialog*, const char* response) { answered(response != nullptr && id == response); });
    return dialog;
}

GtkWidget* dialog_window_new(GtkWindow* parent, std::string_view title, int width, int height) {
    GtkWidget* window = adw_window_new();
    std::string t(title);
    gtk_window_set_title(GTK_WINDOW(window), t.c_str());
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    // Escape and Ctrl+W close it, as the desktop's own dialogs do.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("Escape|<Control>w"), gtk_named_action_new("window.close")));
    gtk_widget_add_controller(window, keys);
    return window;
}

namespace {
using ChosenPath = std::function<void(std::optional<std::filesystem::path>)>;

std::function<std::optional<std::filesystem::path>(const detail::ChooserRequest&)>& chooser_stand_in() {
    static std::function<std::optional<std::filesystem::path>(const detail::ChooserRequest&)> fn;  // GTK thread only
    return fn;
}

void choose_path(GtkWindow* parent, std::string_view title, GtkFileChooserAction action, ChosenPath done,
                 std::string_view initial_name = {}) {
    if (auto& stand_in = chooser_stand_in()) {
        // Answered later, as a dialog would be.
        auto chosen = stand_in({std::string(title), std::string(initial_name), action == GTK_FILE_CHOOSER_ACTION_SAVE});
        glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [done = std::move(done), chosen] { done(chosen); });
        return;
    }
    std::string t(title);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(t.c_str(), parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!initial_name.empty())
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), std::string(initial_name).c_str());
    glib::connect(chooser, "response", [done = std::move(done)](GtkNativeDialog* dialog, int response) {
        std::optional<std::filesystem::path> chosen;
        GFile* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)) : nullptr;
        if (file != nullptr) {
            // A file without a local path (a remote location) counts as no choice.
            if (char* path = g_file_get_path(file)) {
                chosen = std::filesystem::path(path);
                g_free(path);
            }
            g_object_unref(file);
        }
        done(std::move(chosen));
        // Ours is the chooser's last reference; drop it once this handler has returned.
        glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [dialog] { g_object_unref(dialog); });
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}
}  // namespace

void choose_folder(GtkWindow* parent, std::string_view title, ChosenPath done) {
    choose_path(parent, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(done));
}

void choose_file(GtkWindow* parent, std::string_view title, ChosenPath done) {
    choose_path(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(done));
}

void choose_save_file(GtkWindow* parent, std::string_view title, std::string_view initial_name, ChosenPath done) {
    choose_path(parent, title, GTK_FILE_CHOOSER_ACTION_SAVE, std::move(done), initial_name);
}

namespace detail {
void set_chooser_stand_in(std::function<std::optional<std::filesystem::path>(const ChooserRequest&)> answer) {
    chooser_stand_in() = std::move(answer);
}
}  // namespace detail

void list_box_remove_all(GtkListBox* list) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(list))) gtk_list_box_remove(list, child);
}

void show_uri(GtkWindow* parent, std::string_view uri) {
    show_uri(parent, uri, [](const std::string& err) { log::warn(kTarget, "could not open URI", {{"err", err}}); });
}

void show_uri(GtkWindow* parent, std::string_view uri, std::function<void(const std::string&)> on_error) {
    std::string u(uri);
    auto* handler = new std::function<void(const std::string&)>(std::move(on_error));
    gtk_show_uri_full(
        parent, u.c_str(), GDK_CURRENT_TIME, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(const std::string&)>> owned(
                static_cast<std::function<void(const std::string&)>*>(data));
            GError* error = nullptr;
            if (!gtk_show_uri_full_finish(GTK_WINDOW(source), result, &error)) {
                if (*owned) (*owned)(error != nullptr ? error->message : "");
                if (error != nullptr) g_error_free(error);
            }
        },
        handler);
}

GtkWidget* image_from_icon_name(const char* icon_name) {
    return gtk_image_new_from_icon_name(icons::shown_name(icon_name));
}

}  // namespace corvanta::compat
