// The info callout the profile pages and the overview share: an icon, a title and a body in a box
// with the CSS class corvanta-partner-info.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace corvanta::profiles {

// Installs the callout style sheet (class corvanta-partner-info) once, for boxes built elsewhere.
void ensure_info_callout_css();

// A vertical box (class corvanta-partner-info, and `extra_class` when given; margins top and
// bottom 4) holding a header of the icon, the title and the body. Installs its style sheet once.
[[nodiscard]] GtkWidget* build_info_callout_with_icon(const char* icon_name, const std::optional<std::string>& extra_class,
                                                      const std::string& title, const std::string& body);

}  // namespace corvanta::profiles
