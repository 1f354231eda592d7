/*
 * Builds the primary menu button, the application actions and keys, the shortcuts window and the
 * About window. The menu entries carry only action names, so "app.about" works once
 * install_actions() has run on the application, and "win.show-help-overlay" once
 * attach_shortcuts_window() has run on the window. Texts are translated when a widget is built:
 * after a language change the button needs retranslate(), and the shortcuts window has to be
 * attached again.
 */
#include "gui/app/primary_menu.hpp"

#include <string>
#include <string_view>

#include "glib/glib_ptr.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::primary_menu {
namespace {

using i18n::N_;
using i18n::tr_fmt;

// The application object carries the quit function under this key, because the action handlers
// receive only the application.
constexpr const char* kQuitKey = "corvanta-quit";

// One line of the shortcuts window: its accelerator (GTK's syntax) and its title (message id).
struct ShortcutLine {
    const char* accelerator;
    const char* title;
};

struct ShortcutGroup {
    const char* title;
    // The list only points at its lines, which live as long as the array it is initialized in, so
    // a group must not be kept beyond that.
    std::initializer_list<ShortcutLine> lines;
};

// Without this, the angle brackets of "<Control>q" would be read as XML tags. The length is passed
// along, so the text need not end in a null character.
std::string escaped(std::string_view text) {
    glib::Ptr<char> out(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
    return out.get();
}

// GTK 4.8 builds a shortcuts window only from a description; the titles go in translated.
std::string shortcuts_description() {
    const ShortcutGroup groups[] = {
        {N_("General"),
         {{"<Control>question", N_("Keyboard Shortcuts")},
          {"F10", N_("Main Menu")},
          {"<Control>w", N_("Close Window")},
          {"<Control>q", N_("Quit")}}},
        {N_("Navigation"),
         {{"Up Down", N_("Previous or Next Page")}, {"Tab", N_("Move into the Page")}, {"Escape", N_("Close Dialog")}}},
    };
    // The id "shortcuts" is what attach_shortcuts_window() looks up; the two have to match.
    std::string ui =
        "<interface><object class=\"GtkShortcutsWindow\" id=\"shortcuts\"><property name=\"modal\">1</property>"
        "<child><object class=\"GtkShortcutsSection\"><property name=\"section-name\">shortcuts</property>";
    for (const auto& group : groups) {
        // Translation comes before escaping: the lookup needs the plain message id, and a
        // translation may itself contain characters that XML reserves.
        ui += "<child><object class=\"GtkShortcutsGroup\"><property name=\"title\">" + escaped(tr_fmt(group.title)) +
              "</property>";
        for (const auto& line : group.lines) {
            ui += "<child><object class=\"GtkShortcutsShortcut\"><property name=\"accelerator\">" +
                  escaped(line.accelerator) + "</property><property name=\"title\">" + escaped(tr_fmt(line.title)) +
                  "</property></object></child>";
        }
        ui += "</object></child>";
    }
    ui += "</object></child></object></interface>";
    return ui;
}

void on_quit(GSimpleAction*, GVariant*, gpointer app) {
    auto quit = reinterpret_cast<void (*)()>(g_object_get_data(G_OBJECT(app), kQuitKey));
    if (quit != nullptr) quit();
}

// With no active window the parent is null, and the About window opens without one.
void on_about(GSimpleAction*, GVariant*, gpointer app) {
    present_about(gtk_application_get_active_window(GTK_APPLICATION(app)));
}

}  // namespace

void install_actions(GtkApplication* app, void (*quit)()) {
    // Stored ahead of the check below, so a later call replaces the function app.quit runs while
    // the actions and keys stay as first added.
    g_object_set_data(G_OBJECT(app), kQuitKey, reinterpret_cast<gpointer>(quit));
    if (g_action_map_lookup_action(G_ACTION_MAP(app), "quit") != nullptr) return;
    const GActionEntry entries[] = {
        {"quit", on_quit, nullptr, nullptr, nullptr, {}},
        {"about", on_about, nullptr, nullptr, nullptr, {}},
    };
    // The last argument becomes the handlers' user data, which they cast back to the application.
    g_action_map_add_action_entries(G_ACTION_MAP(app), entries, G_N_ELEMENTS(entries), app);
    const char* quit_keys[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
    // This action belongs to the window: GTK adds it when the window is given its help overlay,
    // and until then the key finds nothing to run.
    const char* help_keys[] = {"<Control>question", nullptr};
    gtk_application_set_accels_for_action(app, "win.show-help-overlay", help_keys);
}

GtkWidget* menu_button() {
    GtkWidget* button = gtk_menu_button_new();
    gtk_widget_set_name(button, kButtonName);
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), icons::shown_name(icons::Icon::MainMenu));
    // Being primary is what lets F10 open this menu.
    gtk_menu_button_set_primary(GTK_MENU_BUTTON(button), TRUE);
    retranslate(button);
    return button;
}

void retranslate(GtkWidget* button) {
    // retranslate_chrome() passes on its search result as it is, so null or another kind of widget
    // is ignored here.
    if (button == nullptr || !GTK_IS_MENU_BUTTON(button)) return;
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    g_menu_append(section, tr_fmt("Keyboard Shortcuts").c_str(), "win.show-help-overlay");
    g_menu_append(section, tr_fmt("About Corvanta").c_str(), "app.about");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    // The outer menu holds its own reference to the section, as the button does to the menu, so
    // the local ones are dropped.
    g_object_unref(section);
    // Setting the model gives the button a new popover, so the popover has to be named after this
    // step, on each call.
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    g_object_unref(menu);
    const std::string tip = tr_fmt("Main Menu");
    gtk_widget_set_tooltip_text(button, tip.c_str());
    util::set_accessible_label(button, tip);
    // The menu that opens is read by the same name (else by its widget type).
    if (GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(button))) {
        util::set_accessible_label(GTK_WIDGET(popover), tip);
    }
}

void attach_shortcuts_window(GtkApplicationWindow* window) {
    const std::string ui = shortcuts_description();
    // GTK ends the program when this description does not parse, so its tags must balance and its
    // texts must be escaped.
    GtkBuilder* builder = gtk_builder_new_from_string(ui.c_str(), static_cast<gssize>(ui.size()));
    GObject* shortcuts = gtk_builder_get_object(builder, "shortcuts");
    if (shortcuts != nullptr) gtk_application_window_set_help_overlay(window, GTK_SHORTCUTS_WINDOW(shortcuts));
    // The builder only lends the shortcuts window, so it is released after the window has taken it
    // over.
    g_object_unref(builder);
}

GtkWidget* present_about(GtkWindow* parent) {
    GtkWidget* about = adw_about_window_new();
    AdwAboutWindow* window = ADW_ABOUT_WINDOW(about);
    adw_about_window_set_application_name(window, tr_fmt("Corvanta").c_str());
    adw_about_window_set_application_icon(window, icons::window_icon_name());
    adw_about_window_set_version(window, CORVANTA_VERSION);
    if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    gtk_window_present(GTK_WINDOW(about));
    // The pointer is borrowed: GTK owns the window and destroys it on closing, so the caller must
    // not unref it.
    return about;
}

}  // namespace corvanta::primary_menu
