#include "gui/app/shell.hpp"

#include <memory>
#include <string>

#include "glib/glib_ptr.hpp"
#include "glib/object_slot.hpp"
#include "glib/signal.hpp"
#include "gui/app/primary_menu.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::shell {

using i18n::N_;
using icons::Icon;
namespace {

struct TitleRow {
    std::string_view name;
    const char* title;
    const char* subtitle;
};

constexpr TitleRow kTitles[] = {
    {"dashboard", N_("Overview"), N_("Status and recent backup activity")},
    {"profiles", N_("Profiles"), N_("Configure backup profiles and schedules")},
    {"restore", N_("Restore"), N_("Browse snapshots and restore files")},
    {"encryption", N_("Encryption"), N_("Create and manage backup encryption keys")},
    {"settings", N_("Settings"), N_("Application preferences")},
    // The Log page names the profile its list is narrowed to; all of them until one is chosen.
    {"logs", N_("Log"), N_("All profiles")},
    {"about", N_("About"), N_("Version, updates and support")},
};

const TitleRow* find_title(std::string_view name) {
    for (const auto& row : kTitles) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// The sidebar's holder. GtkListBox steps Tab through its rows like the arrow keys, and the stack
// sidebar follows every step with a page switch, so Tab never left the list. Here Tab leaves it:
// forward into the visible page (falling back to the next widget in the window's order), backward
// to the widget before; the arrow keys still move between rows.
struct _CorvantaSidebarHolder {
    GtkWidget parent_instance;
};
G_DECLARE_FINAL_TYPE(CorvantaSidebarHolder, corvanta_sidebar_holder, CORVANTA, SIDEBAR_HOLDER, GtkWidget)
G_DEFINE_FINAL_TYPE(CorvantaSidebarHolder, corvanta_sidebar_holder, GTK_TYPE_WIDGET)

gboolean sidebar_holder_focus(GtkWidget* holder, GtkDirectionType direction) {
    GtkWidget* sidebar = gtk_widget_get_first_child(holder);
    if (sidebar == nullptr) return FALSE;
    const bool tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
    if (!tab || gtk_widget_get_focus_child(holder) == nullptr) return gtk_widget_child_focus(sidebar, direction);
    if (direction == GTK_DIR_TAB_FORWARD && GTK_IS_STACK_SIDEBAR(sidebar)) {
        GtkStack* stack = gtk_stack_sidebar_get_stack(GTK_STACK_SIDEBAR(sidebar));
        GtkWidget* page = stack != nullptr ? gtk_stack_get_visible_child(stack) : nullptr;
        if (page != nullptr && gtk_widget_child_focus(page, GTK_DIR_TAB_FORWARD)) return TRUE;
    }
    return FALSE;
}

void sidebar_holder_dispose(GObject* object) {
    if (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(object))) gtk_widget_unparent(child);
    G_OBJECT_CLASS(corvanta_sidebar_holder_parent_class)->dispose(object);
}

void corvanta_sidebar_holder_class_init(CorvantaSidebarHolderClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = sidebar_holder_dispose;
    GTK_WIDGET_CLASS(klass)->focus = sidebar_holder_focus;
    gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(klass), GTK_TYPE_BIN_LAYOUT);
}

void corvanta_sidebar_holder_init(CorvantaSidebarHolder*) {}

GtkWidget* hold_sidebar(GtkWidget* sidebar) {
    GtkWidget* holder = GTK_WIDGET(g_object_new(corvanta_sidebar_holder_get_type(), nullptr));
    gtk_widget_set_parent(sidebar, holder);
    // A folded sidebar is drawn over the page, and libadwaita 1.2 gives the split view's side pane
    // no background of its own: without one the page's rows show through between the sidebar's.
    // The split view draws the shadow beside it.
    gtk_widget_add_css_class(holder, "background");
    gtk_widget_set_hexpand(holder, FALSE);
    gtk_widget_set_vexpand(holder, TRUE);
    return holder;
}

}  // namespace

