#include "gui/desktop/icons.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/log.hpp"

namespace corvanta::icons {
namespace {
constexpr std::string_view kIconsLog = "corvanta::icons";

bool theme_has_app_icon() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    return gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(display), kAppIcon) != FALSE;
}
}  // namespace

void init() {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr) {
        const auto roots = icon_search_paths();
        if (!roots.empty()) {
            std::vector<std::string> texts;
            for (const auto& root : roots) texts.push_back(root.string());
            std::vector<const char*> list;
            for (const auto& text : texts) list.push_back(text.c_str());
            list.push_back(nullptr);
            gtk_icon_theme_set_search_path(gtk_icon_theme_get_for_display(display), list.data());
        }
    }
    if (!first_root_with_app_icon()) {
        log::warn(kIconsLog, "application icon not found in the icon roots", {{"icon", kAppIcon}});
    }
    apply_default_window_icon();
}

const char* window_icon_name() { return theme_has_app_icon() ? kAppIcon : kFallbackIcon; }

void apply_default_window_icon() { gtk_window_set_default_icon_name(window_icon_name()); }

void apply_window_icon(GtkWindow* window) { gtk_window_set_icon_name(window, window_icon_name()); }

const char* shown_name(const char* icon_name) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || icon_name == nullptr) return icon_name;
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    if (gtk_icon_theme_has_icon(theme, icon_name) != FALSE) return icon_name;
    const IconEntry* entry = find_entry(icon_name);
    if (entry == nullptr || entry->fallback.empty()) return icon_name;
    const char* fallback = entry->fallback.data();
    return gtk_icon_theme_has_icon(theme, fallback) != FALSE ? fallback : icon_name;
}

}  // namespace corvanta::icons
