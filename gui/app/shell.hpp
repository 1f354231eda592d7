// The window shell's layout: the sidebar beside a header bar and the page stack, the header titles
// that follow the visible page, and the shell's style sheet.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <utility>

namespace corvanta::shell {

// The widget names of the sidebar, the button that shows it and the header bar.
inline constexpr const char* kSidebarName = "main-sidebar";
inline constexpr const char* kSidebarToggleName = "sidebar-toggle";
inline constexpr const char* kHeaderName = "main-header";

struct MainLayout {
    GtkWidget* split_view;
    AdwWindowTitle* window_title;
};

// The split view: a GtkStackSidebar for the stack, and a header bar above the toast overlay, with
// the sidebar toggle at the header's end.
[[nodiscard]] MainLayout build_main_layout(GtkStack* stack, AdwToastOverlay* overlay);
// After a language switch: the texts of the window's chrome below `root` in the language of the
// moment (the sidebar's and the header buttons' names and tooltips, the primary menu, and the
// window controls' names, which the toolkit gives them when they are made).
void retranslate_chrome(GtkWidget* root);
// Adds the shell's style sheet to the default display (at every shell build).
void load_styles();
// Sets the header titles now and on every change of the stack's visible page.
void bind_page_titles(GtkStack* stack, AdwWindowTitle* title);
void update_page_titles(GtkStack* stack, AdwWindowTitle* title);
// The header title and subtitle of a page (translated).
[[nodiscard]] std::string page_title(std::string_view name);
[[nodiscard]] std::string page_subtitle(std::string_view name);
// Sets the icon of the named page; nothing when there is no such page.
void set_stack_page_icon(GtkStack* stack, std::string_view name, const char* icon_name);

}  // namespace corvanta::shell