std::string page_title(std::string_view name) {
    const TitleRow* row = find_title(name);
    return i18n::tr_fmt(row != nullptr ? row->title : "Corvanta");
}

std::string page_subtitle(std::string_view name) {
    const TitleRow* row = find_title(name);
    return i18n::tr_fmt(row != nullptr ? row->subtitle : "Corvanta");
}

namespace {

// GTK 4.8 gives the rows of a stack sidebar no accessible name: each row is named after the page
// its label shows.
void name_sidebar_rows(GtkWidget* widget) {
    if (GTK_IS_LIST_BOX_ROW(widget)) {
        GtkWidget* label = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(widget));
        if (label != nullptr && GTK_IS_LABEL(label))
            util::set_accessible_label(widget, gtk_label_get_text(GTK_LABEL(label)));
        return;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        name_sidebar_rows(c);
    }
}

// Names the rows again whenever the sidebar builds them: pages added to the stack, or the stack
// given to the sidebar again. The sidebar holds the stack's page list, so it stays the same one.
void keep_sidebar_rows_named(GtkWidget* sidebar, GtkStack* stack) {
    GtkSelectionModel* pages = gtk_stack_get_pages(stack);
    g_object_set_data_full(G_OBJECT(sidebar), "corvanta-sidebar-pages", pages, g_object_unref);
    g_signal_connect_object(pages, "items-changed", G_CALLBACK(+[](GListModel*, guint, guint, guint, gpointer named) {
                                name_sidebar_rows(GTK_WIDGET(named));
                            }),
                            sidebar, G_CONNECT_AFTER);
    g_signal_connect(sidebar, "notify::stack",
                     G_CALLBACK(+[](GtkWidget* named, GParamSpec*) { name_sidebar_rows(named); }), nullptr);
    name_sidebar_rows(sidebar);
}

// The names a screen reader reads for the sidebar and the button that shows it, and its tooltip.
// The sidebar's list is named too: the toolkit names it from its own catalogue once, when it is
// made, so it would keep the language the program started in.
void name_chrome(GtkWidget* sidebar, GtkWidget* toggle) {
    const std::string pages = i18n::tr_fmt("Pages");
    util::set_accessible_label(sidebar, pages);
    util::set_list_label(sidebar, pages);
    const std::string tip = i18n::tr_fmt("Show sidebar");
    gtk_widget_set_tooltip_text(toggle, tip.c_str());
    util::set_accessible_label(toggle, tip);
}

}  // namespace

MainLayout build_main_layout(GtkStack* stack, AdwToastOverlay* overlay) {
    GtkWidget* sidebar = gtk_stack_sidebar_new();
    gtk_stack_sidebar_set_stack(GTK_STACK_SIDEBAR(sidebar), stack);
    keep_sidebar_rows_named(sidebar, stack);
    gtk_widget_set_name(sidebar, kSidebarName);
    gtk_widget_set_hexpand(sidebar, FALSE);
    gtk_widget_set_halign(sidebar, GTK_ALIGN_FILL);
    gtk_widget_set_vexpand(sidebar, TRUE);
    gtk_widget_add_css_class(sidebar, "navigation-sidebar");
    gtk_widget_add_css_class(sidebar, "sidebar");
    GtkWidget* header = adw_header_bar_new();
    gtk_widget_set_name(header, kHeaderName);
    gtk_widget_add_css_class(header, "flat");
    GtkWidget* title = adw_window_title_new(i18n::tr_fmt("Overview").c_str(), i18n::tr_fmt("Corvanta").c_str());
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title);

    GtkWidget* toggle = gtk_toggle_button_new();
    gtk_button_set_icon_name(GTK_BUTTON(toggle), icons::shown_name(Icon::ShowSidebar));
    gtk_widget_set_name(toggle, kSidebarToggleName);
    gtk_widget_add_css_class(toggle, "flat");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), TRUE);
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), primary_menu::menu_button());
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), toggle);

    gtk_widget_set_vexpand(GTK_WIDGET(overlay), TRUE);
    GtkWidget* content = compat::toolbar_view_new(header, GTK_WIDGET(overlay));

    GtkWidget* split = compat::split_view_new(hold_sidebar(sidebar), content, {});
    gtk_widget_set_name(split, "main-split-view");
    g_object_bind_property(toggle, "active", split, compat::kShowSidebarProperty,
                           GBindingFlags(G_BINDING_BIDIRECTIONAL | G_BINDING_SYNC_CREATE));
    // A folded sidebar lies over the page: choosing a page there puts it away again.
    // Weakly: the split view holds the stack, and a stack kept in a slot may outlive it.
    auto weak_split = std::make_shared<glib::WeakSlot<GtkWidget>>();
    weak_split->set(split);
    glib::connect(stack, "notify::visible-child", [weak_split](GtkStack*, GParamSpec*) {
        GtkWidget* view = weak_split->get();
        if (view == nullptr) return;
        if (compat::split_view_get_collapsed(view)) compat::split_view_set_show_sidebar(view, false);
        g_object_unref(view);
    });
    name_chrome(sidebar, toggle);
    return {split, ADW_WINDOW_TITLE(title)};
}

void retranslate_chrome(GtkWidget* root) {
    GtkWidget* sidebar = util::find_child_by_name(root, kSidebarName);
    GtkWidget* toggle = util::find_child_by_name(root, kSidebarToggleName);
    if (sidebar != nullptr && toggle != nullptr) name_chrome(sidebar, toggle);
    primary_menu::retranslate(util::find_child_by_name(root, primary_menu::kButtonName));
    // The window's own buttons (close, maximise) are the toolkit's, named in its own catalogue
    // when they are made: made again, they are named in the language of the moment.
    GtkWidget* header = util::find_child_by_name(root, kHeaderName);
    if (header == nullptr || !ADW_IS_HEADER_BAR(header)) return;
    AdwHeaderBar* bar = ADW_HEADER_BAR(header);
    const gboolean start = adw_header_bar_get_show_start_title_buttons(bar);
    const gboolean end = adw_header_bar_get_show_end_title_buttons(bar);
    adw_header_bar_set_show_start_title_buttons(bar, FALSE);
    adw_header_bar_set_show_end_title_buttons(bar, FALSE);
    adw_header_bar_set_show_start_title_buttons(bar, start);
    adw_header_bar_set_show_end_title_buttons(bar, end);
}

void load_styles() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, ".navigation-sidebar row { padding: 6px 8px; }", -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void update_page_titles(GtkStack* stack, AdwWindowTitle* title) {
    const char* visible = gtk_stack_get_visible_child_name(stack);
    std::string_view name = visible != nullptr ? visible : "dashboard";
    adw_window_title_set_title(title, page_title(name).c_str());
    adw_window_title_set_subtitle(title, page_subtitle(name).c_str());
}

void bind_page_titles(GtkStack* stack, AdwWindowTitle* title) {
    update_page_titles(stack, title);
    // The handler keeps its own reference: a stack kept in a slot may outlive its window.
    std::shared_ptr<AdwWindowTitle> held = glib::share(title);
    glib::connect(stack, "notify::visible-child-name",
                  [held](GtkStack* s, GParamSpec*) { update_page_titles(s, held.get()); });
}

void set_stack_page_icon(GtkStack* stack, std::string_view name, const char* icon_name) {
    std::string n(name);
    GtkWidget* child = gtk_stack_get_child_by_name(stack, n.c_str());
    if (child == nullptr) return;
    g_object_set(gtk_stack_get_page(stack, child), "icon-name", icons::shown_name(icon_name), nullptr);
}

}  // namespace corvanta::shell
